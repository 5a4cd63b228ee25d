#pragma once
// The managed application state that command handlers receive.
#include <atomic>
#include <memory>

#include "governor/governor.h"

namespace zembra::main {

struct AppState {
  std::shared_ptr<governor::Governor> governor = std::make_shared<governor::Governor>();
};

// The peer-to-peer file server's record; absent until that server runs.
struct P2pServerState {};

}  // namespace zembra::main
