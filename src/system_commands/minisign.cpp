/*
 * Checks minisign signatures over bytes in memory or over a mapped file. The two parsers undo two
 * layers of Base64, one around the whole text and one around the key or signature line, and cut
 * the bytes into fixed arrays. Verification then compares the key ids, checks the signature over
 * the content or its digest, and last checks the global signature that covers the trusted comment.
 * No state is kept between calls.
 */
#include "system_commands/minisign.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/patches.h"

namespace zembra::system_commands {
namespace {

// Standard Base64 with padding (RFC 4648 section 4); nothing else is accepted.
std::optional<std::string> decode_base64(std::string_view text) {
  // Padding is mandatory, so a length that is not a multiple of four is refused. Empty text
  // decodes to an empty string, which the line and size checks of the parsers turn away.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group: "QQ==" decodes to
      // "A", while a '=' elsewhere is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, hence the three bytes "Man".
    // One '=' drops the last byte, two drop the last two.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// The lines of a text, each without its "\n" (and a "\r" before it).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A final newline yields no extra empty line, because the loop stops once nothing is left.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Copies N bytes without looking at the length of `from`, so the caller must have checked it
// first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

template <std::size_t N>
std::vector<std::uint8_t> bytes_of(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

Result<bool> ed25519(const MinisignPublicKey& key, const std::array<std::uint8_t, 64>& signature,
                     std::string_view message) {
  return cloud::ed25519_verify(bytes_of(key.key), bytes_of(signature), message);
}

Result<std::string> blake2b512(std::string_view content) {
  // The smart pointer frees the context on the failure path too. The result is 64 raw bytes, not
  // hex.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), content.data(), content.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
    return fail("the BLAKE2b-512 digest could not be computed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // Bytes are printed last to first, so an id stored as A4 58 8E BC 05 51 31 DF reads
  // DF315105BC8E58A4.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  auto invalid = [](std::string_view why) { return fail(fmt::format("invalid public key: {}", why)); };
  auto file = decode_base64(base64_file);
  if (!file) return invalid("not Base64");
  // The lines are views into *file, so the decoded string must outlive their use.
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return invalid("not a minisign public-key file");
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the cuts below rely on this size.
  if (!raw || raw->size() != 42) return invalid("the key line is not a minisign key");
  if (raw->substr(0, 2) != "Ed") return invalid("unsupported signature algorithm");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
  auto invalid = [](std::string_view why) { return fail(fmt::format("invalid signature: {}", why)); };
  auto file = decode_base64(base64_file);
  if (!file) return invalid("not Base64");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return invalid("not a minisign signature file");
  auto raw = decode_base64(lines[1]);
  // Here 2 + 8 + 64 = 74 bytes, the last 64 being the signature.
  if (!raw || raw->size() != 74) return invalid("the signature line is not a minisign signature");
  MinisignSignature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return invalid("unsupported signature algorithm");
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is cut off because the global signature covers the comment's text without it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return invalid("the global signature is malformed");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view content) {
  if (signature.key_id != key.key_id)
    return fail(fmt::format("signature made by key {}, expected {}", key_id_text(signature.key_id),
                            key_id_text(key.key_id)));
  // Declared outside the branch because the view passed to ed25519 points into it.
  std::string digest;
  if (signature.prehashed) {
    auto d = blake2b512(content);
    if (!d) return std::unexpected(d.error());
    digest = std::move(*d);
  }
  auto ok = ed25519(key, signature.signature, signature.prehashed ? std::string_view(digest) : content);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return fail("signature verification failed");
  // Built with an explicit length, since signature bytes may be zero and would end a C string
  // early.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  auto global = ed25519(key, signature.global_signature, global_message);
  if (!global) return std::unexpected(global.error());
  if (!*global) return fail("the trusted comment's signature does not verify");
  return {};
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_base64,
                                  const std::filesystem::path& path) {
  auto signature = parse_minisign_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  // O_NOFOLLOW refuses a link as the last part of the path. The type check, the size and the map
  // all use this one descriptor, so they concern the same file even if the path is renamed
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("cannot read {}: not a regular file", path.string()));
  }
  // mmap fails for a length of zero, so an empty file is verified as empty content.
  if (st.st_size == 0) {
    ::close(fd);
    return verify_minisign(key, *signature, {});
  }
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close, which may overwrite errno. The map stays valid after the descriptor is
  // closed.
  const int map_errno = errno;
  ::close(fd);
  if (map == MAP_FAILED)
    return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(map_errno)));
  auto out = verify_minisign(
      key, *signature, std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size)));
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  return out;
}

}  // namespace zembra::system_commands
