#include "app/open_rule.h"

#include "db/pool.h"
#include "vault/open_rule.h"

namespace zembra::main {

Result<std::string> admit_local_open_target(const platform::StateRegistry& state, const std::string& target) {
  const auto* pool = state.try_get<db::DbPool>();
  if (pool == nullptr) return fail("the vault is not open yet");
  auto path = vault::admit_local_file(target, vault::local_open_roots(*pool));
  if (!path) return std::unexpected(path.error());
  return path->string();
}

}  // namespace zembra::main
