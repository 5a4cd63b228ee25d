-- Devices of the organisation seen on the local network, and the per-peer replication marks.
CREATE TABLE IF NOT EXISTS sync_peers (
    node_id TEXT NOT NULL PRIMARY KEY,
    org_id TEXT NOT NULL,
    display_name TEXT,
    service_name TEXT NOT NULL,
    host_addr TEXT,
    port INTEGER,
    last_seen_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
    is_self BOOLEAN NOT NULL DEFAULT FALSE
);

CREATE INDEX IF NOT EXISTS idx_sync_peers_org ON sync_peers (org_id);

CREATE TABLE IF NOT EXISTS sync_vector_clock (
    table_name TEXT NOT NULL,
    node_id TEXT NOT NULL,
    seq INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
    PRIMARY KEY (table_name, node_id)
);
