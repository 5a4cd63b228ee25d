// The model server as a real child process, pulling from a loopback stand-in registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "support/model_server_fixture.h"
#include "support/program_env.h"
#include "support/stub_server.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zembra::test {
namespace {

// The media type decides what a layer becomes in the pulled model: the first marks the weights,
// whose digest `/api/tags` lists, and the second marks the text that `/api/show` returns as
// `template`.
constexpr const char* kServerModelType = "application/vnd.ollama.image.model";
constexpr const char* kTemplateType = "application/vnd.ollama.image.template";

// Maps a digest to its file name under blobs/ by overwriting the colon at index 6: "sha256:ab12"
// becomes "sha256-ab12". The argument must start with "sha256:", since the index is fixed and not
// searched for.
std::string blob_file_name(const std::string& digest) {
  auto name = digest;
  name[6] = '-';
  return name;
}

// Returns paths relative to `dir`, sorted because directory iteration has no defined order. A
// missing directory sets `ec` and yields an empty list, so "empty" means no regular files, whether
// or not the directory or empty subdirectories exist.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

json tags(ModelServerProcess& server) {
  auto c = server.client();
  auto res = c.Get("/api/tags");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  return json::parse(res->body);
}

// gtest builds a new fixture for each test, so no test sees another's store or registry. The
// server is a local in each test body instead of a member: a test can prepare the registry and the
// store before it starts, and it is destroyed before the registry and the store are.
class ModelServerTest : public ::testing::Test {
 protected:
  TempDir store_;
  StandInRegistry registry_;
  // Must stay above `weights_`, whose initializer reads it; members are initialized in declaration
  // order.
  std::string gguf_ = tiny_gguf();
  StandInRegistry::Blob weights_ = StandInRegistry::layer(gguf_, kServerModelType);
};

TEST_F(ModelServerTest, PullListShowDelete) {
  auto tmpl = StandInRegistry::layer("{{ .Prompt }}", kTemplateType);
  registry_.publish("tiny", "latest", {weights_, tmpl});
  ModelServerProcess server(store_.path(), registry_.base_url());

  auto lines = server.pull("tiny");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["status"], "pulling manifest");
  // Compares the whole object, so the last line may carry no key besides `status`.
  EXPECT_EQ(lines.back(), json({{"status", "success"}}));
  // The weights' progress: their digest, the full size, and a last line with everything received.
  std::vector<json> progress;
  // Lines without a digest, such as "pulling manifest", yield "" here and are skipped. Other
  // layers report their own digests, so they are left out as well.
  for (const auto& l : lines)
    if (l.value("digest", "") == weights_.digest) progress.push_back(l);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["completed"], gguf_.size());
  for (const auto& l : progress) {
    EXPECT_EQ(l["total"], gguf_.size());
    // Skips the seven characters of "sha256:" and takes the next twelve, so
    // "sha256:0123456789abcdef..." is shown as "pulling 0123456789ab".
    EXPECT_EQ(l["status"], "pulling " + weights_.digest.substr(7, 12));
  }

  auto listed = tags(server)["models"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "tiny:latest");
  EXPECT_EQ(listed[0]["digest"], weights_.digest);
  // A lower bound, because the published manifest also has a config blob whose size this test does
  // not know.
  EXPECT_GE(listed[0]["size"].get<std::uint64_t>(), gguf_.size() + tmpl.bytes.size());
  EXPECT_TRUE(listed[0]["modified_at"].is_string());

  // show: the FROM line names the GGUF, which is the same file the listed digest names under blobs/.
  auto c = server.client();
  for (const char* name : {"tiny", "tiny:latest"}) {
    auto res = c.Post("/api/show", json{{"name", name}}.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << name;
    auto body = json::parse(res->body);
    std::string modelfile = body["modelfile"];
    // The leading newline makes the match start a line, so "FROM " inside other text does not
    // count. `from` is the index of that newline.
    auto from = modelfile.find("\nFROM ");
    ASSERT_NE(from, std::string::npos) << modelfile;
    // "\nFROM " is six characters, so the path starts at from + 6. With `from` at 10 and the next
    // newline at 40, it starts at 16 and is 40 - 10 - 6 = 24 long. The search for the end begins
    // at from + 1 so that it does not find the same newline again.
    auto path = modelfile.substr(from + 6, modelfile.find('\n', from + 1) - from - 6);
    EXPECT_EQ(fs::path(path), store_.path() / "blobs" / blob_file_name(weights_.digest));
    auto bytes = read_file(path);
    EXPECT_EQ(bytes.substr(0, 4), "GGUF");
    EXPECT_EQ(bytes, gguf_);
    EXPECT_EQ(body["template"], "{{ .Prompt }}");
  }
  // The manifest is filed under the default registry host, although the pull went to the loopback
  // registry: the path follows the model's full name, not the address it was fetched from.
  EXPECT_EQ(files_under(store_.path() / "manifests"),
            std::vector<std::string>{"registry.ollama.ai/library/tiny/latest"});

  auto del = c.Delete("/api/delete", json{{"name", "tiny:latest"}}.dump(), "application/json");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_TRUE(tags(server)["models"].empty());
  // No other model refers to these blobs, so the weights, template and config must all go along
  // with the manifest.
  EXPECT_TRUE(files_under(store_.path() / "blobs").empty());
  EXPECT_TRUE(files_under(store_.path() / "manifests").empty());
  // The short name must resolve to the tag just deleted, and a second delete is an error, not a
  // silent success.
  auto again = c.Delete("/api/delete", json{{"name", "tiny"}}.dump(), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  auto show = c.Post("/api/show", json{{"name", "tiny"}}.dump(), "application/json");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->status, 404);
  EXPECT_EQ(json::parse(show->body)["error"], "model 'tiny:latest' not found");
}

TEST_F(ModelServerTest, DeletingOneModelKeepsBlobsAnotherStillUses) {
  registry_.publish("tiny", "latest", {weights_});
  // Same weights digest under a second tag, plus a layer of its own, so the two models share one
  // blob file.
  registry_.publish("tiny", "q8", {weights_, StandInRegistry::layer("other", kTemplateType)});
  ModelServerProcess server(store_.path(), registry_.base_url());
  EXPECT_EQ(server.pull("tiny").back()["status"], "success");
  EXPECT_EQ(server.pull("tiny:q8").back()["status"], "success");
  // The shared weights were in place already: the second pull did not download them again.
  EXPECT_EQ(registry_.blob_requests(weights_.digest), 1);

  auto c = server.client();
  ASSERT_EQ(c.Delete("/api/delete", json{{"name", "tiny:q8"}}.dump(), "application/json")->status, 200);
  // Deleting a model may remove only blobs that no remaining manifest names; `tiny:latest` still
  // needs this one.
  EXPECT_TRUE(fs::exists(store_.path() / "blobs" / blob_file_name(weights_.digest)));
  auto listed = tags(server)["models"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "tiny:latest");
}

TEST_F(ModelServerTest, CorruptedBlobIsNeverStored) {
  registry_.publish("tiny", "latest", {weights_});
  auto bad = gguf_;
  // XOR with a nonzero mask always changes the byte and keeps the length, so a size check would
  // pass and only the digest can reveal the damage.
  bad[bad.size() / 2] ^= 0x55;
  // Only the bytes sent change; the manifest still claims the original digest.
  registry_.replace_blob_bytes(weights_.digest, bad);
  ModelServerProcess server(store_.path(), registry_.base_url());

  auto lines = server.pull("tiny");
  ASSERT_TRUE(lines.back().contains("error"));
  EXPECT_NE(lines.back()["error"].get<std::string>().find("digest mismatch"), std::string::npos);
  EXPECT_TRUE(tags(server)["models"].empty());
  // Neither the blob nor a partial file nor a manifest stays behind; the config blob did verify.
  for (const auto& f : files_under(store_.path()))
    EXPECT_EQ(f.find(blob_file_name(weights_.digest)), std::string::npos) << f;
  EXPECT_TRUE(files_under(store_.path() / "manifests").empty());

  // Once the registry serves the right bytes the model pulls normally.
  registry_.replace_blob_bytes(weights_.digest, gguf_);
  // The same server process retries, so the failed pull must leave nothing in memory or on disk
  // that blocks the next one.
  EXPECT_EQ(server.pull("tiny").back()["status"], "success");
  EXPECT_EQ(read_file(store_.path() / "blobs" / blob_file_name(weights_.digest)), gguf_);
}

TEST_F(ModelServerTest, InterruptedPullResumesWhereItStopped) {
  registry_.publish("tiny", "latest", {weights_});
  const std::size_t cut = gguf_.size() / 2;
  registry_.cut_next_transfer(weights_.digest, cut);
  ModelServerProcess server(store_.path(), registry_.base_url());

  auto first = server.pull("tiny");
  ASSERT_TRUE(first.back().contains("error")) << first.back().dump();
  auto partial = store_.path() / "blobs" / (blob_file_name(weights_.digest) + "-partial");
  ASSERT_TRUE(fs::exists(partial));
  // Everything received before the drop is kept, and nothing more, because this size becomes the
  // offset of the next request.
  EXPECT_EQ(fs::file_size(partial), cut);
  EXPECT_TRUE(tags(server)["models"].empty());

  auto second = server.pull("tiny");
  EXPECT_EQ(second.back()["status"], "success");
  // Exactly two requests: a full one, then one from the cut onwards. For a 100-byte blob the
  // second would be "bytes=50-". A retry within the first pull would add an entry and fail this
  // check.
  EXPECT_EQ(registry_.ranges_requested(weights_.digest),
            (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
  // The resumed download reports the bytes it already had.
  for (const auto& l : second) {
    if (l.value("digest", "") == weights_.digest) {
      EXPECT_GE(l["completed"].get<std::size_t>(), cut);
    }
  }
  EXPECT_EQ(read_file(store_.path() / "blobs" / blob_file_name(weights_.digest)), gguf_);
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(ModelServerTest, ResumedBytesThatDoNotMatchAreThrownAway) {
  registry_.publish("tiny", "latest", {weights_});
  // A partial file left by some earlier pull whose first half is not the blob's.
  fs::create_directories(store_.path() / "blobs");
  auto partial = store_.path() / "blobs" / (blob_file_name(weights_.digest) + "-partial");
  // Half the blob's length, so the server resumes in the middle and the finished file has the
  // right size but the wrong digest. The real file starts with "GGUF", so a run of 'x' cannot
  // match it.
  write_file(partial, std::string(gguf_.size() / 2, 'x'));
  ModelServerProcess server(store_.path(), registry_.base_url());

  auto first = server.pull("tiny");
  ASSERT_TRUE(first.back().contains("error"));
  // The partial file has to go: if it stayed, each later pull would resume from the same wrong
  // bytes and fail again.
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(store_.path() / "blobs" / blob_file_name(weights_.digest)));
  EXPECT_EQ(server.pull("tiny").back()["status"], "success");
  EXPECT_EQ(read_file(store_.path() / "blobs" / blob_file_name(weights_.digest)), gguf_);
}

TEST_F(ModelServerTest, RefusesBadNamesAndBadManifests) {
  // Published raw so that the digest reaches the server exactly as written. Used as a file name,
  // it would point outside blobs/.
  registry_.publish_raw_manifest(
      "evil", "latest",
      json{{"schemaVersion", 2},
           {"layers", {{{"mediaType", kServerModelType}, {"digest", "sha256:../../../escape"}, {"size", 4}}}}}
          .dump());
  ModelServerProcess server(store_.path(), registry_.base_url());
  auto c = server.client();

  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string error;
  };
  // Malformed input gets 400 and a well-formed name that is not stored gets 404. The name may come
  // under `name` or `model`, and a missing tag is reported as `latest`.
  const Case cases[] = {
      {"POST", "/api/show", R"({"name":"../../etc/passwd"})", 400, "invalid model name"},
      {"POST", "/api/pull", R"({"name":"a/b/c/d"})", 400, "invalid model name"},
      {"DELETE", "/api/delete", R"({"name":".hidden"})", 400, "invalid model name"},
      {"POST", "/api/show", R"({"name":""})", 400, "model is required"},
      {"POST", "/api/show", "not json", 400, "invalid request body"},
      {"POST", "/api/show", R"({"model":"absent:1b"})", 404, "model 'absent:1b' not found"},
      {"DELETE", "/api/delete", R"({"name":"absent"})", 404, "model 'absent:latest' not found"},
  };
  for (const auto& k : cases) {
    // Wrapped in std::string because == on two `const char*` compares addresses, not text.
    auto res = std::string(k.method) == "POST" ? c.Post(k.path, k.body, "application/json")
                                               : c.Delete(k.path, k.body, "application/json");
    ASSERT_TRUE(res) << k.path << " " << k.body;
    EXPECT_EQ(res->status, k.status) << k.path << " " << k.body;
    EXPECT_EQ(json::parse(res->body)["error"], k.error) << k.path << " " << k.body;
  }

  struct PullCase {
    std::string name, error;
  };
  for (const auto& k : std::vector<PullCase>{{"unknown", "pull model manifest: file does not exist"},
                                             {"evil", "manifest layer with an invalid digest"}}) {
    auto lines = server.pull(k.name);
    ASSERT_TRUE(lines.back().contains("error")) << k.name;
    EXPECT_NE(lines.back()["error"].get<std::string>().find(k.error), std::string::npos) << lines.back().dump();
  }
  // Checks the whole store, so the refused manifest must not have been saved either.
  EXPECT_TRUE(files_under(store_.path()).empty());
  EXPECT_TRUE(tags(server)["models"].empty());
}

TEST_F(ModelServerTest, PullWithoutStreamingAnswersOnce) {
  registry_.publish("tiny", "latest", {weights_});
  ModelServerProcess server(store_.path(), registry_.base_url());
  auto c = server.client();
  auto res = c.Post("/api/pull", R"({"name":"tiny","stream":false})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // json::parse rejects text after the first value, so this also shows that the progress lines are
  // absent.
  EXPECT_EQ(json::parse(res->body), json({{"status", "success"}}));
  auto missing = c.Post("/api/pull", R"({"name":"nothere","stream":false})", "application/json");
  ASSERT_TRUE(missing);
  // Without a stream the failure is told by the HTTP status, where a streamed pull puts it in its
  // last line.
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(json::parse(missing->body)["error"], "pull model manifest: file does not exist");
}

TEST(ModelServerAddress, ListensWhereOllamaHostSays) {
  TempDir store;
  // Port 0 lets the system choose a free port. The scheme and the trailing slash must not change
  // the address that is parsed.
  for (const char* host : {"127.0.0.1:0", "http://127.0.0.1:0", "http://127.0.0.1:0/"}) {
    ModelServerProcess server(store.path(), "http://127.0.0.1:9", host);
    auto c = server.client();
    auto res = c.Get("/api/version");
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(json::parse(res->body)["version"].is_string());
  }
}

// Another listener holds the port (one that allows port sharing, as many servers do): our model server
// does not start beside it, so it cannot take part of that listener's connections.
TEST(ModelServerListen, APortInUseIsNotShared) {
  // Must outlive the start attempt below, since it is what keeps the port taken.
  StubServer holder;
  TempDir store;
  EXPECT_THROW(ModelServerProcess(store.path(), "http://127.0.0.1:1", "127.0.0.1:" + std::to_string(holder.port())),
               std::runtime_error);
}

// A stop signal sent the moment the server says it listens (as a caller that is done at once does) ends
// it: the signal may arrive before the server's accept loop runs, and must not be lost there.
TEST(ModelServerStop, ASignalRightAfterTheListeningLineEndsTheServer) {
  namespace proc = platform::process;
  using namespace std::chrono_literals;
  TempDir store;
  // The outcome depends on timing, so one start proves little; many repeats give the signal a
  // chance to land before the accept loop.
  for (int i = 0; i < 100; ++i) {
    std::unique_ptr<proc::Child> child;
    std::mutex mu;
    pid_t pid = 0;
    proc::Callbacks cb;
    cb.on_stdout_line = [&](std::string_view line) {
      std::lock_guard lock(mu);
      // The check on `pid` matters because kill() with 0 would signal the whole process group, the
      // test itself included.
      if (line.starts_with("listening on ") && pid > 0) ::kill(pid, SIGTERM);
    };
    {
      // Held across the spawn because the listening line can arrive before `pid` is set. The
      // callback then waits here instead of seeing 0 and dropping its only chance to signal. The
      // block ends before the wait below, or the callback could never get the lock.
      std::lock_guard lock(mu);
      auto c = proc::Child::spawn({.program = build_dir() / "bin" / "zembra-model-server",
                                   .args = {"serve", "--registry", "http://127.0.0.1:9"},
                                   .env = {{"ZEMBRA_MODEL_STORE", store.path().string()},
                                           {"OLLAMA_HOST", "127.0.0.1:0"}}},
                                  std::move(cb));
      ASSERT_TRUE(c) << c.error().message;
      child = std::move(*c);
      pid = child->pid();
    }
    // An empty result means that the time ran out with the server still running, which is how a
    // lost signal shows up.
    auto exit = child->wait_for(10s * kSanitizerSlowdown);
    ASSERT_TRUE(exit) << "the server did not end on its stop signal (start " << i << ")";
    EXPECT_EQ(exit->code, 0);
  }
}

}  // namespace
}  // namespace zembra::test
