-- Sampling temperature per persona; NULL leaves the model server's default.
ALTER TABLE overlays ADD COLUMN temperature REAL;
