#include "connectors/smb_share.h"

#include <libsmbclient.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/files.h"

namespace zembra::connectors {

namespace {

// Plain ranges instead of isalnum keep the answer independent of the locale. Bytes from 0x80 up
// are not in the set, so a UTF-8 "é" is written as "%C3%A9".
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2520" becomes "%20" and not a blank. A plus sign stays a plus sign.
Result<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "ab%4" the sign is at 2 and the size is 4, so 2 + 2
    // >= 4 fails before anything past the end is read.
    if (i + 2 >= s.size()) return fail("a percent sign is not followed by two hex digits");
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return fail("a percent sign is not followed by two hex digits");
    // For "%20" the digits are 2 and 0, and 2 * 16 + 0 = 32 is the blank.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Meant for decoded text, so that "%2F" and "%2E%2E" are caught as well as their plain forms. The
// range below 0x20 includes the zero byte, which would cut the URL short once it is passed as a C
// string.
bool usable_segment(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

// smb_url writes the host without encoding it, so only characters that need none may pass. The
// bracketed form is checked for its characters, not for being a well-formed IPv6 address: "[::1]"
// passes, "[]" is too short.
bool usable_host(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    for (char c : h.substr(1, h.size() - 2))
      if (hex_value(c) < 0 && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : h)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

// Groups errno values into the kinds a caller can act on. The precise reason is not lost, since
// callers put the text of the same errno into the error.
SmbFailure failure_of(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return SmbFailure::AccessDenied;
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
      return SmbFailure::NotFound;
    case ETIMEDOUT:
      return SmbFailure::TimedOut;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
      return SmbFailure::Unreachable;
    default:
      return SmbFailure::Other;
  }
}

// The credentials of the context being set up; libsmbclient asks for them through a plain callback.
struct AuthData {
  SmbCredentials credentials;
};

// Cuts the value to fit and always ends it with a zero: "admin" in a buffer of 4 becomes "adm".
// The check for a size of 0 or less must come first, because size - 1 would turn into a huge count
// in the cast.
void copy_field(char* out, int size, const std::string& value) {
  if (size <= 0) return;
  std::size_t n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// Finds its credentials through the user data that open stored in the context. An empty workgroup
// leaves the library's own value in the buffer, while user and password are written even when
// empty, so a guest does not go out under a name already standing there.
void give_auth(SMBCCTX* ctx, const char*, const char*, char* workgroup, int wg_len, char* user, int user_len, char* password,
               int pw_len) {
  const auto* data = static_cast<const AuthData*>(smbc_getOptionUserData(ctx));
  if (data == nullptr) return;
  if (!data->credentials.workgroup.empty()) copy_field(workgroup, wg_len, data->credentials.workgroup);
  copy_field(user, user_len, data->credentials.user);
  copy_field(password, pw_len, data->credentials.password);
}

struct ContextDeleter {
  // The 1 makes the library shut the context down even if it still has open files or connections.
  void operator()(SMBCCTX* ctx) const { smbc_free_context(ctx, 1); }
};
using Context = std::unique_ptr<SMBCCTX, ContextDeleter>;

// Context set-up reads the library's global configuration, which is not safe to do on two threads at once.
std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// A slash inside a name becomes "%2F" and a percent sign "%25", so a name stays one segment and
// percent_decode gives back exactly the same bytes.
std::string percent_encode_segment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (unreserved(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<SmbLocation> parse_smb_url(std::string_view url) {
  constexpr std::string_view kScheme = "smb://";
  if (url.size() < kScheme.size()) return fail("not an smb:// address");
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return fail("not an smb:// address");
  std::string_view rest = url.substr(kScheme.size());
  // Looks at the whole remainder, path included, so a folder name holding one of these characters
  // has to come encoded, as in "%23" for "#".
  if (rest.find_first_of("?#@") != std::string_view::npos) return fail("an smb:// address here has no user, query or fragment");
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("the address names no share");
  std::string_view authority = rest.substr(0, slash);
  SmbLocation loc;
  std::string_view host = authority;
  auto colon = authority.rfind(':');
  // A colon with a "]" after it belongs to an IPv6 address, not to a port. In "[::1]" the last
  // colon is such a one and the host is the whole text; in "[::1]:4450" nothing closes after the
  // last colon, so 4450 is the port.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    // Five digits at most keep the sum below at 99999 or less, far from overflowing before the
    // range is checked.
    if (port.empty() || port.size() > 5) return fail("the port is not a number from 1 to 65535");
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("the port is not a number from 1 to 65535");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return fail("the port is not a number from 1 to 65535");
    loc.port = static_cast<std::uint16_t>(value);
  }
  if (!usable_host(host)) return fail("the address has no usable server name");
  loc.host = std::string(host);
  std::vector<std::string> segments;
  std::string_view path = rest.substr(slash + 1);
  // Takes one segment per turn. After "Docs/" the path is empty and the loop ends by itself; the
  // break below handles one more slash, as in "Docs//". An empty segment with something after it,
  // as in "Docs//Q1", goes on to usable_segment and is refused.
  while (!path.empty()) {
    auto next = path.find('/');
    std::string_view raw = path.substr(0, next);
    path = next == std::string_view::npos ? std::string_view{} : path.substr(next + 1);
    if (raw.empty() && path.empty()) break;  // a trailing slash
    auto decoded = percent_decode(raw);
    if (!decoded) return std::unexpected(decoded.error());
    if (!usable_segment(*decoded)) return fail("the address holds an empty, \".\" or \"..\" segment");
    segments.push_back(std::move(*decoded));
  }
  if (segments.empty()) return fail("the address names no share");
  // The first segment is the share and the rest, possibly none, are the folders below it.
  loc.share = std::move(segments.front());
  loc.path.assign(std::make_move_iterator(segments.begin() + 1), std::make_move_iterator(segments.end()));
  return loc;
}

std::string smb_url(const SmbLocation& location, const std::vector<std::string>& below) {
  std::string url = "smb://" + location.host;
  if (location.port != 0) url += fmt::format(":{}", location.port);
  url += "/" + percent_encode_segment(location.share);
  for (const auto& s : location.path) url += "/" + percent_encode_segment(s);
  for (const auto& s : below) url += "/" + percent_encode_segment(s);
  return url;
}

// The order of the members matters: they are destroyed from last to first, so the context is shut
// down while the AuthData it points to still exists.
struct SmbSession::Impl {
  AuthData auth;
  SmbWalkOptions options;
  Context ctx;
};

// This and the four members after it are defined here because unique_ptr needs the complete Impl
// to delete it, and the header only declares it.
SmbSession::SmbSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SmbSession::SmbSession(SmbSession&&) noexcept = default;
SmbSession& SmbSession::operator=(SmbSession&&) noexcept = default;
SmbSession::~SmbSession() = default;

// No host is given here, so a wrong password or a server that does not answer shows only in the
// first operation.
std::expected<SmbSession, SmbError> SmbSession::open(const SmbWalkOptions& options, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->auth = AuthData{options.credentials.value_or(SmbCredentials{})};
  impl->options = options;
  // Held until the function returns, so it covers the whole set-up from the new context to its
  // initialisation.
  std::lock_guard lock(setup_mutex());
  impl->ctx.reset(smbc_new_context());
  SMBCCTX* ctx = impl->ctx.get();
  if (ctx == nullptr) return std::unexpected(SmbError{SmbFailure::Other, "the SMB library could not make a context"});
  smbc_setDebug(ctx, 0);
  // The library takes milliseconds, which is the unit of options.timeout.
  smbc_setTimeout(ctx, static_cast<int>(options.timeout.count()));
  smbc_setPort(ctx, port);
  smbc_setOptionUserData(ctx, &impl->auth);  // the Impl stays where it is for the session's life
  smbc_setFunctionAuthDataWithContext(ctx, give_auth);
  smbc_setOptionUseKerberos(ctx, 0);
  smbc_setOptionFallbackAfterKerberos(ctx, 1);
  // Guest means guest, and a refused password is refused: no silent second try under other names.
  smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
  if (smbc_init_context(ctx) == nullptr) {
    // errno is saved before the reset, which may change it. The reset frees the context while the
    // lock is still held; left to impl it would happen after the unlocking, since lock is
    // destroyed first.
    int err = errno;
    impl->ctx.reset();
    return std::unexpected(SmbError{SmbFailure::Other, fmt::format("the SMB library could not start: {}", std::strerror(err)),
                                    {}, std::strerror(err)});
  }
  return SmbSession(std::move(impl));
}

std::expected<void, SmbError> SmbSession::check_folder(const SmbLocation& place) {
  SMBCCTX* ctx = impl_->ctx.get();
  const std::string url = smb_url(place);
  // Cleared first, so that a value left over from an earlier call is not reported as the reason.
  errno = 0;
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
  if (dir == nullptr) {
    int err = errno;
    return std::unexpected(SmbError{failure_of(err), fmt::format("could not open {}: {}", url, std::strerror(err)), {},
                                    std::strerror(err)});
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  return {};
}

std::expected<std::string, SmbError> SmbSession::read(const SmbLocation& start, const std::vector<std::string>& relative,
                                                      std::optional<std::uint64_t> listed_size, std::uint64_t max_bytes) {
  SMBCCTX* ctx = impl_->ctx.get();
  const std::string url = smb_url(start, relative);
  // Takes the error as an argument because closing the file, which comes first on a failed read,
  // may overwrite errno.
  auto failed = [&](int err) {
    return std::unexpected(SmbError{failure_of(err), fmt::format("could not read {}: {}", url, std::strerror(err)), relative,
                                    std::strerror(err)});
  };
  errno = 0;
  SMBCFILE* f = smbc_getFunctionOpen(ctx)(ctx, url.c_str(), O_RDONLY, 0);
  if (f == nullptr) return failed(errno);
  auto read = smbc_getFunctionRead(ctx);
  // The first read asks for one byte more than the listing gave (up to a bound), so that an unchanged file
  // comes in one answer that is short.
  constexpr std::size_t kChunk = 64 * 1024, kFirstReadLimit = 16 * 1024 * 1024;
  // A listed size of 1,000,000 asks for 1,000,001 bytes, one of 100 asks for the 64 KiB minimum,
  // and very large ones stop at 16 MiB.
  std::size_t ask = kChunk;
  if (listed_size) ask = static_cast<std::size_t>(std::min<std::uint64_t>(*listed_size + 1, kFirstReadLimit));
  ask = std::max(ask, kChunk);
  std::string out;
  for (;;) {
    const std::size_t have = out.size();
    // Room is made for the full request and cut back to what came, so out holds only bytes that
    // were read.
    out.resize(have + ask);
    errno = 0;
    ssize_t n = read(ctx, f, out.data() + have, ask);
    if (n < 0) {
      int err = errno;
      smbc_getFunctionClose(ctx)(ctx, f);
      return failed(err);
    }
    out.resize(have + static_cast<std::size_t>(n));
    // Counts the bytes received and not the listed size, since the file may have grown since the
    // listing. Exactly max_bytes is still accepted.
    if (max_bytes != 0 && out.size() > max_bytes) {
      smbc_getFunctionClose(ctx)(ctx, f);
      const std::string text = platform::too_large_text(max_bytes);
      return std::unexpected(SmbError{failure_of(EFBIG), fmt::format("could not read {}: {}", url, text), relative, text});
    }
    if (n == 0) break;
    // With 1,000,000 listed and 1,000,001 asked for, an unchanged file answers 1,000,000 and ends
    // here. A file that has grown fills the request and is read on in 64 KiB steps; one that has
    // shrunk stays below the listed size and ends at the read that gives 0.
    if (listed_size && static_cast<std::size_t>(n) < ask && out.size() >= *listed_size) break;
    ask = kChunk;
  }
  smbc_getFunctionClose(ctx)(ctx, f);
  return out;
}

std::expected<void, SmbError> SmbSession::walk(const SmbLocation& start, const std::function<bool(const SmbFile&)>& on_file) {
  SMBCCTX* ctx = impl_->ctx.get();
  auto opendir = smbc_getFunctionOpendir(ctx);
  auto readdir = smbc_getFunctionReaddirPlus2(ctx);
  auto closedir = smbc_getFunctionClosedir(ctx);
  constexpr std::uint16_t kReparsePoint = 0x400;

  // A server follows its own links to folders, so a link to a folder above it comes back as a sub-folder
  // and would be walked again and again. Each folder carries the server's ids of the folders above it;
  // one whose id is among them is not entered. (An id of 0 is no id.)
  using FolderId = std::pair<dev_t, ino_t>;
  // A folder still to be opened: its path below the start, and the ids of the folders above it
  // together with its own.
  struct Pending {
    std::vector<std::string> rel;
    std::vector<FolderId> above;
  };
  // A failed stat is no error here. The walk then goes on without the start folder's id, and the
  // open below decides whether the start is usable.
  std::vector<FolderId> top;
  struct stat start_st{};
  if (smbc_getFunctionStat(ctx)(ctx, smb_url(start).c_str(), &start_st) == 0 && start_st.st_ino != 0)
    top.emplace_back(start_st.st_dev, start_st.st_ino);
  std::vector<Pending> pending{{{}, std::move(top)}};
  bool first = true;
  std::uint64_t entries = 0;
  const auto cap_reached = [&](std::vector<std::string> where, std::string text) {
    // Braces evaluate from left to right, so the message is built from where and text before both
    // are moved into the error.
    return std::unexpected(SmbError{SmbFailure::Other, fmt::format("could not walk {}: {}", smb_url(start, where), text),
                                    std::move(where), std::move(text)});
  };
  while (!pending.empty()) {
    // Taken from the back, so the folder found last is entered next. It is moved out of the vector
    // because pushing sub-folders below may reallocate it while rel is still in use.
    Pending here = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string>& rel = here.rel;
    std::string url = smb_url(start, rel);
    errno = 0;
    SMBCFILE* dir = opendir(ctx, url.c_str());
    if (dir == nullptr) {
      int err = errno;
      // The first folder opened is the start itself, and its failure ends the walk whatever the
      // option says.
      if (!first && !impl_->options.stop_at_unreadable_folder) continue;  // an unreadable sub-folder is skipped
      return std::unexpected(SmbError{failure_of(err), fmt::format("could not open {}: {}", url, std::strerror(err)),
                                      std::move(rel), std::strerror(err)});
    }
    first = false;
    struct stat st{};
    // Each call gives the name and attributes in info and fills st for the same entry, so no extra
    // stat per file is needed.
    while (const libsmb_file_info* info = readdir(ctx, dir, &st)) {
      if (info->name == nullptr) continue;
      std::string name(info->name);
      if (name == "." || name == "..") continue;
      std::vector<std::string> child = rel;
      child.push_back(std::move(name));
      // Counts over the whole walk, including entries that are passed over further down; "." and
      // ".." are already gone.
      if (++entries > impl_->options.max_entries) {
        closedir(ctx, dir);
        return cap_reached(std::move(rel), fmt::format("more than {} entries to list", impl_->options.max_entries));
      }
      const bool link = impl_->options.links_as_files && (info->attrs & kReparsePoint) != 0;
      if (S_ISDIR(st.st_mode) && !link) {
        // The number of path segments is the depth: a folder directly in the start has 1. With
        // max_depth 64 a folder at level 65 fails the walk before it is queued.
        if (child.size() > impl_->options.max_depth) {
          closedir(ctx, dir);
          return cap_reached(std::move(child), fmt::format("folders more than {} levels deep", impl_->options.max_depth));
        }
        const FolderId id{st.st_dev, st.st_ino};
        // Suppose folder A has id 5 and a link in it leads back to A: the link also reports 5,
        // which is in the list, so it is not queued. Only folders above count, so one folder
        // reached by two separate branches is walked in both.
        if (st.st_ino != 0 && std::find(here.above.begin(), here.above.end(), id) != here.above.end()) continue;
        // A copy for each sub-folder, so that the id of one does not show up among the folders
        // above its neighbour.
        std::vector<FolderId> above = here.above;
        if (st.st_ino != 0) above.push_back(id);
        pending.push_back({std::move(child), std::move(above)});
        continue;
      }
      // Leaves out what is neither folder, regular file nor a link reported as a file.
      if (!S_ISREG(st.st_mode) && !link) continue;
      SmbFile file{std::move(child), static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
      if (!on_file(file)) {
        // The directory handle has no owner that closes it, so each way out of the loop has to do
        // so. The folders still pending are dropped.
        closedir(ctx, dir);
        return {};
      }
    }
    closedir(ctx, dir);
  }
  return {};
}

// The session lasts for this one walk; its context is freed on return, also when the walk fails.
std::expected<void, SmbError> walk_smb_share(const SmbLocation& start, const SmbWalkOptions& options,
                                            const std::function<bool(const SmbFile&)>& on_file) {
  auto session = SmbSession::open(options, start.port);
  if (!session) return std::unexpected(session.error());
  return session->walk(start, on_file);
}

}  // namespace zembra::connectors
