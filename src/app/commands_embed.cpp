// Sentence-embedding commands.
#include "app/commands.h"
#include "embed/onnx_embed.h"

namespace zembra::main {

void register_embed_commands(Dispatcher& d) {
  // Runs as a task; the reply is the vector's JSON array, a failure is the service's text unchanged.
  d.bind("embed_document", [](const Args& a, Context&) -> Result<Reply> {
    auto json = onnx_embed::embed_document(a.text("text"));
    if (!json) return std::unexpected(json.error());
    return Reply::raw(std::move(*json));
  });
}

}  // namespace zembra::main
