-- rebuilds: documents
-- Each device's copy of a content is a row of its own: a document is told apart by its content and the
-- device that keeps it, so the path and the owner of one copy never mix with another device's. The table
-- is rebuilt (SQLite cannot drop a column's UNIQUE); every row, its id and its chunks stay.
CREATE TABLE documents_per_device (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_path TEXT NOT NULL,
    filename TEXT NOT NULL,
    size_bytes INTEGER,
    hash_blake3 TEXT,
    embedding_model_version TEXT NOT NULL DEFAULT 'all-minilm:v2',
    is_deleted BOOLEAN NOT NULL DEFAULT FALSE,
    access_count INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    indexed_by_node_id TEXT,
    UNIQUE (hash_blake3, indexed_by_node_id)
);

INSERT INTO documents_per_device (id, source_path, filename, size_bytes, hash_blake3, embedding_model_version,
                                  is_deleted, access_count, created_at, updated_at, indexed_by_node_id)
SELECT id, source_path, filename, size_bytes, hash_blake3, embedding_model_version, is_deleted, access_count,
       created_at, updated_at, indexed_by_node_id
FROM documents;

-- Ids are never given twice: the new table counts on from where the old one was.
DELETE FROM sqlite_sequence WHERE name = 'documents_per_device';
INSERT INTO sqlite_sequence (name, seq) SELECT 'documents_per_device', seq FROM sqlite_sequence WHERE name = 'documents';

DROP TABLE documents;

ALTER TABLE documents_per_device RENAME TO documents;
