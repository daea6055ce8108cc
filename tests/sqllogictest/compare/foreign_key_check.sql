-- PRAGMA foreign_key_check against sqlite3. A statement whose text holds
-- the words "order by" has its rows compared in the order given; the
-- comments that say so make the check's own row order part of the answer.
PRAGMA foreign_key_check;
CREATE TABLE p(id INTEGER PRIMARY KEY, t TEXT UNIQUE, n INTEGER UNIQUE, r REAL UNIQUE, nc TEXT COLLATE NOCASE UNIQUE, a, b, UNIQUE(a, b));
INSERT INTO p VALUES (1, '10', 10, 1.5, 'Abc', 1, 2), (2, 'two', 20, 2.5, 'Xyz', 3, 4);
-- A rowid parent: text reading as an integer finds it, other values do not.
CREATE TABLE c_id(x REFERENCES p);
INSERT INTO c_id VALUES (1), ('1'), ('1.0'), (' 1'), (1.0), (1.5), (x'31'), (NULL), (3), ('2 '), ('abc'), (-0.0);
-- order by: one row per violating child row, in rowid order
PRAGMA foreign_key_check(c_id);
-- A UNIQUE parent key compares with the parent column's affinity and collation.
CREATE TABLE c_u(t REFERENCES p(t), n REFERENCES p(n), r REFERENCES p(r), nc REFERENCES p(nc));
INSERT INTO c_u VALUES (10, '10', '1.5', 'abc'), ('10.0', 10.0, 1.5, 'ABC'), (x'3130', ' 10', ' 1.5', 'abd'), (10.0, '10.0', 1, NULL), ('two', 20, 2.5, 'xyz '), (NULL, x'3230', NULL, 'XYZ');
-- order by: within a row the keys come by fkid, the last declared first
PRAGMA foreign_key_check(c_u);
PRAGMA foreign_key_list(c_u);
-- Composite keys: a NULL anywhere in the child key is no violation.
CREATE TABLE c_ab(x, y, z, FOREIGN KEY (x, y) REFERENCES p(a, b), FOREIGN KEY (y, z) REFERENCES p(a, b));
INSERT INTO c_ab VALUES (1, 2, NULL), (2, 1, 3), (1, NULL, 4), (NULL, 3, 4), (3, 4, 9), ('1', '2', '2');
-- order by
PRAGMA foreign_key_check(c_ab);
CREATE TABLE cp(a, b, PRIMARY KEY (a, b));
INSERT INTO cp VALUES (1, 2), ('x', 'y');
CREATE TABLE c_cp(x, y, FOREIGN KEY (y, x) REFERENCES cp);
INSERT INTO c_cp VALUES (2, 1), (1, 2), ('y', 'x'), (NULL, 7), (7, NULL);
-- order by
PRAGMA foreign_key_check(c_cp);
-- A missing parent table: every child row without a NULL in its key.
CREATE TABLE c_gone(a REFERENCES nosuch, b REFERENCES p, c REFERENCES nosuch2(k));
INSERT INTO c_gone VALUES (1, 9, 1), (NULL, 9, NULL), (1, 1, NULL), (NULL, NULL, 'k');
-- order by
PRAGMA foreign_key_check(c_gone);
-- Self-references: a row may be its own parent.
CREATE TABLE tree(id INTEGER PRIMARY KEY, up REFERENCES tree, code TEXT UNIQUE, alt REFERENCES tree(code));
INSERT INTO tree VALUES (1, NULL, 'a', 'a'), (2, 1, 'b', 'c'), (3, 7, 'c', 'zz'), (4, 4, NULL, NULL);
-- order by
PRAGMA foreign_key_check(tree);
-- Every table of the database, newest first, then rows, then keys.
-- order by
PRAGMA foreign_key_check;
-- order by
PRAGMA main.foreign_key_check;
-- order by
PRAGMA main.foreign_key_check(c_cp);
-- order by
PRAGMA foreign_key_check = tree;
-- order by
PRAGMA foreign_key_check("c_id");
-- order by
PRAGMA foreign_key_check('C_AB');
SELECT * FROM pragma_foreign_key_check('c_u') ORDER BY fkid, rowid;
SELECT "table", count(*) FROM pragma_foreign_key_check GROUP BY "table";
SELECT rowid, parent FROM pragma_foreign_key_check('tree') WHERE fkid = 1;
-- Tables without keys, the catalog and views have nothing to report.
CREATE TABLE plain(a);
INSERT INTO plain VALUES (1);
CREATE VIEW v AS SELECT * FROM c_id;
PRAGMA foreign_key_check(plain);
PRAGMA foreign_key_check(sqlite_schema);
PRAGMA foreign_key_check(sqlite_master);
PRAGMA foreign_key_check(v);
-- Unknown tables are errors.
PRAGMA foreign_key_check(nosuch);
PRAGMA main.foreign_key_check(nosuch);
PRAGMA foreign_key_check(1);
SELECT * FROM pragma_foreign_key_check('nosuch');
-- The check runs whatever PRAGMA foreign_keys says, and sees rows written
-- while it was off.
PRAGMA foreign_keys = ON;
-- order by
PRAGMA foreign_key_check(c_id);
DELETE FROM c_id WHERE x IS NOT 1;
PRAGMA foreign_keys = OFF;
DELETE FROM p WHERE id = 1;
-- order by
PRAGMA foreign_key_check(c_id);
INSERT INTO p(id, t, n, r, nc, a, b) VALUES (1, '10', 10, 1.5, 'Abc', 1, 2);
PRAGMA foreign_key_check(c_id);
-- Temporary tables: their parents are looked for in the temporary database.
CREATE TEMP TABLE tc(x REFERENCES p);
INSERT INTO tc VALUES (1), (NULL), (5);
-- order by
PRAGMA temp.foreign_key_check;
-- order by
PRAGMA foreign_key_check(tc);
PRAGMA main.foreign_key_check(tc);
CREATE TEMP TABLE p(id INTEGER PRIMARY KEY);
INSERT INTO temp.p VALUES (5);
-- order by
PRAGMA temp.foreign_key_check(tc);
PRAGMA temp.foreign_key_check(nosuch);
DROP TABLE temp.p;
DROP TABLE tc;
-- A parent key that no unique index holds fails the check of its child.
CREATE TABLE q(a, b, c UNIQUE);
CREATE TABLE c_q1(x REFERENCES q(a));
PRAGMA foreign_key_check(c_q1);
PRAGMA foreign_key_check;
DROP TABLE c_q1;
CREATE TABLE c_q2(x REFERENCES q);
INSERT INTO c_q2 VALUES (1);
PRAGMA foreign_key_check(c_q2);
DROP TABLE c_q2;
CREATE TABLE c_q3(x REFERENCES q(nosuch));
PRAGMA foreign_key_check(c_q3);
DROP TABLE c_q3;
CREATE TABLE c_two(x, y, FOREIGN KEY (x, y) REFERENCES p);
PRAGMA foreign_key_check(c_two);
DROP TABLE c_two;
CREATE TABLE c_v(x REFERENCES v);
PRAGMA foreign_key_check(c_v);
DROP TABLE c_v;
CREATE TABLE c_rowid(x REFERENCES p(rowid));
PRAGMA foreign_key_check(c_rowid);
DROP TABLE c_rowid;
PRAGMA foreign_key_check;
-- Parent keys held by a unique index with the columns in another order,
-- and indexes whose collation differs from the parent column's.
PRAGMA foreign_keys = OFF;
CREATE TABLE po(a, b, c COLLATE NOCASE, UNIQUE(b, a), UNIQUE(c, b));
INSERT INTO po VALUES (1, 2, 'X'), ('1', '2', 'y');
CREATE TABLE c_po(x, y, z, FOREIGN KEY (x, y) REFERENCES po(a, b), FOREIGN KEY (y, z) REFERENCES po(b, c));
INSERT INTO c_po VALUES (1, 2, 'x'), (2, 1, 'X'), ('1', '2', 'Y'), (1, '2', 'z'), (1, 2, NULL);
-- order by
PRAGMA foreign_key_check(c_po);
PRAGMA foreign_key_list(c_po);
CREATE TABLE pn(a COLLATE NOCASE, b);
CREATE UNIQUE INDEX pn_a ON pn(a COLLATE BINARY);
CREATE TABLE c_pn(x REFERENCES pn(a));
PRAGMA foreign_key_check(c_pn);
CREATE UNIQUE INDEX pn_a2 ON pn(a);
INSERT INTO pn VALUES ('A', 1);
INSERT INTO c_pn VALUES ('a'), ('b');
-- order by
PRAGMA foreign_key_check(c_pn);
CREATE TABLE pb(a, b);
CREATE UNIQUE INDEX pb_a ON pb(a COLLATE NOCASE);
CREATE TABLE c_pb(x REFERENCES pb(a));
PRAGMA foreign_key_check(c_pb);
CREATE UNIQUE INDEX pb_a2 ON pb(a COLLATE binary);
INSERT INTO pb VALUES ('A', 1);
INSERT INTO c_pb VALUES ('a'), ('A');
-- order by
PRAGMA foreign_key_check(c_pb);
CREATE TABLE pu(a, UNIQUE(a COLLATE NOCASE));
CREATE TABLE c_pu(x REFERENCES pu(a));
PRAGMA foreign_key_check(c_pu);
-- A primary key named by its columns must match their collations; left
-- implicit it is taken as it stands.
CREATE TABLE pk(a, b, PRIMARY KEY (a COLLATE NOCASE, b));
INSERT INTO pk VALUES ('A', 1);
CREATE TABLE c_pk1(x, y, FOREIGN KEY (x, y) REFERENCES pk);
INSERT INTO c_pk1 VALUES ('a', 1), ('b', 1);
-- order by
PRAGMA foreign_key_check(c_pk1);
CREATE TABLE c_pk2(x, y, FOREIGN KEY (x, y) REFERENCES pk(a, b));
PRAGMA foreign_key_check(c_pk2);
