// Credit balance and history: the service's documents reshaped into the fixed records, through a loopback
// stand-in, and the dispatcher's check of the page argument.
#include "cloud/credits.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace zembra::cloud {
namespace {

using test::StubReply;

// Serves one document at a time from the loopback service, runs the balance or history call on it
// and compares the record text that comes back. The helper here flattens a result into one string,
// so successes and failures fit the same table of cases. Set-up stores a token valid for a day,
// which keeps renewal requests out of the way. A field of the wrong type falls back to a default,
// while an error status or a history that is no array fails the call.
std::string credits_text(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error().message; }

class Credits : public test::CloudService {
 protected:
  void SetUp() override {
    CloudService::SetUp();
    sign_in_for_a_day();
  }
};

// The balance takes any JSON number and is written as a float, so 12 becomes 12.0. The time is
// kept only as a whole number from 0 up to 18446744073709551615, the largest unsigned 64-bit
// value; -1, 1.5 and a date string all become 0.
TEST_F(Credits, BalanceDocuments) {
  struct Case {
    std::string document, want;
  } cases[] = {
      {R"({"balance":12,"last_updated":1700000000})", R"({"balance":12.0,"last_updated":1700000000})"},
      {R"({"balance":-3,"last_updated":0})", R"({"balance":-3.0,"last_updated":0})"},
      {R"({"balance":2.5,"last_updated":18446744073709551615})", R"({"balance":2.5,"last_updated":18446744073709551615})"},
      {R"({"balance":"12","last_updated":-1})", R"({"balance":0.0,"last_updated":0})"},
      {R"({"balance":1e300,"last_updated":1.5})", R"({"balance":1e+300,"last_updated":0})"},
      {R"({"balance":true,"last_updated":"2024-01-01"})", R"({"balance":0.0,"last_updated":0})"},
      {"{}", R"({"balance":0.0,"last_updated":0})"},
      {"[]", R"({"balance":0.0,"last_updated":0})"},
      {"null", R"({"balance":0.0,"last_updated":0})"},
  };
  for (const auto& c : cases) {
    service.on("GET", "/api/vault/balance", {.body = c.document});
    EXPECT_EQ(credits_text(vault_get_balance()), c.want) << c.document;
  }
  service.on("GET", "/api/vault/balance", {.status = 402, .body = R"({"message":"No credits"})"});
  EXPECT_EQ(credits_text(vault_get_balance()), "ERR:No credits");
}

// An element that is no object still yields a record of defaults, so three elements in give three
// records out, in the same order. A missing hash stays null where other missing strings become
// empty, and unknown fields are dropped.
TEST_F(Credits, HistoryDocuments) {
  struct Case {
    std::string document, want;
  } cases[] = {
      {"[]", "[]"},
      {R"([{"id":"t1","type":"topup","amount":3,"tx_hash":"0xab","status":"done","date":1700000000,"extra":1}])",
       R"([{"id":"t1","type":"topup","amount":3.0,"tx_hash":"0xab","status":"done","date":1700000000}])"},
      {R"([{"id":7,"amount":"3","date":1.5,"tx_hash":null}])",
       R"([{"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0}])"},
      {R"([{"amount":-0.25,"date":"2024-01-01"},5,null])",
       R"([{"id":"","type":"","amount":-0.25,"tx_hash":null,"status":"","date":0},)"
       R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0},)"
       R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0}])"},
      {R"({"transactions":[]})", "ERR:PARSE_ERROR: Expected array response."},
      {"\"[]\"", "ERR:PARSE_ERROR: Expected array response."},
  };
  for (const auto& c : cases) {
    service.on("GET", "/api/vault/transactions", {.body = c.document});
    EXPECT_EQ(credits_text(vault_get_history(std::nullopt)), c.want) << c.document;
  }
  // The page is not sent: no query on the request.
  (void)vault_get_history(3);
  EXPECT_EQ(service.requests().back().query, "");
}

}  // namespace
}  // namespace zembra::cloud
