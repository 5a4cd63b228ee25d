/*
 * The function-local static gives all callers the same string, without a lock here.
 */
#include "app/local_secret.h"

#include "util/hex.h"
#include "util/random.h"

namespace zembra::main {

const std::string& init_local_secret() {
  static const std::string secret = util::to_hex(util::random_bytes(32));
  return secret;
}

}  // namespace zembra::main
