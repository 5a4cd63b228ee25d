-- The files of a connector whose last fetch failed: each is fetched again at the connector's next run,
-- whatever its time, and leaves this list once fetched.
CREATE TABLE IF NOT EXISTS connector_failed_files (
    connector_id TEXT NOT NULL,
    external_id TEXT NOT NULL,
    error TEXT NOT NULL DEFAULT '',
    failed_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (connector_id, external_id)
);
