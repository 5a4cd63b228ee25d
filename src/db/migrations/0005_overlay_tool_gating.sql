-- Tools a persona may use (JSON array; NULL = all) and its retrieval weights per file extension.
ALTER TABLE overlays ADD COLUMN allowed_tools TEXT;
ALTER TABLE overlays ADD COLUMN rag_weight_bias TEXT;
