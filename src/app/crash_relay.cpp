#include "app/crash_relay.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "config/backend.h"
#include "platform/http.h"
#include "platform/log.h"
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

fs::path refusals_file(const fs::path& report) { return fs::path(report.string() + ".refused"); }

void remove_report(const fs::path& report) {
  std::error_code ec;
  fs::remove(report, ec);
  fs::remove(refusals_file(report), ec);
}

// Counts one more 4xx refusal of `report`; true when it has now been refused kMaxRefusedRelays times.
bool refused_too_often(const fs::path& report) {
  int count = 0;
  {
    std::ifstream in(refusals_file(report));
    if (!(in >> count) || count < 0) count = 0;
  }
  ++count;
  if (count >= kMaxRefusedRelays) return true;
  std::ofstream out(refusals_file(report), std::ios::trunc);
  out << count;
  return false;
}

// When the report was written: its file's modification time (the epoch when it cannot be read).
std::chrono::system_clock::time_point written_at(const fs::path& report) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(report, ec);
  if (ec) return std::chrono::system_clock::time_point{};  // unknown: counts as the oldest
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(mtime));
}

// Deletes the reports beyond the age and count bounds, oldest first; `reports` keeps the rest.
void bound_kept_reports(std::vector<fs::path>& reports, std::chrono::system_clock::time_point now) {
  std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> dated;
  dated.reserve(reports.size());
  for (auto& p : reports) dated.emplace_back(written_at(p), std::move(p));
  std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });  // newest first
  reports.clear();
  size_t dropped = 0;
  for (auto& [at, p] : dated) {
    if (reports.size() >= kMaxKeptReports || now - at > kMaxReportAge) {
      remove_report(p);
      ++dropped;
    } else {
      reports.push_back(std::move(p));
    }
  }
  if (dropped > 0)
    log::warn("crash", "[crash] Dropped {} undelivered crash report(s): at most {} are kept, none older than {} days",
              dropped, kMaxKeptReports, std::chrono::duration_cast<std::chrono::days>(kMaxReportAge).count());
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
    for (const auto& p : reports) remove_report(p);
    return;
  }

  platform::Clock& clock = options.clock ? *options.clock : platform::real_clock();
  bound_kept_reports(reports, clock.now());

  // The service starts in parallel with this task: give it time to come up before posting.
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
      remove_report(p);  // can never be sent
      continue;
    }
    platform::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"x-zembra-local", options.local_secret}};
    req.body = std::move(text);
    req.timeout = std::chrono::seconds(5);
    auto r = platform::http::send(req);
    if (!r) continue;
    if (r->status >= 200 && r->status <= 299) {
      remove_report(p);
    } else if (r->status >= 400 && r->status <= 499 && refused_too_often(p)) {
      // The service will not take this report as it is: sending it at every start changes nothing.
      log::warn("crash", "[crash] Dropping crash report {}: the backend service refused it {} times (HTTP {})",
                p.filename().string(), kMaxRefusedRelays, r->status);
      remove_report(p);
    }
  }
}

}  // namespace zembra::crash
