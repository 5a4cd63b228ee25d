// The vault folder picker with a dialog that answers as the desktop's would.
#include "vault/folder_picker.h"

#include <gtest/gtest.h>

namespace zembra::vault {
namespace {

TEST(FolderPicker, ChosenCancelledHeadless) {
  nlohmann::json asked;
  auto answering = [&](nlohmann::json answer) {
    return [&asked, answer](const nlohmann::json& options) -> Result<nlohmann::json> {
      asked = options;
      return answer;
    };
  };
  // The path exactly as the dialog reports it, trailing separator and all.
  auto r = pick_vault_folder(answering("C:\\Users\\me\\Docs\\"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<std::string>("C:\\Users\\me\\Docs\\"));
  EXPECT_EQ(asked, (nlohmann::json{{"directory", true}, {"multiple", false}, {"title", ""}}));
  // Cancelled: null, not an error.
  r = pick_vault_folder(answering(nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  // No window.
  r = pick_vault_folder(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNoWindowForDialog);
  // A window that is gone.
  r = pick_vault_folder([](const nlohmann::json&) -> Result<nlohmann::json> { return fail("window is closed"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "window is closed");
}

}  // namespace
}  // namespace zembra::vault
