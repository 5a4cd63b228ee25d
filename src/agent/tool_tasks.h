#pragma once
// The agent's tool tasks and the routing of any other task type (agent::execute_task dispatches here).
//
//   fs_read      payload = a file path; read as UTF-8 text (at most 1000000 bytes) when it lies inside one
//                of the vault's indexed folders and passes the program's readable-path check
//   python_exec  payload = code; checked, then "PYTHON_EXEC: Python execution is not available in this build"
//   web_search   payload = a query (at most 500 bytes); the results' JSON, recorded as a document row
//   other types  payload = a text; the Orchestrator classifies it and picks a model; the model's name
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "agent/context.h"

namespace zembra::agent {

// The file-read failure texts.
std::string fs_read_path_error(std::string_view path, std::string_view error);  // "TOOL_ERR: fs_read cannot resolve path '{}': {}"
std::string fs_read_root_error(std::string_view error);  // "TOOL_ERR: fs_read cannot resolve vault root: {}"
std::string fs_read_file_error(std::string_view error);  // "TOOL_ERR: fs_read cannot read file: {}"

inline constexpr std::size_t kFsReadLimit = 1'000'000;

asio::awaitable<TaskOutcome> fs_read_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                          std::shared_ptr<platform::http::CancelToken> cancel);
asio::awaitable<TaskOutcome> python_exec_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                              std::shared_ptr<platform::http::CancelToken> cancel);
// web_search: the trimmed query (at most 500 bytes) searched with the Orchestrator's client under its lock;
// progress step 1 first; the results' JSON is the output and is recorded as a document row (source
// "WEB_SEARCH:{query}", hash "ws-{task id}", added once). Failures: "TOOL_ERR: web_search requires a
// non-empty query", "TOOL_ERR: web_search query too long ({} chars, max 500)", "TOOL_ERR: web_search failed —
// {}" (a rate-limit text unchanged, any other as "WEB_SEARCH_ERR: {}").
asio::awaitable<TaskOutcome> web_search_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                             std::shared_ptr<platform::http::CancelToken> cancel);
asio::awaitable<TaskOutcome> routing_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                          std::shared_ptr<platform::http::CancelToken> cancel);

}  // namespace zembra::agent
