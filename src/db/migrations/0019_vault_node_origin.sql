-- Node id of the device that indexed a document; NULL for rows from before devices were told apart.
ALTER TABLE documents ADD COLUMN indexed_by_node_id TEXT;
ALTER TABLE vault_documents ADD COLUMN indexed_by_node_id TEXT;
