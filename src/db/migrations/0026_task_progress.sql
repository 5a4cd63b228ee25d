-- Progress of a running task, kept apart from its input (`payload`), so a retried or resumed task
-- reads its input again.
ALTER TABLE task_queue ADD COLUMN progress TEXT;
