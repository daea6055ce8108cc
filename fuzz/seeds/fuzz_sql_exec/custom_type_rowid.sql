CREATE TYPE money(v INTEGER) BASE INTEGER;
CREATE TABLE t(a INT, b TEXT);
INSERT INTO t VALUES (1, 'x'), (2, 'y');
UPDATE t SET rowid = 5 WHERE a = 1;
UPDATE t SET _rowid_ = rowid + 10, oid = oid + 1;
UPDATE t SET (rowid, b) = (7, 'z') WHERE a = 2;
SELECT rowid, * FROM t;
