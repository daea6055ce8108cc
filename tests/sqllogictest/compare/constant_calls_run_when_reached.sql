-- A constant function call runs once, where a row first reaches it: a
-- statement whose rows never get there does not fail on it, while a
-- constant WHERE term is tested before the loop.
CREATE TABLE t(x);
SELECT abs(-9223372036854775808) FROM t;
SELECT x FROM t WHERE x = abs(-9223372036854775808);
SELECT x FROM t ORDER BY abs(-9223372036854775808);
SELECT x FROM t WHERE x = json('{');
SELECT x FROM t WHERE x = 2 AND abs(-9223372036854775808) > 0;
INSERT INTO t VALUES (1), (2), (3);
SELECT json('{') FROM t WHERE x = 5;
SELECT json('{') FROM t WHERE 0;
SELECT x + abs(-9223372036854775808) FROM t WHERE x = 5;
SELECT x FROM t WHERE x = 5 ORDER BY abs(-9223372036854775808);
SELECT CASE WHEN x = 5 THEN abs(-9223372036854775808) ELSE 'no' END FROM t;
SELECT x FROM t WHERE x = abs(-9223372036854775808);
SELECT x FROM t WHERE x = json('{');
SELECT x FROM t ORDER BY abs(-9223372036854775808);
SELECT (SELECT 1 FROM t WHERE x = 2 AND abs(-9223372036854775808));
-- Run once, the value is still the same on every row.
SELECT x, upper('a') || lower('B'), abs(-4) FROM t ORDER BY x;
SELECT x FROM t WHERE x > abs(-1) AND x < length('abc') + 1;
SELECT count(*), max(abs(-7)) FROM t GROUP BY abs(-2);
UPDATE t SET x = x + abs(-10) WHERE x = 99;
UPDATE t SET x = abs(-9223372036854775808) WHERE x = 99;
SELECT x FROM t ORDER BY x;
