-- A chunk is told apart by its document and its place in it, on every device: keep the first of any
-- repeated pair, then make the pair unique.
DELETE FROM document_chunks
WHERE id NOT IN (SELECT MIN(id) FROM document_chunks GROUP BY doc_id, chunk_index);

CREATE UNIQUE INDEX IF NOT EXISTS idx_document_chunks_doc_chunk ON document_chunks (doc_id, chunk_index);
