-- '%lit%' and '*lit*' search the subject for the literal: every subject
-- against every pattern, with candidates on both sides of 8-byte
-- boundaries, a NUL before, inside or after a match, ASCII-only case
-- folding (letters only: '@' and '`' differ by the same bit), UTF-8 on
-- both sides and subjects past a page.
CREATE TABLE s(id INTEGER PRIMARY KEY, v);
INSERT INTO s VALUES (1, ''), (2, 'x'), (3, 'X'), (4, 'abcdefgx'), (5, 'abcdefghX'), (6, 'abcdefghijklmnoX'),
  (7, 'xyxyxyxyxyxyxyxyxyz'), (8, 'aaaaaaaaaaaaaaaaaaaaaab'), (9, 'ab' || char(0) || 'x'), (10, 'abcdefgh' || char(0) || 'xyz'),
  (11, 'x' || char(0) || 'yz'), (12, '@@@'), (13, '```'), (14, 'ÉCOLE école'), (15, 'straße STRASSE'), (16, 'ǅx'),
  (17, printf('%.*c', 5000, 'a') || 'needle' || printf('%.*c', 5000, 'b')), (18, printf('%.*c', 9000, 'q')),
  (19, 'Xy' || char(0)), (20, '12345678XYZ'), (21, x'78797a'), (22, 'xy'), (23, 'yzzzzzzzzzxY'), (24, 'abc_%def');
CREATE TABLE p(pid INTEGER PRIMARY KEY, pat);
INSERT INTO p VALUES (1, '%x%'), (2, '%X%'), (3, '%xy%'), (4, '%yz%'), (5, '%xyz%'), (6, '%@%'), (7, '%`%'),
  (8, '%école%'), (9, '%ÉCOLE%'), (10, '%SS%'), (11, '%ß%'), (12, '%needle%'), (13, '%NEEDLEB%'), (14, '%ab%'),
  (15, '%aab%'), (16, '%%'), (17, '%'), (18, '%%x%'), (19, '%x%%'), (20, '%ǅ%'), (21, '%ǆ%'), (22, '%_%'),
  (23, '%q%'), (24, '%hx%'), (25, '%zy%'), (26, '%8X%'), (27, '%c_%'), (28, '%\_%'), (29, '%z' || char(0) || 'x%');
SELECT pid, group_concat(id) FROM (SELECT pid, id FROM p, s WHERE v LIKE pat ORDER BY pid, id) GROUP BY pid ORDER BY pid;
SELECT pid, group_concat(id) FROM (SELECT pid, id FROM p, s WHERE v LIKE pat ESCAPE '\' ORDER BY pid, id) GROUP BY pid ORDER BY pid;
SELECT pid, group_concat(id) FROM (SELECT pid, id FROM p, s WHERE v GLOB replace(pat, '%', '*') ORDER BY pid, id)
  GROUP BY pid ORDER BY pid;
SELECT count(*) FROM s WHERE v LIKE '%x%';
SELECT count(*) FROM s WHERE v NOT LIKE '%x%';
SELECT id, v LIKE '%y%', v GLOB '*y*', v LIKE '%Y%', v GLOB '*Y*' FROM s ORDER BY id;
