// The web results of a Search turn: every outcome of the cached search (results, empty, error, time
// limit) with its segment, citations, hop figures and log line.
#include "query/web_context.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace zembra {
namespace {

using namespace query::pipeline;
using json = nlohmann::json;

// The chunk id is the negated position counted from 1. The second result has no link and is
// dropped, yet the third keeps -3, so the ids still match the results' places. An empty title is
// replaced by the link.
TEST(WebContext, CitationsKeepThePositionOfEachResult) {
  const std::string three =
      R"([{"title":"First","url":"https://a.example/1","snippet":"a"},{"title":"No link","snippet":"b"},)"
      R"({"title":"","url":"https://c.example/3","snippet":"c"}])";
  EXPECT_EQ(json(web_citations(three)),
            json::parse(R"([{"chunk_id":-1,"filename":"First","source_path":"https://a.example/1"},)"
                        R"({"chunk_id":-3,"filename":"https://c.example/3","source_path":"https://c.example/3"}])"));
  // Of five items, those with an empty link, a numeric link or no object at all are dropped. The
  // fifth has a title that is not text, so its link serves as the name, with id -5.
  EXPECT_EQ(json(web_citations(R"([{"url":"u"},{"url":""},{"url":7},"text",{"title":5,"url":"v"}])")),
            json::parse(R"([{"chunk_id":-1,"filename":"u","source_path":"u"},)"
                        R"({"chunk_id":-5,"filename":"v","source_path":"v"}])"));
  EXPECT_TRUE(web_citations("not json at all").empty());
  // A single object is not taken as a list of one.
  EXPECT_TRUE(web_citations(R"({"url":"u"})").empty());
}

TEST(WebContext, EveryOutcome) {
  const std::string results = R"([{"title":"Mayor","url":"https://news.example/m","snippet":"The mayor is Ana."}])";
  // One capture collects the log lines of all outcomes below. The differing times keep one case
  // from passing on another's line.
  log::Capture logs;

  auto ok = web_outcome(Result<std::string>(results), 120, 8000, "who is the mayor");
  EXPECT_EQ(ok.segment.name, "WEB_RESULTS");
  EXPECT_EQ(ok.segment.kind, 2);
  EXPECT_TRUE(ok.segment.text.starts_with("Use the following web search results to answer the user's question."));
  EXPECT_EQ(ok.citations.size(), 1u);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.output_bytes, results.size());
  EXPECT_EQ(ok.elapsed_ms, 120u);
  EXPECT_TRUE(logs.contains("[web_search] ok \u2014 " + std::to_string(results.size()) + " bytes in 120ms"));

  // Not JSON but at least 5 bytes: success, the block is the text unchanged, no citations.
  auto text = web_outcome(Result<std::string>("plain words"), 5, 8000, "q");
  EXPECT_TRUE(text.success);
  EXPECT_EQ(text.segment.name, "WEB_RESULTS");
  EXPECT_EQ(text.segment.text, "plain words");
  EXPECT_TRUE(text.citations.empty());

  struct Failure {
    // There are three states: no value when the time limit ended the search, a failed Result when
    // the search gave an error, and a Result with text.
    std::optional<Result<std::string>> search;
    std::uint32_t elapsed;
    std::string log;
  } failures[] = {
      {Result<std::string>("[]"), 40, "[web_search] returned empty results (40ms)"},
      {Result<std::string>("[ ]\n"), 41, "[web_search] returned empty results (41ms)"},
      {Result<std::string>(fail("all providers failed")), 42, "[web_search] failed (42ms): all providers failed"},
      {std::nullopt, 8000, "[web_search] timed out after 8s \u2014 proceeding without web results"},
  };
  for (const auto& f : failures) {
    // The timed-out case measures 8003 ms but must report the limit of 8000, so overshoot does not
    // show in the figures.
    auto out = web_outcome(f.search, f.elapsed == 8000 ? 8003 : f.elapsed, 8000, "q");
    EXPECT_EQ(out.segment.name, "WEB_SEARCH_STATUS");
    EXPECT_EQ(out.segment.text, kWebStatusNote);
    EXPECT_EQ(out.segment.kind, 2);
    EXPECT_FALSE(out.success);
    // No bytes are counted for a failure, even where the search did return text such as "[ ]\n".
    EXPECT_EQ(out.output_bytes, 0u);
    EXPECT_EQ(out.elapsed_ms, f.elapsed);
    EXPECT_TRUE(out.citations.empty());
    EXPECT_TRUE(logs.contains(f.log)) << f.log;
  }
  // The fixed length makes a change to the note's wording show up here.
  EXPECT_EQ(kWebStatusNote.size(), 353u);
}

}  // namespace
}  // namespace zembra
