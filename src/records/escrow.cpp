/*
 * Turns the escrow record into indented JSON text and reads it back.
 */
#include "records/escrow.h"

namespace zembra::records {

std::string write_backup_escrow(const BackupEscrow& e) { return to_json_indented(e); }

Result<BackupEscrow> read_backup_escrow(std::string_view text) { return from_json<BackupEscrow>(text); }

}  // namespace zembra::records
