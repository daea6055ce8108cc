-- Aggregates without GROUP BY step on each column value as it is read: the
-- first row, NULLs, texts and blobs, an integer sum that turns real or
-- overflows, a REAL column holding integers, several aggregates of one
-- column and of two, over a table of a few leaves.
CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT, m);
CREATE TABLE d(k);
INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
CREATE TABLE q(i INTEGER PRIMARY KEY);
INSERT INTO q SELECT 1 + x.k + 10 * y.k + 100 * z.k + 1000 * w.k FROM d AS x, d AS y, d AS z, d AS w WHERE w.k < 3;
INSERT INTO t SELECT i, i * 3 - 7, CASE WHEN i % 5 = 0 THEN i ELSE i * 0.25 END,
  CASE WHEN i % 10 = 0 THEN NULL ELSE printf('row%d', i) END,
  CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN i WHEN 2 THEN i * 0.5 WHEN 3 THEN 'x' || i WHEN 4 THEN x'0102' ELSE -i END
FROM q ORDER BY i;
SELECT count(s), sum(a), avg(r), total(a), count(*) FROM t;
SELECT sum(r), total(r), avg(a), sum(m), total(m), avg(m), count(m) FROM t;
SELECT min(a), max(r), min(s), max(m), group_concat(a), length(group_concat(s, '/')) FROM t WHERE id <= 40;
SELECT sum(a), avg(a), sum(r), avg(r) FROM t WHERE id > 2990;
INSERT INTO t(id, a) VALUES (3001, 9223372036854775000), (3002, 2000);
SELECT sum(a) FROM t;
SELECT total(a), avg(r), count(a) FROM t;
DELETE FROM t WHERE id = 3002;
SELECT sum(a), typeof(sum(a)) FROM t;
UPDATE t SET a = 1.5 WHERE id = 2;
SELECT sum(a), typeof(sum(a)), avg(a) FROM t;
CREATE TABLE e(x);
SELECT sum(x), avg(x), count(x), total(x), group_concat(x) FROM e;
