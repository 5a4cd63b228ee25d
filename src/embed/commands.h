#pragma once
// Binds the sentence-embedding command (embed_document) on the dispatcher.
#include "app/dispatcher.h"

namespace zembra::onnx_embed {

void register_commands(main::Dispatcher& d);

}  // namespace zembra::onnx_embed
