// Unit conversions: the temperature formulas and the three factor tables in order, the alias that
// matched shown, and the one-sided rounding of results.
#include "input_pipeline/unit_conversion.h"

#include <gtest/gtest.h>

namespace ip = zembra::input_pipeline;

namespace {

TEST(ConvertUnits, TheTablesCases) {
  struct Case {
    const char* text;
    std::optional<std::string> answer;
  } cases[] = {
      {"100 f to c", "100f = **37.78\u00b0C**."},
      {"-40 fahrenheit in celsius", "-40fahrenheit = **-40\u00b0C**."},
      {"0 celsius to kelvin", "0celsius = **273.15K**."},
      {"100 \u00b0C to \u00b0F", "100\u00b0c = **212\u00b0F**."},
      {"212 fahrenheit to kelvin", "212fahrenheit = **373.15K**."},
      {"10 km to miles", "10 km = **6.2137 miles**."},
      {"5 mi to km", "5 mi = **8.0467 km**."},
      {"1 tonne to kg", "1 tonne = **1000 kg**."},
      {"2 tonne to lbs", "2 tonne = **4409.24 lbs**."},
      {"convert 1,000 meters to feet", "1000 meter = **3280.84 feet**."},
      {"5km to miles", "5 km = **3.1069 miles**."},
      {"What is 12 inch in cm?", "12 inch = **30.48 cm**."},
      {"how many 3 feet in meters", "3 feet = **0.9144 metres**."},
      {"10 kg in pounds", "10 kg = **22.0462 lbs**."},
      {"100 gram to ounce", "100 gram = **3.5274 oz**."},
      {"2 ounce to gram", "2 ounce = **56.699 grams**."},
      {"100 km/h to mph", "100 km/h = **62.1371 mph**."},
      {"60 mph to kph", "60 mph = **96.5606 km/h**."},
      {"10 knots to km/h", "10 knot = **18.52 km/h**."},
      {"10 knot to mph", "10 knot = **11.5078 mph**."},
      {"1e400 km to miles", "inf km = **inf miles**."},
      {"What is the capital of France", std::nullopt},
      {"How many miles in 10 km", std::nullopt},
      {"10 km", std::nullopt},
      {"ten km to miles", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ip::convert_units(c.text), c.answer) << c.text;
}

TEST(ConvertUnits, RoundingIsOneSided) {
  // Only the distance above the truncated value is tested.
  EXPECT_EQ(ip::convert_units("288.154 kelvin to celsius"), "288.154kelvin = **15\u00b0C**.");
  EXPECT_EQ(ip::convert_units("288.146 kelvin to celsius"), "288.146kelvin = **15.00\u00b0C**.");
  // A factor result just below a whole number keeps its decimals, cut.
  EXPECT_EQ(ip::convert_by_factor("1 tonne to kg", ip::weight_table()), "1 tonne = **1000 kg**.");
  EXPECT_EQ(ip::convert_by_factor("14.996 tonne to kg", ip::weight_table()), "14.996 tonne = **14996 kg**.");
  EXPECT_EQ(ip::convert_by_factor("0.014996 tonne to kg", ip::weight_table()), "0.014996 tonne = **14.996 kg**.");
  EXPECT_EQ(ip::convert_by_factor("-0.015004 tonne to kg", ip::weight_table()), "-0.015004 tonne = **-15 kg**.");
}

TEST(ConvertUnits, FactorTablesAloneAndInOrder) {
  EXPECT_EQ(ip::convert_by_factor("10 km to miles", ip::weight_table()), std::nullopt);
  EXPECT_EQ(ip::convert_by_factor("10 km to miles", ip::length_table()), "10 km = **6.2137 miles**.");
  // The length table comes first: its "km" fires when a length target follows, else the speed row does.
  EXPECT_EQ(ip::convert_units("10 km/h to miles"), "10 km = **6.2137 miles**.");
  EXPECT_EQ(ip::convert_units("10 km/h to mph"), "10 km/h = **6.2137 mph**.");
  EXPECT_EQ(ip::length_table().size(), 6u);
  EXPECT_EQ(ip::weight_table().size(), 6u);
  EXPECT_EQ(ip::speed_table().size(), 4u);
}

}  // namespace
