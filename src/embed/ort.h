#pragma once
// A small binding of the ONNX Runtime C API, loaded at run time with dlopen.
//
// The runtime library is the file that ORT_DYLIB_PATH names (start-up points it at libonnxruntime.so.1
// beside the program); without that variable the dynamic loader's search for libonnxruntime.so.1 applies.
// We ask the library for API version 24 (the 1.24 interface): an older runtime is refused, a newer one is
// accepted with a warning. Only the handful of entry points a sentence encoder needs are declared.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace zembra::ort {

inline constexpr std::uint32_t kApiVersion = 24;  // the interface we are written against (1.24)

// Error codes the runtime reports (OrtErrorCode).
enum class Code : int { Ok = 0, Fail = 1, InvalidArgument = 2, NoSuchFile = 3, NoModel = 4, EngineError = 5,
                        RuntimeException = 6, InvalidProtobuf = 7, ModelLoaded = 8, NotImplemented = 9,
                        InvalidGraph = 10, EpFail = 11 };

// A failure reported by the runtime (or by the loader): the runtime's code and its message.
struct Failure {
  Code code = Code::Fail;
  std::string message;
};
template <class T = void>
using OrtResult = std::expected<T, Failure>;

// The loaded runtime, once per process; a failed load is retried on the next call.
struct RuntimeInfo {
  std::filesystem::path library;  // what was opened
  std::string version;            // the library's own release string, e.g. "1.30.0"
};
OrtResult<RuntimeInfo> runtime();

// One tensor handed to or returned by the runtime. Move-only; releases the runtime value.
class Value {
 public:
  Value() = default;
  explicit Value(void* handle) : handle_(handle) {}
  ~Value();
  Value(Value&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Value& operator=(Value&& o) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  void* handle() const { return handle_; }

  // A tensor of 64-bit integers over the caller's buffer (not copied: keep `data` alive and unchanged
  // while this value lives). Fails with InvalidArgument when the shape does not hold data.size() elements.
  static OrtResult<Value> int64_tensor(std::span<const std::int64_t> data, std::span<const std::int64_t> shape);

  // The value as a dense row-major float tensor: its shape and a view of its storage (valid while this
  // value lives). Fails when the value is not a tensor of 32-bit floats.
  struct FloatView {
    std::vector<std::int64_t> shape;
    std::span<const float> data;
  };
  OrtResult<FloatView> float_data() const;

 private:
  void* handle_ = nullptr;
};

class Session;

// Session options in the runtime's defaults (no thread count, optimisation level or provider is set).
// Creating them loads the runtime when it is not loaded yet.
class SessionBuilder {
 public:
  static OrtResult<SessionBuilder> create();
  ~SessionBuilder();
  SessionBuilder(SessionBuilder&& o) noexcept : options_(o.options_) { o.options_ = nullptr; }
  SessionBuilder& operator=(SessionBuilder&&) = delete;
  SessionBuilder(const SessionBuilder&) = delete;
  SessionBuilder& operator=(const SessionBuilder&) = delete;

  // A session over the model file. A missing file fails with NoSuchFile, a file that is not a model
  // with InvalidProtobuf (or another load code).
  OrtResult<Session> commit_from_file(const std::filesystem::path& model) const;

 private:
  SessionBuilder() = default;
  void* options_ = nullptr;
};

// One inference session over one model. Run may be called from several threads.
class Session {
 public:
  ~Session();
  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs the model on the named inputs and returns its first output (by position).
  OrtResult<Value> run_first_output(std::span<const char* const> input_names,
                                    std::span<const Value* const> inputs) const;

 private:
  friend class SessionBuilder;
  Session() = default;
  void* handle_ = nullptr;
  std::vector<std::string> inputs_, outputs_;
};

}  // namespace zembra::ort
