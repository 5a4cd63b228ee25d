#include "app/crash_relay.h"

#include <fstream>
#include <vector>

#include "config/backend.h"
#include "platform/http.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace zembra::crash {
namespace {

bool service_up(const std::string& secret) {
  platform::http::Request req;
  req.url = config::backend_url("/status");
  req.headers = {{"x-zembra-local", secret}};
  req.timeout = std::chrono::seconds(2);
  auto r = platform::http::send(req);
  return r && r->status >= 200 && r->status <= 299;
}

}  // namespace

void relay_crash_reports(const RelayOptions& options) {
  std::error_code ec;
  std::vector<fs::path> reports;
  fs::directory_iterator it(options.crash_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") reports.push_back(it->path());
  }
  if (reports.empty()) return;

  const auto setting = options.read_setting ? options.read_setting("telemetry:crash_reporting_enabled") : std::nullopt;
  const bool enabled = setting && *setting == "true";
  if (!enabled) {
    for (const auto& p : reports) fs::remove(p, ec);
    return;
  }

  // The service starts in parallel with this task: give it time to come up before posting.
  platform::Clock& clock = options.clock ? *options.clock : platform::real_clock();
  const auto deadline = clock.steady_now() + options.service_wait;
  bool up = service_up(options.local_secret);
  while (!up && clock.steady_now() < deadline) {
    clock.sleep_for(options.poll_every);
    up = service_up(options.local_secret);
  }
  if (!up) return;  // every report stays for the next start

  const std::string url = config::backend_url("/api/system/crash-relay");
  for (const auto& p : reports) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (!utf8::is_valid(text)) {
      fs::remove(p, ec);  // can never be sent
      continue;
    }
    platform::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"x-zembra-local", options.local_secret}};
    req.body = std::move(text);
    req.timeout = std::chrono::seconds(5);
    auto r = platform::http::send(req);
    if (r && r->status >= 200 && r->status <= 299) fs::remove(p, ec);
  }
}

}  // namespace zembra::crash
