-- Deletes of foreign-key children and parents against sqlite3: a child row
-- that goes gives back only a count its key had made, a parent row counts
-- or acts on the children its key still has, and a statement that fails
-- part way leaves the rows and the deferred count as they were.
PRAGMA foreign_keys = ON;
CREATE TABLE p(id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE UNIQUE, a, b, UNIQUE(b, a));
INSERT INTO p VALUES (1, 'one', 1, 2), (2, 'two', 3, 4), (3, 'three', 5, 6), (4, NULL, 7, 8);
CREATE TABLE c_imm(k, v, y REFERENCES p(code));
CREATE INDEX c_imm_y ON c_imm(y COLLATE NOCASE);
CREATE TABLE c_def(y REFERENCES p(code) DEFERRABLE INITIALLY DEFERRED, v);
-- The key columns stand in another order than the parent index's, and the
-- child row holds other columns between them.
CREATE TABLE c_ab(b, pad, a, FOREIGN KEY (a, b) REFERENCES p(a, b) ON DELETE CASCADE);
CREATE INDEX c_ab_ab ON c_ab(a, b);
INSERT INTO c_imm VALUES (1, 'x', 'ONE'), (2, 'y', 'One'), (3, 'z', NULL), (4, 'w', 'two');
INSERT INTO c_def VALUES ('one', 1), (NULL, 2), ('TWO', 3);
INSERT INTO c_ab VALUES (2, 'p', 1), (4, 'q', 3), (6, 'r', 5), (NULL, 's', 7);
-- Immediate: a NULL key and a key with its parent give nothing back.
DELETE FROM c_imm WHERE k = 3;
DELETE FROM c_imm WHERE rowid = 4;
SELECT k, v, y FROM c_imm ORDER BY k;
-- A parent with children left fails; one whose children go with it does not.
DELETE FROM p WHERE id = 1;
DELETE FROM p WHERE id = 3;
SELECT * FROM c_ab ORDER BY a;
DELETE FROM c_imm WHERE k <= 2;
DELETE FROM p WHERE code = 'ONE';
SELECT * FROM c_ab ORDER BY a;
-- Deferred: a violation made by an earlier statement of the transaction is
-- given back when its row goes, and only then.
BEGIN;
UPDATE c_def SET v = v + 10;
INSERT INTO c_def VALUES ('none', 4), ('NONE', 5);
DELETE FROM c_def WHERE v = 4;
DELETE FROM c_def WHERE y IS NULL;
COMMIT;
SELECT * FROM c_def ORDER BY v;
DELETE FROM c_def WHERE v = 5;
COMMIT;
SELECT * FROM c_def ORDER BY v;
-- A delete that fails on its third row after giving two counts back keeps
-- both rows and both counts: the commit still fails.
BEGIN;
INSERT INTO c_def VALUES ('gone', 20), ('gone', 21), ('gone', 22);
DELETE FROM c_def WHERE CASE WHEN v = 22 THEN abs(-9223372036854775807 - 1) ELSE 1 END;
SELECT * FROM c_def ORDER BY v;
COMMIT;
DELETE FROM c_def WHERE v = 20;
COMMIT;
DELETE FROM c_def WHERE v = 21;
DELETE FROM c_def WHERE v = 22;
COMMIT;
SELECT * FROM c_def ORDER BY v;
-- The same for immediate keys inside a transaction whose earlier
-- statements wrote the same pages.
INSERT INTO c_imm VALUES (5, 'u', 'one'), (6, 'v', NULL), (7, 't', 'ONE');
BEGIN;
UPDATE c_imm SET v = v || '!';
DELETE FROM c_imm WHERE CASE WHEN k = 7 THEN abs(-9223372036854775807 - 1) ELSE 1 END;
SELECT k, v, y FROM c_imm ORDER BY k;
DELETE FROM p WHERE id = 2;
COMMIT;
DELETE FROM c_def WHERE y = 'TWO';
COMMIT;
SELECT k, v, y FROM c_imm ORDER BY k;
SELECT id, code FROM p ORDER BY id;
-- A table that is a child and a parent: its rows' children count, and a
-- delete failing on its second row keeps the first.
CREATE TABLE mid(id INTEGER PRIMARY KEY, y REFERENCES p(code));
CREATE TABLE leaf(z REFERENCES mid);
INSERT INTO mid VALUES (1, 'one'), (2, 'ONE'), (3, NULL);
INSERT INTO leaf VALUES (3), (NULL);
BEGIN;
UPDATE mid SET y = y;
DELETE FROM mid WHERE id = 2;
DELETE FROM mid WHERE id >= 1;
SELECT * FROM mid ORDER BY id;
DELETE FROM leaf WHERE z = 3;
DELETE FROM mid WHERE id = 3;
COMMIT;
SELECT * FROM mid ORDER BY id;
-- Self-reference: a row that is its own parent deletes; one with a child
-- left fails, immediate or deferred.
CREATE TABLE tree(id INTEGER PRIMARY KEY, up REFERENCES tree(id), n);
CREATE TABLE dtree(id INTEGER PRIMARY KEY, up REFERENCES dtree(id) DEFERRABLE INITIALLY DEFERRED, n);
INSERT INTO tree VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 2, 'c'), (4, NULL, 'd');
INSERT INTO dtree SELECT * FROM tree;
DELETE FROM tree WHERE id = 2;
DELETE FROM tree WHERE id = 3;
DELETE FROM tree WHERE id = 2;
DELETE FROM tree WHERE id = 4;
SELECT * FROM tree ORDER BY id;
DELETE FROM dtree WHERE id = 1;
BEGIN;
DELETE FROM dtree WHERE id = 1;
DELETE FROM dtree WHERE id = 2;
COMMIT;
DELETE FROM dtree WHERE id = 3;
COMMIT;
SELECT * FROM dtree ORDER BY id;
