-- Folder roots exactly as the user gave them for indexing.
CREATE TABLE IF NOT EXISTS indexed_folders (
    path TEXT PRIMARY KEY,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
