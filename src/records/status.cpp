/*
 * Fills the account records from JSON member by member, checking each value's type before reading
 * it, so a mistyped member falls back to a default instead of throwing. One bad member leaves the
 * rest of its record intact, and one bad element leaves the rest of the list intact.
 */
#include "records/status.h"

namespace zembra::records {

namespace {

// The pointer aims into obj, so use it only while obj lives unchanged. A member holding JSON null
// still gives a non-null pointer, which is why callers also test the type.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_or_empty(const nlohmann::json& obj, const char* key) {
  const auto* m = member(obj, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

double number_or_zero(const nlohmann::json& obj, const char* key) {
  const auto* m = member(obj, key);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

// A non-negative integer (no fraction, no exponent) that fits 64 bits; otherwise 0.
std::uint64_t stamp_or_zero(const nlohmann::json& obj, const char* key) {
  const auto* m = member(obj, key);
  if (!m) return 0;
  // Tested first because is_number_integer also holds for unsigned values: one above the int64
  // maximum would turn negative in the branch below and end as 0.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer()) {
    auto v = m->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

}  // namespace

CreditTransaction credit_transaction_from(const nlohmann::json& e) {
  CreditTransaction t;
  t.id = text_or_empty(e, "id");
  t.type = text_or_empty(e, "type");
  t.amount = number_or_zero(e, "amount");
  // An empty text still counts as present.
  if (const auto* h = member(e, "tx_hash"); h && h->is_string()) t.tx_hash = h->get<std::string>();
  t.status = text_or_empty(e, "status");
  t.date = stamp_or_zero(e, "date");
  return t;
}

std::vector<CreditTransaction> credit_transactions_from(const nlohmann::json& list) {
  std::vector<CreditTransaction> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(credit_transaction_from(e));
  return out;
}

CreditBalance credit_balance_from(const nlohmann::json& b) {
  return CreditBalance{number_or_zero(b, "balance"), stamp_or_zero(b, "last_updated")};
}

}  // namespace zembra::records
