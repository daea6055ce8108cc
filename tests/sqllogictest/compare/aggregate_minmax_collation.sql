CREATE TABLE t(k TEXT COLLATE NOCASE, g);
INSERT INTO t VALUES('b', 1), ('A', 1), ('a', 2), ('C', 2), ('B', 2);
SELECT min(k), min((k)), min(+k), max(k), max((k)), max(+k) FROM t;
SELECT g, min((k)), max(+k), min(k) FROM t GROUP BY g ORDER BY g;
SELECT min(k COLLATE BINARY), max((k) COLLATE BINARY) FROM t;
SELECT max(coalesce(k COLLATE BINARY, 1)), min(CASE WHEN g THEN k END), count(DISTINCT k), count(DISTINCT upper(k) COLLATE NOCASE) FROM t;
