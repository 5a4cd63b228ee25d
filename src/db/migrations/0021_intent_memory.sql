-- Classified example questions for nearest-neighbour intent voting.
CREATE TABLE IF NOT EXISTS intent_memory (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    query_text TEXT NOT NULL,
    embedding BLOB NOT NULL,
    intent TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'llm',
    confidence REAL NOT NULL DEFAULT 1.0,
    hit_count INTEGER NOT NULL DEFAULT 0,
    last_used_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_intent_memory_confidence ON intent_memory(confidence);
CREATE INDEX IF NOT EXISTS idx_intent_memory_source ON intent_memory(source);
CREATE INDEX IF NOT EXISTS idx_intent_memory_created ON intent_memory(created_at);
