#pragma once
// Desktop notifications through the freedesktop notification service (org.freedesktop.Notifications) on the
// session bus, over GDBus. Each call opens its own connection, so a service that appears or goes away later
// is seen as it is; every bus call has a 2-second limit.
#include <string>
#include <string_view>

#include "util/result.h"

namespace zembra::ui_host {

class DesktopNotifications {
 public:
  // `bus_address`: a D-Bus address ("unix:path=…"); empty: the session bus of this run.
  explicit DesktopNotifications(std::string bus_address = {});

  // True while a notification service answers GetServerInformation.
  bool available() const;

  // Shows one notification from "ZEMBRA OS". When the service reads markup in the body ("body-markup" among
  // its capabilities), the body's &, < and > are escaped so they show as written.
  Result<void> notify(std::string_view title, std::string_view body) const;

 private:
  std::string bus_address_;
};

// &, < and > as character references.
std::string escape_markup(std::string_view text);

}  // namespace zembra::ui_host
