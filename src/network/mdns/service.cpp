/*
 * Builds checked service records and hands browse events from a sender to waiting receivers.
 * make_service tests each part before joining them into the full name, and the first failure ends
 * it without a record. The channel is a queue under one mutex: send and close change it under the
 * lock and then wake the waiters, and both receive calls take from the front, so events leave in
 * sending order. Closing refuses new events but keeps the queued ones.
 */
#include "network/mdns/service.h"

#include <arpa/inet.h>

#include <algorithm>

#include "network/mdns/dns.h"

namespace zembra::network::mdns {
namespace {

bool ends_with_local(std::string_view name) {
  constexpr std::string_view kLocal = ".local.";
  // The strict size test refuses a bare ".local.", which has no label before the suffix.
  return name.size() > kLocal.size() && same_name(name.substr(name.size() - kLocal.size()), kLocal);
}

}  // namespace

std::optional<std::string> ServiceInfo::txt_value(std::string_view key) const {
  for (const auto& e : txt)
    if (same_name(e.key, key)) return e.value;
  return std::nullopt;
}

Result<ServiceInfo> make_service(std::string type, std::string instance, std::string host,
                                 std::vector<std::string> addresses, std::uint16_t port, std::vector<TxtEntry> txt) {
  if (!ends_with_local(type)) return fail("service type must end in \".local.\": " + type);
  if (auto l = split_name(type); !l) return fail("service type " + type + ": " + l.error().message);
  if (instance.empty()) return fail("instance name is empty");
  if (instance.size() > kMaxLabel) return fail("instance name over 63 bytes: " + instance);
  if (!ends_with_local(host)) return fail("host name must end in \".local.\": " + host);
  if (auto l = split_name(host); !l) return fail("host name " + host + ": " + l.error().message);
  for (const auto& a : addresses) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1)
      return fail("not an IP address: " + a);
  }
  for (const auto& e : txt) {
    if (e.key.empty()) return fail("TXT entry with an empty key");
    if (e.key.find('=') != std::string::npos) return fail("TXT key holds \"=\": " + e.key);
    // The "=" counts only when a value is present: "version" with "2.0.0" takes 7 + 1 + 5 = 13
    // bytes, and an empty value still takes one more than none.
    const std::size_t size = e.key.size() + (e.value ? 1 + e.value->size() : 0);
    if (size > kMaxTxtEntry) return fail("TXT entry over 255 bytes: " + e.key);
  }
  ServiceInfo info;
  info.fullname = escape_label(instance) + "." + type;
  // Parts that pass alone can still be too long once joined, so the full name is checked too.
  if (auto l = split_name(info.fullname); !l) return fail("service name " + info.fullname + ": " + l.error().message);
  info.type = std::move(type);
  info.instance = std::move(instance);
  info.host = std::move(host);
  info.addresses = std::move(addresses);
  // Sorted so that comparing two records does not depend on the order the caller gave.
  std::sort(info.addresses.begin(), info.addresses.end());
  info.port = port;
  info.txt = std::move(txt);
  return info;
}

bool BrowseChannel::send(BrowseEvent event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

std::uint64_t BrowseChannel::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BrowseChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool BrowseChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<BrowseEvent> BrowseChannel::recv() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  // The wait ended with nothing queued, so the channel is closed; testing the queue first lets
  // earlier events drain.
  if (queue_.empty()) return std::nullopt;
  BrowseEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::expected<BrowseEvent, RecvError> BrowseChannel::recv_timeout(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  // False means the limit passed with the channel still open and empty.
  if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty() || closed_; })) return std::unexpected(RecvError::Timeout);
  if (queue_.empty()) return std::unexpected(RecvError::Closed);
  BrowseEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

}  // namespace zembra::network::mdns
