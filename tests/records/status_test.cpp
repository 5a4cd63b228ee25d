// Status and account reply records: written shapes and the lenient account extraction.
#include "records/status.h"

#include <gtest/gtest.h>

#include <cmath>

#include "llm/hardware_profile_record.h"

namespace {

using namespace zembra::records;
using zembra::llm::watchdog::GpuTier;
using zembra::llm::watchdog::HardwareProfile;
using J = nlohmann::json;

// The whole text is compared, so member order counts as much as the values. Floats appear in their
// shortest form: 40.1f is written as 40.1, not with the longer digits of its double value.
TEST(StatusRecords, WrittenInDeclarationOrder) {
  EXPECT_EQ(to_json(SystemHealth{12.5f, 40.1f, "NOMINAL"}), R"({"cpu_usage":12.5,"ram_usage":40.1,"status":"NOMINAL"})");
  // NaN has no JSON form and becomes null, while a whole float keeps its fraction, as in 3.0.
  EXPECT_EQ(to_json(SystemHealth{NAN, 3.0f, "WARNING"}), R"({"cpu_usage":null,"ram_usage":3.0,"status":"WARNING"})");
  // speculative_decode is left unset here and is expected as false.
  HardwareProfile hp;
  hp.gpu_tier = GpuTier::Mid;
  hp.vram_mb = 6144;
  hp.flash_attention = true;
  hp.quant_level = "Q4_K_M";
  EXPECT_EQ(zembra::records::to_json(hp),
            R"({"gpu_tier":"Mid","vram_mb":6144,"flash_attention":true,"speculative_decode":false,"quant_level":"Q4_K_M"})");
  EXPECT_EQ(enum_text(GpuTier::None), "None");
  EXPECT_EQ(to_json(DbEncryptionStatus{true, true, false}), R"({"encrypted":true,"db_exists":true,"vault_key_present":false})");
  EXPECT_EQ(to_json(CreditBalance{10.5, 1700000000}), R"({"balance":10.5,"last_updated":1700000000})");
  // An empty optional is written as null, not left out, so the same three members appear with or
  // without an update.
  EXPECT_EQ(to_json(UpdateInfo{}), R"({"available":false,"version":null,"notes":null})");
  EXPECT_EQ(to_json(UpdateInfo{true, "1.2.0", std::nullopt}), R"({"available":true,"version":"1.2.0","notes":null})");
}

TEST(CreditExtraction, LenientPerMember) {
  struct Case {
    const char* element;
    const char* written;
  };
  // Each member falls back by itself: t2 keeps its id though its amount is a string and its date
  // negative. A date must be written as a non-negative integer, so 5.0 and 1e3 give 0 although
  // they are whole, while 18446744073709551615, the largest unsigned 64-bit value, passes
  // unchanged. An element that is no object gives a record of defaults.
  const Case cases[] = {
      {R"({"id":"t1","type":"TOPUP","amount":12,"tx_hash":"0xab","status":"OK","date":1700})",
       R"({"id":"t1","type":"TOPUP","amount":12.0,"tx_hash":"0xab","status":"OK","date":1700})"},
      {R"({"id":"t2","amount":"12","date":-5})", R"({"id":"t2","type":"","amount":0.0,"tx_hash":null,"status":"","date":0})"},
      {R"({"amount":-2.5,"date":1.5,"tx_hash":7})", R"({"id":"","type":"","amount":-2.5,"tx_hash":null,"status":"","date":0})"},
      {R"({"date":5.0,"id":3,"status":null})", R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0})"},
      {R"({"date":1e3})", R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0})"},
      {R"({"date":18446744073709551615})",
       R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":18446744073709551615})"},
      {R"("just a string")", R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0})"},
      {R"([1,2])", R"({"id":"","type":"","amount":0.0,"tx_hash":null,"status":"","date":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(credit_transaction_from(J::parse(c.element))), c.written) << c.element;

  // The string in the middle becomes a blank record instead of being dropped, so positions still
  // match the input.
  auto list = credit_transactions_from(J::parse(R"([{"id":"a"},"x",{"id":"c"}])"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "");
  EXPECT_EQ(list[2].id, "c");
  // A lone object is not taken as a list of one.
  EXPECT_TRUE(credit_transactions_from(J::parse(R"({"id":"a"})")).empty());

  EXPECT_EQ(credit_balance_from(J::parse(R"({"balance":3,"last_updated":99})")), (CreditBalance{3.0, 99}));
  EXPECT_EQ(credit_balance_from(J::parse(R"({"balance":"3","last_updated":-1})")), (CreditBalance{0.0, 0}));
}

}  // namespace
