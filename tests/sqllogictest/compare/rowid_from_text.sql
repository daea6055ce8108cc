-- A rowid given as text is taken only when the text is a whole number
-- (blanks around it allowed); anything else, '.' and '-.' among them, is a
-- datatype mismatch and stores nothing. LIMIT and OFFSET read text the same way.
CREATE TABLE t(a INTEGER PRIMARY KEY, b);
INSERT INTO t VALUES ('.', 'dot');
INSERT INTO t VALUES ('-.', 'minus dot');
INSERT INTO t VALUES ('+.', 'plus dot');
INSERT INTO t VALUES ('', 'empty');
INSERT INTO t VALUES ('-', 'minus');
INSERT INTO t VALUES ('.e5', 'dot exponent');
INSERT INTO t VALUES ('1e', 'bare exponent');
INSERT INTO t VALUES ('0x10', 'hex');
INSERT INTO t VALUES ('5.5', 'fraction');
INSERT INTO t VALUES ('x', 'letter');
INSERT INTO t VALUES (' 7 ', 'blanks');
INSERT INTO t VALUES ('8.0', 'whole real');
INSERT INTO t VALUES ('9.', 'trailing point');
INSERT INTO t VALUES ('1e1', 'exponent');
INSERT INTO t VALUES ('+11', 'plus');
INSERT INTO t VALUES ('-12', 'minus');
INSERT INTO t SELECT '.', 'dot from a select';
INSERT INTO t SELECT substr('3.5', 2, 1), 'dot from substr';
INSERT INTO t SELECT '13', 'from a select';
SELECT a, typeof(a), b FROM t ORDER BY a;
UPDATE t SET a = '.' WHERE a = 7;
UPDATE t SET a = ' 14 ' WHERE a = 7;
SELECT a, b FROM t ORDER BY a;
SELECT a FROM t ORDER BY a LIMIT '2';
SELECT a FROM t ORDER BY a LIMIT '.';
SELECT a FROM t ORDER BY a LIMIT 2 OFFSET '1';
SELECT a FROM t ORDER BY a LIMIT 2 OFFSET '-.';
