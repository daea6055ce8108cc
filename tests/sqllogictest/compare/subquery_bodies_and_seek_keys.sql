-- Correlated subqueries computed where their value is read (a body the
-- program calls from the row loop), anti and semi joins that leave by
-- chains of jumps, seek keys whose constant parts load once, and subquery
-- LIMITs given as literals: the rows must not change with where the code
-- sits. Empty tables first, then NULLs among the rows.
CREATE TABLE o(id INTEGER PRIMARY KEY, k, v);
CREATE TABLE m(id INTEGER PRIMARY KEY, a, b, w);
CREATE INDEX m_a ON m(a);
CREATE INDEX m_b ON m(b);
SELECT (SELECT count(*) FROM m WHERE m.a = o.k) FROM o WHERE o.v < 0;
SELECT id, (SELECT w FROM m WHERE m.id = o.k + 1) FROM o;
SELECT count(*) FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a = o.k + 995);
SELECT (SELECT w FROM m WHERE m.a = o.k LIMIT 0) FROM o;
INSERT INTO m VALUES (1, 0, 10, 100), (2, 1, 11, 200), (3, 1, NULL, 300), (4, NULL, 12, NULL),
  (5, 996, 13, 500), (6, 997, 14, 600), (7, '2', 15, 700), (8, 3, 16, 800);
SELECT (SELECT count(*) FROM m WHERE m.a = o.k) FROM o WHERE o.v < 0;
SELECT count(*) FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a = o.k + 995);
INSERT INTO o VALUES (1, 0, 5), (2, 1, -1), (3, NULL, -2), (4, 2, NULL), (5, 7, -3), (6, '1', 4), (7, 1.0, -5);
-- The body runs for the rows that read it, with each row's outer values.
SELECT id, (SELECT count(*) FROM m WHERE m.a = o.k) FROM o WHERE o.v < 0 ORDER BY id;
SELECT id, (SELECT w FROM m WHERE m.id = o.k + 1) FROM o ORDER BY id;
SELECT id, (SELECT w FROM m WHERE m.a = o.k ORDER BY w DESC) FROM o ORDER BY id;
SELECT id, CASE WHEN o.v < 0 THEN (SELECT sum(w) FROM m WHERE m.a = o.k) ELSE -1 END FROM o ORDER BY id;
SELECT id, (SELECT count(*) FROM m WHERE m.a = o.k), (SELECT max(b) FROM m WHERE m.a = o.k) FROM o ORDER BY id;
SELECT id, coalesce((SELECT w FROM m WHERE m.b = o.k + 10), 'none') FROM o ORDER BY id;
SELECT o.id, (SELECT count(*) FROM m WHERE m.a = o.k AND m.b > p.id) FROM o, o AS p WHERE p.id <= 2 ORDER BY 1, 2;
-- Literal limits and offsets on the subquery: positive, zero, negative.
SELECT id, (SELECT w FROM m WHERE m.a = o.k ORDER BY w LIMIT 1) FROM o ORDER BY id;
SELECT id, (SELECT w FROM m WHERE m.a = o.k ORDER BY w LIMIT 0) FROM o ORDER BY id;
SELECT id, (SELECT w FROM m WHERE m.a = o.k ORDER BY w LIMIT -1) FROM o ORDER BY id;
SELECT id, (SELECT w FROM m WHERE m.a = o.k ORDER BY w LIMIT 1 OFFSET 1) FROM o ORDER BY id;
SELECT id, (SELECT w FROM m WHERE m.a = o.k ORDER BY w LIMIT 2 OFFSET 5) FROM o ORDER BY id;
SELECT id, (SELECT w FROM m WHERE m.a = o.k ORDER BY w LIMIT o.id % 2) FROM o ORDER BY id;
SELECT id, (SELECT count(*) FROM m WHERE m.a = o.k LIMIT 0) FROM o ORDER BY id;
SELECT w FROM m ORDER BY w LIMIT 3;
SELECT w FROM m ORDER BY w LIMIT 0;
SELECT w FROM m ORDER BY w LIMIT 2 OFFSET 6;
SELECT count(*) FROM (SELECT w FROM m LIMIT 1);
-- Anti and semi joins through an index, keys with constant parts.
SELECT count(*) FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a = o.k + 995);
SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a = 995 + o.k) ORDER BY id;
SELECT id FROM o WHERE EXISTS (SELECT 1 FROM m WHERE m.a = o.k + 995) ORDER BY id;
SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a = o.k * 1) ORDER BY id;
SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a = o.k || '') ORDER BY id;
SELECT id FROM o WHERE EXISTS (SELECT 1 FROM m WHERE m.a >= o.k + 1 AND m.a < o.k + 3) ORDER BY id;
SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a = o.k + 995 AND m.b > 12) ORDER BY id;
SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a = 1 + 0) ORDER BY id;
SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM m WHERE m.a IN (o.k + 995, 3)) ORDER BY id;
-- Joins whose keys carry constants, in nested loops.
SELECT o.id, m.id FROM o JOIN m ON m.a = o.k + 995 ORDER BY 1, 2;
SELECT o.id, m.id FROM o LEFT JOIN m ON m.a = o.k + 1 ORDER BY 1, 2;
SELECT o.id, m.id FROM o JOIN m ON m.b BETWEEN o.k + 10 AND o.k + 11 ORDER BY 1, 2;
SELECT o.id, m.id FROM o FULL JOIN m ON m.b = o.k + 10 ORDER BY 1, 2;
SELECT o.id, m.id FROM o JOIN m ON m.id = o.k + 2 ORDER BY 1, 2;
SELECT count(*), sum(w) FROM m WHERE a = 1 OR b = 12;
SELECT count(*), sum(w) FROM m WHERE a IN (1, 996, 3) OR b BETWEEN 14 AND 15;
-- Constant bounds of one range share the key register: each loads where
-- its seek reads it.
SELECT id FROM m WHERE a >= 1 AND a < 997 ORDER BY id;
SELECT id FROM m WHERE b > 11 AND b <= 14 ORDER BY id;
SELECT o.id, m.id FROM o JOIN m ON m.a > o.k AND m.a < 3 ORDER BY 1, 2;
