#pragma once
// The credit balance and the transactions the maker's service keeps for the signed-in account, reshaped
// into fixed records so the UI always gets every field with its type.
//
//   auto b = cloud::vault_get_balance();    // Result<std::string>: {"balance":12.0,"last_updated":…}
//   auto h = cloud::vault_get_history();    // Result<std::string>: [{"id":…,"type":…,…}]
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "records/record.h"
#include "util/result.h"

namespace zembra::cloud {

struct CreditBalance {
  double balance = 0;
  std::uint64_t last_updated = 0;
};

struct CreditTransaction {
  std::string id;
  std::string type;
  double amount = 0;
  std::optional<std::string> tx_hash;
  std::string status;
  std::uint64_t date = 0;
};

constexpr auto record_description(std::type_identity<CreditBalance>) {
  using namespace zembra::records;
  return record<CreditBalance>("CreditBalance", field("balance", &CreditBalance::balance),
                               field("last_updated", &CreditBalance::last_updated));
}

constexpr auto record_description(std::type_identity<CreditTransaction>) {
  using namespace zembra::records;
  return record<CreditTransaction>("CreditTransaction", field("id", &CreditTransaction::id),
                                   field("type", &CreditTransaction::type), field("amount", &CreditTransaction::amount),
                                   field("tx_hash", &CreditTransaction::tx_hash),
                                   field("status", &CreditTransaction::status), field("date", &CreditTransaction::date));
}

// The balance document's fields: a JSON number "balance" (else 0), a non-negative integer
// "last_updated" (else 0); any other document gives zeros.
CreditBalance balance_from_json(const nlohmann::json& document);
// One record per element, in order; an element that is not an object gives the defaults.
std::vector<CreditTransaction> transactions_from_json(const nlohmann::json& elements);

Result<std::string> serialize_balance(double balance, std::uint64_t last_updated);
std::string serialize_transaction(const CreditTransaction& tx);

// Command `vault_get_balance` (GET /vault/balance): the CreditBalance's JSON text.
Result<std::string> vault_get_balance(const ServiceLimits& limits = {});
// Command `vault_get_history` (GET /vault/transactions; the page is checked by the dispatcher and not
// sent): the JSON array text, or "PARSE_ERROR: Expected array response.".
Result<std::string> vault_get_history(std::optional<std::uint32_t> page, const ServiceLimits& limits = {});

}  // namespace zembra::cloud
