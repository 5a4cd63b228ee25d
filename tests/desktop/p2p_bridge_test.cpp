// File transfer between two real headless programs through their bridges: one program's server, the
// other's send to it on its own loopback address (127.0.0.2 and 127.0.0.3 in the test's network namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/desktop_program.h"
#include "util/blake3.h"

namespace {

namespace fs = std::filesystem;
using zembra::test::BridgeClient;
using zembra::test::Program;
using zembra::test::TempDir;

bool wait_for(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

TEST(P2pBridge, SendBetweenTwoPrograms) {
  // Each program on its own sync address, which its file servers bind.
  Program a({.env = {{"ZEMBRA_SYNC_ADDR", "127.0.0.2"}}}), b({.env = {{"ZEMBRA_SYNC_ADDR", "127.0.0.3"}}});
  BridgeClient ca(a), cb(b);
  ASSERT_FALSE(ca.base.empty() || cb.base.empty()) << "a program printed no UI line";

  // This node's id is the one stored in config.
  EXPECT_EQ(ca.ok("get_node_id"), ca.ok("config_get", {{"key", "node_id"}}));

  // Transfers need the organisation's key: B joins A's organisation.
  const auto org = ca.ok("get_org_id");
  ASSERT_EQ(cb.call("config_set", {{"key", "org_id"}, {"value", org}}).first, 200);

  TempDir in, src;
  auto addr = cb.ok("p2p_start_server", {{"destDir", in.path().string()}});
  ASSERT_TRUE(addr.is_string());
  const std::string server = addr.get<std::string>();
  ASSERT_TRUE(server.starts_with("127.0.0.3:")) << server << ": the address it is bound to";
  EXPECT_EQ(cb.ok("p2p_server_addr"), server);
  const std::string port = server.substr(10);

  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  zembra::test::write_file(src / "data.bin", content);
  zembra::test::write_file(src / "empty.txt", "");

  // From A to B on B's own address, and to the same server from B itself.
  const std::string to_b = "127.0.0.3:" + port;
  EXPECT_EQ(ca.ok("p2p_send_file", {{"peerAddr", to_b}, {"filePath", (src / "data.bin").string()}}),
            "P2P_SENT: data.bin (1048576 bytes) → " + to_b);
  EXPECT_EQ(cb.ok("p2p_send_file", {{"peerAddr", to_b}, {"filePath", (src / "empty.txt").string()}}),
            "P2P_SENT: empty.txt (0 bytes) → " + to_b);
  ASSERT_TRUE(wait_for(in / "data.bin"));
  auto got = zembra::util::blake3_file_hex(in / "data.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, zembra::util::blake3_hex(content));
  ASSERT_TRUE(wait_for(in / "empty.txt"));
  EXPECT_EQ(fs::file_size(in / "empty.txt"), 0u);

  // A server on a folder that does not exist: the send fails.
  auto missing = cb.ok("p2p_start_server", {{"destDir", (in / "missing").string()}});
  const std::string to_missing = "127.0.0.3:" + missing.get<std::string>().substr(10);
  EXPECT_EQ(ca.refused("p2p_send_file", {{"peerAddr", to_missing}, {"filePath", (src / "data.bin").string()}}),
            "P2P: receiver refused the file: the receiver cannot store the file");
  EXPECT_EQ(cb.ok("p2p_server_addr"), missing);

  // A node that is no peer of the organisation (here: never one) is said to be gone, in words.
  EXPECT_EQ(ca.refused("request_file_from_peer", {{"nodeId", "nobody"}, {"sourcePath", "/x"}}),
            "The device that kept this document ('nobody') is gone: it is no longer a peer of this organisation "
            "(erased, or not seen for 30 days). Its copies can be removed with Remove folder or Clear all.");
}

}  // namespace
