#include "embed/commands.h"

#include "embed/onnx_embed.h"

namespace zembra::onnx_embed {

void register_commands(main::Dispatcher& d) {
  // Runs as a task; the reply is the vector's JSON array, a failure is the service's text unchanged.
  d.bind("embed_document", [](const main::Args& a, main::Context&) -> Result<main::Reply> {
    auto json = embed_document(a.text("text"));
    if (!json) return std::unexpected(json.error());
    return main::Reply::raw(std::move(*json));
  });
}

}  // namespace zembra::onnx_embed
