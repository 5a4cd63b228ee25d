/*
 * Sets up a private Samba server inside the constructor: it finds the programs, lays out the
 * folders, writes smb.conf, adds the account, starts smbd and polls until the port answers. The
 * order matters, because both programs read smb.conf and the account has to be in the password
 * database before clients log in. A step that fails records a test failure and returns without
 * throwing, which leaves child_ null, so running() tells whether the rest of the object is usable.
 */
#include "support/smbd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/tiny_llama_server.h"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
  return {};
}

// A completed TCP connect is the whole check: no SMB is spoken and the connection is closed at
// once.
bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SmbdServer::SmbdServer(SmbdOptions options) : share_(std::move(options.share)) {
  const std::string smbd = find_program("smbd"), smbpasswd = find_program("smbpasswd");
  if (smbd.empty() || smbpasswd.empty()) {
    ADD_FAILURE() << "smbd or smbpasswd is missing: install the Debian package samba (scripts/debian-packages.txt)";
    return;
  }
  if (::geteuid() != 0) {
    ADD_FAILURE() << "the test SMB server needs root (it serves files as the user nobody)";
    return;
  }
  // smbpasswd -a accepts only a name that already exists as a Unix account, so the account is the
  // user running the test.
  const passwd* me = ::getpwuid(::geteuid());
  user_ = me != nullptr ? me->pw_name : "root";
  const fs::path base = dir_.path();
  share_dir_ = base / "share";
  guest_dir_ = base / "guest";
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share", "guest", "log"})
    fs::create_directories(base / sub);
  // The share is read as nobody: the path down to it must be searchable by others.
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Mode 0755 is set explicitly because create_directories follows the umask: with 077 the folders
  // would get 0700 and nobody could not enter them.
  for (const fs::path& dir : {share_dir_, guest_dir_})
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  port_ = free_loopback_port();
  // {dfs} is either a whole line with its newline or nothing, so the section stays well formed in
  // both cases.
  const std::string conf = fmt::format(
      "[global]\n"
      "  smb ports = {port}\n"
      "  interfaces = 127.0.0.1\n"
      "  bind interfaces only = yes\n"
      "  server role = standalone server\n"
      "  private dir = {b}/private\n"
      "  lock directory = {b}/lock\n"
      "  state directory = {b}/state\n"
      "  cache directory = {b}/cache\n"
      "  pid directory = {b}/pid\n"
      "  ncalrpc dir = {b}/ncalrpc\n"
      "  passdb backend = tdbsam:{b}/private/passdb.tdb\n"
      "  log file = {b}/log/smbd.%m\n"
      "  map to guest = never\n"
      "  load printers = no\n"
      "  printing = bsd\n"
      "  printcap name = /dev/null\n"
      "  disable spoolss = yes\n"
      "  disable netbios = yes\n"
      "[{share}]\n"
      "  path = {dir}\n"
      "  read only = yes\n"
      "  force user = nobody\n"
      "{dfs}"
      "[{guest}]\n"
      "  path = {guest_dir}\n"
      "  read only = yes\n"
      "  guest ok = yes\n"
      "  force user = nobody\n",
      fmt::arg("port", port_), fmt::arg("b", base.string()), fmt::arg("share", share_),
      fmt::arg("dir", share_dir_.string()), fmt::arg("dfs", options.dfs_links ? "  msdfs root = yes\n" : ""),
      fmt::arg("guest", kGuestShare), fmt::arg("guest_dir", guest_dir_.string()));
  write_file(base / "smb.conf", conf);

  // smbpasswd -s reads the new password twice from its standard input.
  std::string added_out;
  // After the script, sh takes the arguments as $0, $1 and $2: the smbpasswd path, the
  // configuration and the user. Quoted in the script, they may contain spaces. The password
  // travels in the environment and not in these arguments.
  auto add = proc::Child::spawn(
      {.program = "/bin/sh",
       .args = {"-c", "printf '%s\\n%s\\n' \"$SMB_TEST_PASSWORD\" \"$SMB_TEST_PASSWORD\" | \"$0\" -c \"$1\" -a -s \"$2\"",
                smbpasswd, (base / "smb.conf").string(), user_},
       .env = {{"SMB_TEST_PASSWORD", password_}}},
      {.on_output = [&](proc::Stream, std::string_view b) { added_out += b; }});
  if (!add) {
    ADD_FAILURE() << add.error().message;
    return;
  }
  if (auto e = (*add)->wait(); e.code != 0) {
    ADD_FAILURE() << "smbpasswd failed: " << added_out;
    return;
  }

  // --foreground stops smbd from detaching, so the process held in child_ is the server itself and
  // stop() reaches it.
  auto child = proc::Child::spawn({.program = smbd,
                                   .args = {"--foreground", "--no-process-group", "--configfile=" + (base / "smb.conf").string()}});
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return;
  }
  child_ = std::move(*child);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!port_open(port_)) {
    // A server that has already exited ends the wait at once instead of using up the 20 seconds.
    if (!child_->running() || std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "smbd did not listen on port " << port_ << "; its log: "
                    << read_file(base / "log" / "smbd.smbd");
      // Resets child_, so running() reports false after this failure too.
      stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The body runs before the members are destroyed, so the server is stopped before dir_ deletes the
// folder it writes to.
SmbdServer::~SmbdServer() { stop(); }

// A second call finds child_ null and does nothing, so an explicit stop() may be followed by the
// destructor.
void SmbdServer::stop() {
  if (child_) child_->stop(std::chrono::seconds(5));
  child_.reset();
}

// Each call rewrites the same file in the temporary folder, so the returned path is good only
// while this object lives.
fs::path SmbdServer::auth_file() const {
  const fs::path file = dir_.path() / "auth.txt";
  write_file(file, fmt::format("username = {}\npassword = {}\n", user_, password_));
  return file;
}

}  // namespace zembra::test
