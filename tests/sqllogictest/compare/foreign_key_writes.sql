-- Foreign keys enforced on writes against sqlite3, for parent keys held by a
-- unique index whose columns stand in another order, or whose collations
-- differ from the parent columns'.
PRAGMA foreign_keys = ON;
CREATE TABLE po(a, b, c COLLATE NOCASE, UNIQUE(b, a), UNIQUE(c, b));
INSERT INTO po VALUES (1, 2, 'X'), ('1', '2', 'y');
CREATE TABLE c_po(x, y, z, FOREIGN KEY (x, y) REFERENCES po(a, b) ON UPDATE CASCADE ON DELETE CASCADE, FOREIGN KEY (y, z) REFERENCES po(b, c));
INSERT INTO c_po VALUES (1, 2, 'x');
INSERT INTO c_po VALUES (2, 1, 'X');
INSERT INTO c_po VALUES ('1', '2', 'Y');
INSERT INTO c_po VALUES (1, '2', 'z');
INSERT INTO c_po VALUES (1, 2, NULL);
UPDATE c_po SET x = 2 WHERE z IS NULL;
UPDATE c_po SET z = 'y' WHERE z = 'x';
UPDATE po SET a = 5 WHERE a = 1;
SELECT * FROM c_po ORDER BY rowid;
DELETE FROM po WHERE b = 2;
SELECT * FROM c_po ORDER BY rowid;
-- A unique index under another collation than the column's holds no parent
-- key: a child write is a mismatch until another index matches.
CREATE TABLE pn(a COLLATE NOCASE, b);
CREATE UNIQUE INDEX pn_a ON pn(a COLLATE BINARY);
CREATE TABLE c_pn(x REFERENCES pn(a));
INSERT INTO pn VALUES ('A', 1);
INSERT INTO c_pn VALUES ('a');
UPDATE pn SET b = 2;
CREATE UNIQUE INDEX pn_a2 ON pn(a);
INSERT INTO c_pn VALUES ('a');
INSERT INTO c_pn VALUES ('b');
DELETE FROM c_pn;
UPDATE pn SET a = 'B';
SELECT * FROM pn;
CREATE TABLE pb(a, b);
CREATE UNIQUE INDEX pb_a ON pb(a COLLATE NOCASE);
CREATE TABLE c_pb(x REFERENCES pb(a));
INSERT INTO pb VALUES ('A', 1);
INSERT INTO c_pb VALUES ('A');
CREATE UNIQUE INDEX pb_a2 ON pb(a COLLATE binary);
INSERT INTO c_pb VALUES ('a');
INSERT INTO c_pb VALUES ('A');
DELETE FROM pb;
SELECT * FROM c_pb;
-- A primary key left implicit is taken with the collations it was declared
-- with; named by its columns it must match theirs.
CREATE TABLE pk(a, b, PRIMARY KEY (a COLLATE NOCASE, b));
INSERT INTO pk VALUES ('A', 1);
CREATE TABLE c_pk1(x, y, FOREIGN KEY (x, y) REFERENCES pk);
INSERT INTO c_pk1 VALUES ('a', 1);
INSERT INTO c_pk1 VALUES ('b', 1);
CREATE TABLE c_pk2(x, y, FOREIGN KEY (x, y) REFERENCES pk(a, b));
INSERT INTO c_pk2 VALUES ('A', 1);
SELECT * FROM c_pk1;
