-- The vault pulse's two questions, answered from indexes alone every minute instead of from every page of
-- the documents table: the live paths this device indexed, and the count and size of the live documents.
-- Neither index starts with is_deleted, so no other query trades its scan of the table for a lookup per
-- row; those that read only these columns scan the smaller index instead.
CREATE INDEX IF NOT EXISTS idx_documents_node_live_path ON documents (indexed_by_node_id, is_deleted, source_path);
CREATE INDEX IF NOT EXISTS idx_documents_size_live ON documents (size_bytes, is_deleted);
