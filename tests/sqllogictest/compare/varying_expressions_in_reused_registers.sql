-- Expressions written into registers a loop writes again: each row's value
-- is its own, while the constants inside them may load once.
CREATE TABLE g(id INTEGER PRIMARY KEY, k TEXT, x INTEGER, y REAL);
INSERT INTO g VALUES (1, 'a', 1, 1.5), (2, 'b', 2, NULL), (3, 'a', 3, 2.5), (4, 'c', NULL, 4.0), (5, 'b', 5, 0.5);
SELECT k, sum(CASE WHEN x > 2 THEN 1 ELSE 0 END), max(x * 2 + 1), group_concat(x + 1, '-') FROM g GROUP BY k ORDER BY k;
SELECT CASE k WHEN 'a' THEN 10 + 1 WHEN 'b' THEN 20 ELSE x * 3 END, coalesce(x, 7) + 1 FROM g ORDER BY id;
SELECT id, (SELECT CASE WHEN u.x > g.x THEN 'up' ELSE 'down' END FROM g AS u WHERE u.id = g.id % 5 + 1) FROM g ORDER BY id;
SELECT x + 1 FROM g UNION SELECT x * 2 + 1 FROM g ORDER BY 1;
SELECT id FROM g ORDER BY id LIMIT 1 + 1 OFFSET 2 - 1;
SELECT k, count(*) FROM g GROUP BY k HAVING sum(x) + 1 > 3 ORDER BY k;
SELECT id, sum(x + 1) OVER (PARTITION BY k ORDER BY id) FROM g ORDER BY id;
-- Defaults and triggers' conditions.
CREATE TABLE d(id INTEGER PRIMARY KEY, a INTEGER DEFAULT (1 + 2), b TEXT DEFAULT ('x' || 'y'));
CREATE TABLE log(n INTEGER, what TEXT);
CREATE TRIGGER d_ai AFTER INSERT ON d WHEN new.a + 1 > 3 BEGIN INSERT INTO log VALUES (new.id * 10 + 1, new.b || '!'); END;
INSERT INTO d(id) VALUES (1);
INSERT INTO d(id, a) VALUES (2, 1);
INSERT INTO d(id, a, b) VALUES (3, 5, 'q');
INSERT INTO d SELECT id + 10, x + 1, k || 'z' FROM g;
SELECT * FROM d ORDER BY id;
SELECT * FROM log ORDER BY n;
-- An upsert's values and its SET both vary per row.
CREATE TABLE c(k TEXT PRIMARY KEY, n INTEGER);
INSERT INTO c SELECT k, x + 1 FROM g WHERE x IS NOT NULL ON CONFLICT(k) DO UPDATE SET n = n + excluded.n * 10 + 1;
SELECT * FROM c ORDER BY k;
-- An expression index checked row by row.
CREATE INDEX g_expr ON g(x * 2 + 1);
UPDATE g SET x = x + 1 WHERE id < 4;
SELECT id FROM g WHERE x * 2 + 1 = 7 ORDER BY id;
PRAGMA integrity_check;
