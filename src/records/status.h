#pragma once
// Records answering the UI's status questions and account views. All are written in declaration order
// with null for absent optionals; the two account records are filled leniently from the account
// service's JSON (credit_balance_from / credit_transactions_from never fail).
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record.h"

namespace zembra::records {

struct SystemHealth {
  float cpu_usage = 0;   // percent, 0..100 (not finite -> written as null)
  float ram_usage = 0;   // percent, 0..100
  std::string status;    // "NOMINAL", "WARNING" or "CRITICAL"
};
constexpr auto record_description(std::type_identity<SystemHealth>) {
  return record<SystemHealth>("SystemHealth", field("cpu_usage", &SystemHealth::cpu_usage),
                              field("ram_usage", &SystemHealth::ram_usage), field("status", &SystemHealth::status));
}

// The vault's size: live documents, their chunks and bytes, chunks with a vector, whether the vector
// table exists.
struct VaultStats {
  std::int64_t total_documents = 0;
  std::int64_t total_chunks = 0;
  std::int64_t total_size_bytes = 0;
  std::int64_t indexed_count = 0;
  bool vec_available = false;
  bool operator==(const VaultStats&) const = default;
};
constexpr auto record_description(std::type_identity<VaultStats>) {
  return record<VaultStats>("VaultStats", field("total_documents", &VaultStats::total_documents),
                            field("total_chunks", &VaultStats::total_chunks),
                            field("total_size_bytes", &VaultStats::total_size_bytes),
                            field("indexed_count", &VaultStats::indexed_count),
                            field("vec_available", &VaultStats::vec_available));
}

struct DbEncryptionStatus {
  bool encrypted = false;
  bool db_exists = false;
  bool vault_key_present = false;
};
constexpr auto record_description(std::type_identity<DbEncryptionStatus>) {
  return record<DbEncryptionStatus>("DbEncryptionStatus", field("encrypted", &DbEncryptionStatus::encrypted),
                                    field("db_exists", &DbEncryptionStatus::db_exists),
                                    field("vault_key_present", &DbEncryptionStatus::vault_key_present));
}

struct CreditBalance {
  double balance = 0;
  std::uint64_t last_updated = 0;  // the service's time stamp, passed through
  bool operator==(const CreditBalance&) const = default;
};
constexpr auto record_description(std::type_identity<CreditBalance>) {
  return record<CreditBalance>("CreditBalance", field("balance", &CreditBalance::balance),
                               field("last_updated", &CreditBalance::last_updated));
}

struct CreditTransaction {
  std::string id;
  std::string type;
  double amount = 0;
  std::optional<std::string> tx_hash;
  std::string status;
  std::uint64_t date = 0;  // the service's time stamp, passed through
  bool operator==(const CreditTransaction&) const = default;
};
constexpr auto record_description(std::type_identity<CreditTransaction>) {
  return record<CreditTransaction>("CreditTransaction", field("id", &CreditTransaction::id),
                                   field("type", &CreditTransaction::type), field("amount", &CreditTransaction::amount),
                                   field("tx_hash", &CreditTransaction::tx_hash),
                                   field("status", &CreditTransaction::status), field("date", &CreditTransaction::date));
}

struct UpdateInfo {
  bool available = false;
  std::optional<std::string> version;  // null when no update is offered
  std::optional<std::string> notes;    // null when none or no update
};
constexpr auto record_description(std::type_identity<UpdateInfo>) {
  return record<UpdateInfo>("UpdateInfo", field("available", &UpdateInfo::available),
                            field("version", &UpdateInfo::version), field("notes", &UpdateInfo::notes));
}

// Lenient extraction from the account service's JSON: a member of the wrong JSON type (or missing)
// gives the empty text, 0, or absent; `date`/`last_updated` only from a non-negative integer written
// without fraction or exponent; an element that is not an object gives a record of defaults.
CreditTransaction credit_transaction_from(const nlohmann::json& element);
// One record per element, in the list's order (a value that is not an array gives no records).
std::vector<CreditTransaction> credit_transactions_from(const nlohmann::json& list);
CreditBalance credit_balance_from(const nlohmann::json& balance);

}  // namespace zembra::records
