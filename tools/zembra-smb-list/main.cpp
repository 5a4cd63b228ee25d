// zembra-smb-list smb://host[:port]/share[/folder...]
//
// Lists every file below a network share's folder as a guest, one JSON line per file
// {"relativePath", "sizeBytes", "modifiedAt"} on standard output, and exits 0. On failure it writes one
// line of text saying why to standard error and exits 1. The port comes from the address, else from
// ZEMBRA_SMB_PORT, else the SMB default.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "connectors/smb_share.h"

namespace {

constexpr const char* kUsage = "usage: zembra-smb-list smb://host[:port]/share[/folder...]";
constexpr const char* kNeedsLogin =
    "This share needs a user name and password. Mount it on this computer (for example under /mnt) and add that folder "
    "instead.";

int refuse(const std::string& text) {
  std::cerr << text << '\n';
  return 1;
}

std::uint16_t port_setting() {
  const char* text = std::getenv("ZEMBRA_SMB_PORT");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zembra::connectors;
  if (argc != 2) return refuse(kUsage);
  auto where = parse_smb_url(argv[1]);
  if (!where) return refuse("Not a network share address: " + where.error().message + ".");
  if (where->port == 0) where->port = port_setting();

  std::string buffer;
  auto walked = walk_smb_share(*where, SmbWalkOptions{}, [&](const SmbFile& f) {
    nlohmann::json line = {{"relativePath", joined(f.relative)}, {"sizeBytes", f.size}, {"modifiedAt", f.modified}};
    buffer += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    buffer += '\n';
    if (buffer.size() >= 64 * 1024) {
      std::fwrite(buffer.data(), 1, buffer.size(), stdout);
      buffer.clear();
    }
    return true;
  });
  if (!walked) {
    switch (walked.error().kind) {
      case SmbFailure::AccessDenied:
        return refuse(kNeedsLogin);
      case SmbFailure::NotFound:
        return refuse("The share or folder " + smb_url(*where) + " was not found.");
      case SmbFailure::Unreachable:
        return refuse("Could not reach the server " + where->host + ".");
      case SmbFailure::TimedOut:
        return refuse("The server " + where->host + " did not answer in time.");
      case SmbFailure::Other:
        return refuse("Could not list the share: " + walked.error().message + ".");
    }
  }
  std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  if (std::fflush(stdout) != 0) return refuse("Could not write the listing.");
  return 0;
}
