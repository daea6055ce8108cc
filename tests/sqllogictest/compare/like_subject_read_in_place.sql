-- A LIKE or GLOB subject read from a column is shown to the match from the
-- row's bytes: subjects of every kind (NULL, numbers, blobs, short and long
-- texts, one spilling to overflow pages) over several leaves, filters and
-- result columns that read the subject again, NOT LIKE, ESCAPE, an index
-- that covers the column, a join's inner loop, and writes to the rows the
-- scan reads as it reads them.
CREATE TABLE d(k);
INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
CREATE TABLE t(id INTEGER PRIMARY KEY, s, n INTEGER);
INSERT INTO t SELECT 1 + x.k + 10 * y.k + 100 * z.k, CASE (x.k + y.k) % 7
    WHEN 0 THEN NULL WHEN 1 THEN 12345 + x.k WHEN 2 THEN x'78797a' WHEN 3 THEN 2.5
    WHEN 4 THEN printf('row%dx%d', z.k, y.k) ELSE printf('y%d', x.k + 10 * y.k + 100 * z.k) END, x.k
  FROM d AS x, d AS y, d AS z ORDER BY 1;
INSERT INTO t VALUES (1001, printf('%.*c', 6000, 'a') || 'x', 1), (1002, printf('%.*c', 300, 'b'), 2);
SELECT count(*) FROM t WHERE s LIKE '%x%';
SELECT count(*) FROM t WHERE s NOT LIKE '%x%';
SELECT count(*) FROM t WHERE s GLOB '*x*';
SELECT count(*) FROM t WHERE s LIKE '%5';
SELECT id, s FROM t WHERE s LIKE '%x9' ORDER BY id;
SELECT id, s LIKE 'row%', s GLOB 'y1*', length(s) FROM t WHERE id % 97 = 0 OR id > 1000 ORDER BY id;
SELECT count(*), sum(s LIKE '%2%'), sum(CASE WHEN s LIKE 'y%' THEN n ELSE 0 END) FROM t;
SELECT count(*) FROM t WHERE s LIKE '%\x%' ESCAPE '\';
SELECT count(*) FROM t AS a, t AS b WHERE a.id <= 30 AND b.s LIKE '%x1' AND b.n = a.n;
SELECT id, (SELECT count(*) FROM t AS u WHERE u.s LIKE '%' || t.n || 'x%') FROM t WHERE id <= 12 ORDER BY id;
CREATE INDEX t_s ON t(s);
SELECT count(*) FROM t INDEXED BY t_s WHERE s LIKE '%x%';
SELECT s FROM t INDEXED BY t_s WHERE s LIKE 'row9%' ORDER BY s;
DROP INDEX t_s;
UPDATE t SET s = s || 'x' WHERE s LIKE 'y%';
SELECT count(*), sum(length(s)) FROM t WHERE s LIKE '%x';
UPDATE t SET s = printf('%.*c', 500, 'q') || s WHERE s LIKE 'row_x%';
SELECT count(*), sum(length(s)) FROM t WHERE s LIKE 'q%';
DELETE FROM t WHERE s LIKE '%x';
SELECT count(*), sum(id) FROM t;
