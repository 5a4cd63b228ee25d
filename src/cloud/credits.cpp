/*
 * Turns the service's loosely typed balance and transaction documents into JSON text with a fixed
 * set of fields. Both commands fetch through authorized_get and pass its errors on unchanged; the
 * readers then replace a missing or wrongly typed value with a default instead of failing. The
 * record descriptions in the header decide which fields the serializers write.
 */
#include "cloud/credits.h"

namespace zembra::cloud {

namespace {

double number_or_zero(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Unsigned is tested first because is_number_integer() is also true for it. Text such as "12" is
  // not converted and gives 0.
  if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
  if (it->is_number_float()) return it->get<double>();
  return 0;
}

std::uint64_t non_negative_integer_or_zero(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed integer counts only when it is not negative: -5 gives 0. A float, even 12.0, falls
  // through to 0 as well.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

std::optional<std::string> text_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

CreditBalance balance_from_json(const nlohmann::json& document) {
  CreditBalance b;
  if (!document.is_object()) return b;
  b.balance = number_or_zero(document, "balance");
  b.last_updated = non_negative_integer_or_zero(document, "last_updated");
  return b;
}

std::vector<CreditTransaction> transactions_from_json(const nlohmann::json& elements) {
  std::vector<CreditTransaction> out;
  if (!elements.is_array()) return out;
  out.reserve(elements.size());
  for (const auto& e : elements) {
    CreditTransaction tx;
    if (e.is_object()) {
      tx.id = text_of(e, "id").value_or("");
      tx.type = text_of(e, "type").value_or("");
      tx.amount = number_or_zero(e, "amount");
      // Kept optional, unlike the other texts, so a transaction without a hash stays distinct from
      // one with an empty hash.
      tx.tx_hash = text_of(e, "tx_hash");
      tx.status = text_of(e, "status").value_or("");
      tx.date = non_negative_integer_or_zero(e, "date");
    }
    // Outside the object check, so [7, {}] gives two default records and positions match the
    // input.
    out.push_back(std::move(tx));
  }
  return out;
}

Result<std::string> serialize_balance(double balance, std::uint64_t last_updated) {
  return records::to_json(CreditBalance{balance, last_updated});
}

std::string serialize_transaction(const CreditTransaction& tx) { return records::to_json(tx); }

Result<std::string> vault_get_balance(const ServiceLimits& limits) {
  auto doc = authorized_get("/vault/balance", limits);
  if (!doc) return std::unexpected(doc.error());
  CreditBalance b = balance_from_json(*doc);
  return serialize_balance(b.balance, b.last_updated);
}

Result<std::string> vault_get_history(std::optional<std::uint32_t> page, const ServiceLimits& limits) {
  (void)page;  // the service's list is not paged by this program
  auto doc = authorized_get("/vault/transactions", limits);
  if (!doc) return std::unexpected(doc.error());
  // transactions_from_json turns a non-array into an empty list, so without this check a malformed
  // reply would look like an account with no history.
  if (!doc->is_array()) return fail("PARSE_ERROR: Expected array response.");
  std::string out = "[";
  bool first = true;
  for (const auto& tx : transactions_from_json(*doc)) {
    if (!first) out.push_back(',');
    first = false;
    out += serialize_transaction(tx);
  }
  out.push_back(']');
  return out;
}

}  // namespace zembra::cloud
