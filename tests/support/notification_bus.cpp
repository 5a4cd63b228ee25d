/*
 * Runs a throwaway dbus-daemon for a test and a fake notification service that logs Notify calls.
 * PrivateBus yields an address once the daemon reports itself ready, and NotificationStandIn
 * connects to such an address from a thread of its own, where a GLib main loop answers the calls.
 * Its constructor blocks until that thread has either claimed the service name or failed, so
 * ready() is settled by then. The log is shared between that thread and the test under a mutex.
 */
#include "support/notification_bus.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

namespace zembra::test {

namespace fs = std::filesystem;

PrivateBus::PrivateBus(const fs::path& folder) {
  const fs::path socket = folder / "bus";
  const fs::path config = folder / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  platform::process::Launch launch;
  launch.program = "dbus-daemon";
  // The daemon prints its address once it accepts connections; the socket file alone appears earlier.
  launch.args = {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"};
  // The callback owns a share of both objects, so a line that comes after the wait timed out still
  // finds them alive.
  auto printed = std::make_shared<std::pair<std::mutex, std::string>>();
  auto ready = std::make_shared<std::condition_variable>();
  platform::process::Callbacks callbacks;
  callbacks.on_stdout_line = [printed, ready](std::string_view line) {
    {
      std::lock_guard lock(printed->first);
      if (printed->second.empty()) printed->second = std::string(line);
    }
    ready->notify_all();
  };
  auto child = platform::process::Child::spawn(launch, callbacks);
  if (!child) return;
  daemon_ = std::move(*child);
  std::unique_lock lock(printed->first);
  // The predicate covers a line printed before the wait began. After 20 seconds without one,
  // address_ stays empty and the destructor still stops the daemon.
  ready->wait_for(lock, std::chrono::seconds(20), [&] { return !printed->second.empty(); });
  // The printed line serves only as the ready signal; the address is built from the socket path.
  if (!printed->second.empty()) address_ = "unix:path=" + socket.string();
}

PrivateBus::~PrivateBus() {
  if (daemon_) daemon_->stop(std::chrono::seconds(2));
}

namespace {

// GDBus checks incoming arguments against these signatures before on_call runs, so the child
// indices and types read there must follow the Notify arguments listed here.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

}  // namespace

// The thread in run() opens and closes bus; capabilities, context and loop are set before it
// starts. mu guards calls and done_starting.
struct NotificationStandIn::Impl {
  std::vector<std::string> capabilities;
  mutable std::mutex mu;
  std::vector<RecordedNotify> calls;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  std::condition_variable started;
  bool done_starting = false;
  bool ok = false;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "zembra-tests", "1", "1.2"));
    } else if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // The "&s" format lends pointers into params, so the strings are copied into calls before
      // the invocation is answered and released.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      std::lock_guard lock(self->mu);
      self->calls.push_back({app, summary, body});
      // The id is the count after the push: 1 for the first Notify, 2 for the second, even when
      // that one asks to replace the first.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(self->calls.size())));
    }
  }

  void run(const std::string& address) {
    // Must precede the registration: GDBus delivers method calls to the context that is the
    // thread's default at that moment.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus) {
      // With this on, GLib would end the test process when the daemon closes the connection.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that finds the name also finds the
      // object.
      guint id = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                                   this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        ok = id != 0 && code == 1;
      }
    } else if (error) {
      g_error_free(error);
    }
    {
      // Set after a failure too, or the constructor would wait forever. ok is written before this
      // lock is taken, so the constructor reads its final value.
      std::lock_guard lock(mu);
      done_starting = true;
    }
    started.notify_all();
    // Calls that came in since the registration wait in the context until the loop runs.
    if (ok) g_main_loop_run(loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }
};

NotificationStandIn::NotificationStandIn(const std::string& address, std::vector<std::string> capabilities)
    : impl_(std::make_unique<Impl>()) {
  impl_->capabilities = std::move(capabilities);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // Started last, since run() needs the context, the loop and the capabilities in place.
  impl_->thread = std::thread([this, address] { impl_->run(address); });
  std::unique_lock lock(impl_->mu);
  impl_->started.wait(lock, [this] { return impl_->done_starting; });
  ready_ = impl_->ok;
}

NotificationStandIn::~NotificationStandIn() {
  // Quit from inside the loop's own context, so that a loop not yet running still sees it.
  g_main_context_invoke(impl_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, impl_->loop);
  // Joined before the unrefs, as run() still uses the context on its way out.
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<RecordedNotify> NotificationStandIn::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace zembra::test
