CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT COLLATE NOCASE, b TEXT, c);
CREATE INDEX t_a ON t(a);
CREATE INDEX t_b ON t(b);
CREATE INDEX t_ac ON t(a, c);
CREATE INDEX t_bd ON t(b DESC, c);
CREATE TABLE ten(x);
INSERT INTO ten VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9);
CREATE VIEW n AS SELECT p.x * 100 + q.x * 10 + r.x + 1 AS i FROM ten AS p, ten AS q, ten AS r;
INSERT INTO t SELECT i,
  CASE i % 6 WHEN 0 THEN 'Key' || (i / 6) WHEN 1 THEN 'KEY' || (i / 6) WHEN 2 THEN 'key' || (i / 6) || char(0) || 'x'
    WHEN 3 THEN char(192 + i % 40) || 'a' || (i / 6) WHEN 4 THEN '' ELSE i / 6 END,
  CASE i % 5 WHEN 0 THEN 'Long prefix shared by many entries of this index, then ' || (i / 5)
    WHEN 1 THEN 'long prefix shared by many entries of this index, then ' || (i / 5) WHEN 2 THEN 'ab' || char(0) || (i % 7)
    WHEN 3 THEN '[' || (i / 5) || '`' ELSE i % 9 END,
  i % 7 FROM n WHERE i <= 600;
INSERT INTO t(a, b, c) VALUES ('@', '@', 1), ('[', '[', 2), ('`', '`', 3), ('{', '{', 4), ('Z', 'Z', 5), ('z', 'z', 6),
  ('A', 'A', 7), ('a', 'a', 8), (x'c1', x'c1', 9), (x'e1', x'e1', 10), (3.5, 3.5, 11), (NULL, NULL, 12),
  (x'00', x'00', 13), ('key1', 'key1', 14), ('KEY1', 'KEY1', 15), ('Zebra crossing', 'Zebra crossing', 16),
  ('zEBRA CROSSING', 'zEBRA CROSSING', 17), ('ZZZZ', 'ZZZZ', 18), ('zzzz', 'zzzz', 19), ('KEY@[`{', 'KEY@[`{', 20),
  ('key`@{[', 'key`@{[', 21), ('Zoo' || char(0) || 'Zoo', 'Zoo' || char(0) || 'Zoo', 22);
SELECT id FROM t WHERE a = 'key7' ORDER BY id;
SELECT id FROM t WHERE a = 'KEY7' COLLATE BINARY ORDER BY id;
SELECT id FROM t WHERE a = 'kEy7' || char(0) || 'zzz' ORDER BY id;
SELECT id FROM t WHERE a = 'key7' || char(0) ORDER BY id;
SELECT id FROM t WHERE a = '' ORDER BY id;
SELECT id FROM t WHERE a = 'z' ORDER BY id;
SELECT id FROM t WHERE a = '[' ORDER BY id;
SELECT id FROM t WHERE a = x'c1' ORDER BY id;
SELECT id FROM t WHERE a = char(193) || 'A13' ORDER BY id;
SELECT id FROM t WHERE a = char(225) || 'a13' ORDER BY id;
SELECT id FROM t WHERE a = 17 ORDER BY id;
SELECT id FROM t WHERE a = '17' ORDER BY id;
SELECT count(*), min(id), max(id) FROM t WHERE a < 'KEY5';
SELECT count(*), min(id), max(id) FROM t WHERE a > 'key5' AND a < 'kez';
SELECT count(*), min(id), max(id) FROM t WHERE a >= '@' AND a <= '[';
SELECT count(*), min(id), max(id) FROM t WHERE a > '_' AND a < '{';
SELECT count(*), min(id), max(id) FROM t WHERE a BETWEEN 'KEY1' AND 'key2';
SELECT count(*), min(id), max(id) FROM t WHERE a BETWEEN 'key1' || char(0) AND 'KEY1' || char(0) || 'zz';
SELECT count(*), min(id), max(id) FROM t WHERE a BETWEEN char(192) AND char(200);
SELECT id FROM t WHERE a IN ('KEY3', 'key4', 'Key5' || char(0) || 'q', '', 'z', x'e1', 12) ORDER BY id;
SELECT id FROM t WHERE a = 'ZEBRA crossing' ORDER BY id;
SELECT id FROM t WHERE a IN ('zzzz', 'key@[`{', 'KEY`@{[', 'zoo' || char(0) || 'x') ORDER BY id;
SELECT count(*), min(id), max(id) FROM t WHERE a BETWEEN 'zebra' AND 'ZEBRA CROSSINGS';
SELECT count(*), min(id), max(id) FROM t WHERE a > 'KEY@' AND a < 'key{';
SELECT id FROM t WHERE b = 'Zebra crossing' OR b = 'zzzz' ORDER BY id;
SELECT count(*), min(id), max(id) FROM t WHERE b BETWEEN 'ZZZZ' AND 'zebra';
SELECT id FROM t WHERE a = 'key9' AND c = 5 ORDER BY id;
SELECT id FROM t WHERE a = 'KEY9' AND c > 2 ORDER BY id;
SELECT id FROM t WHERE a IN ('key9', 'KEY10') AND c BETWEEN 1 AND 4 ORDER BY id;
SELECT a, c FROM t WHERE a > 'KEY98' ORDER BY a, c LIMIT 12;
SELECT a, c FROM t WHERE a < 'key12' ORDER BY a DESC, c DESC LIMIT 12;
SELECT id FROM t WHERE b = 'long prefix shared by many entries of this index, then 33' ORDER BY id;
SELECT id FROM t WHERE b = 'LONG prefix shared by many entries of this index, then 33' ORDER BY id;
SELECT id FROM t WHERE b = 'ab' || char(0) || '3' ORDER BY id;
SELECT id FROM t WHERE b = 'ab' ORDER BY id;
SELECT id FROM t WHERE b = '' ORDER BY id;
SELECT id FROM t WHERE b = x'c1' ORDER BY id;
SELECT count(*), min(id), max(id) FROM t WHERE b < 'Long prefix shared by many entries of this index, then 5';
SELECT count(*), min(id), max(id) FROM t WHERE b > 'long prefix shared by many entries of this index, then 5';
SELECT count(*), min(id), max(id) FROM t WHERE b BETWEEN 'Z' AND 'a';
SELECT count(*), min(id), max(id) FROM t WHERE b BETWEEN 'ab' AND 'ab' || char(0) || '4';
SELECT count(*), min(id), max(id) FROM t WHERE b BETWEEN '[1' AND '[3';
SELECT id FROM t WHERE b IN ('ab' || char(0) || '1', 'A', 'a', 'z', 8, '8', '[40`') ORDER BY id;
SELECT id FROM t WHERE b = '[40`' AND c = 4 ORDER BY id;
SELECT b, c FROM t WHERE b < 'ab' ORDER BY b DESC, c LIMIT 12;
SELECT b, c FROM t WHERE b > 'Long' ORDER BY b DESC, c LIMIT 8;
SELECT id FROM t WHERE b = 'key1' COLLATE NOCASE ORDER BY id;
SELECT id FROM t WHERE a = 'KEY1' COLLATE NOCASE AND b = 'key1' ORDER BY id;
