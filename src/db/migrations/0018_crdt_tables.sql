-- sync_peers loses service_name (rebuilt, rows kept); the record of tables marked for replication.
CREATE TABLE IF NOT EXISTS sync_peers_v2 (
    node_id TEXT NOT NULL PRIMARY KEY,
    org_id TEXT NOT NULL,
    display_name TEXT,
    host_addr TEXT,
    port INTEGER,
    last_seen_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
    is_self BOOLEAN NOT NULL DEFAULT FALSE
);

INSERT OR IGNORE INTO sync_peers_v2 (node_id, org_id, display_name, host_addr, port, last_seen_at, is_self)
SELECT node_id, org_id, display_name, host_addr, port, last_seen_at, is_self FROM sync_peers;

DROP TABLE sync_peers;

ALTER TABLE sync_peers_v2 RENAME TO sync_peers;

CREATE INDEX IF NOT EXISTS idx_sync_peers_org ON sync_peers (org_id);

CREATE TABLE IF NOT EXISTS crdt_activation_log (
    table_name TEXT NOT NULL PRIMARY KEY,
    activated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
