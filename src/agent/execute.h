#pragma once
// One task's work, by its type (compared exactly): PLANNING (agent/plan.h), fs_read, python_exec and
// web_search (agent/tool_tasks.h), EMBED_DOCUMENT (below); any other type, one of these in another
// letter case included, is routed: classified by the Orchestrator, which picks a model for it.
// An execution never changes a row's status: it writes its progress (agent::save_task_progress) and
// returns its outcome to the runner.
#include <memory>
#include <optional>
#include <string>

#include "agent/context.h"

namespace zembra::agent {

inline constexpr const char* kEmbedModel = "all-minilm:v2";
inline constexpr std::size_t kEmbedDimensions = 384;
inline constexpr std::chrono::seconds kEmbedRequestTimeout{30};

asio::awaitable<TaskOutcome> execute_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                          std::shared_ptr<platform::http::CancelToken> cancel);

// EMBED_DOCUMENT: payload = the document id as decimal text.
//   - "EMBED_DOCUMENT: empty payload", "EMBED_DOCUMENT: invalid doc_id '{}'" (the payload is not trimmed);
//   - progress {doc_id, model, step: 2} at the start, {doc_id, embedded, step: 4} after every 4th chunk,
//     each followed by `task-progress` {maxSteps, step, taskId};
//   - each chunk of "SELECT id, content FROM document_chunks WHERE doc_id = ?1" is embedded by the first of
//     the model server's /api/embed (OLLAMA_HOST, model "all-minilm:v2"), llama-server's /v1/embeddings
//     (LLAMA_SERVER_HOST) and the in-process embedder (onnx_embed::embed) that gives 384 numbers. A server
//     that fails or answers another length is not asked again during the task (one WARN per process and
//     server names the length it sent), so every stored vector of a document comes from one space;
//   - the vector replaces the chunk's earlier one in vec_embeddings (one transaction per chunk); while a
//     codebook is stored its code goes to pq_codes in the same transaction (and its cell while centroids
//     are stored), coded with the codebook stored at the commit;
//   - after the last chunk, ivf::start_retrain (it decides by itself whether a retraining is due);
//   - "EMBED_SKIP: doc {} has no chunks", "EMBED: DB error loading chunks: {}",
//     "EMBED: all backends unavailable for doc {} (tried Ollama, llama-server, ONNX)",
//     "EMBED: failed to store chunk {}: {}", and on success
//     "EMBEDDED: {} chunk(s) from doc {} using all-minilm:v2 (384d)".
asio::awaitable<TaskOutcome> embed_document_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                                 std::shared_ptr<platform::http::CancelToken> cancel);

// The two server requests of the embedding task, blocking: the vector the server sent (any length), or
// the reason it gave none.
Result<std::vector<float>> request_server_embedding(const std::string& base_url, bool model_server,
                                                    const std::string& text,
                                                    const platform::http::CancelToken* cancel);

}  // namespace zembra::agent
