// Hardware profile from ZEMBRA_VRAM_MB_OVERRIDE, its JSON reply, and the thermal check.
#include "llm/hardware_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/thermal.h"
#include "support/test_env.h"

namespace {
using namespace zembra;
using llm::watchdog::GpuTier;

// Checks how the text of the variable becomes a number and how that number picks the tier. Text
// that cannot be read gives 0, the same result as an unset variable.
TEST(HardwareProfile, TierFlagsAndQuantFollowTheVramSetting) {
  struct Case {
    std::optional<std::string> env;
    uint64_t vram;
    GpuTier tier;
    bool fast;  // flash attention and speculative decoding
    const char* quant;
  };
  // Accepted are digits with at most one leading "+", and leading zeros do not matter: "00008192"
  // is 8192. Blanks, a newline or a minus sign reject the whole text. The tiers start at 4096
  // (Mid) and 8192 (High), so 4095 and 8191 sit just below a step. 2^64 does not fit in 64 bits
  // and gives 0 rather than wrapping or stopping at the maximum, while 2^64 - 1 is still accepted.
  const Case cases[] = {
      {std::nullopt, 0, GpuTier::None, false, "IQ2_S"},
      {"", 0, GpuTier::None, false, "IQ2_S"},
      {"lots", 0, GpuTier::None, false, "IQ2_S"},
      {"-8192", 0, GpuTier::None, false, "IQ2_S"},
      {"+", 0, GpuTier::None, false, "IQ2_S"},
      {"-", 0, GpuTier::None, false, "IQ2_S"},
      {"++8192", 0, GpuTier::None, false, "IQ2_S"},
      {" 8192", 0, GpuTier::None, false, "IQ2_S"},
      {"8192 ", 0, GpuTier::None, false, "IQ2_S"},
      {"8192\n", 0, GpuTier::None, false, "IQ2_S"},
      {"18446744073709551616", 0, GpuTier::None, false, "IQ2_S"},  // 2^64
      {"99999999999999999999", 0, GpuTier::None, false, "IQ2_S"},
      {"\xff\xfe", 0, GpuTier::None, false, "IQ2_S"},  // not valid UTF-8
      {"+8192", 8192, GpuTier::High, true, "Q4_K_M"},
      {"4095", 4095, GpuTier::None, false, "IQ2_S"},
      {"4096", 4096, GpuTier::Mid, false, "Q4_K_M"},
      {"8191", 8191, GpuTier::Mid, false, "Q4_K_M"},
      {"8192", 8192, GpuTier::High, true, "Q4_K_M"},
      {"00008192", 8192, GpuTier::High, true, "Q4_K_M"},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), GpuTier::High, true, "Q4_K_M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    // Set anew for each case and undone at the end of the pass; nullopt stands for a variable that
    // is not set.
    test::ScopedEnv env("ZEMBRA_VRAM_MB_OVERRIDE", c.env);
    const auto p = llm::watchdog::detect_hardware_profile();
    EXPECT_EQ(p.vram_mb, c.vram);
    EXPECT_EQ(p.gpu_tier, c.tier);
    EXPECT_EQ(p.flash_attention, c.fast);
    EXPECT_EQ(p.speculative_decode, c.fast);
    EXPECT_EQ(p.quant_level, c.quant);
  }
}

// The comparison is on the dumped text, so key order counts. A plain nlohmann::json object would
// sort its keys and put "flash_attention" first; the reply has to keep insertion order.
TEST(HardwareProfile, JsonReplyHasTheFiveKeysInOrder) {
  EXPECT_EQ(
      llm::watchdog::to_json(llm::watchdog::profile_for_vram(8192)).dump(),
      R"({"gpu_tier":"High","vram_mb":8192,"flash_attention":true,"speculative_decode":true,"quant_level":"Q4_K_M"})");
  // 5000 lies between the two steps: the tier is Mid and the quant is already the larger one, but
  // both speed flags stay off until 8192.
  EXPECT_EQ(
      llm::watchdog::to_json(llm::watchdog::profile_for_vram(5000)).dump(),
      R"({"gpu_tier":"Mid","vram_mb":5000,"flash_attention":false,"speculative_decode":false,"quant_level":"Q4_K_M"})");
  EXPECT_EQ(
      llm::watchdog::to_json(llm::watchdog::profile_for_vram(0)).dump(),
      R"({"gpu_tier":"None","vram_mb":0,"flash_attention":false,"speculative_decode":false,"quant_level":"IQ2_S"})");
}

// The limit itself is still safe: 80.0 passes and 80.5 does not. One hot sensor is enough to fail,
// and an empty list counts as safe.
TEST(ThermalCheck, SafeUnlessTheHottestSensorIsAboveEighty) {
  // Comparisons with NaN are false, so a careless maximum could get stuck on it. The cases put NaN
  // first to prove that it neither hides an 81 after it nor counts as hot by itself.
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> temps;
    bool safe;
  };
  const Case cases[] = {
      {{}, true},
      {{79.5f, 80.0f}, true},
      {{40.0f, 80.5f, 55.0f}, false},
      {{-10.0f, -3.5f}, true},
      {{nan, 60.0f}, true},
      {{nan, 81.0f}, false},
      {{nan}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orchestrator::is_thermally_safe(c.temps), c.safe) << ::testing::PrintToString(c.temps);
  }
}

TEST(ThermalCheck, ReadsHwmonAndThermalZoneSensorsInMillidegrees) {
  test::TempDir sys;
  // Creates the parent folders first, because each sensor file lies in a folder of its own under
  // the temporary root.
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((sys.path() / rel).parent_path());
    test::write_file(sys.path() / rel, text);
  };
  // Readings are in thousandths of a degree: 45000 becomes 45.0 and 79500 becomes 79.5.
  put("class/hwmon/hwmon0/temp1_input", "45000\n");
  put("class/hwmon/hwmon0/temp2_input", "79500\n");
  put("class/hwmon/hwmon0/temp1_label", "Package id 0\n");  // not a reading
  put("class/hwmon/hwmon1/temp1_input", "garbage\n");       // skipped
  put("class/thermal/thermal_zone0/temp", "52000\n");
  put("class/thermal/cooling_device0/cur_state", "90000\n");  // not a sensor
  auto temps = orchestrator::read_temperature_sensors(sys.path());
  // Directory listings have no fixed order, so the readings are sorted before they are compared.
  std::sort(temps.begin(), temps.end());
  EXPECT_EQ(temps, (std::vector<float>{45.0f, 52.0f, 79.5f}));
  EXPECT_TRUE(orchestrator::is_thermally_safe(temps));

  // 80500 is 80.5 degrees, just over the limit. It comes from a thermal zone while the hwmon
  // readings stay below, so both sources must be read for the check to fail.
  put("class/thermal/thermal_zone1/temp", "80500\n");
  EXPECT_FALSE(orchestrator::is_thermally_safe(orchestrator::read_temperature_sensors(sys.path())));

  test::TempDir empty;  // a machine without readable sensors is safe
  EXPECT_TRUE(orchestrator::read_temperature_sensors(empty.path()).empty());
}

}  // namespace
