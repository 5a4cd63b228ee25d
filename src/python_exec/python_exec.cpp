/*
 * Runs its checks in a fixed order and returns an error on every path, so the text tells a caller
 * how far the request got.
 */
#include "python_exec/python_exec.h"

#include <fmt/format.h>

namespace zembra::python_exec {

Result<void> python_exec(const governor::Governor& governor, const Result<std::filesystem::path>& app_data_dir,
                         std::string_view code) {
  if (auto access = governor::check_tool_access(governor, "python_exec"); !access) return access;
  if (!app_data_dir) return fail(fmt::format("VAULT_ROOT_ERR: {}", app_data_dir.error().message));
  const std::filesystem::path vault_root = *app_data_dir / "vault";  // resolved only; nothing touches it
  (void)vault_root;
  // The limit counts bytes, and exactly 100000 still passes on to the last refusal.
  if (code.size() > kMaxCodeBytes) return fail(std::string(kTooLong));
  return fail(std::string(kNotAvailable));
}

}  // namespace zembra::python_exec
