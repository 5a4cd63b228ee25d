#include "node/receive_folder.h"

#include "platform/paths.h"

namespace zembra::p2p {

// Only builds the path; the folder is not created here.
std::filesystem::path receive_folder() { return platform::paths::runtime_dir() / "zembra_p2p_recv"; }

}  // namespace zembra::p2p
