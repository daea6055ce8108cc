CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, v INTEGER);
CREATE INDEX t_a ON t(a);
CREATE INDEX t_b ON t(b);
CREATE TABLE d(x);
INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
INSERT INTO t SELECT i, i % 17, 'b' || (i % 23), CASE WHEN i % 11 = 0 THEN NULL ELSE i * 7 % 101 END
  FROM (SELECT d1.x * 100 + d2.x * 10 + d3.x + 1 AS i FROM d AS d1, d AS d2, d AS d3) WHERE i <= 300;
INSERT INTO t VALUES (301, NULL, NULL, 5), (302, 3, NULL, NULL), (303, NULL, 'b4', 9);
CREATE TABLE e(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);
CREATE INDEX e_a ON e(a);
CREATE INDEX e_b ON e(b);
CREATE TABLE u(k INTEGER, x INTEGER, y TEXT);
INSERT INTO u VALUES (1, 3, 'b4'), (2, NULL, 'b5'), (3, 16, NULL), (4, 3, 'b3'), (5, 99, 'nope');
CREATE TABLE p(k INTEGER, w INTEGER);
INSERT INTO p VALUES (1, 10), (2, 20), (2, 21), (3, NULL), (NULL, 40), (5, 50);
-- Rowids both branches find come out once; aggregates over the union.
SELECT count(*), sum(v), min(id), max(id) FROM t WHERE a = 3 OR b = 'b4';
SELECT count(*), sum(v) FROM t WHERE a IN (3, 3, 5, NULL) OR b BETWEEN 'b1' AND 'b12';
SELECT count(*), sum(v) FROM t WHERE a = 3 OR b = 'b4' OR id BETWEEN 100 AND 120;
SELECT count(*), sum(v) FROM t WHERE a IS NULL OR b = 'b4';
SELECT id FROM t WHERE a = 3 OR b = 'b4' ORDER BY id;
SELECT id FROM t WHERE a = 3 OR b = 'b4' ORDER BY id LIMIT 5 OFFSET 3;
SELECT id FROM t WHERE (a = 3 OR b = 'b4') AND v > 50 ORDER BY id;
-- A branch its seek does not wholly test keeps the OR as a test of the row.
SELECT id FROM t WHERE (a = 3 AND v > 50) OR b = 'b4' ORDER BY id;
SELECT id FROM t WHERE (a > 3 AND a > 15) OR b = 'b4' ORDER BY id;
SELECT id FROM t WHERE (a = 3 AND b LIKE 'b%') OR id BETWEEN 100 AND 104 ORDER BY id;
SELECT id FROM t WHERE b = 'B4' COLLATE NOCASE OR a = 16 ORDER BY id;
SELECT id FROM t WHERE a = '3' OR b = 4 ORDER BY id;
SELECT id FROM t WHERE a = 3.0 OR b = 'b4' OR a = 3.5 ORDER BY id;
SELECT id FROM t WHERE id BETWEEN 100 AND 104 OR a = 16 ORDER BY id;
SELECT count(*) FROM e WHERE a = 3 OR b = 'b4';
SELECT count(*) FROM t WHERE a = 1000 OR b = 'none';
-- The union read again for every outer row, and under an outer join.
SELECT u.k, count(t.id) FROM u LEFT JOIN t ON t.a = u.x OR t.b = u.y GROUP BY u.k ORDER BY u.k;
SELECT u.k, (SELECT count(*) FROM t WHERE t.a = u.x OR t.b = u.y) FROM u ORDER BY u.k;
SELECT u.k, (SELECT sum(v) FROM t WHERE t.a = u.x OR t.b = u.y LIMIT 1 OFFSET 1) FROM u ORDER BY u.k;
SELECT u.k FROM u WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.a = u.x OR t.b = u.y) ORDER BY u.k;
SELECT u.k, (SELECT count(*) FROM e WHERE e.a = u.x OR e.b = u.y) FROM u ORDER BY u.k;
-- A hash join entered again for each outer row and inside a correlated
-- subquery: every entry starts outside the spill phase.
SELECT u.k, p.w FROM u JOIN p ON p.k = u.k ORDER BY 1, 2;
SELECT u.k, (SELECT count(*) FROM p AS p1 JOIN p AS p2 ON p1.w = p2.w WHERE p1.k = u.k) FROM u ORDER BY u.k;
SELECT u.k, (SELECT sum(p1.w) FROM p AS p1 JOIN u AS u2 ON u2.k = p1.k WHERE u2.x = u.x) FROM u ORDER BY u.k;
SELECT u.k, p.w FROM u LEFT JOIN p ON p.k = u.k ORDER BY 1, 2;
SELECT count(*), sum(p.w) FROM u JOIN p ON p.k = u.k WHERE u.x IS NOT NULL;
SELECT count(*) FROM e JOIN p ON p.k = e.a;
