CREATE TABLE t(a TEXT);
INSERT INTO t VALUES (printf('%.*c', 100000, 'a'));
SELECT length(replace(a, 'a', printf('%.*c', 100000, 'b'))) FROM t;
SELECT printf('%1000000000d', 1) IS NULL, printf('%.*c', 2000000000, 'x') IS NULL, length(printf('%*d', 4294967299, 7));
SELECT length(hex(a || a)), length(quote(a)), length(json_quote(a)), length(concat_ws(a, a, a)) FROM t;
SELECT length(group_concat(a)) FROM t, t AS u;
