// Sentence-embedding commands.
#include "app/commands.h"
#include "embed/onnx_embed.h"
#include "ivf/pq_commands.h"

namespace zembra::main {

void register_embed_commands(Dispatcher& d) {
  // Runs as a task; the reply is the vector's JSON array, a failure is the service's text unchanged.
  d.bind("embed_document", [](const Args& a, Context&) -> Result<Reply> {
    auto json = onnx_embed::embed_document(a.text("text"));
    if (!json) return std::unexpected(json.error());
    return Reply::raw(std::move(*json));
  });

  // Both run on the blocking pool: training is CPU work, the search scans every code.
  d.bind("pq_train", [](const Args&, Context& ctx) -> Result<Reply> {
    auto text = pq::train(ctx.state.get<db::DbPool>());
    if (!text) return std::unexpected(text.error());
    return nlohmann::json(std::move(*text));
  });
  d.bind("pq_search", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto json = pq::search(ctx.state.get<db::DbPool>(), a.floats("query"), a.integer("topK"));
    if (!json) return std::unexpected(json.error());
    return Reply::raw(std::move(*json));
  });
}

}  // namespace zembra::main
