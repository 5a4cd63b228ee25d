/*
 * Parses a backup target from its JSON form, either a bare name or an object with one key. Both
 * forms share unit_variant for the names without a payload, while the folder form is handled
 * before it is called.
 */
#include "records/backup.h"

#include <array>

namespace zembra::records {
namespace {

constexpr std::array<std::string_view, 3> kTargetNames = {"Local", "GDrive", "Network"};

std::string what(const nlohmann::json& v) {
  ValueCursor c(v);
  auto d = c.describe_next();
  return d ? *d : std::string("a value");
}

Result<BackupTarget> unit_variant(std::string_view name) {
  if (name == "Local") return BackupTarget{BackupTarget::Kind::Local, {}};
  if (name == "GDrive") return BackupTarget{BackupTarget::Kind::GDrive, {}};
  // This is reached only for a bare "Network", since the object form is caught earlier and needs
  // its folder.
  if (name == "Network") return fail("invalid type: unit variant, expected newtype variant");
  return fail(fmt::format("unknown variant `{}`, expected {}", name, detail::one_of(kTargetNames)));
}

}  // namespace

Result<BackupTarget> read_backup_target(const nlohmann::json& v) {
  if (v.is_string()) return unit_variant(v.get_ref<const std::string&>());
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected enum BackupTarget", what(v)));
  // An empty object fails here too, which guarantees that begin() below points at an entry.
  if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
  const auto first = v.begin();
  const std::string& name = first.key();
  const nlohmann::json& payload = first.value();
  if (name == "Network") {
    if (!payload.is_string()) return fail(fmt::format("invalid type: {}, expected a string", what(payload)));
    return BackupTarget{BackupTarget::Kind::Network, payload.get<std::string>()};
  }
  // The name is checked before the payload, so {"Other":5} reports the unknown variant and
  // {"Local":5} reports the payload.
  auto unit = unit_variant(name);
  if (!unit) return unit;
  if (!payload.is_null()) return fail(fmt::format("invalid type: {}, expected unit", what(payload)));
  return unit;
}

}  // namespace zembra::records
