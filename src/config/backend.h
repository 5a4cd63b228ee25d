#pragma once
// Where the backend service is reached, and the sign-in client settings it receives at launch.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zembra::config {

// The backend service's port: 4003, or ZEMBRA_BACKEND_PORT when that is a port number (1-65535). The
// service listens on the same variable, so the program, its UI and its policy follow one setting.
inline constexpr int kDefaultBackendPort = 4003;
int backend_port();

// The loopback origin of the backend service: "http://localhost:<backend_port()>" ("http://localhost:4003").
std::string backend_origin();

// BACKEND_URL (when set and valid UTF-8, even empty) else the loopback origin, trailing "/" removed,
// followed by `route` unchanged.
std::string backend_url(std::string_view route);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// GOOGLE_* when both Google values are non-empty, then LINKEDIN_* when both LinkedIn values are.
EnvList oauth_sidecar_env(const std::optional<std::string>& google_id, const std::optional<std::string>& google_secret,
                          const std::optional<std::string>& linkedin_id,
                          const std::optional<std::string>& linkedin_secret);

// The build-time sign-in settings: Google's (ZEMBRA_GOOGLE_CLIENT_ID / ZEMBRA_GOOGLE_CLIENT_SECRET) and
// LinkedIn's (ZEMBRA_LINKEDIN_CLIENT_ID / ZEMBRA_LINKEDIN_CLIENT_SECRET), each empty by default.
EnvList google_oauth_settings();

}  // namespace zembra::config
