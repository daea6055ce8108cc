CREATE TABLE t2(b REAL);
CREATE TABLE t4(b REAL);
INSERT INTO t2 VALUES(2.0),(3.5);
INSERT INTO t4 VALUES(2.0),(3.5),(4.0);
SELECT x.b, typeof(x.b) FROM t2 JOIN (SELECT b FROM t4) AS x ON t2.b = x.b;
CREATE VIEW v4 AS SELECT b FROM t4;
SELECT x.b, typeof(x.b) FROM t2 JOIN v4 AS x ON t2.b = x.b;
WITH c AS (SELECT b FROM t4) SELECT x.b, typeof(x.b) FROM t2 JOIN c AS x ON t2.b = x.b;
SELECT x.b, typeof(x.b) FROM (SELECT b FROM t4) AS x JOIN t2 ON t2.b = x.b;
