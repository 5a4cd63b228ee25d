-- Rows of the retired language-model classifier and of the retired intent 'Action' go.
DELETE FROM intent_memory WHERE source = 'llm' OR intent = 'Action';
