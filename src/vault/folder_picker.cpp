#include "vault/folder_picker.h"

namespace zembra::vault {

Result<std::optional<std::string>> pick_vault_folder(const OpenFileDialog& open) {
  if (!open) return fail(kNoWindowForDialog);
  // Folder mode, the dialog's defaults otherwise: an empty title, no starting folder, no filters.
  auto chosen = open(nlohmann::json{{"directory", true}, {"multiple", false}, {"title", ""}});
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->is_string()) return std::optional<std::string>(chosen->get<std::string>());
  return std::optional<std::string>();
}

}  // namespace zembra::vault
