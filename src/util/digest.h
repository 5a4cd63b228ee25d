#pragma once
// Streaming message digests (OpenSSL): feed bytes as they arrive, take the digest as lower-case hex.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_st;
struct evp_md_ctx_st;

namespace zembra::util {

class Digest {
 public:
  static Digest sha256();
  static Digest sha1();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed since the start (or the last reset()), as lower-case hex. Call reset()
  // before feeding the digest again.
  std::string hex_final();
  void reset();

 private:
  explicit Digest(const evp_md_st* md);
  struct FreeCtx {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  const evp_md_st* md_ = nullptr;
  std::unique_ptr<evp_md_ctx_st, FreeCtx> ctx_;
};

}  // namespace zembra::util
