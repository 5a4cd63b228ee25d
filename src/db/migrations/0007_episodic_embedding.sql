-- Kept NULL: summary vectors live in vec_summary_embeddings.
ALTER TABLE chat_summaries ADD COLUMN embedding BLOB;
