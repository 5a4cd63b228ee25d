// ONNX Runtime through its C API, declared here from the documented table layout: OrtGetApiBase()
// returns {GetApi(version), GetVersionString()}; GetApi returns a table of function pointers whose order
// never changes between releases. We only name the slots we call.
#include "embed/ort.h"

#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/log.h"

namespace zembra::ort {
namespace {

// Opaque runtime handles.
using Status = void*;
using Handle = void*;

// Positions in the API table (API version 1 entries; stable across releases).
enum Slot : std::size_t {
  // The numbers are zero-based indexes into the function pointer table, so table[1] is its second
  // entry. fn() pairs an index with a signature at the call site, and both must agree with the
  // runtime's C header.
  kGetErrorCode = 1,
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

// These constants are passed to the C API, or compared with what it returns, as plain integers, so
// their values must equal the runtime's own enumerators.
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kLogLevelError = 3;
constexpr int kAllocatorArena = 1;
constexpr int kMemTypeDefault = 0;

// Mirrors the struct that OrtGetApiBase() returns, so the two pointers must stay in this order.
struct ApiBase {
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

// What load() builds once and the wrapper classes then share. The table pointer belongs to the
// library, which therefore has to stay mapped for as long as a Value, Session or SessionBuilder
// can still call through it.
struct Loaded {
  void* const* table = nullptr;  // the OrtApi table as an array of function pointers
  RuntimeInfo info;
  Handle env = nullptr;          // one env per process, kept for the process's life
  Handle cpu_memory = nullptr;   // CPU memory description for input tensors
};

std::mutex g_load_mutex;
Loaded* g_loaded = nullptr;  // set once, never freed (the library stays loaded)

// Casts a table entry to the signature the caller names. The compiler cannot check the match, so a
// wrong argument list or return type in F is undefined behaviour at the call.
template <class F>
F fn(const Loaded& api, Slot slot) {
  return reinterpret_cast<F>(api.table[slot]);
}

// Copies the status's code and message, then frees it. Null status = success.
Failure take_status(const Loaded& api, Status st) {
  // Expects a non-null status, because the error getters are called on it unconditionally. Callers
  // test the status first and must not touch it again afterwards.
  Failure f;
  f.code = static_cast<Code>(fn<int (*)(Status)>(api, kGetErrorCode)(st));
  // The text belongs to the status, so it is copied into the string before the release below ends
  // its life.
  const char* msg = fn<const char* (*)(Status)>(api, kGetErrorMessage)(st);
  f.message = msg ? msg : "";
  fn<void (*)(Status)>(api, kReleaseStatus)(st);
  return f;
}

// Reads the digits after the first dot and stops at the next non-digit. A string without a dot,
// such as "unknown", gives -1, which is below kApiVersion and so raises no warning in load().
int minor_of(const std::string& version) {
  // "1.30.0" -> 30
  auto dot = version.find('.');
  if (dot == std::string::npos) return -1;
  int minor = -1;
  const char* b = version.data() + dot + 1;
  std::from_chars(b, version.data() + version.size(), minor);
  return minor;
}

// Finds the library, asks it for the versioned table, creates the environment and the CPU memory
// description, and publishes the result last. The mutex is held throughout, so threads that arrive
// during the first load wait for it and then share its result.
OrtResult<const Loaded*> load() {
  std::lock_guard lock(g_load_mutex);
  if (g_loaded) return g_loaded;

  std::filesystem::path lib = "libonnxruntime.so.1";
  // An ORT_DYLIB_PATH that is set but empty counts as unset, which leaves the bare name for the
  // loader's own search.
  if (const char* p = std::getenv("ORT_DYLIB_PATH"); p && *p) lib = p;
  // RTLD_NOW makes unresolved symbols fail here, where the error can be reported, instead of at a
  // later call. RTLD_LOCAL keeps the library's symbols from resolving references in libraries
  // loaded later.
  void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror() clears its message when read, so it is called once and the pointer kept.
    const char* e = ::dlerror();
    return std::unexpected(Failure{Code::Fail, fmt::format("cannot load ONNX Runtime from {}: {}", lib.string(),
                                                            e ? e : "unknown error")});
  }
  using GetApiBase = const ApiBase* (*)();
  // A library that opens but lacks this symbol leaves base null and is reported below as not being
  // an ONNX Runtime library.
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(h, "OrtGetApiBase"));
  const ApiBase* base = get_base ? get_base() : nullptr;
  if (!base) {
    ::dlclose(h);
    return std::unexpected(Failure{Code::Fail, fmt::format("{} is not an ONNX Runtime library", lib.string())});
  }
  const char* ver = base->get_version_string ? base->get_version_string() : nullptr;
  std::string version = ver ? ver : "unknown";
  // The runtime returns null for an API version it does not know, which is how an older library is
  // recognised.
  const void* table = base->get_api(kApiVersion);
  if (!table) {
    ::dlclose(h);
    return std::unexpected(Failure{
        Code::Fail, fmt::format("ONNX Runtime {} at {} is older than the 1.{} interface this program needs", version,
                                lib.string(), kApiVersion)});
  }
  auto* l = new Loaded;
  l->table = static_cast<void* const*>(table);
  l->info = RuntimeInfo{lib, version};

  Status st = fn<Status (*)(int, const char*, Handle*)>(*l, kCreateEnv)(kLogLevelError, "zembra", &l->env);
  if (st) {
    Failure f = take_status(*l, st);
    delete l;  // the library stays mapped; a later call may try again
    return std::unexpected(f);
  }
  st = fn<Status (*)(int, int, Handle*)>(*l, kCreateCpuMemoryInfo)(kAllocatorArena, kMemTypeDefault, &l->cpu_memory);
  if (st) {
    Failure f = take_status(*l, st);
    delete l;
    return std::unexpected(f);
  }
  zembra::log::info("onnx_embed", "[ONNX] ONNX Runtime {} loaded from {} (API version {})", version, lib.string(),
                    kApiVersion);
  // Compares minor numbers alone: with kApiVersion at 24, a library "1.30.0" gives 30 and logs the
  // warning, but is still used.
  if (int m = minor_of(version); m > static_cast<int>(kApiVersion)) {
    zembra::log::warn("onnx_embed", "[ONNX] ONNX Runtime {} is newer than the 1.{} interface this program is built for",
                      version, kApiVersion);
  }
  // Set after the last step that can fail. Until then g_loaded stays null, so the next call starts
  // the load again.
  g_loaded = l;
  return g_loaded;
}

// Reads the pointer without the mutex. That works because runtime handles are obtained through
// code that has already been through load(), and the pointer does not change once set.
const Loaded& loaded() { return *g_loaded; }  // only after a successful load()

}  // namespace

OrtResult<RuntimeInfo> runtime() {
  auto l = load();
  if (!l) return std::unexpected(l.error());
  return (*l)->info;
}

// ---------------------------------------------------------------- Value

Value::~Value() {
  // A default-constructed or moved-from value holds null and releases nothing.
  if (handle_) fn<void (*)(Handle)>(loaded(), kReleaseValue)(handle_);
}

Value& Value::operator=(Value&& o) noexcept {
  // Without this test a self-move would release the handle and then go on holding it.
  if (this != &o) {
    if (handle_) fn<void (*)(Handle)>(loaded(), kReleaseValue)(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

OrtResult<Value> Value::int64_tensor(std::span<const std::int64_t> data, std::span<const std::int64_t> shape) {
  // The product starts at 1, so an empty shape describes a scalar and needs one element. A shape
  // of {1, 8} gives 1 * 8 = 8 and must come with eight integers.
  std::int64_t count = 1;
  for (auto d : shape) {
    if (d < 0) return std::unexpected(Failure{Code::InvalidArgument, "negative dimension"});
    count *= d;
  }
  if (count != static_cast<std::int64_t>(data.size()))
    return std::unexpected(Failure{Code::InvalidArgument,
                                   fmt::format("shape holds {} elements, data has {}", count, data.size())});
  auto l = load();
  if (!l) return std::unexpected(l.error());
  const Loaded& api = **l;
  Handle out = nullptr;
  // The C API takes a non-const pointer, hence the cast, and a length in bytes: eight integers are
  // passed as 64. The shape's length is the number of dimensions.
  Status st = fn<Status (*)(Handle, void*, std::size_t, const std::int64_t*, std::size_t, int, Handle*)>(
      api, kCreateTensorWithDataAsOrtValue)(api.cpu_memory, const_cast<std::int64_t*>(data.data()),
                                            data.size() * sizeof(std::int64_t), shape.data(), shape.size(),
                                            kElementInt64, &out);
  if (st) return std::unexpected(take_status(api, st));
  return Value(out);
}

// Checks that the value is a tensor, reads type and shape from a temporary info object, then takes
// the storage pointer from the value itself. The returned shape is a copy, while the data is a
// view.
OrtResult<Value::FloatView> Value::float_data() const {
  if (!handle_) return std::unexpected(Failure{Code::InvalidArgument, "no value"});
  const Loaded& api = loaded();
  int is_tensor = 0;
  if (Status st = fn<Status (*)(Handle, int*)>(api, kIsTensor)(handle_, &is_tensor)) return std::unexpected(take_status(api, st));
  if (!is_tensor) return std::unexpected(Failure{Code::InvalidArgument, "value is not a tensor"});
  Handle info = nullptr;
  if (Status st = fn<Status (*)(Handle, Handle*)>(api, kGetTensorTypeAndShape)(handle_, &info))
    return std::unexpected(take_status(api, st));
  auto release_info = [&] { fn<void (*)(Handle)>(api, kReleaseTensorTypeAndShapeInfo)(info); };
  int type = 0;
  std::size_t dims = 0, count = 0;
  FloatView view;
  Status st = fn<Status (*)(Handle, int*)>(api, kGetTensorElementType)(info, &type);
  // Each query runs only if the ones before it succeeded. The first failing status stays in st, so
  // the info object can be released at one place before the error is returned.
  if (!st) st = fn<Status (*)(Handle, std::size_t*)>(api, kGetDimensionsCount)(info, &dims);
  if (!st) {
    // The runtime writes the dimensions straight into this buffer, so it needs its full size
    // before the call.
    view.shape.resize(dims);
    st = fn<Status (*)(Handle, std::int64_t*, std::size_t)>(api, kGetDimensions)(info, view.shape.data(), dims);
  }
  if (!st) st = fn<Status (*)(Handle, std::size_t*)>(api, kGetTensorShapeElementCount)(info, &count);
  release_info();
  if (st) return std::unexpected(take_status(api, st));
  if (type != kElementFloat)
    return std::unexpected(Failure{Code::InvalidArgument, fmt::format("tensor element type {} is not float", type)});
  void* data = nullptr;
  if (Status s2 = fn<Status (*)(Handle, void**)>(api, kGetTensorMutableData)(handle_, &data))
    return std::unexpected(take_status(api, s2));
  // A null pointer is accepted for a tensor without elements, which becomes an empty span.
  if (!data && count > 0) return std::unexpected(Failure{Code::Fail, "tensor has no storage"});
  view.data = std::span<const float>(static_cast<const float*>(data), count);
  return view;
}

// ---------------------------------------------------------------- SessionBuilder / Session

OrtResult<SessionBuilder> SessionBuilder::create() {
  auto l = load();
  if (!l) return std::unexpected(l.error());
  // Declared before the call so that it owns the options once they exist. If creation fails,
  // options_ is still null and the destructor does nothing.
  SessionBuilder b;
  if (Status st = fn<Status (*)(Handle*)>(**l, kCreateSessionOptions)(&b.options_))
    return std::unexpected(take_status(**l, st));
  return b;
}

SessionBuilder::~SessionBuilder() {
  if (options_) fn<void (*)(Handle)>(loaded(), kReleaseSessionOptions)(options_);
}

namespace {
// Reads the names of a session's inputs or outputs in index order, with the flag choosing the
// matching pair of table entries. The result is a copy that does not depend on the runtime's
// memory.
OrtResult<std::vector<std::string>> io_names(const Loaded& api, Handle session, bool inputs) {
  std::size_t n = 0;
  Status st = fn<Status (*)(Handle, std::size_t*)>(api, inputs ? kSessionGetInputCount : kSessionGetOutputCount)(session, &n);
  if (st) return std::unexpected(take_status(api, st));
  Handle alloc = nullptr;
  // The default allocator belongs to the runtime and must not be released here.
  if ((st = fn<Status (*)(Handle*)>(api, kGetAllocatorWithDefaultOptions)(&alloc))) return std::unexpected(take_status(api, st));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    st = fn<Status (*)(Handle, std::size_t, Handle, char**)>(api, inputs ? kSessionGetInputName : kSessionGetOutputName)(
        session, i, alloc, &name);
    if (st) return std::unexpected(take_status(api, st));
    // Copied before the free below. A null name still adds an empty string, so positions in the
    // list keep matching the model's indexes.
    names.emplace_back(name ? name : "");
    if (name) {
      // A failed free does not fail the call, but its status is an object of its own, and
      // take_status() is used here to release it.
      if (Status s2 = fn<Status (*)(Handle, void*)>(api, kAllocatorFree)(alloc, name)) take_status(api, s2);
    }
  }
  return names;
}
}  // namespace

OrtResult<Session> SessionBuilder::commit_from_file(const std::filesystem::path& model) const {
  const Loaded& api = loaded();
  // The session owns its handle as soon as the runtime fills it in, so the error returns below
  // release it through the destructor.
  Session s;
  Status st = fn<Status (*)(Handle, const char*, Handle, Handle*)>(api, kCreateSession)(api.env, model.c_str(), options_,
                                                                                       &s.handle_);
  if (st) return std::unexpected(take_status(api, st));
  auto in = io_names(api, s.handle_, true);
  if (!in) return std::unexpected(in.error());
  auto out = io_names(api, s.handle_, false);
  if (!out) return std::unexpected(out.error());
  // run_first_output() takes outputs_.front() without a check and relies on this refusal.
  if (out->empty()) return std::unexpected(Failure{Code::InvalidGraph, "the model has no output"});
  s.inputs_ = std::move(*in);
  s.outputs_ = std::move(*out);
  return s;
}

Session::~Session() {
  if (handle_) fn<void (*)(Handle)>(loaded(), kReleaseSession)(handle_);
}

Session::Session(Session&& o) noexcept
    : handle_(o.handle_), inputs_(std::move(o.inputs_)), outputs_(std::move(o.outputs_)) {
  // Clearing the source keeps its destructor from releasing the session that now belongs here.
  o.handle_ = nullptr;
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    if (handle_) fn<void (*)(Handle)>(loaded(), kReleaseSession)(handle_);
    handle_ = o.handle_;
    inputs_ = std::move(o.inputs_);
    outputs_ = std::move(o.outputs_);
    o.handle_ = nullptr;
  }
  return *this;
}

// Names and values are matched by position. The pointers in both spans must be non-null, and the
// session must not be moved-from, since its output names go with the move.
OrtResult<Value> Session::run_first_output(std::span<const char* const> input_names,
                                           std::span<const Value* const> inputs) const {
  if (input_names.size() != inputs.size())
    return std::unexpected(Failure{Code::InvalidArgument, "input names and values differ in number"});
  const Loaded& api = loaded();
  std::vector<Handle> values;
  values.reserve(inputs.size());
  for (const Value* v : inputs) values.push_back(v->handle());
  // Points into outputs_, which stays unchanged during the call, so no copy is needed.
  const char* out_name = outputs_.front().c_str();
  Handle out = nullptr;
  // The null second argument selects default run options. Passing out as null asks the runtime to
  // allocate the result, and the Value returned below takes ownership of it.
  Status st = fn<Status (*)(Handle, Handle, const char* const*, const Handle*, std::size_t, const char* const*,
                            std::size_t, Handle*)>(api, kRun)(handle_, nullptr, input_names.data(), values.data(),
                                                              values.size(), &out_name, 1, &out);
  if (st) return std::unexpected(take_status(api, st));
  return Value(out);
}

}  // namespace zembra::ort
