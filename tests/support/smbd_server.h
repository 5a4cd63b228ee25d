#pragma once
// A real Samba smbd on a free loopback port, for the NAS connector's tests and benchmark. Everything it
// writes lives in a temporary folder: its smb.conf, its private, lock, state, cache, pid and ncalrpc
// folders and its tdbsam password database. It serves two read-only shares whose files are read as the
// user nobody (so a folder of mode 0700 is really unreadable): the named share, open only to its one
// account with a password, and the share "public", open to guests as well. It needs root (it switches
// users); when smbd or smbpasswd is missing it fails loudly.
//
//   test::SmbdServer smbd;                         // share "docs" at smbd.share_dir(), "public" at guest_dir()
//   test::SmbdServer dfs({.dfs_links = true});     // its share lists DFS links as reparse points
//   test::write_file(smbd.share_dir() / "a.txt", "text");  // then smbd.port(), smbd.user(), smbd.password()
#include <filesystem>
#include <memory>
#include <string>

#include "platform/process.h"
#include "support/test_env.h"

namespace zembra::test {

struct SmbdOptions {
  std::string share = "docs";
  // The share is a DFS root: a symbolic link in it whose target reads "msdfs:{host}\{share}" is a DFS
  // link, which smbd lists with the directory and reparse-point attributes. (Samba 4.17 lists no other
  // entry with the reparse-point attribute: symbolic links are followed or hidden, and the attribute is
  // masked out of stored DOS attributes.) Opening such a link makes the client ask the host named in the
  // share's address for a referral on the standard SMB ports, so a test only lists it.
  bool dfs_links = false;
};

class SmbdServer {
 public:
  explicit SmbdServer(SmbdOptions options = {});
  ~SmbdServer();
  SmbdServer(const SmbdServer&) = delete;
  SmbdServer& operator=(const SmbdServer&) = delete;

  int port() const { return port_; }
  const std::string& share() const { return share_; }
  const std::filesystem::path& share_dir() const { return share_dir_; }
  // The share that guests may read, and its folder.
  static constexpr const char* kGuestShare = "public";
  const std::filesystem::path& guest_dir() const { return guest_dir_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // A smbclient authentication file for the account (for the benchmark's baseline).
  std::filesystem::path auth_file() const;

  bool running() const { return child_ != nullptr; }  // false once set-up failed or after stop()
  void stop();  // ends this server (also done by the destructor)

 private:
  TempDir dir_;
  std::string share_;
  std::filesystem::path share_dir_;
  std::filesystem::path guest_dir_;
  std::string user_;
  std::string password_ = "share-pass-7Q";
  int port_ = 0;
  std::unique_ptr<platform::process::Child> child_;
};

}  // namespace zembra::test
