-- Earlier answers keyed by their question, reused for close enough new questions.
CREATE TABLE IF NOT EXISTS semantic_cache (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    query_hash TEXT NOT NULL UNIQUE,
    query_embedding TEXT NOT NULL,
    query_text TEXT NOT NULL,
    response TEXT NOT NULL,
    model_used TEXT,
    hit_count INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_hit_at DATETIME
);

CREATE INDEX IF NOT EXISTS idx_semantic_cache_created ON semantic_cache (created_at DESC);
