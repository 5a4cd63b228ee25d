#pragma once
// Managed state: one shared instance per type, registered once (by setup) and alive until the registry
// goes. get<T>() of a type never registered is fatal ("state() called before manage() for <type>");
// try_get<T>() is the optional look-up. Thread-safe; references stay valid for the registry's life.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "util/fatal.h"

namespace zembra::platform {

std::string type_name(const std::type_info& type);  // readable (demangled) C++ name

class StateRegistry {
 public:
  // Registers `value` for T. Returns false and keeps the first instance when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    return entries_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  template <class T>
  T& get() const {
    if (T* p = try_get<T>()) return *p;
    util::fatal("state() called before manage() for " + type_name(typeid(T)));
  }

  template <class T>
  T* try_get() const {
    return static_cast<T*>(find(std::type_index(typeid(T))).get());
  }

  template <class T>
  std::shared_ptr<T> get_shared() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

 private:
  std::shared_ptr<void> find(std::type_index key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace zembra::platform
