CREATE TABLE t(id INTEGER PRIMARY KEY, s, p);
INSERT INTO t VALUES (1, 'row7x', '%x%'), (2, NULL, '%x%'), (3, 'ROW8X', NULL), (4, 'abcD', '%cd%'), (5, 'a`b', '%@%'), (6, 17, '%7'), (7, x'7878', '%x%'), (8, 'a%c', 'a\%c'), (9, 'é', 'É'), (10, 'ab' || char(0) || 'x', '%x%'), (11, '', '%'), (12, 'xyz', 'x%'), (13, 'yzx', '%x'), (14, 'a_c', 'a_c');
SELECT id, s LIKE '%x%', s NOT LIKE '%x%', s LIKE 'x%', s LIKE '%x', s LIKE 'ROW%', s LIKE '%' FROM t ORDER BY id;
SELECT id, quote(s LIKE p), quote(p LIKE s), quote(s LIKE NULL), quote(NULL LIKE p) FROM t ORDER BY id;
SELECT id, s LIKE p ESCAPE '\', s LIKE '%\%%' ESCAPE '\' FROM t WHERE p IS NOT NULL ORDER BY id;
SELECT count(*) FROM t WHERE s LIKE '%x%';
SELECT count(*) FROM t WHERE s LIKE p;
SELECT id FROM t WHERE s NOT LIKE '%x%' ORDER BY id;
SELECT id, s GLOB '*x*', quote(s GLOB NULL), quote(NULL GLOB s) FROM t ORDER BY id;
SELECT quote(like(x'61', 'a', NULL)), quote(like('a', 'a', NULL)), quote(like(x'61', 'a', 'ab')), quote(like(NULL, x'61')), quote(zeroblob(2) LIKE '%');
-- A pattern of 50,001 bytes or more fails before the escape or a NULL on the
-- other side is looked at; a blob on either side still answers 0.
SELECT NULL LIKE hex(zeroblob(25001));
SELECT like(hex(zeroblob(25001)), NULL);
SELECT 'a' LIKE hex(zeroblob(25001)) ESCAPE NULL;
SELECT 'a' LIKE hex(zeroblob(25001)) ESCAPE 'xy';
SELECT NULL GLOB hex(zeroblob(25001));
SELECT x'61' LIKE hex(zeroblob(25001)), x'61' GLOB hex(zeroblob(25001)), 'a' LIKE hex(zeroblob(25000));
SELECT count(*) FROM t WHERE s LIKE hex(zeroblob(25001));
-- A bad escape fails beside a NULL; a NULL escape gives NULL.
SELECT NULL LIKE 'a' ESCAPE 'xy';
SELECT quote(NULL LIKE 'a' ESCAPE NULL), quote('a' LIKE 'a' ESCAPE NULL), quote(NULL LIKE NULL ESCAPE NULL);
-- Patterns that change from row to row, of one length and differing in one
-- byte (short ones and ones past sixteen bytes): each row is matched
-- against its own pattern, not the last row's.
CREATE TABLE q(id INTEGER PRIMARY KEY, s TEXT, p TEXT);
INSERT INTO q VALUES (1, 'xab', '%ab'), (2, 'xab', '%ac'), (3, 'xac', '%ac'), (4, 'xab', '%ab'),
  (5, 'the seventeenth byte a', '%seventeenth byte a'), (6, 'the seventeenth byte a', '%seventeenth byte b'),
  (7, 'the seventeenth byte b', '%seventeenth byte b'), (8, 'Xab', '%AB'), (9, NULL, '%ab'), (10, 'xab', NULL);
SELECT id, quote(s LIKE p), quote(p LIKE s) FROM q ORDER BY id;
SELECT group_concat(id) FROM q WHERE s LIKE p;
