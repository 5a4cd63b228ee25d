-- The sources of an answer as a JSON array, so a finished answer can be shown again with them.
ALTER TABLE chat_messages ADD COLUMN citations_json TEXT;
