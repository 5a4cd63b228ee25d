// The Python entry: its checks in order, then the fixed refusal; nothing is ever run.
#include <gtest/gtest.h>

#include "governor/governor.h"
#include "python_exec/python_exec.h"

namespace zembra {
namespace {

// The folder is passed on as a `Result`, so a failed lookup reaches `python_exec` unopened and is
// reported there in its turn.
std::string run(const governor::Governor& g, const Result<std::filesystem::path>& dir, const std::string& code) {
  auto r = python_exec::python_exec(g, dir, code);
  return r ? "ok" : r.error().message;
}

TEST(PythonExec, ChecksInOrderThenRefuses) {
  governor::Governor locked, unlocked;
  governor::set_session(unlocked);
  const Result<std::filesystem::path> dir = std::filesystem::path("/nonexistent/data");
  const Result<std::filesystem::path> no_dir = fail("no home folder");
  // 50000 two-byte characters make exactly 100000 bytes, the largest size accepted; one more `x`
  // is refused. The limit thus counts bytes, and its "100KB" means 100000, not 102400.
  std::string two_byte_50000;
  for (int i = 0; i < 50000; ++i) two_byte_50000 += "\u00e9";
  const std::string not_available = "PYTHON_EXEC: Python execution is not available in this build";
  const std::string too_long = "PYTHON_EXEC: code exceeds 100KB limit";
  struct Case {
    const governor::Governor* g;
    const Result<std::filesystem::path>* dir;
    std::string code;
    std::string want;
  };
  // The first two rows also carry oversized code yet get the session and folder errors, so both
  // checks come before the size check. The folder in `dir` need not exist to reach the final
  // refusal.
  const Case cases[] = {
      {&locked, &dir, std::string(200000, 'x'),
       "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence."},
      {&unlocked, &no_dir, std::string(200000, 'x'), "VAULT_ROOT_ERR: no home folder"},
      {&unlocked, &dir, "", not_available},
      {&unlocked, &dir, "print('hi')", not_available},
      {&unlocked, &dir, std::string(100000, 'x'), not_available},
      {&unlocked, &dir, two_byte_50000, not_available},
      {&unlocked, &dir, std::string(100001, 'x'), too_long},
      {&unlocked, &dir, two_byte_50000 + "x", too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.size());
    EXPECT_EQ(run(*c.g, *c.dir, c.code), c.want);
  }
  // Must follow the loop, whose rows point at `unlocked`. A session that was cleared gives another
  // text than one never set.
  governor::clear_session(unlocked);
  EXPECT_EQ(run(unlocked, dir, "1"), "VAULT_LOCKED: The vault is locked. Call identity_unlock first.");
}

}  // namespace
}  // namespace zembra
