-- Rows whose newest version a peer could not send (a value too large for a frame): this device keeps its
-- earlier version and notes here which peer has a newer one, until a version of that column arrives.
-- Local to this device, never replicated.
CREATE TABLE IF NOT EXISTS sync_passed_over (
    table_name TEXT NOT NULL,
    pk BLOB NOT NULL,
    cid TEXT NOT NULL,
    sender_node_id TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    noted_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (table_name, pk, cid)
);
