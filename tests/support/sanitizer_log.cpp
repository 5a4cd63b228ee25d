/*
 * Points three sanitizers at one path prefix in the temporary folder through their option
 * variables, then reads back whatever files appeared there. The started program does the writing,
 * so the reports are complete only after it has ended.
 */
#include "support/sanitizer_log.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zembra::test {

std::vector<std::pair<std::string, std::string>> SanitizerLog::env() const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string log = "log_path=" + (dir_.path() / "report").string();
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* now = std::getenv(name);
    // An unset or empty variable gets the log path alone, without a leading colon.
    std::string value = now != nullptr && *now != '\0' ? std::string(now) + ":" + log : log;
    out.emplace_back(name, std::move(value));
  }
  return out;
}

std::string SanitizerLog::reports() const {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec)) {
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    all += "== " + entry.path().filename().string() + "\n" + text.str();
  }
  return all;
}

}  // namespace zembra::test
