// Reading llama-server's event stream: line splitting, UTF-8 across chunks, [DONE], errors inside the stream.
#include "llm/chat_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {
using zembra::llm::inference::ChatStreamReader;

// The line ending is written twice: once to end the data line and once for the blank line that
// closes the event. dump() leaves non-ASCII text as raw UTF-8 bytes, so a chunk cut can fall
// inside a character.
std::string piece(const std::string& content, const char* eol = "\n") {
  nlohmann::json j = {{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}};
  return "data: " + j.dump() + eol + eol;
}
// Puts the text under "reasoning_content" instead of "content", which is the difference the reader
// sorts on.
std::string reasoning(const std::string& text) {
  nlohmann::json j = {{"choices", {{{"delta", {{"reasoning_content", text}}}}}}};
  return "data: " + j.dump() + "\n\n";
}

struct Outcome {
  std::vector<std::string> pieces;
  std::string answer, reasoning;
  bool finished = false;
  std::optional<std::string> error;
  size_t chunks_read = 0;
};

// Feeds chunks until feed() returns false. Pieces arrive through the callback during feed(), while
// the gathered texts and the end state are read from the reader after the loop.
Outcome run(const std::vector<std::string>& chunks) {
  Outcome o;
  ChatStreamReader reader([&](const std::string& p) { o.pieces.push_back(p); });
  for (const auto& c : chunks) {
    // Counted before feed(), so the chunk that ends the stream is included.
    ++o.chunks_read;
    if (!reader.feed(c)) break;
  }
  o.answer = reader.answer();
  o.reasoning = reader.reasoning();
  o.finished = reader.finished();
  o.error = reader.server_error();
  return o;
}

// Every byte split of the body gives the same pieces: a multi-byte character cut between two chunks is
// never turned into replacement characters.
TEST(ChatStream, SameResultWhateverTheChunkBoundaries) {
  const std::string body = piece("Grüße ") + piece("日本") + piece("🙂!") + "data: [DONE]\n\n";
  const std::vector<std::string> expect{"Grüße ", "日本", "🙂!"};
  // Cuts run from 1 to size - 1, so both halves hold at least one byte. One of the cuts falls
  // between the two bytes of "ü", another inside the four bytes of the emoji.
  for (size_t cut = 1; cut < body.size(); ++cut) {
    const auto o = run({body.substr(0, cut), body.substr(cut)});
    ASSERT_EQ(o.pieces, expect) << "cut at " << cut;
    ASSERT_TRUE(o.finished);
  }
  // The extreme case: each byte is a chunk of its own, so a line, a character and the end marker
  // all have to be put together over many feeds.
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  const auto o = run(bytes);
  EXPECT_EQ(o.pieces, expect);
  EXPECT_EQ(o.answer, "Grüße 日本🙂!");
}

// Each case pairs raw chunks with the pieces and end state they must give. A payload line needs
// "data: " with the space, blanks around [DONE] are tolerated, and a line counts once its newline
// has arrived: the complete JSON for "b" without a newline yields nothing.
TEST(ChatStream, LineRules) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
    bool finished;
  };
  const Case cases[] = {
      {"CRLF lines", {piece("a", "\r\n") + piece("b", "\r\n") + "data: [DONE]\r\n"}, {"a", "b"}, true},
      {"several CRs", {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\r\r\n"}, {"x"}, false},
      {"data: without space ignored",
       {"data:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n" + piece("yes")},
       {"yes"},
       false},
      {"DONE ends mid-chunk", {piece("a") + "data: [DONE]\n\n" + piece("after")}, {"a"}, true},
      {"DONE with blanks around", {piece("a") + "data:   [DONE]  \n"}, {"a"}, true},
      {"data:[DONE] is not the end", {"data:[DONE]\n" + piece("more")}, {"more"}, false},
      {"empty piece neither kept nor sent", {piece("") + piece("z")}, {"z"}, false},
      {"comments, events and junk skipped",
       {": keep-alive\nevent: message\nid: 3\ndata: not json\ndata: {\"choices\":[]}\ndata: {}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\ndata: [1,2]\n" +
        piece("ok")},
       {"ok"},
       false},
      {"role-only first chunk",
       {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\n" + piece("hi")},
       {"hi"},
       false},
      {"last line without newline not processed",
       {piece("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
       {"a"},
       false},
      {"invalid bytes become U+FFFD",
       {piece("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"x\xff"
                     "y\"}}]}\n"},
       {"a", "x\xEF\xBF\xBDy"},
       false},
  };
  for (const auto& c : cases) {
    const auto o = run(c.chunks);
    EXPECT_EQ(o.pieces, c.pieces) << c.name;
    EXPECT_EQ(o.finished, c.finished) << c.name;
    // Lines that are skipped as junk must not be taken for a failure reported by the server.
    EXPECT_FALSE(o.error) << c.name;
  }
}

// Reasoning goes to a text of its own, so a stream with nothing else leaves the answer empty and
// the callback uncalled. thinking_only_text then puts a notice and a blank line in front of that
// reasoning.
TEST(ChatStream, ReasoningIsGatheredButNeverSentPieceByPiece) {
  const auto o = run({reasoning("Let me ") + reasoning("think.") + "data: [DONE]\n"});
  EXPECT_TRUE(o.pieces.empty());
  EXPECT_EQ(o.answer, "");
  EXPECT_EQ(o.reasoning, "Let me think.");
  EXPECT_EQ(zembra::llm::inference::thinking_only_text(o.reasoning),
            "*(thinking only \xE2\x80\x94 increase context or disable thinking mode)*\n\nLet me think.");
}

// llama-server reports a failure midway as an error object inside the 200 stream and then sends no [DONE].
TEST(ChatStream, ErrorObjectInsideTheStreamEndsItAsAFailure) {
  const std::string err =
      R"(data: {"error":{"code":500,"message":"The model produced output that does not match the expected peg-native format","type":"server_error"}})"
      "\n\n";
  // "tial" and the error share the second chunk: the piece before the error is still delivered,
  // and feed() then returns false, so the third chunk is not read.
  const auto o = run({piece("par"), piece("tial") + err, piece("never")});
  EXPECT_EQ(o.pieces, (std::vector<std::string>{"par", "tial"}));
  // An error also sets finished, so a caller must look at server_error() to tell failure from a
  // normal end.
  EXPECT_TRUE(o.finished);
  EXPECT_EQ(o.chunks_read, 2u);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, "The model produced output that does not match the expected peg-native format");

  // The error text depends on the value's form: a string is used as it is, an object without
  // "message" is given back as its JSON text, and null means no error at all.
  EXPECT_EQ(run({"data: {\"error\":\"overloaded\"}\n"}).error, "overloaded");
  EXPECT_EQ(run({"data: {\"error\":{\"code\":503}}\n"}).error, "{\"code\":503}");
  EXPECT_FALSE(run({"data: {\"error\":null}\n" + piece("fine")}).error);
}

}  // namespace
