CREATE TABLE t(g, s, sep);
INSERT INTO t VALUES(1, NULL, ','), (1, 'a', ','), (1, NULL, ';'), (1, 'bc', ';'), (1, '', '-'), (1, 'd', NULL);
INSERT INTO t VALUES(2, 'x', 1), (2, 7, 2), (2, 'y', 3.5), (2, 1.25, x'41'), (2, x'4243', ''), (2, 'z', 'é');
INSERT INTO t VALUES(3, NULL, ','), (3, NULL, ','), (4, 'only', '|'), (5, 'ü', '·'), (5, 'ñ', '·'), (5, NULL, '·');
SELECT g, group_concat(s), group_concat(s, ' + '), group_concat(s, sep), group_concat(s, '') FROM t GROUP BY g ORDER BY g;
SELECT group_concat(s), group_concat(s, sep), length(group_concat(s, '::')) FROM t;
SELECT group_concat(s, sep) FROM t WHERE g <> 2;
SELECT group_concat(DISTINCT s) FROM t;
SELECT g, group_concat(s, sep) OVER (PARTITION BY g ORDER BY rowid) FROM t ORDER BY rowid;
SELECT typeof(group_concat(s)), typeof(group_concat(s, sep)) FROM t WHERE g = 3;
-- A text grown over many rows, past each doubling of its room, with a
-- one-byte separator and a longer one.
CREATE TABLE d(x);
INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
CREATE TABLE q(i INTEGER PRIMARY KEY);
INSERT INTO q SELECT d1.x * 1000 + d2.x * 100 + d3.x * 10 + d4.x + 1 FROM d AS d1, d AS d2, d AS d3, d AS d4;
SELECT length(group_concat('v' || i)), length(group_concat('v' || i, '--')), substr(group_concat('v' || i), -24),
  substr(group_concat('v' || i, '--'), 19990, 30) FROM q;
SELECT i % 3, length(group_concat('w' || i, ';')), substr(group_concat('w' || i, ';'), 2000, 20) FROM q GROUP BY i % 3 ORDER BY 1;
