// The task queue's commands, the overlays, the tool list and the Python entry.
#include "agent/tasks.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "overlays/commands.h"
#include "platform/paths.h"
#include "python_exec/python_exec.h"
#include "task_queue/task_queue.h"
#include "tools/tools.h"

namespace zembra::main {

// Each body follows one pattern: fetch state from the context, call the subsystem, pass its error
// on unchanged, and otherwise turn the value into a Reply. The argument keys used here are the
// payload keys of the command table, so a rename must be made in both places.
void register_agent_commands(Dispatcher& d) {
  // The string is the type name a State parameter uses in the command table, while the bodies look
  // the pool up by its C++ type. The chat and config registrations bind the same pair again.
  d.bind_state<db::DbPool>("DbPool");
  d.bind("task_create", [](const Args& a, Context& ctx) -> Result<Reply> {
    // The two required texts go in as they are; a missing payload, priority or maxSteps is handed
    // on as absent, so no default is chosen here.
    auto id = agent::task_create(ctx.state.get<db::DbPool>(), a.text("taskType"), a.opt_text("payload"),
                                 a.opt_integer("priority"), a.opt_integer("maxSteps"));
    if (!id) return std::unexpected(id.error());
    return nlohmann::json(*id);
  });
  d.bind("task_get", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto rec = agent::task_get(ctx.state.get<db::DbPool>(), a.text("taskId"));
    if (!rec) return std::unexpected(rec.error());
    // task_reply already yields JSON text, so it goes out raw. Wrapping it in nlohmann::json would
    // send one quoted string instead of an object.
    return Reply::raw(task_queue::task_reply(*rec));
  });
  d.bind("task_list", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto list = agent::task_list(ctx.state.get<db::DbPool>(), a.opt_text("statusFilter"));
    if (!list) return std::unexpected(list.error());
    // The array is joined by hand because each element is already JSON text. An empty list gives
    // "[]", and two records r1 and r2 give "[r1,r2]".
    std::string text = "[";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i) text += ',';
      text += task_queue::task_reply((*list)[i]);
    }
    return Reply::raw(text + "]");
  });
  using Change = Result<void> (*)(const db::DbPool&, const std::string&);
  // The three state changes share one signature, so a single body serves them through a function
  // pointer. A further change of the same shape needs just another pair here.
  for (auto [name, change] : {std::pair<const char*, Change>{"task_pause", agent::task_pause},
                              std::pair<const char*, Change>{"task_resume", agent::task_resume},
                              std::pair<const char*, Change>{"task_cancel", agent::task_cancel}}) {
    // The pointer is captured by value: the body runs long after this loop, when a reference to
    // the loop's variable would dangle.
    d.bind(name, [change](const Args& a, Context& ctx) -> Result<Reply> {
      auto r = change(ctx.state.get<db::DbPool>(), a.text("taskId"));
      if (!r) return std::unexpected(r.error());
      return nullptr;
    });
  }
  d.bind("agent_continue", [](const Args& a, Context& ctx) -> Result<Reply> {
    // Besides the pool, this call gets the address of the context's event channel, which the other
    // task commands do not use. The text it returns is sent as a JSON string.
    auto text = agent::agent_continue(ctx.state.get<db::DbPool>(), &ctx.events, a.text("taskId"),
                                      a.opt_integer("extraSteps"));
    if (!text) return std::unexpected(text.error());
    return nlohmann::json(*text);
  });

  d.bind_state<AppState>("AppState");
  d.bind("overlay_create", [](const Args& a, Context& ctx) -> Result<Reply> {
    // The braces fill the overlay's fields by position, and several of them are texts, so
    // reordering the struct's fields could swap values without a compile error. The reply is the
    // id that overlay_create returns, since the caller may leave its own out.
    auto id = overlays::overlay_create(ctx.state.get<db::DbPool>(),
                                       {a.opt_text("id"), a.text("name"), a.text("systemPrompt"), a.opt_number("temperature"),
                                        a.opt_text("allowedTools"), a.opt_text("ragWeightBias")});
    if (!id) return std::unexpected(id.error());
    return nlohmann::json(*id);
  });
  d.bind("overlay_update", [](const Args& a, Context& ctx) -> Result<Reply> {
    // Just the system prompt travels with the id; the name, temperature, tools and weight bias
    // given at creation are not parameters of this command.
    auto r = overlays::overlay_update(ctx.state.get<db::DbPool>(), a.text("id"), a.text("systemPrompt"));
    if (!r) return std::unexpected(r.error());
    // Overlay changes reply true on success, whereas the task changes above reply null; callers
    // see that difference.
    return nlohmann::json(true);
  });
  d.bind("overlay_delete", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = overlays::overlay_delete(ctx.state.get<db::DbPool>(), a.text("id"));
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(true);
  });
  d.bind("overlay_activate", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = overlays::overlay_activate(ctx.state.get<db::DbPool>(), a.text("id"));
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(true);
  });
  d.bind("overlay_list", [](const Args&, Context& ctx) -> Result<Reply> {
    auto list = overlays::overlay_list(ctx.state.get<db::DbPool>());
    if (!list) return std::unexpected(list.error());
    return Reply::raw(overlays::overlay_list_reply(*list));
  });
  d.bind("list_tools", [](const Args&, Context&) -> Result<Reply> { return Reply::raw(tools::list_tools_reply()); });
  d.bind("python_exec", [](const Args& a, Context& ctx) -> Result<Reply> {
    // The governor is dereferenced without a check, so AppState must hold one before this command
    // can run.
    auto r = python_exec::python_exec(*ctx.state.get<AppState>().governor, platform::paths::app_data_dir(),
                                      a.text("code"));
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
}

}  // namespace zembra::main
