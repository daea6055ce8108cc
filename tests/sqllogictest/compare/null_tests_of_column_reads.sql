-- count(x) and x IS [NOT] NULL read whether a column is NULL without its
-- value: every storage class, texts and blobs past a page (overflow cells),
-- empty ones, and rows written before ADD COLUMN (the default stands in).
CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, a);
INSERT INTO t VALUES (1, 1, 1.5, 'one', x'01', 7), (2, NULL, NULL, NULL, NULL, NULL), (3, 0, 0.0, '', x'', ''),
  (4, -9223372036854775808, -0.0, 'NULL', zeroblob(0), x'00'), (5, NULL, 2.5, NULL, x'ff', 2.0),
  (6, 6, NULL, printf('%.*c', 6000, 'y'), zeroblob(9000), printf('%.*c', 70, 'z')),
  (7, NULL, NULL, printf('%.*c', 70, 'w'), NULL, zeroblob(70)), (8, 8, 8.0, NULL, zeroblob(20000), NULL);
SELECT count(i), count(r), count(s), count(b), count(a), count(*), count(id) FROM t;
SELECT id, i IS NULL, r IS NOT NULL, s IS NULL, b IS NOT NULL, a IS NULL, s NOTNULL, b ISNULL FROM t ORDER BY id;
SELECT id FROM t WHERE s IS NULL ORDER BY id;
SELECT id FROM t WHERE b IS NOT NULL AND a IS NULL ORDER BY id;
SELECT count(*) FROM t WHERE s IS NOT NULL OR b IS NULL;
-- The same column shared with another aggregate, behind FILTER, DISTINCT,
-- an expression, a GROUP BY and an index.
SELECT count(s), length(group_concat(s)), count(b), max(length(b)) FROM t;
SELECT sum(length(s)), count(s), count(s) FILTER (WHERE id > 3), count(DISTINCT s), count(DISTINCT b) FROM t;
SELECT count(CASE WHEN id % 2 THEN s END), count(coalesce(i, s)), count(nullif(s, '')), count(s || 'x') FROM t;
SELECT id % 3, count(s), count(b), count(a) FROM t GROUP BY id % 3 ORDER BY 1;
SELECT count(s), typeof(s), length(s) FROM t;
CREATE INDEX ts ON t(s);
SELECT count(s) FROM t;
SELECT count(s) FROM t WHERE s > 'a';
SELECT id FROM t INDEXED BY ts WHERE s IS NULL ORDER BY id;
SELECT count(x.s), count(y.s) FROM t x JOIN t y ON y.id = x.id + 1;
SELECT id, (SELECT count(s) FROM t u WHERE u.id <= t.id) FROM t ORDER BY id;
ALTER TABLE t ADD COLUMN d1 TEXT DEFAULT 'dflt';
ALTER TABLE t ADD COLUMN d2 TEXT;
INSERT INTO t(id, s, d1, d2) VALUES (9, 'nine', NULL, 'set');
SELECT count(d1), count(d2), count(*) FROM t;
SELECT id, d1 IS NULL, d2 IS NULL, d1 IS NOT NULL FROM t ORDER BY id;
-- The tested column read again by the same row, in the same expression and
-- through a partial index.
SELECT id, s IS NULL, substr(s, 1, 5), length(s), b IS NULL, length(b) FROM t ORDER BY id;
SELECT id, substr(s, 1, 4), hex(substr(b, 1, 2)) FROM t WHERE s IS NOT NULL AND b NOT NULL ORDER BY id;
SELECT id, CASE WHEN s IS NULL THEN 'none' ELSE substr(s, 1, 3) END, (s IS NULL) + (b IS NULL), b IS NULL OR length(b) > 10 FROM t ORDER BY id;
CREATE INDEX tb ON t(id) WHERE b IS NOT NULL;
SELECT id, length(b) FROM t WHERE b IS NOT NULL AND id > 2 ORDER BY id;
UPDATE t SET s = NULL WHERE s IS NOT NULL AND id > 5;
SELECT count(s), count(b) FROM t;
