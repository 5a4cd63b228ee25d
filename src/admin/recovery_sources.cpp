/*
 * Builds the ranked source list in stages: candidates are copied out of the shared service map,
 * each is asked for its status, and the configured escrow entries are appended. A peer that gives
 * no usable answer stays in the list without a time. Ranking runs last, over the complete list, so
 * timeless peers and escrow entries follow the dated peers in the order they were added.
 */
#include "admin/recovery_sources.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "platform/runtime.h"

namespace zembra::admin {

std::string peer_base_address(const network::DiscoveredService& service) { return network::master_url_of(service); }

std::vector<PeerCandidate> recovery_candidates(network::SharedServiceMap& services) {
  std::vector<PeerCandidate> out;
  std::lock_guard lock(services.mu);
  for (const auto& [name, service] : services.map) {
    const auto type = network::txt_type(service);
    // A service without a TXT type passes this test; only a type that is present and differs from
    // both is dropped.
    if (type && *type != "replica" && *type != "unknown") continue;
    out.push_back({name, peer_base_address(service)});
  }
  return out;
}

std::optional<std::string> last_sync_at_of(const Result<PeerReply>& reply) {
  if (!reply || reply->status < 200 || reply->status > 299 || reply->too_large || !reply->body_error.empty())
    return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends as none below.
  const auto body = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("last_sync_at");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void rank_recovery_sources(std::vector<RecoverySource>& sources) {
  // std::string compares as unsigned bytes, a prefix being the smaller.
  std::stable_sort(sources.begin(), sources.end(), [](const RecoverySource& a, const RecoverySource& b) {
    // Testing the left side first makes two timeless records equivalent, as a strict ordering
    // requires. Times compare as text, not as numbers: "9" ranks ahead of "10".
    if (!a.last_sync_at) return false;
    if (!b.last_sync_at) return true;
    return *a.last_sync_at > *b.last_sync_at;
  });
  // Clearing earlier marks first leaves exactly one when a non-empty list is ranked again.
  for (auto& s : sources) s.recommended = false;
  if (!sources.empty()) sources.front().recommended = true;
}

namespace {

// The escrow records the configuration names; a failed read adds nothing.
std::vector<RecoverySource> escrow_sources(const db::DbPool& pool) {
  std::vector<RecoverySource> out;
  if (auto nas = config::read_config_value(pool, "nas_escrow_path"); nas && *nas)
    out.push_back({"nas_escrow", fmt::format("NAS Escrow ({})", **nas), "nas_escrow", std::nullopt, std::nullopt, false});
  // Only the token's presence counts; its value goes no further than this line.
  if (auto token = config::read_config_value(pool, "cloud_session_token"); token && *token)
    out.push_back({"cloud_escrow", "Cloud Escrow", "cloud_escrow", std::nullopt, std::nullopt, false});
  return out;
}

}  // namespace

asio::awaitable<std::vector<RecoverySource>> admin_get_recovery_sources(db::DbPool pool,
                                                                        std::shared_ptr<network::LanDiscovery> discovery,
                                                                        PeerRequests requests) {
  const std::vector<PeerCandidate> candidates = recovery_candidates(*discovery->services);
  std::vector<RecoverySource> sources;
  for (const auto& peer : candidates) {
    // Peers are asked in turn, so waits add up: three silent ones at the default 5 seconds take
    // about 15.
    auto asking = peer_get(requests.credentials, peer.address, "/api/v1/sync/status", requests.status_timeout);
    const Result<PeerReply> reply = co_await std::move(asking);
    sources.push_back({peer.name, peer.name, "replica", peer.address, last_sync_at_of(reply), false});
  }
  auto reading = platform::shared_runtime().run_blocking([pool] { return escrow_sources(pool); });
  for (auto& s : co_await std::move(reading)) sources.push_back(std::move(s));
  rank_recovery_sources(sources);
  co_return sources;
}

}  // namespace zembra::admin
