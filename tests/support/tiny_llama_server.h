#pragma once
// The real llama-server (build/bin/llama-server) serving the tiny generated model
// (build/test-fixtures/tiny-llama.gguf) on a free loopback port, stopped by its PID when the object goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zembra::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

std::filesystem::path tiny_llama_model();  // build/test-fixtures/tiny-llama.gguf
std::filesystem::path llama_server_exe();  // build/bin/llama-server

class TinyLlamaServer {
 public:
  // Starts the server with `-m <tiny model> --host 127.0.0.1 --port <free> --ctx-size 8192 --parallel 1
  // --flash-attn on --threads 1 --threads-batch 1` plus `extra_args` (one thread: with several servers and
  // builds on the machine, more threads spin against each other and a 48-token answer takes seconds).
  // Call wait_healthy() before sending requests.
  explicit TinyLlamaServer(std::vector<std::string> extra_args = {}, int port = 0);
  ~TinyLlamaServer();
  TinyLlamaServer(const TinyLlamaServer&) = delete;
  TinyLlamaServer& operator=(const TinyLlamaServer&) = delete;

  // Polls GET /health until 200; false when the process died or `limit` passed (the log is then in log()).
  bool wait_healthy(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void stop();  // SIGTERM to our child, then wait for it

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::string log() const;  // the server's stdout and stderr so far
  pid_t pid() const { return pid_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path log_path_;
};

}  // namespace zembra::test
