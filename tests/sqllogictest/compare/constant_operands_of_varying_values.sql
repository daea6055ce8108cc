-- A varying expression's constant operands load once per run; what may
-- change from row to row stays in the loop.
CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, v INTEGER);
CREATE INDEX t_a ON t(a);
INSERT INTO t VALUES (1, 10, 0), (2, 20, 0), (3, 30, 0), (4, 40, 0), (5, 50, 0);
UPDATE t SET v = v + 1 WHERE a BETWEEN 20 AND 40;
SELECT id, v FROM t ORDER BY id;
UPDATE t SET v = v * 2 + (1 + 2) WHERE a > 15;
SELECT id, v FROM t ORDER BY id;
UPDATE t SET v = coalesce(NULL, v + 1) - length('ab') WHERE a >= 30;
SELECT id, v FROM t ORDER BY id;
UPDATE t SET v = CASE WHEN a > 25 THEN v + 100 ELSE v - 100 END;
SELECT id, v FROM t ORDER BY id;
-- random() differs per row: five rows, five values.
UPDATE t SET v = random() + 0 * v;
SELECT count(DISTINCT v) FROM t;
UPDATE t SET v = abs(random() % 1000) + 1000 * id + 0 * v;
SELECT count(DISTINCT v), min(v / 1000), max(v / 1000) FROM t;
-- A correlated subquery's value follows the row it reads.
UPDATE t SET v = (SELECT count(*) FROM t AS u WHERE u.a < t.a) + 1;
SELECT id, v FROM t ORDER BY id;
UPDATE t SET v = v + (SELECT max(u.a) + 1 FROM t AS u WHERE u.id = t.id) WHERE a BETWEEN 10 AND 30;
SELECT id, v FROM t ORDER BY id;
-- changes() reads the count of the statement before, not this one's rows.
DELETE FROM t WHERE id = 5;
UPDATE t SET v = changes() + 10 * id + 0 * v;
SELECT id, v FROM t ORDER BY id;
UPDATE t SET v = changes() + v;
SELECT id, v FROM t ORDER BY id;
DELETE FROM t WHERE v > 1000 + a + 1;
SELECT changes(), count(*) FROM t;
-- Arithmetic reads the row's columns where they are: every value set is
-- computed from the row as it was, and a text operand stays text.
CREATE TABLE s(id INTEGER PRIMARY KEY, a, b TEXT COLLATE NOCASE, v INTEGER);
INSERT INTO s VALUES (1, 2, '5', 7), (2, 'x', '1.5', NULL), (3, 4.5, 'A', -3);
UPDATE s SET a = v + a, v = a - v, b = b * 2;
SELECT id, a, typeof(a), b, typeof(b), v FROM s ORDER BY id;
UPDATE s SET v = v / a + v * v - (a - a), a = a + b;
SELECT id, a, v FROM s ORDER BY id;
UPDATE s SET b = b + 0 || 'a', a = (a + 1 = a + 1) WHERE b = '10' OR b = '0';
SELECT id, a, b FROM s ORDER BY id;
INSERT INTO s VALUES (1, 0, 'z', 0) ON CONFLICT(id) DO UPDATE SET v = v + excluded.v + 1, a = a * 2;
SELECT id, a, v FROM s ORDER BY id;
