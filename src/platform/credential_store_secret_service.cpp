// Secret Service backend of the credential store (libsecret), with every call bounded in time.
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/credential_store.h"
#include "platform/log.h"

#ifdef ZEMBRA_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace zembra::platform {

#ifndef ZEMBRA_HAVE_LIBSECRET

std::shared_ptr<CredentialStore> make_secret_service_credential_store(std::chrono::milliseconds,
                                                                      std::chrono::milliseconds) {
  return nullptr;
}

#else

namespace {

// Items are found by the attributes "service" and "user"; the label is the target name "user.service".
const SecretSchema* schema() {
  static const SecretSchema s = {"com.zembra.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Outcome of one libsecret call run on a helper thread.
struct CallOutcome {
  bool ok = false;
  bool found = false;  // lookup: an item exists; clear: something was removed
  std::string value;
  std::string error;
  bool locked = false;
  int locked_items = 0;  // items that stayed locked
};

// Runs `fn` on its own thread and waits at most `timeout`; a late call is cancelled and abandoned.
template <class F>
std::optional<CallOutcome> run_bounded(std::chrono::milliseconds timeout, F fn) {
  GCancellable* cancel = g_cancellable_new();
  auto promise = std::make_shared<std::promise<CallOutcome>>();
  auto future = promise->get_future();
  g_object_ref(cancel);
  std::thread([promise, cancel, fn]() mutable {
    promise->set_value(fn(cancel));
    g_object_unref(cancel);
  }).detach();
  std::optional<CallOutcome> out;
  if (future.wait_for(timeout) == std::future_status::ready)
    out = future.get();
  else
    g_cancellable_cancel(cancel);
  g_object_unref(cancel);
  return out;
}

void take_error(GError* err, CallOutcome& out) {
  if (err == nullptr) return;
  out.error = err->message ? err->message : "unknown error";
  out.locked = err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED;
  g_error_free(err);
}

// Runs `fn` on the items of (service, user) found with `flags`; the outcome's `ok` is set before `fn` runs.
template <class F>
CallOutcome with_items(const std::string& svc, const std::string& user, SecretSearchFlags flags, GCancellable* c,
                       F fn) {
  CallOutcome o;
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, c, &err);
  if (service == nullptr) {
    take_error(err, o);
    if (o.error.empty()) o.error = "the service could not be reached";
    return o;
  }
  GHashTable* attributes = secret_attributes_build(schema(), "service", svc.c_str(), "user", user.c_str(), nullptr);
  GList* items = secret_service_search_sync(service, schema(), attributes, flags, c, &err);
  if (err != nullptr) {
    take_error(err, o);
  } else {
    o.ok = true;
    fn(items, o);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return o;
}

// Deletes the unlocked items of (service, user) found with `flags` (SECRET_SEARCH_UNLOCK: the locked ones
// are unlocked through the service's prompt first); the outcome counts the items that stayed locked.
CallOutcome delete_items(const std::string& svc, const std::string& user, SecretSearchFlags flags, GCancellable* c) {
  return with_items(svc, user, flags, c, [c](GList* items, CallOutcome& o) {
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      o.found = true;
      if (secret_item_get_locked(item)) {
        ++o.locked_items;
        continue;
      }
      GError* err = nullptr;
      if (!secret_item_delete_sync(item, c, &err)) {
        take_error(err, o);
        if (o.error.empty()) o.error = "the item could not be deleted";
        o.ok = false;
        return;
      }
    }
  });
}

// How long a removal waits for the user to answer the service's unlock prompt, and how long after an
// unanswered or refused prompt removals report the locked entry without asking again.
constexpr std::chrono::milliseconds kPromptTimeout{120'000};
constexpr std::chrono::milliseconds kPromptPause{300'000};

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  explicit SecretServiceCredentialStore(std::chrono::milliseconds call_timeout) : timeout_(call_timeout) {}
  std::string_view backend_name() const override { return "secret-service"; }

 protected:
  CredentialResult<std::string> do_get(std::string_view service, std::string_view name) override {
    std::string svc(service), user(name);
    auto out = run_bounded(timeout_, [svc, user](GCancellable* c) {
      CallOutcome o;
      GError* err = nullptr;
      gchar* pw = secret_password_lookup_sync(schema(), c, &err, "service", svc.c_str(), "user", user.c_str(),
                                              nullptr);
      if (err != nullptr) {
        take_error(err, o);
        return o;
      }
      o.ok = true;
      if (pw != nullptr) {
        o.found = true;
        o.value = pw;
        secret_password_free(pw);
      }
      return o;
    });
    if (auto e = failure(out)) return std::unexpected(*e);
    if (!out->found) return std::unexpected(no_entry_error());
    return std::move(out->value);
  }

  CredentialResult<void> do_set(std::string_view service, std::string_view name, std::string_view value) override {
    std::string svc(service), user(name), pw(value), label = user + "." + svc;
    auto out = run_bounded(timeout_, [svc, user, pw, label](GCancellable* c) {
      CallOutcome o;
      GError* err = nullptr;
      o.ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), c, &err,
                                        "service", svc.c_str(), "user", user.c_str(), nullptr);
      take_error(err, o);
      if (!o.ok && o.error.empty()) o.error = "the item could not be stored";
      return o;
    });
    if (auto e = failure(out)) return std::unexpected(*e);
    return {};
  }

  // Each item of the entry is deleted one by one: a locked one is first unlocked through the service's own
  // prompt (the desktop asks the user); one that stays locked is reported, never passed over as absent
  // (libsecret's clear call would skip it and answer "nothing removed").
  CredentialResult<void> do_remove(std::string_view service, std::string_view name) override {
    std::string svc(service), user(name);
    // First without unlocking anything (bounded as every call); only when an item is locked does the
    // service prompt, and the user gets the time a prompt needs.
    auto out = run_bounded(timeout_, [svc, user](GCancellable* c) { return delete_items(svc, user, SECRET_SEARCH_ALL, c); });
    if (auto e = failure(out)) return std::unexpected(*e);
    const bool found = out->found;
    if (out->locked_items > 0) {
      const auto locked = no_access_error("Secret Service: the entry is in a locked keyring that was not unlocked");
      // A prompt the user just turned down is not put up again for each further entry.
      if (std::chrono::steady_clock::now() < prompt_refused_until_.load()) return std::unexpected(locked);
      out = run_bounded(kPromptTimeout, [svc, user](GCancellable* c) {
        return delete_items(svc, user, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), c);
      });
      if (auto e = failure(out)) return std::unexpected(*e);
      if (out->locked_items > 0) {
        prompt_refused_until_ = std::chrono::steady_clock::now() + kPromptPause;
        return std::unexpected(locked);
      }
    }
    if (!found) return std::unexpected(no_entry_error());
    return {};
  }

  // Asks for the items without unlocking anything: a locked item counts as an entry.
  CredentialResult<bool> do_exists(std::string_view service, std::string_view name) override {
    std::string svc(service), user(name);
    auto out = run_bounded(timeout_, [svc, user](GCancellable* c) {
      return with_items(svc, user, SECRET_SEARCH_ALL, c, [](GList* items, CallOutcome& o) { o.found = items != nullptr; });
    });
    if (auto e = failure(out)) return std::unexpected(*e);
    return out->found;
  }

 private:
  std::optional<CredentialError> failure(const std::optional<CallOutcome>& out) const {
    if (!out)
      return no_access_error(fmt::format("Secret Service did not answer within {} ms", timeout_.count()));
    if (out->ok) return std::nullopt;
    if (out->locked) return no_access_error("Secret Service: " + out->error);
    return platform_failure_error("Secret Service: " + out->error);
  }

  std::chrono::milliseconds timeout_;
  std::atomic<std::chrono::steady_clock::time_point> prompt_refused_until_{};
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store(std::chrono::milliseconds probe_timeout,
                                                                      std::chrono::milliseconds call_timeout) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return nullptr;
  // The probe connects to the service and looks up an entry that never exists: a service that answers
  // this is usable; a locked default collection still answers lookups, and its writes fail visibly.
  auto out = run_bounded(probe_timeout, [](GCancellable* c) {
    CallOutcome o;
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &err);
    if (svc == nullptr) {
      take_error(err, o);
      return o;
    }
    gchar* pw = secret_password_lookup_sync(schema(), c, &err, "service", "zembra-ai", "user", ".probe", nullptr);
    if (pw != nullptr) secret_password_free(pw);
    o.ok = err == nullptr;
    take_error(err, o);
    g_object_unref(svc);
    return o;
  });
  if (!out) {
    log::debug("platform::credential_store", "[secure_store] Secret Service probe timed out after {} ms",
               probe_timeout.count());
    return nullptr;
  }
  if (!out->ok) {
    log::debug("platform::credential_store", "[secure_store] Secret Service probe failed: {}", out->error);
    return nullptr;
  }
  return std::make_shared<SecretServiceCredentialStore>(call_timeout);
}

#endif

}  // namespace zembra::platform
