// Vector and list payloads: float conversion, whole-payload failure, PQ codebook and IVF centroids.
#include "records/payloads.h"

#include <gtest/gtest.h>

namespace {

using namespace zembra::records;

// Checks that nested float lists and string lists read as a whole or fail as a whole, with the
// exact error text. Both tests parse small literals with from_json(), and the round trips compare
// what to_json() writes with the original.
TEST(Payloads, CodebookAndCentroids) {
  // The sub-lists differ in length and still read. dim is undeclared, so it is skipped and is
  // missing from the text written below.
  auto cb = from_json<PQCodebook>(R"({"centroids":[[[1,2.5],[0,-1]],[[3,4]]],"dim":384})");
  ASSERT_TRUE(cb) << cb.error().message;
  EXPECT_EQ(cb->centroids, (std::vector<std::vector<std::vector<float>>>{{{1, 2.5f}, {0, -1}}, {{3, 4}}}));
  EXPECT_EQ(to_json(*cb), R"({"centroids":[[[1.0,2.5],[0.0,-1.0]],[[3.0,4.0]]]})");
  struct Case {
    const char* text;
    const char* error;
  };
  // In [[[1]]] the outermost bracket is the record itself and the second its centroids field, so
  // the 1 stands where an innermost float list is due.
  const Case cases[] = {
      {R"({"centroids":[[[1,"2"]]]})", "invalid type: string \"2\", expected f32 at line 1 column 21"},
      {R"({"centroids":[],"centroids":[]})", "duplicate field `centroids` at line 1 column 27"},
      {R"({"other":[]})", "missing field `centroids` at line 1 column 12"},
      {R"([[[1]]])", "invalid type: integer `1`, expected a sequence at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct PQCodebook at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json<PQCodebook>(c.text).error().message, c.error) << c.text;
  EXPECT_EQ(from_json<PQCodebook>(R"([[[[0.5]]]])")->centroids[0][0][0], 0.5f);  // array form

  auto none = from_json<IvfCentroids>("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Centroids of unequal length are accepted; the reader does not compare their sizes.
  EXPECT_EQ(from_json<IvfCentroids>("[[0.1,2],[3]]")->at(0), (std::vector<float>{0.1f, 2.0f}));
  EXPECT_EQ(from_json<IvfCentroids>("[[0.1],null]").error().message,
            "invalid type: null, expected a sequence at line 1 column 11");
}

TEST(Payloads, QueryVectorsAndToolLists) {
  std::vector<float> v(384);
  // Sevenths have no exact binary form, so most values need many digits, and the offset of 20
  // gives both signs.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(k) / 7.0f - 20.0f;
  auto back = from_json<FloatVector>(to_json(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);  // f32 shortest spelling reads back bit for bit
  EXPECT_EQ(from_json<FloatVector>("null").error().message, "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(from_value<FloatVector>(nlohmann::json::parse(R"([1,"x"])")).error().message,
            "invalid type: string \"x\", expected f32");

  EXPECT_TRUE(from_json<ToolList>("[]")->empty());
  EXPECT_EQ(*from_json<ToolList>(R"(["web_search","vault_search"])"), (ToolList{"web_search", "vault_search"}));
  EXPECT_EQ(from_json<ToolList>(R"(["a",1])").error().message, "invalid type: integer `1`, expected a string at line 1 column 6");
  // Null is refused as an element instead of being dropped, so a list cannot shrink unnoticed.
  EXPECT_EQ(from_json<ToolList>(R"(["a",null])").error().message, "invalid type: null, expected a string at line 1 column 9");
}

}  // namespace
