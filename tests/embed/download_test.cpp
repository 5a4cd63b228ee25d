// Model files from the model hub, against a loopback stand-in of the hub.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <thread>

#include "embed/embeddings.h"
#include "embed/onnx_embed.h"
#include "platform/log.h"
#include "support/stub_server.h"
#include "tests_async.h"
#include "support/test_env.h"
#include "util/hex.h"

namespace emb = zembra::vault_engine::embeddings;
namespace svc = zembra::onnx_embed;
namespace fs = std::filesystem;
using zembra::test::build_dir;
using zembra::test::read_file;
using zembra::test::ScopedEnv;
using zembra::test::StubReply;
using zembra::test::StubServer;
using zembra::test::TempDir;
using zembra::test::write_file;

namespace {

// Held as std::string so that they can serve as stub routes and be compared with the request paths
// the hub recorded.
const std::string kModelPath = emb::kModelSourcePath;
const std::string kTokenizerPath = emb::kTokenizerSourcePath;

fs::path fixture(const char* name) { return build_dir() / "test-fixtures/embed" / name; }
// Read once, on first use, and shared by reference: the same bytes are served by the hub, written
// as local files and compared with what was downloaded.
const std::string& model_bytes() {
  static const std::string b = read_file(fixture(emb::kModelFile));
  return b;
}
const std::string& tokenizer_bytes() {
  static const std::string b = read_file(fixture(emb::kTokenizerFile));
  return b;
}

// Hex digest of the data under the given algorithm. EVP_Digest reports the real length in n and
// only those bytes are converted: 20 for SHA-1, 32 for SHA-256. The buffer is sized for the
// largest digest OpenSSL has.
std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return zembra::util::to_hex(std::span<const std::uint8_t>(d, n));
}
std::string sha256(const std::string& data) { return digest(EVP_sha256(), data); }
// Git's object id for a blob: SHA-1 over "blob", a space, the decimal size, a zero byte and then
// the content. For the 16 bytes of "the file's bytes" the hashed text starts with "blob 16". The
// zero byte is built as a one-character string because a "\0" literal would be appended as an
// empty string.
std::string git_blob_sha1(const std::string& data) {
  return digest(EVP_sha1(), "blob " + std::to_string(data.size()) + std::string(1, '\0') + data);
}

StubReply file_reply(const std::string& body) {
  return StubReply{.status = 200, .body = body, .content_type = "application/octet-stream"};
}

// The hub serving both files.
void serve_both(StubServer& hub) {
  hub.on("GET", kModelPath, file_reply(model_bytes()));
  hub.on("GET", kTokenizerPath, file_reply(tokenizer_bytes()));
}

// Counts what lies directly in the folder, so a leftover temporary file shows up as an extra
// entry. The folder must exist, since the iterator throws otherwise.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// A private hub and a model folder for each test. The order of the members matters: dir_ is
// derived from tmp_, so tmp_ has to be declared first. The models folder itself is not created
// here, which leaves that to load_embedder or to the test. The hub starts without routes; a test
// adds what it wants served.
class ModelFiles : public ::testing::Test {
 protected:
  ScopedEnv ort_{"ORT_DYLIB_PATH", (build_dir() / "libonnxruntime.so.1").string()};
  TempDir tmp_;
  fs::path dir_ = tmp_.path() / "models";
  StubServer hub_;
  emb::ModelSource source() const { return emb::ModelSource{hub_.url()}; }
};

}  // namespace

// Walks through the four combinations of files already present and compares the hub's request log
// with the expected list, so both the choice of files and their order (model before tokenizer) are
// fixed.
TEST_F(ModelFiles, OnlyMissingFilesAreFetched) {
  struct Case {
    bool have_model, have_tokenizer;
    std::vector<std::string> fetched;  // in order
  };
  const std::vector<Case> cases = {
      {true, true, {}},
      {true, false, {kTokenizerPath}},
      {false, true, {kModelPath}},
      {false, false, {kModelPath, kTokenizerPath}},
  };
  // Both files are on offer in every case, so a needless fetch would succeed and be noticed in the
  // request log instead of passing as a download error.
  serve_both(hub_);
  for (const auto& c : cases) {
    // Files and recorded requests from the previous case must go first, or they would count
    // towards this one.
    fs::remove_all(dir_);
    if (c.have_model) write_file(dir_ / emb::kModelFile, model_bytes());
    if (c.have_tokenizer) write_file(dir_ / emb::kTokenizerFile, tokenizer_bytes());
    hub_.clear_requests();
    auto e = emb::load_embedder(dir_, source());
    ASSERT_TRUE(e) << e.error().message << ": " << e.error().cause;
    std::vector<std::string> fetched;
    for (const auto& r : hub_.requests()) fetched.push_back(r.path);
    // On failure the two flags are printed side by side: "10" means the model was there and the
    // tokenizer was not.
    EXPECT_EQ(fetched, c.fetched) << c.have_model << c.have_tokenizer;
    EXPECT_EQ(read_file(dir_ / emb::kModelFile), model_bytes());
    EXPECT_EQ(read_file(dir_ / emb::kTokenizerFile), tokenizer_bytes());
    EXPECT_EQ(entries(dir_), 2u) << "no temporary file is left behind";
    EXPECT_TRUE(emb::embed(**e, "hello"));
  }
}

// Table test of download_file: each row scripts the hub's answers and states either success or a
// part of the message and of the cause. The digest headers decide which check applies: a git blob
// SHA-1 in ETag, a SHA-256 in X-Linked-Etag, or none when the tag is no digest.
TEST_F(ModelFiles, DownloadChecksWhatTheHubAnnounces) {
  const std::string body = "the file's bytes";
  struct Case {
    std::string name;
    std::vector<StubReply> replies;  // first hop, then the redirect target /cdn/file
    std::string error;               // empty: success
    // Searched for within the error's cause; an empty text is found in any string, so it checks
    // nothing.
    std::string cause;
  };
  // Builds a 302 reply. The extra headers stand for what the first hop announces about the file
  // before the client follows Location.
  auto redirect = [](std::string location, std::vector<std::pair<std::string, std::string>> extra) {
    extra.emplace_back("Location", std::move(location));
    return StubReply{.status = 302, .body = "", .content_type = "text/plain", .headers = std::move(extra)};
  };
  const std::string url_path = "/repo/resolve/main/file.bin";
  // In the successful redirect row the target's own ETag is the digest of other bytes, so the row
  // passes only if the first hop's SHA-256 is what counts. The short-target row announces 16 + 10
  // = 26 bytes and delivers 16. The row with other bytes sends its digest without quotes, so
  // quoted and bare forms must both be understood.
  const std::vector<Case> cases = {
      {"plain 200", {file_reply(body)}, "", ""},
      {"plain file with its blob digest",
       {StubReply{.status = 200, .body = body, .headers = {{"ETag", "\"" + git_blob_sha1(body) + "\""}}}}, "", ""},
      {"plain file whose blob digest differs",
       {StubReply{.status = 200, .body = body, .headers = {{"ETag", "\"" + git_blob_sha1("other") + "\""}}}},
       "does not match its checksum", "sha1"},
      {"sha256 digest matches", {StubReply{.status = 200, .body = body, .headers = {{"X-Linked-Etag", "\"" + sha256(body) + "\""}}}},
       "", ""},
      {"sha256 digest differs", {StubReply{.status = 200, .body = body, .headers = {{"X-Linked-Etag", "\"" + sha256("x") + "\""}}}},
       "does not match its checksum", "sha256"},
      {"an ETag that is no digest is not checked", {StubReply{.status = 200, .body = body, .headers = {{"ETag", "W/\"abc-123\""}}}},
       "", ""},
      {"redirect to a relative path with size and digest",
       {redirect("/cdn/file", {{"X-Linked-Size", std::to_string(body.size())}, {"X-Linked-Etag", "\"" + sha256(body) + "\""}}),
        StubReply{.status = 200, .body = body, .headers = {{"ETag", "\"" + git_blob_sha1("the CDN's own tag") + "\""}}}},
       "", ""},
      {"redirect whose target is shorter than announced",
       {redirect("/cdn/file", {{"X-Linked-Size", std::to_string(body.size() + 10)}}), file_reply(body)},
       "Failed to read response bytes", "announced"},
      {"redirect whose target has other bytes",
       {redirect("/cdn/file", {{"X-Linked-Etag", sha256("something else")}}), file_reply(body)},
       "does not match its checksum", ""},
      {"not found", {StubReply{.status = 404, .body = "Entry not found"}}, "HTTP 404 Not Found", ""},
      {"server error", {StubReply{.status = 500, .body = "oops"}}, "HTTP 500 Internal Server Error", ""},
      {"redirect without a target", {StubReply{.status = 302, .body = ""}}, "HTTP 302 Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub and folder for each row keep the routes and files of one row out of the next.
    StubServer hub;
    hub.on("GET", url_path, c.replies[0]);
    // Only redirect rows with a target have a second reply; the others leave /cdn/file unrouted.
    if (c.replies.size() > 1) hub.on("GET", "/cdn/file", c.replies[1]);
    TempDir dir;
    const fs::path dest = dir.path() / "file.bin";
    const std::string url = hub.url() + url_path;
    auto r = emb::download_file(url, dest);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message << ": " << r.error().cause;
      EXPECT_EQ(read_file(dest), body);
      // Just the finished file may remain, with no partial download beside it.
      EXPECT_EQ(entries(dir.path()), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().cause.find(c.cause), std::string::npos) << r.error().cause;
      // The folder is new, so zero entries rules out both the destination and a temporary file.
      EXPECT_EQ(entries(dir.path()), 0u) << "nothing is written";
    }
  }
}

// Covers two kinds of failure with different texts: a server that answers with an error status,
// and a server that cannot be reached.
TEST_F(ModelFiles, DownloadErrorTextsNameTheUrl) {
  hub_.on("GET", "/missing", StubReply{.status = 404, .body = "no"});
  const fs::path dest = tmp_.path() / "out.bin";
  auto not_found = emb::download_file(hub_.url() + "/missing", dest);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message, "Download failed for " + hub_.url() + "/missing: HTTP 404 Not Found");

  // Starting a server and stopping it yields a loopback address where nothing listens any more.
  // The URL is taken while the server still runs.
  StubServer gone;
  const std::string gone_url = gone.url() + "/file";
  gone.stop();
  auto refused = emb::download_file(gone_url, dest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "GET request failed: " + gone_url);
  EXPECT_FALSE(fs::exists(dest));
}

// The reply is a complete 200 whose digest does not fit its body, so the failure is found only
// after the bytes have arrived. The old content survives only if the destination is left alone
// until the check has passed.
TEST_F(ModelFiles, AFailedDownloadKeepsTheFileThatWasThere) {
  hub_.on("GET", "/f", StubReply{.status = 200, .body = "new", .headers = {{"X-Linked-Etag", sha256("different")}}});
  write_file(tmp_.path() / "f", "old");
  EXPECT_FALSE(emb::download_file(hub_.url() + "/f", tmp_.path() / "f"));
  EXPECT_EQ(read_file(tmp_.path() / "f"), "old");
}

// The blocks run in order and share dir_ and hub_: the model file written in the second block is
// still there in the last one, which can therefore get as far as the tokenizer.
TEST_F(ModelFiles, LoadErrorsSayWhichStepFailed) {
  // hub without files
  {
    // No route has been added yet, so the hub answers 404, and that status must appear in the
    // cause while the message names the step.
    auto r = emb::load_embedder(dir_, source());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to download ONNX model");
    EXPECT_NE(r.error().cause.find("HTTP 404"), std::string::npos) << r.error().cause;
    EXPECT_FALSE(fs::exists(dir_ / emb::kModelFile));
  }
  // model there, tokenizer not on the hub
  {
    write_file(dir_ / emb::kModelFile, model_bytes());
    auto r = emb::load_embedder(dir_, source());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to download tokenizer");
  }
  // the folder cannot be created (a file stands in the way)
  {
    // A regular file cannot have children, so creating "blocker/models" fails.
    write_file(tmp_.path() / "blocker", "x");
    auto r = emb::load_embedder(tmp_.path() / "blocker" / "models", source());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to create model directory " + (tmp_.path() / "blocker" / "models").string());
  }
  // a tokenizer file the hub also serves broken
  {
    // The local tokenizer is unreadable and its replacement is just as broken, so fetching it
    // again cannot rescue the load. Only the start of the message is compared because the parser's
    // own text follows.
    write_file(dir_ / emb::kTokenizerFile, "{ not json");
    hub_.on("GET", kTokenizerPath, file_reply("{ still not json"));
    auto r = emb::load_embedder(dir_, source());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to load tokenizer: ")) << r.error().message;
  }
  // the runtime library is missing is checked in a child process (runtime loads once per process)
}

// A file that exists but cannot be loaded must be fetched again, not merely a file that is absent.
TEST_F(ModelFiles, ABrokenModelOrTokenizerFileIsReplaced) {
  serve_both(hub_);
  write_file(dir_ / emb::kModelFile, model_bytes().substr(0, 1000));  // an interrupted copy
  write_file(dir_ / emb::kTokenizerFile, tokenizer_bytes().substr(0, 100));
  auto r = emb::load_embedder(dir_, source());
  ASSERT_TRUE(r) << r.error().message << ": " << r.error().cause;
  EXPECT_EQ(read_file(dir_ / emb::kModelFile), model_bytes());
  EXPECT_EQ(read_file(dir_ / emb::kTokenizerFile), tokenizer_bytes());
  // One request per file shows that a single replacement was enough and that nothing was fetched
  // twice.
  EXPECT_EQ(hub_.count(kModelPath), 1u);
  EXPECT_EQ(hub_.count(kTokenizerPath), 1u);

  // When the hub cannot help, the load fails with the download's text and nothing is lost.
  StubServer down;
  // The tokenizer is good by now, so the model is the only obstacle. The stub called down has no
  // routes, and the bad file must stay as it was when no replacement arrives.
  write_file(dir_ / emb::kModelFile, "garbage");
  auto failed = emb::load_embedder(dir_, emb::ModelSource{down.url()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to download ONNX model");
  EXPECT_EQ(read_file(dir_ / emb::kModelFile), "garbage");
}

namespace {
// Drives the same downloads through the service, which keeps its loaded model between calls. SetUp
// therefore resets before it configures, and TearDown resets and clears the configuration so that
// no later test keeps this hub's address.
class ServiceDownloads : public ModelFiles {
 protected:
  void SetUp() override {
    svc::detail::reset_for_tests();
    configure(std::chrono::seconds(15));
  }
  void TearDown() override {
    svc::detail::reset_for_tests();
    svc::configure({});
  }
  // The service is pointed at the stub hub through its settings lookup; other keys get no value.
  // The URL is captured by value, so the stored function does not depend on the fixture staying
  // alive. The CPU check is fixed to true to keep the result independent of the machine.
  void configure(std::chrono::milliseconds timeout) {
    svc::configure({.settings = [url = hub_.url()](std::string_view key) -> zembra::Result<std::optional<std::string>> {
                      if (key == svc::kModelHubUrlKey) return url;
                      return std::nullopt;
                    },
                    .cpu_has_avx2 = [] { return true; },
                    .embed_timeout = timeout});
  }
  // Base class members are built before this one, so dir_ already has its value.
  ScopedEnv dir_env_{"ZEMBRA_MODEL_DIR", dir_.string()};
};
}  // namespace

TEST_F(ServiceDownloads, AFailedLoadIsRetriedOnTheNextRequest) {
  zembra::log::Capture logs;
  // Runs the warm-up to its end before the first request, so the request below meets a load that
  // has already failed once.
  run_now(svc::startup_check());  // the hub has nothing: the warm-up fails and the slot stays empty
  EXPECT_TRUE(logs.contains("[ONNX] Embedding model warmup failed (will retry on demand): Failed to download ONNX model"));
  auto first = embed_now("hello");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "ONNX model load: Failed to download ONNX model");

  // The service is not reset here: the second request succeeds only if the earlier failure was not
  // remembered.
  serve_both(hub_);  // connectivity returns
  logs.clear();
  auto second = embed_now("hello");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->size(), 384u);
  std::vector<std::string> lines;
  for (const auto& r : logs.records())
    if (r.target == "zembra_desktop::vault_engine::embeddings") lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading all-minilm-l6-v2 ONNX model (~23MB)...",
                                             "Model downloaded to " + (dir_ / emb::kModelFile).string(),
                                             "Downloading tokenizer config...",
                                             "Tokenizer downloaded to " + (dir_ / emb::kTokenizerFile).string()}));
}

// The model reply takes 1500 ms while a request may wait only 200 ms. Two requests in a row use
// about 400 ms, so both give up while the download is still under way.
TEST_F(ServiceDownloads, ARequestDuringASlowFirstDownloadTimesOutAndTheModelStillLands) {
  configure(std::chrono::milliseconds(200));
  StubReply slow = file_reply(model_bytes());
  slow.delay = std::chrono::milliseconds(1500);
  hub_.on("GET", kModelPath, slow);
  hub_.on("GET", kTokenizerPath, file_reply(tokenizer_bytes()));

  auto warm = std::async(std::launch::async, [] { run_now(svc::startup_check()); });
  // Without this wait the first request could arrive before the warm-up has begun its download.
  ASSERT_TRUE(hub_.wait_for(kModelPath, std::chrono::seconds(5)));
  zembra::log::Capture logs;
  auto waited = embed_now("hello");
  ASSERT_FALSE(waited);
  // The limit set here is 200 ms, yet the expected text says 15s: the number is not taken from the
  // configured timeout.
  EXPECT_EQ(waited.error().message, "ONNX embed timed out after 15s");
  EXPECT_TRUE(logs.contains("[ONNX] embed timed out after 15s — model load or inference is stuck"));
  auto from_thread = svc::embed_document("hello");  // a plain thread waits for the worker itself
  ASSERT_FALSE(from_thread);
  EXPECT_EQ(from_thread.error().message, "ONNX embed timed out after 15s");

  // Waits for the slow warm-up to finish, so that the next request finds the model loaded; the
  // longer limit then keeps a slow machine from failing it.
  warm.get();
  configure(std::chrono::seconds(15));
  auto later = embed_now("hello");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(hub_.count(kModelPath), 1u) << "the warm-up's model is reused";
}
