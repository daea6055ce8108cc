-- Unique index entries written where a delete just took one out: a REPLACE
-- putting back the key of the row it removed, an UPDATE moving a unique key
-- to its next value. The new entry must land in order and a key already
-- held by a neighbour (the same text under NOCASE, the same first column
-- of a two-column key, a text primary key) must still fail;
-- NULLs may repeat. Enough rows for several leaves, so that some entries
-- are the first or last of theirs, and deletes that empty pages.
CREATE TABLE ten(x);
INSERT INTO ten VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
CREATE VIEW n AS SELECT p.x * 1000 + q.x * 100 + r.x * 10 + s.x + 1 AS i FROM ten AS p, ten AS q, ten AS r, ten AS s;
CREATE TABLE u(id INTEGER PRIMARY KEY, k INT UNIQUE, t TEXT COLLATE NOCASE UNIQUE, a INT, b INT, v, UNIQUE(a, b));
INSERT INTO u SELECT i, i * 3, printf('Key %05d', i * 3), i % 50, i, NULL FROM n WHERE i <= 3000;
REPLACE INTO u SELECT i + 5000, i * 3, printf('key %05d', i * 3), i % 50, i, 'r' FROM n WHERE i % 7 = 0 AND i <= 3000;
SELECT count(*), sum(id), sum(k), count(v) FROM u;
SELECT id, k, t FROM u WHERE k BETWEEN 60 AND 75 ORDER BY k;
SELECT id, t FROM u WHERE t >= 'KEY 00060' AND t < 'key 00076' ORDER BY t;
UPDATE u SET k = k + 1 WHERE id % 2 = 0;
UPDATE u SET k = k + 1 WHERE id % 3 = 0;
SELECT k, id FROM u WHERE k BETWEEN 1000 AND 1012 ORDER BY k;
UPDATE u SET k = k + 1 WHERE id = 4;
UPDATE OR IGNORE u SET k = k + 1 WHERE id < 40;
SELECT k, id FROM u WHERE k < 130 ORDER BY k;
UPDATE u SET t = printf('KEY %05d', k) WHERE id % 5 = 0;
UPDATE u SET t = printf('key %05d', k - 1) WHERE id = 10;
UPDATE u SET t = lower(t) WHERE id % 4 = 0;
SELECT id, t FROM u WHERE t >= 'key 00100' AND t < 'KEY 00130' ORDER BY t;
UPDATE u SET b = b + 1 WHERE a = 7;
UPDATE u SET b = b + 50 WHERE a = 8 AND b = 8;
UPDATE u SET a = NULL, b = NULL WHERE id % 11 = 0;
UPDATE u SET b = 1 WHERE a IS NULL;
SELECT a, count(*), sum(b) FROM u GROUP BY a ORDER BY a LIMIT 12;
REPLACE INTO u(id, k, t, a, b) VALUES (1, 3, 'KEY 00003', 1, 1), (9001, 7, 'x', NULL, NULL), (9002, 8, 'X', 2, 2);
SELECT id, k, t, a, b FROM u WHERE id IN (1, 2, 3, 9001, 9002) OR k < 12 ORDER BY id;
PRAGMA integrity_check;
DELETE FROM u WHERE id % 3 <> 0;
REPLACE INTO u SELECT id + 20000, k, upper(t), a, b, 'again' FROM u WHERE id % 6 = 0;
UPDATE u SET k = k - 1;
SELECT count(*), sum(id), sum(k), count(v) FROM u;
SELECT id, k FROM u ORDER BY k LIMIT 8;
PRAGMA integrity_check;
CREATE TABLE w(a TEXT COLLATE NOCASE PRIMARY KEY, b INT, c);
CREATE UNIQUE INDEX w_bc ON w(b DESC, c);
INSERT INTO w SELECT printf('w%04d', i), i % 3, i FROM n WHERE i <= 2000;
REPLACE INTO w SELECT printf('W%04d', i), i % 3, i + 5000 FROM n WHERE i % 9 = 0 AND i <= 2000;
REPLACE INTO w SELECT a, b, c FROM w WHERE c % 5 = 0;
UPDATE w SET c = c + 1 WHERE b = 1;
UPDATE w SET c = c + 1 WHERE b = 2;
UPDATE OR IGNORE w SET c = c - 1 WHERE b = 2 AND c < 100;
UPDATE w SET a = a || 'x' WHERE c % 4 = 0;
SELECT count(*), sum(b), sum(c), sum(length(a)) FROM w;
SELECT a, b, c FROM w WHERE b = 2 AND c BETWEEN 40 AND 60 ORDER BY b DESC, c;
SELECT a, b, c FROM w WHERE a BETWEEN 'W0017' AND 'w0019x' ORDER BY a;
PRAGMA integrity_check;
