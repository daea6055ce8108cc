-- A scan reads the same columns of every row: rows whose header holds only
-- one-byte types, or a longer type before, at or after the eighth column,
-- NULLs, an overflowing value, and rows older than the columns added since.
CREATE TABLE e(c0, c1, c2, c3, c4, c5, c6, c7, c8 REAL, c9 TEXT);
INSERT INTO e VALUES (1, 2, 3, 4, 5, 6, 7, 8, 9, 'x9');
INSERT INTO e VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO e VALUES (printf('%.100c', 'a'), 1, 2, 3, 4, 5, 6, 7, 8.5, 'long first');
INSERT INTO e VALUES (1, 2, 3, 4, 5, 6, 7, zeroblob(70), 10, 'long eighth');
INSERT INTO e VALUES (1, 2, 3, 4, 5, 6, 7, 8, 11, printf('%.3000c', 'y') || 'x');
INSERT INTO e VALUES (-1, 200, 70000, 3000000000, 2.5, 0, 1, 8, 12, zeroblob(9000));
INSERT INTO e VALUES (1, 2, 3, 4, 5, 6, 7, 8, 2.0, '');
INSERT INTO e(c0, c9) VALUES (9, 'only two');
SELECT count(c8), sum(c8), total(c8), avg(c8), count(c9), count(c0), sum(c0) FROM e;
SELECT rowid, c8, typeof(c8), typeof(c9), length(c9), c7 FROM e;
SELECT rowid FROM e WHERE c9 LIKE '%x%';
SELECT rowid, c0 LIKE 'a%', c9 LIKE '%o%' FROM e;
SELECT rowid, c8 FROM e WHERE c8 > 9;
ALTER TABLE e ADD COLUMN c10 DEFAULT 'dflt';
ALTER TABLE e ADD COLUMN c11 REAL DEFAULT 3;
INSERT INTO e VALUES (1, 2, 3, 4, 5, 6, 7, 8, 9, 'x', 'own', 4);
INSERT INTO e VALUES (1, 2, 3, 4, 5, 6, 7, 8, 9, zeroblob(200), NULL, NULL);
SELECT count(c10), sum(c11), typeof(sum(c11)), count(c9), sum(c8) FROM e;
SELECT rowid, c10, c11, typeof(c11), c8 FROM e;
SELECT rowid, c11, c1 FROM e WHERE c10 LIKE 'd%';
