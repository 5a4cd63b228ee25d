// The signed application update against a loopback update service, with keys and signatures made by the
// real `minisign` tool: what the check answers for each reply of the service, an installation that swaps
// the package in (legacy and prehashed signatures), and every way a package is refused with the
// installation left exactly as it was.
#include "system_commands/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/program_env.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "system_commands/minisign.h"
#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace sc = zembra::system_commands;
using namespace std::chrono_literals;
using nlohmann::json;
using zembra::test::PackageEntry;

using zembra::test::kUpdateArch;
// The path the filled endpoint must come to. Binding a reference does not read the string, so this
// line does not depend on when that string is initialized.
const std::string& kManifestPath = zembra::test::kRunningUpdatePath;
using zembra::test::release_comment;
// What a release of 0.1.9 for this machine is signed with.
const std::string kRelease = release_comment("0.1.9");

// Folds success and failure into one text, so a table can hold either as its expected answer. The
// comparison covers the order of the JSON members too.
std::string text_of(const zembra::Result<sc::UpdateInfo>& r) {
  return r ? sc::to_json(*r).dump() : "ERR:" + r.error().message;
}
// The same folding for an installation, whose success value is a path. The error prefix is four
// characters long, which the unreachable-service test relies on when it cuts it off.
std::string text_of(const zembra::Result<fs::path>& r) {
  return r ? "OK:" + r->string() : "ERR:" + r.error().message;
}

// A fake installation of 0.1.8 in a temporary folder, a loopback service and a fresh key pair,
// tied together by `settings`. GoogleTest builds a new fixture for each test, so a test may change
// settings, files and replies freely; a loop inside one test, however, carries its changes from
// one round to the next.
class Update : public ::testing::Test {
 protected:
  // Builds the installation that the updates replace. Its contents all differ from those of
  // new_program(), so a read of one file tells whether the old or the new entry is in place.
  void SetUp() override {
    zembra::test::write_file(app() / "zembra-desktop", "old program");
    fs::create_directories(app() / "bin");
    zembra::test::write_file(app() / "bin/llama-server", "old server");
    fs::create_directories(app() / "resources");
    zembra::test::write_file(app() / "resources/backend.zip", "old backend");
    // A file that new_program() lacks: an installation must swap single entries and leave this one
    // alone, not replace the whole folder.
    zembra::test::write_file(app() / "libonnxruntime.so.1", "not in the package");
    // The slots stay unfilled here because filling them is part of what is tested; the address
    // itself is known only once the stub server runs.
    settings.endpoint = service.url() + "/updates/{{target}}/{{arch}}/{{current_version}}";
    settings.pubkey = key.pubkey_setting();
    settings.current_version = "0.1.8";
    settings.arch = kUpdateArch;
    // Downloads go to a folder outside the program folder, so the two can be checked separately.
    // It is not created here, which is why expect_untouched accepts a missing folder.
    settings.download_dir = root.path() / "data";
    settings.program_dir = app();
  }

  fs::path app() const { return root.path() / "app"; }

  // A package of the program folder with a new program, server and backend.
  std::vector<PackageEntry> new_program() const {
    // The top-level names are what gets swapped: zembra-desktop, bin and resources. The modes
    // matter as well, since the installation test expects the two programs to be executable
    // afterwards.
    return {{"zembra-desktop", "new program", S_IFREG | 0755},
            {"bin/", "", S_IFDIR | 0755},
            {"bin/llama-server", "new server", S_IFREG | 0755},
            {"resources/backend.zip", "new backend"}};
  }

  // Serves `entries` as the package of an offer of 0.1.9 with `signature` (the signature file's text;
  // empty: signed by `key` in the prehashed form).
  fs::path offer(const std::vector<PackageEntry>& entries, std::string signature = "") {
    // The archive has to be complete before it is signed, because the signature covers its exact
    // bytes. The path is returned so that a test can sign or read the same file again.
    const fs::path zip = root.path() / "package.zip";
    zembra::test::write_zip(zip, entries);
    if (signature.empty()) signature = key.sign_file(zip, false, kRelease);
    serve(zip, signature);
    return zip;
  }
  // Registers the package and a manifest that points to it. `version` is only what the manifest
  // claims: the package address keeps its 0.1.9 name even when 9.9.9 is offered. Later calls
  // register the same two paths again, which the loops use to change the reply for each case.
  void serve(const fs::path& zip, const std::string& signature, const std::string& version = "0.1.9") {
    service.on("GET", "/pkg/zembra-0.1.9.zip",
               {.status = 200, .body = zembra::test::read_file(zip), .content_type = "application/zip"});
    // `signature` comes in as the plain text of the signature file and is Base64-encoded here, so
    // callers must not encode it themselves.
    service.on("GET", kManifestPath,
               {.status = 200,
                .body = json{{"version", version},
                             {"notes", "Faster answers"},
                             {"pub_date", "2026-03-01T12:00:00Z"},
                             {"url", service.url() + "/pkg/zembra-0.1.9.zip"},
                             {"signature", zembra::test::base64_encode(signature)}}
                            .dump()});
  }

  // Nothing of the installation changed and nothing was left behind.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    // `before` must be taken after a test has finished arranging the program folder and before it
    // installs, or the test's own files would count as changes.
    EXPECT_EQ(zembra::test::tree(app()), before);
    std::error_code ec;
    // The existence check comes first because is_empty answers false for a missing folder, which
    // would look like a leftover download.
    EXPECT_TRUE(!fs::exists(settings.download_dir) || fs::is_empty(settings.download_dir, ec))
        << "a download was left";
  }

  zembra::test::TempDir root;
  zembra::test::StubServer service;
  zembra::test::MinisignKeyPair key;
  sc::UpdaterSettings settings;
};

// Puts the same reply to the check and to the installation. A broken manifest or an error status
// gives the same words from both, with UPDATE_CHECK_FAILED in front only for the check; a version
// that is not newer is no failure for the check but NO_UPDATE_AVAILABLE for the installation.
TEST_F(Update, CheckAndInstallAnswerForEachReplyOfTheService) {
  const std::string no_offer = R"({"available":false,"version":null,"notes":null})";
  // Starts from the smallest manifest that counts as an offer and lays `extra` over it:
  // {"version","0.1.8"} replaces the version, while "notes" adds a member.
  auto manifest = [&](json extra) {
    json m = {{"version", "0.1.9"}, {"url", service.url() + "/pkg.zip"}, {"signature", "c2ln"}};
    // An empty `{}` argument arrives as a JSON null, not as an empty object, and update() throws
    // on anything but an object.
    if (!extra.is_null()) m.update(extra);
    return m.dump();
  };
  struct Case {
    const char* what;
    zembra::test::StubReply reply;
    std::string check;    // check_update's answer
    // Left empty for the rows that are real offers, since installing those would go on to download
    // a package.
    std::string install;  // install_update's answer (when nothing is downloaded)
  };
  // The version rows follow semantic version precedence against the running 0.1.8: 0.1.9-beta.2 is
  // above it, 0.1.8-rc.1 is below it, build data does not count, and 0.10.0 is newer because its
  // second number is 10 against 1.
  const std::vector<Case> cases = {
      {"nothing offered", {.status = 204}, no_offer, "ERR:NO_UPDATE_AVAILABLE"},
      {"an offer with notes",
       {.body = manifest({{"notes", "Faster answers"}, {"pub_date", "2026-03-01T12:00:00Z"}})},
       R"({"available":true,"version":"0.1.9","notes":"Faster answers"})",
       ""},
      {"an offer without notes",
       {.body = manifest({})},
       R"({"available":true,"version":"0.1.9","notes":null})",
       ""},
      {"notes null",
       {.body = manifest({{"notes", nullptr}})},
       R"({"available":true,"version":"0.1.9","notes":null})",
       ""},
      {"a pre-release of the next version",
       {.body = manifest({{"version", "0.1.9-beta.2"}})},
       R"({"available":true,"version":"0.1.9-beta.2","notes":null})",
       ""},
      {"the running version",
       {.body = manifest({{"version", "0.1.8"}})},
       no_offer,
       "ERR:NO_UPDATE_AVAILABLE"},
      {"the running version with build data",
       {.body = manifest({{"version", "0.1.8+build.7"}})},
       no_offer,
       "ERR:NO_UPDATE_AVAILABLE"},
      {"an older version", {.body = manifest({{"version", "0.1.7"}})}, no_offer, "ERR:NO_UPDATE_AVAILABLE"},
      {"a pre-release of the running version",
       {.body = manifest({{"version", "0.1.8-rc.1"}})},
       no_offer,
       "ERR:NO_UPDATE_AVAILABLE"},
      {"version 0.10.0 (numeric order)",
       {.body = manifest({{"version", "0.10.0"}})},
       R"({"available":true,"version":"0.10.0","notes":null})",
       ""},
      {"a version that is not semantic",
       {.body = manifest({{"version", "v0.2"}})},
       "ERR:UPDATE_CHECK_FAILED: invalid update manifest: `v0.2` is not a semantic version",
       "ERR:invalid update manifest: `v0.2` is not a semantic version"},
      {"no package address",
       {.body = R"({"version":"0.1.9","signature":"c2ln"})"},
       "ERR:UPDATE_CHECK_FAILED: invalid update manifest: `url` is missing",
       "ERR:invalid update manifest: `url` is missing"},
      {"notes that are not a text",
       {.body = manifest({{"notes", 5}})},
       "ERR:UPDATE_CHECK_FAILED: invalid update manifest: `notes` is not a text",
       "ERR:invalid update manifest: `notes` is not a text"},
      {"not JSON",
       {.body = "<html>"},
       "ERR:UPDATE_CHECK_FAILED: invalid update manifest: not a JSON object",
       "ERR:invalid update manifest: not a JSON object"},
      {"a server error",
       {.status = 500, .body = "oops"},
       "ERR:UPDATE_CHECK_FAILED: the update service answered 500 Internal Server Error",
       "ERR:the update service answered 500 Internal Server Error"},
      {"not found",
       {.status = 404},
       "ERR:UPDATE_CHECK_FAILED: the update service answered 404 Not Found",
       "ERR:the update service answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The path stays the same for each case because it is built from the running version, not from
    // the one on offer.
    service.on("GET", kManifestPath, c.reply);
    EXPECT_EQ(text_of(sc::check_update(settings)), c.check);
    // An offer is downloaded; here only the answers without a download are compared.
    if (!c.install.empty()) {
      EXPECT_EQ(text_of(sc::install_update(settings)), c.install);
    }
  }
  // The endpoint's slots were filled: every request went to the running system's path.
  for (const auto& r : service.requests()) EXPECT_EQ(r.path, kManifestPath);
}

// Nothing listens at this address, so the failure comes from the connection and not from a reply.
// Both calls must report it, with the prefix as the one difference.
TEST_F(Update, AnUnreachableServiceFailsTheCheckWithAPrefixAndTheInstallWithout) {
  settings.endpoint =
      std::string(zembra::test::kClosedLoopbackUrl) + "/updates/{{target}}/{{arch}}/{{current_version}}";
  const std::string check = text_of(sc::check_update(settings));
  EXPECT_TRUE(check.starts_with("ERR:UPDATE_CHECK_FAILED: the update service could not be reached: "))
      << check;
  const std::string install = text_of(sc::install_update(settings));
  // The connection error names how long the attempt took ("after 0 ms"), which may differ between the two.
  const auto untimed = [](const std::string& text) {
    // Masks just the number of milliseconds; the rest of the connection error still has to match
    // word for word.
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after some ms");
  };
  // substr(4) drops "ERR:" from the installation's text; with the check's prefix put in front, the
  // two must be equal.
  EXPECT_EQ(untimed("ERR:UPDATE_CHECK_FAILED: " + install.substr(4)), untimed(check));
}

// An updater can be obtained only with an allowed address and a readable key. The address is
// judged by its host, not by how its text begins.
TEST_F(Update, OnlyHttpsOrLoopbackHttpAndARealKeyMakeAnUpdater) {
  struct Case {
    std::string endpoint, pubkey, error;  // error empty: the updater is made
  };
  const std::string good = settings.pubkey;
  const std::string insecure =
      "insecure transport refused: only https (or http to a loopback address) is used";
  const std::vector<Case> cases = {
      {"https://updates.example.com/u/{{target}}", good, ""},
      {"http://127.0.0.1:9/u/{{arch}}", good, ""},
      {"http://localhost:9/u", good, ""},
      {"http://[::1]:9/u", good, ""},
      {"http://updates.example.com/u", good, insecure},
      {"http://127.0.0.1.example.com/u", good, insecure},
      {"http://user@127.0.0.1/u", good, insecure},
      {"ftp://127.0.0.1/u", good, insecure},
      {"", good, "no update endpoint is configured"},
      {"https://u.example.com/", "not base64!", "invalid public key: not Base64"},
      {"https://u.example.com/", zembra::test::base64_encode("untrusted comment: x\nRWQ=\n"),
       "invalid public key: the key line is not a minisign key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // A copy for each row, so that a bad endpoint or key does not leak into the next one.
    auto s = settings;
    s.endpoint = c.endpoint;
    s.pubkey = c.pubkey;
    auto u = sc::Updater::obtain(s);
    EXPECT_EQ(u ? "" : u.error().message, c.error);
    // check_update passes the text on unchanged.
    if (!c.error.empty()) {
      // Only the refused rows go on to a check. For an accepted row the check would send a request
      // to the address in the table.
      EXPECT_EQ(text_of(sc::check_update(s)), "ERR:" + c.error);
    }
  }
}

// Installs twice into the same folder, once for each signature form. The second round replaces
// what the first one installed; it is still a valid offer because settings.current_version stays
// at 0.1.8.
TEST_F(Update, InstallSwapsThePackageInAndKeepsTheReplacedEntries) {
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    const fs::path zip = root.path() / "package.zip";
    zembra::test::write_zip(zip, new_program());
    serve(zip, key.sign_file(zip, legacy, kRelease));

    // Success answers with the path of the program inside the installation, not with that of the
    // package.
    EXPECT_EQ(text_of(sc::install_update(settings)), "OK:" + (app() / "zembra-desktop").string());
    EXPECT_EQ(zembra::test::read_file(app() / "zembra-desktop"), "new program");
    EXPECT_EQ(zembra::test::read_file(app() / "bin/llama-server"), "new server");
    EXPECT_EQ(zembra::test::read_file(app() / "resources/backend.zip"), "new backend");
    // Checks that the executable bit made it from the package to the disk; the contents alone
    // would not show its loss.
    EXPECT_EQ(::access((app() / "zembra-desktop").c_str(), X_OK), 0);
    EXPECT_EQ(::access((app() / "bin/llama-server").c_str(), X_OK), 0);
    EXPECT_EQ(zembra::test::read_file(app() / "libonnxruntime.so.1"), "not in the package");
    // The replaced entries wait beside the new ones; nothing of the download or the staging is left.
    EXPECT_EQ(zembra::test::read_file(app() / "zembra-desktop.previous"),
              legacy ? "old program" : "new program");
    // In the second round the kept copy is the first round's "new server": one earlier state is
    // kept, and the older copy has to make way for it.
    EXPECT_EQ(zembra::test::read_file(app() / "bin.previous/llama-server"),
              legacy ? "old server" : "new server");
    EXPECT_FALSE(fs::exists(app() / ".update-staging"));
    std::error_code ec;
    // is_empty answers false for a missing folder, so this also requires that the installation
    // created the download folder.
    EXPECT_TRUE(fs::is_empty(settings.download_dir, ec));
  }
}

// Each row departs from a genuine package and signature in one respect, and the expected words
// show which step refused it: the form of the signature file, the key id, the signature over the
// package, or the signature over the trusted comment.
TEST_F(Update, ARefusedPackageChangesNothing) {
  zembra::test::MinisignKeyPair other;
  const fs::path zip = root.path() / "package.zip";
  zembra::test::write_zip(zip, new_program());
  const std::string ours = key.sign_file(zip, false, kRelease);
  const std::string ours_legacy = key.sign_file(zip, true, kRelease);
  // Signed without a release comment; the refusal has to come from the key before the comment's
  // contents matter.
  const std::string theirs = other.sign_file(zip, false);
  auto our_id = sc::key_id_text(sc::parse_minisign_public_key(key.pubkey_setting())->key_id);
  auto their_id = sc::key_id_text(sc::parse_minisign_public_key(other.pubkey_setting())->key_id);

  // The signature line of a signature file with bytes 2..9 (the key id) replaced.
  auto with_key_id = [](const std::string& sig_file, const std::string& id_bytes) {
    std::vector<std::string> lines;
    std::istringstream in(sig_file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string raw = zembra::test::base64_decode(lines[1]);
    // The first two bytes name the algorithm, and the signature follows the eight id bytes.
    // `id_bytes` must be eight long as well, or the signature would shift.
    raw.replace(2, 8, id_bytes);
    lines[1] = zembra::test::base64_encode(raw);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  };
  // Reads two lines into the same string, so that `l` ends up holding the signature line.
  auto key_id_bytes = [](const std::string& sig_file) {
    std::istringstream in(sig_file);
    std::string l;
    std::getline(in, l);
    std::getline(in, l);
    return zembra::test::base64_decode(l).substr(2, 8);
  };
  // `from` must occur in `s`: if find() fails, replace() throws out_of_range, so a row cannot
  // quietly go out unaltered.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  std::string tampered = zembra::test::read_file(zip);
  // Flipping one bit always changes the byte and keeps the size, so just the signature can tell
  // the difference.
  tampered[tampered.size() / 2] ^= 0x01;

  struct Case {
    const char* what;
    std::string package;  // served bytes
    std::string signature;
    std::string error;
  };
  const std::string package = zembra::test::read_file(zip);
  // The first three rows separate the id check from the signature check. A foreign id is reported
  // by name; the other key's signature with our id gets past that and fails in the verification
  // itself. The altered comments leave the package signature valid and break the second signature,
  // which covers the comment; a single added space is enough.
  const std::vector<Case> cases = {
      {"signed by another key", package, theirs,
       "signature made by key " + their_id + ", expected " + our_id},
      {"another key's signature carrying our key id", package, with_key_id(theirs, key_id_bytes(ours)),
       "signature verification failed"},
      {"our signature with another key id", package, with_key_id(ours, key_id_bytes(theirs)),
       "signature made by key " + their_id + ", expected " + our_id},
      {"one tampered byte (prehashed)", tampered, ours, "signature verification failed"},
      {"one tampered byte (legacy)", tampered, ours_legacy, "signature verification failed"},
      {"an altered trusted comment", package, replace(ours, "version:0.1.9", "version:9.9.9"),
       "the trusted comment's signature does not verify"},
      {"an altered trusted comment (legacy)", package, replace(ours_legacy, kRelease, kRelease + " "),
       "the trusted comment's signature does not verify"},
      {"a signature that is not a signature file", package, "hello",
       "invalid signature: not a minisign signature file"},
  };
  // Taken once for all rows, so a change made by an earlier row would still show up in the later
  // ones.
  const auto before = zembra::test::tree(app());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path served = root.path() / "served.zip";
    // Written to a file of its own, because package.zip is what the signatures above were made
    // over.
    zembra::test::write_file(served, c.package);
    serve(served, c.signature);
    EXPECT_EQ(text_of(sc::install_update(settings)), "ERR:UPDATE_INSTALL_FAILED: " + c.error);
    expect_untouched(before);
  }
}

// The manifest is unsigned; what it claims is bound by the signature's trusted comment. A genuine package of
// another version (a rollback to a build with known faults) or of another target, or a signature that does
// not say what it binds, is refused and nothing changes.
TEST_F(Update, TheSignatureBindsProductVersionAndTarget) {
  // These signatures all verify, so each refusal comes from reading the trusted comment's fields
  // and comparing them with the offer and the machine.
  const fs::path zip = root.path() / "package.zip";
  zembra::test::write_zip(zip, new_program());
  const std::string here = std::string("linux-") + kUpdateArch;
  // Picks whichever of the two architectures this build is not, so the row is foreign on either
  // machine.
  const std::string elsewhere = std::string("linux-") + (std::string(kUpdateArch) == "x86_64" ? "aarch64" : "x86_64");
  struct Case {
    const char* what;
    std::string comment;  // empty: the tool's own default comment
    std::string offered;
    std::string error;
  };
  // The first row is a genuine 0.1.0 package behind a manifest that claims 9.9.9. In the last row
  // the first version matches the offer, yet a second one makes the comment ambiguous, so it is
  // refused instead of one value being picked.
  const std::vector<Case> cases = {
      {"a rollback offered as a newer version", release_comment("0.1.0"), "9.9.9",
       "the package is signed as version 0.1.0, but 9.9.9 was offered"},
      {"another target", release_comment("0.1.9", elsewhere), "0.1.9",
       "the package is signed for " + elsewhere + ", not " + here},
      {"another product", release_comment("0.1.9", here, "com.example.other"), "0.1.9",
       "the package is signed for the product com.example.other, not com.zembra.desktop"},
      {"no version", "product:com.zembra.desktop target:" + here, "0.1.9",
       "the package's signature names no version"},
      {"the tool's default comment", "", "0.1.9", "the package's signature names no product"},
      {"a version named twice", kRelease + " version:9.9.9", "0.1.9", "the package's signature names version twice"},
  };
  const auto before = zembra::test::tree(app());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(zip, key.sign_file(zip, false, c.comment), c.offered);
    EXPECT_EQ(text_of(sc::install_update(settings)), "ERR:UPDATE_INSTALL_FAILED: " + c.error);
    expect_untouched(before);
  }
  // A release that is not newer than the running one (the check never offers it; the bound holds anyway).
  auto old = sc::check_signed_release({"com.zembra.desktop", "0.1.8", here}, {.version = "0.1.8"}, settings);
  // Must be an ASSERT: the next line reads error(), which exists only for a failed result.
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "the package is signed as version 0.1.8, which is not newer than the running 0.1.8");
  EXPECT_TRUE(sc::check_signed_release({"com.zembra.desktop", "0.1.9", here}, {.version = "0.1.9"}, settings));
}

// A download an interrupted installation left behind goes at the next start; nothing else does.
TEST_F(Update, LeftoverDownloadsAreRemoved) {
  // One file with the name pattern of a partial download and one ordinary data file in the same
  // folder show that the cleanup selects by name.
  zembra::test::write_file(settings.download_dir / ".update-0123456789abcdef.part", "half a package");
  zembra::test::write_file(settings.download_dir / "zembra.db", "kept");
  sc::remove_update_leftovers(settings.download_dir);
  EXPECT_FALSE(fs::exists(settings.download_dir / ".update-0123456789abcdef.part"));
  EXPECT_TRUE(fs::exists(settings.download_dir / "zembra.db"));
}

// The packages are validly signed, so the refusals rest on the names and kinds of the entries
// inside them.
TEST_F(Update, AHostilePackageIsRefusedBeforeAnythingIsWritten) {
  // Adds a valid program in front of the entry under test, so that a row cannot fail merely for
  // lacking one.
  auto program = [](std::vector<PackageEntry> extra) {
    std::vector<PackageEntry> e = {{"zembra-desktop", "new program", S_IFREG | 0755}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  struct Case {
    const char* what;
    std::vector<PackageEntry> entries;
    std::string error;
  };
  // "bin/../../x" begins in a harmless folder but ends above the root, so checking only the start
  // of a name would not do. A name ending in ".previous" is reserved because replaced entries are
  // kept under such names: bin.previous would collide with the kept copy of bin.
  const std::vector<Case> cases = {
      {"a name that climbs out", program({{"../x", "escaped"}}),
       "the package holds a name outside its folder: ../x"},
      {"a name that climbs out of a folder", program({{"bin/../../x", "escaped"}}),
       "the package holds a name outside its folder: bin/../../x"},
      {"an absolute name", program({{"/tmp/x", "escaped"}}),
       "the package holds a name outside its folder: /tmp/x"},
      {"a link", program({{"bin/llama-server", "/etc/passwd", S_IFLNK | 0777}}),
       "the package holds a link: bin/llama-server"},
      {"a device", program({{"bin/dev", "", S_IFCHR | 0644}}),
       "the package holds an entry that is neither a file nor a folder: bin/dev"},
      {"no program",
       {{"bin/llama-server", "new server", S_IFREG | 0755}},
       "the package holds no zembra-desktop program"},
      {"the program as a folder",
       {{"zembra-desktop/", "", S_IFDIR | 0755}},
       "the package holds no zembra-desktop program"},
      {"a reserved name", program({{"bin.previous/x", "x"}}),
       "the package holds a reserved name: bin.previous"},
  };
  const auto before = zembra::test::tree(app());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(c.entries);
    EXPECT_EQ(text_of(sc::install_update(settings)), "ERR:UPDATE_INSTALL_FAILED: " + c.error);
    expect_untouched(before);
    // Where "../x" lands if it is resolved from the program folder. Resolved from the staging
    // folder it would land inside the program folder, where the comparison above would show it.
    EXPECT_FALSE(fs::exists(root.path() / "x"));
    EXPECT_FALSE(fs::exists(app() / ".update-staging"));
  }
}

// Goes through the limits on the download in turn, with the same package and signature throughout;
// only the manifest's address, the size cap and the redirect change.
TEST_F(Update, DownloadsAreCappedAndOnlyOverASecureTransport) {
  const fs::path zip = offer(new_program());
  // Encoded here because the manifest below is written directly and does not pass through serve().
  const std::string signature = zembra::test::base64_encode(key.sign_file(zip, false, kRelease));
  auto manifest_with_url = [&](const std::string& url) {
    service.on("GET", kManifestPath,
               {.body = json{{"version", "0.1.9"}, {"url", url}, {"signature", signature}}.dump()});
  };
  const auto before = zembra::test::tree(app());

  // Larger than the cap.
  settings.max_package_bytes = 100;
  // Four entries take at least 4 × (30 + 46) + 22 = 326 bytes of ZIP headers alone, so the package
  // is surely above the cap of 100.
  manifest_with_url(service.url() + "/pkg/zembra-0.1.9.zip");
  EXPECT_EQ(text_of(sc::install_update(settings)),
            "ERR:UPDATE_INSTALL_FAILED: the package exceeds the limit of 100 bytes");
  expect_untouched(before);
  // The cap must go back up, or the successful installation at the end would be refused for its
  // size.
  settings.max_package_bytes = sc::kMaxUpdatePackageBytes;

  // The manifest is not signed, so the address it names has to pass the same transport rule as the
  // endpoint.
  manifest_with_url("http://updates.example.com/pkg.zip");
  EXPECT_EQ(text_of(sc::install_update(settings)),
            "ERR:UPDATE_INSTALL_FAILED: insecure transport refused: only https (or http to a loopback "
            "address) is used");
  manifest_with_url(service.url() + "/missing.zip");
  EXPECT_EQ(text_of(sc::install_update(settings)),
            "ERR:UPDATE_INSTALL_FAILED: the package download answered 404 Not Found");
  // A redirect to an insecure address is not followed.
  service.on("GET", "/moved.zip",
             {.status = 302, .headers = {{"Location", "http://updates.example.com/pkg.zip"}}});
  // The first address is an allowed loopback one; the rule has to be applied again to the address
  // the redirect names.
  manifest_with_url(service.url() + "/moved.zip");
  EXPECT_EQ(text_of(sc::install_update(settings)),
            "ERR:UPDATE_INSTALL_FAILED: insecure transport refused: only https (or http to a loopback "
            "address) is used");
  expect_untouched(before);
  // A redirect within the service is.
  service.on("GET", "/moved.zip", {.status = 302, .headers = {{"Location", "/pkg/zembra-0.1.9.zip"}}});
  // The relative Location is resolved against the service's address. That this succeeds also shows
  // that the refused attempts before it left nothing that blocks an installation.
  EXPECT_EQ(text_of(sc::install_update(settings)), "OK:" + (app() / "zembra-desktop").string());
  EXPECT_EQ(zembra::test::read_file(app() / "zembra-desktop"), "new program");
}

// An entry that says it inflates to 1,000 bytes and inflates to 2 MiB: the bytes are counted as they come
// and the whole is capped at the package limit, so the package is refused and nothing changes.
TEST_F(Update, TheInflatedSizeIsCountedNotTakenFromThePackage) {
  const fs::path zip = root.path() / "package.zip";
  zembra::test::write_zip(zip, {{"zembra-desktop", "new program", S_IFREG | 0755},
                                {"resources/big.bin", std::string(2 << 20, 'x')}});
  // The declared size of the big entry, in its local header and in the central directory, becomes 1,000.
  std::string bytes = zembra::test::read_file(zip);
  const std::string name = "resources/big.bin";
  // The name occurs in the entry's local header and again in the central directory, and both sizes
  // must be patched. Looking back 46 bytes stays inside the buffer even at the first hit, as the
  // program's entry comes before it: 30 + 14 bytes of header and name, then 30 more of this
  // entry's header.
  for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    const bool central = bytes.compare(at - 46, 4, "PK\x01\x02") == 0;
    const bool local = bytes.compare(at - 30, 4, "PK\x03\x04") == 0;
    // A hit anywhere else would mean overwriting bytes that are not a size field.
    ASSERT_TRUE(central || local);
    // The name follows a fixed part of 46 bytes in the central directory and 30 in a local header.
    // The uncompressed size sits at offset 24 or 22 of that part, so the field begins 22 or 8
    // bytes before the name.
    const std::size_t field = central ? at - 46 + 24 : at - 30 + 22;
    const std::uint32_t declared = 1000;
    // Copies the number in the machine's byte order, which matches the ZIP format on a
    // little-endian machine.
    std::memcpy(bytes.data() + field, &declared, 4);
  }
  zembra::test::write_file(zip, bytes);
  // Signed after the patch, so the signature verifies and the refusal has to come from unpacking.
  serve(zip, key.sign_file(zip, false, kRelease));
  // The declared sizes add up to 1,011 bytes, far below this cap of 1 MiB, while the real contents
  // exceed it with 2 MiB.
  settings.max_package_bytes = 1 << 20;
  const auto before = zembra::test::tree(app());
  const std::string got = text_of(sc::install_update(settings));
  EXPECT_TRUE(got.starts_with("ERR:UPDATE_INSTALL_FAILED: ")) << got;
  EXPECT_NE(got.find("the package inflates beyond 1 MiB"), std::string::npos) << got;
  expect_untouched(before);
}

// A download that stops sending halfway fails after the idle limit with words that say so.
TEST_F(Update, AStalledDownloadFailsWithAClearError) {
  const fs::path zip = offer(new_program());
  const std::string body = zembra::test::read_file(zip);
  service.on("GET", "/pkg/zembra-0.1.9.zip",
             {.status = 200,
              .content_type = "application/zip",
              .chunks = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)},
              .chunk_delay = 3s});
  // Shorter than the 3 s pause between the halves, so the limit runs out before the second half is
  // sent.
  settings.download_idle_timeout = 1s;
  const auto before = zembra::test::tree(app());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(sc::install_update(settings)),
            "ERR:UPDATE_INSTALL_FAILED: the package download stalled: nothing was received for 1 s");
  // Ending before the pause is over shows that the idle limit stopped the download, not the
  // arrival of the remaining bytes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  expect_untouched(before);
}

// Breaks the swap in the middle, when some entries are already new and others still old, and
// expects the folder to look as it did before, including the copies kept from an earlier update.
TEST_F(Update, AFailedSwapPutsEveryEntryBack) {
  // What the installation before kept stays too.
  zembra::test::write_file(app() / "zembra-desktop.previous", "older program");
  zembra::test::write_file(app() / "bin.previous/llama-server", "older server");
  offer(new_program());
  const auto before = zembra::test::tree(app());
  // The fifth rename fails: the two kept copies were moved out of the way, "bin" was moved aside and the
  // new one moved in, then "resources" cannot be moved aside.
  int renames = 0;
  settings.rename = [&](const fs::path& from, const fs::path& to) {
    // Compares with == and not >=, so the renames that undo the swap, the sixth and later, really
    // happen. The failing call touches nothing on disk.
    if (++renames == 5) return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  const std::string got = text_of(sc::install_update(settings));
  // Naming "resources" confirms that the failure hit the intended step; a change in the order of
  // the moves would show up here.
  EXPECT_EQ(got, "ERR:UPDATE_INSTALL_FAILED: cannot move " + (app() / "resources").string() +
                     " aside: Device or resource busy");
  expect_untouched(before);
}

}  // namespace
