// Client helpers of the Ollama-compatible model server: request shapes (loopback stand-in), reply
// parsing, and the real bin/zembra-model-server with an empty store.
#include "llm/ollama_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/sanitizer_log.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"

// Checks the model server's client helpers first against a loopback stub with canned replies, then
// against the real server binary run as a child process, with the parsers fed literal text in
// between. ModelServer owns that child. Its constructor returns once the child's first stdout line
// has been read or its stdout has closed, so url() can be used at once, and is empty if no port
// was announced. Its destructor stops the child and then checks the sanitizer report. environ
// carries the ScopedEnv settings into the child.
extern char** environ;

namespace {
using namespace zembra;
using namespace std::chrono_literals;
using nlohmann::json;
namespace api = llm::ollama_api;

TEST(OllamaApi, RequestShapes) {
  test::StubServer s;
  s.on("GET", "/api/tags", {.body = R"({"models":[]})"});
  s.on("POST", "/api/show", {.body = R"({"modelfile":"FROM /x.gguf\n"})"});
  s.on("DELETE", "/api/delete", {.status = 404, .body = R"({"error":"model 'm' not found"})"});
  // The three chunks hold four lines. The second object breaks off after "down" and resumes with
  // "loading", and the "not json" line yields no callback, which leaves three PullLine calls.
  s.on("POST", "/api/pull",
       {.status = 200,
        .content_type = "application/x-ndjson",
        .chunks = {R"({"status":"pulling manifest"})"
                   "\n{\"status\":\"down",
                   R"(loading","completed":5,"total":10})"
                   "\n",
                   "not json\n"
                   R"({"status":"success"})"
                   "\n"}});
  ASSERT_TRUE(api::tags(s.url(), 5s));
  auto show = api::show(s.url(), "qwen2.5:3b", 5s);
  ASSERT_TRUE(show);
  EXPECT_EQ(api::parse_modelfile(show->body), "FROM /x.gguf\n");
  auto del = api::remove(s.url(), "qwen2.5:3b", 30s);
  ASSERT_TRUE(del);
  EXPECT_TRUE(api::is_gone(*del));
  std::vector<api::PullLine> lines;
  auto pull = api::pull(s.url(), "qwen2.5:3b", 60s, [&](const api::PullLine& l) {
    lines.push_back(l);
    return true;
  });
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->status, 200);

  const auto reqs = s.requests();
  // Four calls must make four requests, in call order, so a helper that probed or retried would
  // fail here. The size is asserted before the indexing below.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /api/tags");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /api/show");
  EXPECT_EQ(json::parse(reqs[1].body), (json{{"name", "qwen2.5:3b"}}));
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "DELETE /api/delete");
  EXPECT_EQ(json::parse(reqs[2].body), (json{{"name", "qwen2.5:3b"}}));
  EXPECT_EQ(reqs[3].method + " " + reqs[3].path, "POST /api/pull");
  // Comparing parsed JSON ignores member order but still catches an extra or absent member, such
  // as a lost "stream".
  EXPECT_EQ(json::parse(reqs[3].body), (json{{"name", "qwen2.5:3b"}, {"stream", true}}));

  ASSERT_EQ(lines.size(), 3u);  // a line split over two chunks is read whole; junk lines are skipped
  EXPECT_EQ(lines[1].status, "downloading");
  EXPECT_EQ(lines[1].completed, 5u);
  EXPECT_EQ(lines[1].total, 10u);
  EXPECT_EQ(lines[2].status, "success");
}

TEST(OllamaApi, PullRefusalCarriesTheServersText) {
  test::StubServer s;
  s.on("POST", "/api/pull",
       {.status = 500, .body = "pull model manifest: file does not exist", .content_type = "text/plain"});
  bool called = false;
  // The assignment is also the callback's return value, so a single call would leave called true.
  auto pull = api::pull(s.url(), "nope", 60s, [&](const api::PullLine&) { return called = true; });
  // A 500 still arrives as a value and not as the error side, so callers must look at status.
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->status, 500);
  EXPECT_EQ(pull->body, "pull model manifest: file does not exist");
  EXPECT_FALSE(called);
}

TEST(OllamaApi, ParsingTheTagsList) {
  // Five entries go in and three come out: the object without a name and the bare 7 are dropped.
  const auto models = api::parse_models(
      R"({"models":[{"name":"qwen2.5:3b","digest":"sha256:abc","size":123,"modified_at":"2025-01-01T00:00:00Z"},
                    {"name":"llama3.1"},{"digest":"no name"},7,{"name":"nomic-embed-text:latest","size":-1}]})");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].digest, "sha256:abc");
  EXPECT_EQ((*models)[0].size, 123u);
  // Index 2 is nomic-embed-text, since the two bad entries took no place. Its size of -1 does not
  // fit an unsigned value, so the size stays empty while the model is kept.
  EXPECT_EQ((*models)[2].size, std::nullopt);
  struct Case {
    const char* wanted;
    bool present;
  };
  // An untagged name matches a tagged model, but the match must end at the colon: "qwen2.5" finds
  // "qwen2.5:3b" while "qwen2" does not. A wanted tag is not met by an untagged entry, and empty
  // text matches nothing.
  for (const Case& c :
       {Case{"qwen2.5:3b", true}, Case{"qwen2.5", true}, Case{"qwen2", false}, Case{"llama3.1", true},
        Case{"llama3.1:8b", false}, Case{"nomic-embed-text", true}, Case{"", false}}) {
    EXPECT_EQ(api::has_model(*models, c.wanted), c.present) << c.wanted;
  }
  // Text that is not JSON, a "models" that is no array and a top level that is no object are
  // failures, not an empty list.
  EXPECT_FALSE(api::parse_models("not json"));
  EXPECT_FALSE(api::parse_models(R"({"models":{}})"));
  EXPECT_FALSE(api::parse_models(R"([])"));
  EXPECT_EQ(api::blob_file_name("sha256:ab:cd"), "sha256-ab-cd");
  EXPECT_FALSE(api::parse_modelfile(R"({"modelfile":3})"));
}

// bin/zembra-model-server serve with an empty store; the first stdout line names the port.
class ModelServer {
 public:
  // The parent closes its own write end before reading; otherwise a child that died early would
  // leave the read waiting for an end of file that cannot come.
  explicit ModelServer(const std::filesystem::path& store) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = (test::build_dir() / "bin" / "zembra-model-server").string();
    // A port that was free a moment ago stands for a dead registry, so pulls fail locally and do
    // not depend on a network.
    std::string dead_registry = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    std::vector<std::string> args{exe, "serve", "--registry", dead_registry};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Port 0 lets the system pick a free port, which is why the real one has to be read from the
    // child's output.
    test::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:0");
    test::ScopedEnv dir("ZEMBRA_MODEL_STORE", store.string());
    // The settings are collected here because they must still be in force at the spawn; as locals
    // of the loop body they would be undone after each turn.
    std::vector<std::unique_ptr<test::ScopedEnv>> san_env;
    for (const auto& [name, value] : san_.env()) san_env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    // posix_spawn returns an error number and leaves the pid unspecified on failure, so it is set
    // back to -1 for the destructor.
    if (::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (auto colon = line.rfind(':'); line.starts_with("listening on ") && colon != std::string::npos) {
      url_ = "http://127.0.0.1:" + line.substr(colon + 1);
    }
  }
  // The guard on pid_ matters, because kill with -1 would signal every process the user may
  // signal. The wait comes before the report is read, so that whatever the child writes on its way
  // out is there.
  ~ModelServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    EXPECT_EQ(san_.reports(), "");
  }
  const std::string& url() const { return url_; }

 private:
  test::SanitizerLog san_;  // the server's sanitizer report (sanitizer build), checked when it stops
  pid_t pid_ = -1;
  std::string url_;
};

TEST(OllamaApi, AgainstTheRealModelServer) {
  test::TempDir store;
  ModelServer server(store.path());
  ASSERT_FALSE(server.url().empty());

  auto tags = api::tags(server.url(), 5s);
  ASSERT_TRUE(tags) << tags.error().message;
  EXPECT_TRUE(tags->ok());
  const auto models = api::parse_models(tags->body);
  ASSERT_TRUE(models) << tags->body;
  EXPECT_FALSE(api::has_model(*models, "qwen2.5:3b"));

  auto del = api::remove(server.url(), "qwen2.5:3b", 30s);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 404);
  EXPECT_TRUE(api::is_gone(*del));  // not held counts as gone

  auto show = api::show(server.url(), "qwen2.5:3b", 5s);
  ASSERT_TRUE(show);
  EXPECT_FALSE(show->ok());

  // The registry is unreachable: the pull reply is a stream whose line carries "error".
  std::vector<api::PullLine> lines;
  auto pull = api::pull(server.url(), "qwen2.5:3b", 60s, [&](const api::PullLine& l) {
    lines.push_back(l);
    return true;
  });
  ASSERT_TRUE(pull) << pull.error().message;
  ASSERT_FALSE(lines.empty());
  // The pull call itself succeeded, so this failure shows in the lines and not in the result's
  // error side.
  EXPECT_TRUE(lines.back().error) << lines.back().raw.dump();

  const auto port = static_cast<uint16_t>(std::stoi(server.url().substr(server.url().rfind(':') + 1)));
  EXPECT_TRUE(api::is_listening("127.0.0.1", port, 500ms));
  EXPECT_FALSE(api::is_listening("127.0.0.1", static_cast<uint16_t>(test::free_loopback_port()), 500ms));
}

}  // namespace
