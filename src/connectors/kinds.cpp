// The connector kinds this program has. A member left empty is a kind not built yet: the sync run then
// fails with "NOT_IMPLEMENTED: {type} connector" (transient, so the connector waits for its retry).
#include "connectors/connector_sync.h"
#include "connectors/gdrive.h"
#include "connectors/nas.h"

namespace zembra::connector_sync {

SyncKinds built_in_kinds(util::Secret local_secret) {
  SyncKinds kinds;
  kinds.sync_nas = [](const KindContext& ctx, const Connector& c, const std::optional<std::string>& since) {
    return connector_nas::sync_nas_connector(ctx, c, since);
  };
  kinds.new_drive_token_cache = [local_secret] {
    return std::make_shared<connector_gdrive::DriveTokenCache>(local_secret);
  };
  kinds.resolve_sync_folder = [local_secret](const KindContext& ctx, const Connector& c) {
    return connector_gdrive::resolve_sync_folder(ctx, c, local_secret);
  };
  kinds.sync_gdrive = [](const KindContext& ctx, const std::string& id, const std::string& folder,
                         const std::shared_ptr<connector_gdrive::DriveTokenCache>& cache,
                         const std::optional<std::string>& since) {
    return connector_gdrive::sync_gdrive_connector(ctx, id, folder, *cache, since);
  };
  return kinds;
}

}  // namespace zembra::connector_sync
