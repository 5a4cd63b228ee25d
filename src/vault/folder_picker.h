#pragma once
// The vault folder picker: the desktop's folder-selection dialog on the main window, with no title, no
// starting folder and no filters. The chosen folder's path comes back exactly as the dialog reports it;
// a cancelled dialog gives nothing. The call waits until the dialog closes.
//
//   auto folder = vault::pick_vault_folder(open_dialog);   // "/home/me/Documents", or nullopt
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace zembra::vault {

// Opens the window's file dialog with these options and waits: the selected path as JSON text, or null.
// Empty when there is no window (headless runs).
using OpenFileDialog = std::function<Result<nlohmann::json>(const nlohmann::json& options)>;

inline constexpr const char* kNoWindowForDialog = "dialogs need the program's window; there is none in headless mode";

Result<std::optional<std::string>> pick_vault_folder(const OpenFileDialog& open);

}  // namespace zembra::vault
