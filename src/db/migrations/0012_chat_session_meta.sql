-- Per-session display settings, kept apart from the messages.
CREATE TABLE IF NOT EXISTS chat_session_meta (
    session_id TEXT PRIMARY KEY,
    name TEXT,
    is_pinned BOOLEAN NOT NULL DEFAULT FALSE,
    is_archived BOOLEAN NOT NULL DEFAULT FALSE,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
