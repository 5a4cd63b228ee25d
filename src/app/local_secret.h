#pragma once
// The local shared secret: 64 lower-case hexadecimal characters from 32 secure random bytes, made once
// per process on first use (safe when several threads ask at once) and never stored. The program
// presents it to its backend service ("x-zembra-local", ZEMBRA_LOCAL_SECRET); the UI reads it with the
// command get_local_secret. Never log it.
#include <string>

namespace zembra::main {

// The process-wide secret; the first caller makes it.
const std::string& init_local_secret();

}  // namespace zembra::main
