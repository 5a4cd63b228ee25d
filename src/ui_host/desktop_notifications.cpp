/*
 * Talks to the desktop's notification service through blocking GDBus calls. Each public method
 * that uses the bus opens a connection, sends its requests through one helper that turns a GError
 * into a failed Result, and lets smart pointers release the connection and the replies. notify()
 * asks for the service's capabilities first, since they decide whether the body is escaped. Only
 * the bus address is kept between calls.
 */
#include "ui_host/desktop_notifications.h"

#include <gio/gio.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "util/utf8.h"

namespace zembra::ui_host {

namespace {

// Applies to each request by itself: notify() makes two, so it can block for about 4 seconds plus
// the time to connect.
constexpr int kCallLimitMs = 2000;
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Takes over the error: its message is copied before it is freed, and null is accepted.
std::string take_error(GError* error, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

// Opens a private connection instead of the process-wide shared one, so releasing it disturbs no
// other user of the bus.
Result<Connection> open_bus(const std::string& address) {
  GError* error = nullptr;
  std::string addr = address;
  if (addr.empty()) {
    gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) return fail(take_error(error, "no session bus"));
    addr = session;
    g_free(session);
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) return fail(take_error(error, "cannot reach the session bus"));
  // Losing the bus must not end the whole process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

// Blocks until the reply or the limit. A floating args value is taken over by the call, and a
// reply whose type differs from reply_type counts as an error.
Result<Variant> call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                kCallLimitMs, nullptr, &error);
  if (!reply) return fail(take_error(error, fmt::format("the notification service did not answer {}", method)));
  return Variant(reply);
}

}  // namespace

// One pass over the input, so the ampersand of a reference just written is not escaped again.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

DesktopNotifications::DesktopNotifications(std::string bus_address) : bus_address_(std::move(bus_address)) {}

bool DesktopNotifications::available() const {
  auto bus = open_bus(bus_address_);
  if (!bus) return false;
  return call(bus->get(), "GetServerInformation", nullptr, "(ssss)").has_value();
}

Result<void> DesktopNotifications::notify(std::string_view title, std::string_view body) const {
  auto bus = open_bus(bus_address_);
  if (!bus) return std::unexpected(bus.error());
  // Stays false when the capabilities cannot be read; the body then goes out unescaped and the
  // Notify call decides the outcome.
  bool markup = false;
  if (auto caps = call(bus->get(), "GetCapabilities", nullptr, "(as)")) {
    GVariantIter* iter = nullptr;
    g_variant_get(caps->get(), "(as)", &iter);
    const gchar* cap = nullptr;
    // The "&s" format lends a pointer into the reply, so cap is not freed and must not outlive
    // caps.
    while (g_variant_iter_loop(iter, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") markup = true;
    }
    g_variant_iter_free(iter);
  }
  // GVariant strings must be valid UTF-8.
  const std::string summary = utf8::to_valid_lossy(title);
  const std::string text = utf8::to_valid_lossy(markup ? escape_markup(body) : std::string(body));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time to
  // the service. Both builders are consumed here and need no clearing.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "ZEMBRA OS", 0u, "", summary.c_str(), text.c_str(), &actions,
                                 &hints, -1);
  auto reply = call(bus->get(), "Notify", args, "(u)");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace zembra::ui_host
