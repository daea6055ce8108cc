CREATE TABLE d(x);
INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
CREATE TABLE big(id INTEGER PRIMARY KEY, k INTEGER, v INTEGER);
INSERT INTO big SELECT i, i % 37, i * 3 FROM (SELECT d1.x * 100 + d2.x * 10 + d3.x + 1 AS i FROM d AS d1, d AS d2, d AS d3);
INSERT INTO big VALUES (2001, NULL, 1), (2002, NULL, 2);
-- The build side: duplicate keys, NULL keys, and values that join equal
-- to the probe's without being the same value (text '5' beside 5, 7.0
-- beside 7, 'AbC' beside 'abc').
CREATE TABLE h(id INTEGER PRIMARY KEY, k INTEGER, w INTEGER, t TEXT, r REAL, n);
INSERT INTO h VALUES (1, 1, 10, 'abc', 1.0, 1), (2, 1, 11, 'ABC', 1.5, '1'), (3, 2, 20, 'AbC', 2.0, 2.0),
  (4, 3, NULL, NULL, 3.0, NULL), (5, NULL, 50, 'x', NULL, 'x'), (6, 36, 360, 'abc ', 36.0, 36), (7, 99, 990, '', 99.5, X'01');
CREATE TABLE ht(id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE, w INTEGER);
INSERT INTO ht VALUES (1, 'abc', 1), (2, 'ABC', 2), (3, '5', 3), (4, ' 5', 4), (5, NULL, 5);
CREATE TABLE e(id INTEGER PRIMARY KEY, k INTEGER, w INTEGER);
-- The build's key read back, with and without its rowid (through the
-- alias, rowid and _rowid_), beside the key it joined on.
SELECT count(*), sum(h.w), sum(big.v) FROM h JOIN big ON big.k = h.k;
SELECT big.id, h.k, h.w FROM h JOIN big ON big.k = h.k WHERE big.id < 80 ORDER BY big.id, h.k, h.w;
SELECT big.id, h.id, h.k FROM h JOIN big ON big.k = h.k WHERE big.id < 80 ORDER BY 1, 2;
SELECT big.id, h.rowid, h._rowid_, h.k FROM h JOIN big ON big.k = h.k WHERE big.id < 80 ORDER BY 1, 2;
SELECT sum(h.rowid), sum(big.id) FROM h JOIN big ON big.k = h.k;
SELECT big.id, h.r, typeof(h.r) FROM h JOIN big ON big.k = h.r WHERE big.id < 80 ORDER BY 1, 2;
SELECT big.id, h.n, typeof(h.n) FROM h JOIN big ON big.k = h.n WHERE big.id < 80 ORDER BY 1, 2;
SELECT big.id, h.k, typeof(h.k) FROM h JOIN big ON big.k = h.k + 0 WHERE big.id < 80 ORDER BY 1, 2;
SELECT a.id, b.id, b.t FROM h AS a JOIN h AS b ON b.t = a.t ORDER BY 1, 2;
SELECT a.id, b.id, b.t FROM h AS a JOIN h AS b ON b.t = a.t COLLATE NOCASE ORDER BY 1, 2;
SELECT a.id, ht.k, ht.w FROM h AS a JOIN ht ON ht.k = a.t ORDER BY 1, 2, 3;
SELECT big.id, ht.k, typeof(ht.k) FROM ht JOIN big ON big.k = ht.k WHERE big.id < 80 ORDER BY 1, 2;
-- Outer joins hand out unmatched rows on either side.
SELECT h.id, h.k, big.id FROM h LEFT JOIN big ON big.k = h.k AND big.id < 40 ORDER BY 1, 3;
SELECT big.id, h.k, h.rowid FROM big LEFT JOIN h ON h.k = big.k WHERE big.id < 40 OR big.id > 2000 ORDER BY 1, 3;
SELECT h.rowid, h.k, big.id FROM h FULL JOIN big ON big.k = h.k AND big.id < 40 WHERE big.id IS NULL OR big.id < 12 ORDER BY 1, 3;
-- Empty inputs on each side.
SELECT count(*), sum(e.w) FROM e JOIN big ON big.k = e.k;
SELECT big.id, e.k FROM big LEFT JOIN e ON e.k = big.k WHERE big.id < 5 ORDER BY 1;
SELECT count(*), sum(h.k) FROM h JOIN e ON e.k = h.k;
-- A grouped result reads the build row after the loop.
SELECT h.k, count(*), max(h.id) FROM h JOIN big ON big.k = h.k GROUP BY h.k ORDER BY 1;
SELECT count(*), h.rowid, h.k FROM h JOIN big ON big.k = h.k WHERE h.id = 3;
