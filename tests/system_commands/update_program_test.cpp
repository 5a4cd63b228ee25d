// The signed update through the real headless program and its bridge: a copy of the program folder runs
// from a temporary folder against a loopback update service offering 0.1.9. A package signed by another
// key is refused while the program answers on; the right one is swapped in and the program ends, its
// successor (a small script) starts with the same arguments, and the old program waits as
// "zembra-desktop.previous".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/stub_server.h"
#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The program folder as it ships: the program, its sidecars and resources, and the libraries beside it.
void copy_program_folder(const fs::path& to) {
  const fs::path from = zembra::test::build_dir();
  fs::create_directories(to);
  for (const char* name : {"zembra-desktop", "bin", "resources", "libonnxruntime.so.1", "vec0.so"})
    if (fs::exists(from / name)) fs::copy(from / name, to / name, fs::copy_options::recursive);
}

TEST(UpdateProgram, ARefusedPackageLeavesItRunningAndASignedOneTakesOver) {
  zembra::test::TempDir root;
  const fs::path app = root.path() / "app";
  copy_program_folder(app);
  const std::string old_program = zembra::test::read_file(app / "zembra-desktop");

  // The successor writes its arguments into a marker file.
  const fs::path marker = root.path() / "successor-ran";
  const fs::path zip = root.path() / "zembra-0.1.9.zip";
  zembra::test::write_zip(
      zip, {{"zembra-desktop", "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n", S_IFREG | 0755}});
  zembra::test::MinisignKeyPair key, other;

  zembra::test::StubServer service;
  auto offer = [&](const std::string& signature_file) {
    service.on("GET", "/pkg.zip", {.body = zembra::test::read_file(zip), .content_type = "application/zip"});
    service.on("GET", zembra::test::kRunningUpdatePath,
               {.body = json{{"version", "0.1.9"},
                             {"notes", "Faster answers"},
                             {"url", service.url() + "/pkg.zip"},
                             {"signature", zembra::test::base64_encode(signature_file)}}
                            .dump()});
  };
  offer(other.sign_file(zip, false));

  zembra::test::Program program(
      {.env = {{"ZEMBRA_UPDATE_ENDPOINT", service.url() + "/updates/{{target}}/{{arch}}/{{current_version}}"},
               {"ZEMBRA_UPDATE_PUBKEY", key.pubkey_setting()}},
       .program = app / "zembra-desktop"});
  zembra::test::BridgeClient b(program, 30s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";

  // The reply's text as the UI gets it, members in their order.
  EXPECT_EQ(
      b.send("check_update"),
      std::make_pair(200, std::string(R"({"available":true,"version":"0.1.9","notes":"Faster answers"})")));

  // Signed by another key: refused, nothing changed, the program answers on.
  const std::string refused = b.refused("install_update");
  EXPECT_TRUE(refused.starts_with("UPDATE_INSTALL_FAILED: signature made by key ")) << refused;
  EXPECT_EQ(zembra::test::read_file(app / "zembra-desktop"), old_program);
  EXPECT_FALSE(fs::exists(app / "zembra-desktop.previous"));
  EXPECT_EQ(b.ok("check_update")["available"], true);

  // Signed by the configured key: installed, and the program ends for its successor.
  offer(key.sign_file(zip, true, zembra::test::release_comment("0.1.9")));
  (void)program.ipc(b.base, b.token, "install_update", "{}", 60s);
  auto exit = program.child->wait_for(30s);
  ASSERT_TRUE(exit) << "the program did not end";
  EXPECT_EQ(exit->code, 0);
  ASSERT_TRUE(zembra::test::eventually([&] { return fs::exists(marker); }, 10s))
      << "the successor did not run";
  EXPECT_EQ(zembra::test::read_file(marker), "--headless\n");
  EXPECT_EQ(zembra::test::read_file(app / "zembra-desktop.previous"), old_program);
}

}  // namespace
