/*
 * Runs set_ort_dylib_path over a table of program folders and earlier ORT_DYLIB_PATH values, then
 * reads the variable back with getenv. A folder that holds libonnxruntime.so.1 wins over the
 * user's value; otherwise the variable stays as it was, set or unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/entry.h"
#include "support/test_env.h"

TEST(OrtDylibPath, SetOnlyWhenTheLibraryIsBesideTheProgram) {
  zembra::test::TempDir with_lib, without_lib;
  zembra::test::write_file(with_lib / "libonnxruntime.so.1", "");
  struct Case {
    std::filesystem::path exe_dir;
    std::optional<std::string> user_value;
    std::optional<std::string> expect;
  };
  const std::string lib = (with_lib.path() / "libonnxruntime.so.1").string();
  const Case cases[] = {
      {with_lib.path(), std::nullopt, lib},
      {with_lib.path(), "/home/me/other/libonnxruntime.so", lib},  // the user's value is replaced
      {without_lib.path(), "/home/me/other/libonnxruntime.so", "/home/me/other/libonnxruntime.so"},
      {without_lib.path(), std::nullopt, std::nullopt},
      {"", "/kept", "/kept"},  // executable folder unknown
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's value cannot leak into the next.
    zembra::test::ScopedEnv env("ORT_DYLIB_PATH", c.user_value);
    zembra::main::set_ort_dylib_path(c.exe_dir);
    const char* v = std::getenv("ORT_DYLIB_PATH");
    EXPECT_EQ(v ? std::optional<std::string>(v) : std::nullopt, c.expect) << c.exe_dir;
  }
}
