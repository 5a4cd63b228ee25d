// Intent-memory feedback, pair similarity and the learning metrics. The feedback bodies wait for an
// embedding request and SQL, so they run on the blocking pool; the pair similarity awaits its two
// requests as a task.
#include "app/commands.h"
#include "db/pool.h"
#include "intent_memory/intent_memory.h"
#include "metrics/learning.h"
#include "platform/log.h"
#include "records/json_writer.h"

namespace zembra::main {

// Binds the learning commands, which share the database pool. They differ in how a failure reaches
// the caller: as an error, as a null reply, or only in the log.
void register_learning_commands(Dispatcher& d) {
  d.bind_state<db::DbPool>("DbPool");

  d.bind("submit_message_feedback", [](const Args& a, Context& ctx) -> Result<Reply> {
    const db::DbPool& pool = ctx.state.get<db::DbPool>();
    const bool positive = a.flag("positive");
    // Started before the feedback is applied and its outcome not looked at here, so the event is
    // already under way when apply_feedback fails and the caller gets an error.
    metrics::spawn_learning_event(pool, positive ? metrics::kThumbUp : metrics::kThumbDown);
    auto r = intent_memory::apply_feedback(pool, a.text("queryText"), positive, intent_memory::EXPLICIT_FEEDBACK);
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  d.bind("submit_implicit_feedback", [](const Args& a, Context& ctx) -> Result<Reply> {
    const db::DbPool& pool = ctx.state.get<db::DbPool>();
    const bool positive = a.flag("positive");
    metrics::spawn_learning_event(pool, positive ? metrics::kImplicitPos : metrics::kImplicitNeg);
    auto r = intent_memory::apply_feedback(pool, a.text("queryText"), positive, intent_memory::IMPLICIT_FEEDBACK);
    // Unlike the explicit command, a failure ends in the debug log and the reply is still null, so
    // the caller can't tell a skipped signal from an applied one.
    if (!r) log::debug("intent_memory", "[intent_memory] implicit feedback skipped: {}", r.error().message);
    return nullptr;
  });
  d.bind_task("query_pair_similarity", [](Args a, Context&) -> asio::awaitable<Result<Reply>> {
    auto both = intent_memory::pair_similarity(a.text("a"), a.text("b"));
    auto vectors = co_await std::move(both);
    const auto& va = vectors.first;
    const auto& vb = vectors.second;
    // One missing vector is enough for a null reply, which keeps "no score" distinct from a score
    // of 0.
    if (!va || !vb) co_return Reply(nullptr);
    std::string out;
    // nlohmann::json would widen a float to double and print 0.1f as 0.10000000149011612, so the
    // text is written here and sent raw.
    records::JsonWriter(out).f32(intent_memory::cosine_similarity(*va, *vb));
    co_return Reply::raw(std::move(out));
  });

  d.bind("record_learning_event", [](const Args& a, Context& ctx) -> Result<Reply> {
    // Awaits the outcome, so a failure is reported, unlike the events spawned by the feedback
    // commands.
    auto r = metrics::record_learning_event(ctx.state.get<db::DbPool>(), a.text("kind"));
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  d.bind("get_learning_metrics", [](const Args&, Context& ctx) -> Result<Reply> {
    return Reply(metrics::get_learning_metrics(ctx.state.get<db::DbPool>()));
  });
}

}  // namespace zembra::main
