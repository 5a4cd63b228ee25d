// The connector kinds this program has. A member left empty is a kind not built yet: the sync run then
// fails with "NOT_IMPLEMENTED: {type} connector" (transient, so the connector waits for its retry).
#include "connectors/connector_sync.h"

namespace zembra::connector_sync {

SyncKinds built_in_kinds() {
  SyncKinds kinds;
  // The NAS share walk (sync_nas_connector) and the Google Drive run (DriveTokenCache,
  // connector_gdrive::resolve_sync_folder, sync_gdrive_connector) go here.
  return kinds;
}

}  // namespace zembra::connector_sync
