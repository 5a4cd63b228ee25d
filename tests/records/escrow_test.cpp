// Escrow records: the exact indented escrow file, and the payload exchanged with the UI.
#include "records/escrow.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace zembra::records;

// Checks that the escrow file is written byte for byte as expected, that reading it back gives the
// same record, and that the payload record follows the same reading rules. kEscrow is the shared
// sample: the file tests write it, and each accepted input must read back equal to it. File text
// goes through write_backup_escrow() and read_backup_escrow(), whose errors carry a position.
// Command arguments go through from_value(), whose errors have none.
const BackupEscrow kEscrow{1, "00112233445566778899aabbccddeeff", "0123456789abcdef01234567", "deadbeef"};

// Compares the whole text, so a change in field order, indentation or spacing fails here even if
// the reader would still accept the result.
TEST(BackupEscrowFile, ExactIndentedText) {
  std::string text = write_backup_escrow(kEscrow);
  EXPECT_EQ(text,
            "{\n"
            "  \"v\": 1,\n"
            "  \"salt\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"nonce\": \"0123456789abcdef01234567\",\n"
            "  \"wrapped_key\": \"deadbeef\"\n"
            "}");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);  // six lines, none after the brace
  auto back = read_backup_escrow(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, kEscrow);
}

// Accepted forms are keys in another order, an undeclared key with nested content, the array form,
// and trailing newlines.
TEST(BackupEscrowFile, ReadingAcceptsAndRefuses) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as kEscrow
  };
  // Columns point at the last character read when the error is known. For the repeated salt that
  // is 24, the closing quote of the second key, before its value is read. "not json" fails at
  // column 2 because its n could begin null and the o does not fit, whereas "@" can begin no value
  // and fails at column 1.
  const Case cases[] = {
      {R"({"wrapped_key":"deadbeef","nonce":"0123456789abcdef01234567","v":1,"salt":"00112233445566778899aabbccddeeff"})",
       nullptr},
      {R"({"comment":{"x":[1]},"v":1,"salt":"00112233445566778899aabbccddeeff","nonce":"0123456789abcdef01234567","wrapped_key":"deadbeef"})",
       nullptr},
      {R"([1,"00112233445566778899aabbccddeeff","0123456789abcdef01234567","deadbeef"])", nullptr},
      {"{\"v\":1,\"salt\":\"00112233445566778899aabbccddeeff\",\"nonce\":\"0123456789abcdef01234567\",\"wrapped_key\":\"deadbeef\"}\n\n",
       nullptr},
      {R"({"v":1,"salt":"a","salt":"b"})", "duplicate field `salt` at line 1 column 24"},
      {R"({"v":1,"salt":"a","wrapped_key":"k"})", "missing field `nonce` at line 1 column 36"},
      {R"({"v":256,"salt":"a","nonce":"n","wrapped_key":"k"})", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {R"({"v":1.0,"salt":"a","nonce":"n","wrapped_key":"k"})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
      {R"({"v":1,"salt":"a","nonce":"n","wrapped_key":"k"} x)", "trailing characters at line 1 column 50"},
      {R"([1,"a","n"])", "invalid length 3, expected struct BackupEscrow with 4 elements at line 1 column 11"},
      {"not json", "expected ident at line 1 column 2"}, {"@", "expected value at line 1 column 1"},
  };
  // The ASSERTs leave the test at the first wrong result, since dereferencing a failed result or
  // asking a success for its error is not valid.
  for (const auto& c : cases) {
    auto r = read_backup_escrow(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, kEscrow);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Any version 0..255 reads; refusing other versions is the identity code's business.
  auto v0 = read_backup_escrow(R"({"v":0,"salt":"","nonce":"","wrapped_key":""})");
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->v, 0);
}

TEST(EscrowPayloadRecord, WrittenOnOneLineInOrder) {
  EXPECT_EQ(to_json(EscrowPayload{"ab", "cd", "ef"}), R"({"encrypted_vault_key":"ab","nonce":"cd","user_salt":"ef"})");
  // A default-constructed result already has vault_open set to true.
  EXPECT_EQ(to_json(IdentityUnlockResult{}), R"({"vault_open":true})");
}

// user_salt is the one field that may be left out; it then reads as an empty string.
TEST(EscrowPayloadRecord, ReadFromCommandArgument) {
  using J = nlohmann::json;
  // want is compared only when error is null, so the failing cases leave it empty.
  struct Case {
    J arg;
    EscrowPayload want;
    const char* error;
  };
  // Two elements suffice in the array form because the defaulted user_salt comes last. One element
  // stops before the required nonce and reports length 1, while a fourth element is refused as too
  // many.
  const Case cases[] = {
      {J::parse(R"({"encrypted_vault_key":"ab","nonce":"cd"})"), {"ab", "cd", ""}, nullptr},
      {J::parse(R"({"encrypted_vault_key":"ab","nonce":"cd","user_salt":"ef","x":1})"), {"ab", "cd", "ef"}, nullptr},
      {J::parse(R"(["ab","cd"])"), {"ab", "cd", ""}, nullptr},
      {J::parse(R"(["ab","cd","ef"])"), {"ab", "cd", "ef"}, nullptr},
      {J::parse(R"({"encrypted_vault_key":"ab"})"), {}, "missing field `nonce`"},
      {J::parse(R"(["ab"])"), {}, "invalid length 1, expected struct EscrowPayload with 3 elements"},
      {J::parse(R"(["ab","cd","ef","gh"])"), {}, "invalid length 4, expected fewer elements in array"},
      {J::parse(R"({"encrypted_vault_key":1,"nonce":"cd"})"), {}, "invalid type: integer `1`, expected a string"},
      {J("ab"), {}, "invalid type: string \"ab\", expected struct EscrowPayload"},
      {J(7), {}, "invalid type: integer `7`, expected struct EscrowPayload"},
  };
  for (const auto& c : cases) {
    auto r = from_value<EscrowPayload>(c.arg);
    if (!c.error) {
      ASSERT_TRUE(r) << c.arg.dump() << ": " << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.arg.dump();
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Duplicate keys only survive in text; the text reader refuses them.
  EXPECT_EQ(from_json<EscrowPayload>(R"({"nonce":"a","nonce":"a"})").error().message,
            "duplicate field `nonce` at line 1 column 20");
}

}  // namespace
