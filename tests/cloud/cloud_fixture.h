#pragma once
// The maker's web service as a loopback stand-in, the credential store in memory, and the log captured
// in a file of the test's own, for the cloud account's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <ctime>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "secure_store/secure_store.h"
#include "support/program_env.h"
#include "support/stub_server.h"
#include "support/test_env.h"

namespace zembra::test {

// base64url without padding.
inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// A token of three parts whose payload is `payload_json` (the signature is never checked).
inline std::string jwt_with_payload(std::string_view payload_json) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload_json) + ".c2ln";
}
inline std::string jwt_expiring_at(std::int64_t exp) { return jwt_with_payload("{\"exp\":" + std::to_string(exp) + "}"); }

class CloudService : public ::testing::Test {
 protected:
  std::shared_ptr<platform::InMemoryCredentialStore> store = platform::make_in_memory_credential_store();
  StubServer service;
  ScopedEnv api{"VITE_API_URL", service.url() + "/api"};

  void SetUp() override { platform::set_credential_store(store); }
  void TearDown() override { platform::set_credential_store(nullptr); }

  std::optional<std::string> entry(std::string_view name) {
    auto v = store->get(secure_store::kService, name);
    if (!v) return std::nullopt;
    return *v;
  }
  void put(std::string_view name, std::string_view value) { ASSERT_TRUE(store->set(secure_store::kService, name, value)); }
  // A token that stays valid for a day: no renewal is attempted.
  std::string sign_in_for_a_day() {
    std::string t = jwt_expiring_at(std::time(nullptr) + 86400);
    put(secure_store::kAccessTokenEntry, t);
    return t;
  }
};

// Every log record of the test's lifetime in a file of its own, at debug level.
class CapturedLog {
 public:
  CapturedLog() {
    auto g = log::init({.dir = dir_.path(), .filter = std::string("debug")});
    EXPECT_TRUE(g) << (g ? "" : g.error());
    if (g) guard_.emplace(std::move(*g));
  }
  // The messages written so far, with their levels ("WARN [auth] ...").
  std::vector<std::string> lines() {
    log::flush();
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
      std::string text = read_file(f.path());
      std::size_t start = 0;
      while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (j.is_object()) out.push_back(j.value("level", "") + " " + j["fields"].value("message", ""));
        start = end + 1;
      }
    }
    return out;
  }
  std::string raw() {
    log::flush();
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(dir_.path())) all += read_file(f.path());
    return all;
  }

 private:
  TempDir dir_;
  std::optional<log::Guard> guard_;
};

}  // namespace zembra::test
