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
-- A CASCADE whose parent counts nothing when its child rows are known to go
-- with it, against the same shapes where something else may write the
-- child: a count made before the delete is never taken by the action.
CREATE TABLE g(id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE UNIQUE);
CREATE TABLE gc(x REFERENCES g(k) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, n);
CREATE INDEX gc_x ON gc(x COLLATE NOCASE);
INSERT INTO g VALUES (1, 'a'), (2, 'b'), (3, 'c');
INSERT INTO gc VALUES ('A', 1), ('a', 2), ('B', 3);
BEGIN;
INSERT INTO gc VALUES ('zz', 4);
DELETE FROM g WHERE id = 1;
COMMIT;
SELECT * FROM gc ORDER BY n;
DELETE FROM gc WHERE n = 4;
COMMIT;
SELECT * FROM gc ORDER BY n;
-- The same inside a savepoint rolled back: the rows and the orphan's count
-- come back.
BEGIN;
INSERT INTO gc VALUES ('yy', 5);
SAVEPOINT s;
DELETE FROM g WHERE k = 'B';
SELECT * FROM gc ORDER BY n;
ROLLBACK TO s;
SELECT * FROM gc ORDER BY n;
COMMIT;
UPDATE gc SET x = 'c' WHERE n = 5;
COMMIT;
SELECT * FROM gc ORDER BY n;
-- Two deep: the middle table is a parent, and a trigger of the table
-- below it deletes middle rows the action would take next; a grandchild
-- kept by NO ACTION fails the whole delete.
CREATE TABLE t3(id INTEGER PRIMARY KEY, k TEXT UNIQUE);
CREATE TABLE t3m(id INTEGER PRIMARY KEY, k TEXT UNIQUE,
                 up TEXT REFERENCES t3(k) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED);
CREATE TABLE t3l(z TEXT REFERENCES t3m(k) ON DELETE CASCADE, n);
CREATE TABLE t3n(w TEXT REFERENCES t3m(k), n);
CREATE TRIGGER t3l_gone AFTER DELETE ON t3l BEGIN DELETE FROM t3m WHERE up = 'b' AND k <> old.z; END;
INSERT INTO t3 VALUES (1, 'a'), (2, 'b');
INSERT INTO t3m VALUES (1, 'p', 'b'), (2, 'q', 'b'), (3, 'r', 'a');
INSERT INTO t3l VALUES ('p', 1), ('q', 2), ('r', 3);
INSERT INTO t3n VALUES ('r', 1);
BEGIN;
INSERT INTO t3m VALUES (4, 's', 'none');
DELETE FROM t3 WHERE id = 2;
SELECT * FROM t3m ORDER BY id;
SELECT * FROM t3l ORDER BY n;
COMMIT;
DELETE FROM t3m WHERE id = 4;
COMMIT;
DELETE FROM t3 WHERE id = 1;
SELECT (SELECT count(*) FROM t3), (SELECT count(*) FROM t3m), (SELECT count(*) FROM t3l);
-- A child whose BEFORE DELETE trigger keeps a row: the parent's count of
-- it stays and fails the statement. A parent's own triggers run before the
-- count and after the action.
CREATE TABLE h(id INTEGER PRIMARY KEY, k TEXT UNIQUE);
CREATE TABLE ht(x TEXT REFERENCES h(k) ON DELETE CASCADE, n);
CREATE TRIGGER ht_keep BEFORE DELETE ON ht WHEN old.n = 2 BEGIN SELECT RAISE(IGNORE); END;
INSERT INTO h VALUES (1, 'one'), (2, 'two'), (3, 'three');
INSERT INTO ht VALUES ('one', 1), ('one', 2), ('two', 3);
DELETE FROM h WHERE id = 1;
DELETE FROM h WHERE id = 2;
SELECT * FROM ht ORDER BY n;
DROP TABLE ht;
CREATE TABLE hc(x TEXT REFERENCES h(k) ON DELETE CASCADE, n);
CREATE TRIGGER h_before BEFORE DELETE ON h BEGIN INSERT INTO hc VALUES (old.k, -1); END;
CREATE TRIGGER h_after AFTER DELETE ON h WHEN old.id = 3 BEGIN INSERT INTO hc VALUES (old.k, -2); END;
INSERT INTO hc VALUES ('one', 1), ('three', 2);
DELETE FROM h WHERE id = 1;
SELECT * FROM hc ORDER BY n;
DELETE FROM h WHERE id = 3;
SELECT * FROM hc ORDER BY n;
-- A child holding two keys of the same parent, and a parent with two
-- children where a trigger of one deletes rows of the other: rows one
-- action takes may be the other's.
CREATE TABLE two(id INTEGER PRIMARY KEY, k TEXT UNIQUE);
CREATE TABLE two_c(y TEXT REFERENCES two(k) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
                   x TEXT REFERENCES two(k) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, n);
CREATE TABLE two_a(x TEXT REFERENCES two(k) ON DELETE CASCADE, n);
CREATE TABLE two_d(x TEXT REFERENCES two(k) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, n);
CREATE TRIGGER two_a_gone AFTER DELETE ON two_a BEGIN DELETE FROM two_d WHERE x = old.x; END;
INSERT INTO two VALUES (1, 'a'), (2, 'b');
INSERT INTO two_c VALUES ('a', 'a', 1), ('a', 'b', 2), ('b', 'a', 3), ('b', 'b', 4);
INSERT INTO two_a VALUES ('a', 1);
INSERT INTO two_d VALUES ('a', 1), ('b', 2);
BEGIN;
INSERT INTO two_c VALUES (NULL, 'none', 5);
INSERT INTO two_d VALUES ('none', 3);
DELETE FROM two WHERE id = 1;
SELECT * FROM two_c ORDER BY n;
SELECT * FROM two_d ORDER BY n;
COMMIT;
DELETE FROM two_c WHERE n = 5;
COMMIT;
DELETE FROM two_d WHERE n = 3;
COMMIT;
-- One statement deleting two parents: the first keeps a child its NO
-- ACTION key counts, the second's children go by CASCADE.
CREATE TABLE na(id INTEGER PRIMARY KEY, k TEXT UNIQUE);
CREATE TABLE na_keep(x TEXT REFERENCES na(k), n);
CREATE TABLE na_cas(x TEXT REFERENCES na(k) ON DELETE CASCADE, n);
INSERT INTO na VALUES (1, 'a'), (2, 'b');
INSERT INTO na_keep VALUES ('a', 1);
INSERT INTO na_cas VALUES ('a', 1), ('b', 2), ('b', 3);
DELETE FROM na WHERE id IN (1, 2);
DELETE FROM na WHERE id = 2;
SELECT * FROM na_cas ORDER BY n;
-- SET NULL and SET DEFAULT beside a CASCADE: a default naming no parent
-- fails the delete.
CREATE TABLE sd(id INTEGER PRIMARY KEY, k TEXT UNIQUE);
CREATE TABLE sd_null(x TEXT REFERENCES sd(k) ON DELETE SET NULL, n);
CREATE TABLE sd_def(x TEXT DEFAULT 'dflt' REFERENCES sd(k) ON DELETE SET DEFAULT, n);
CREATE TABLE sd_cas(x TEXT REFERENCES sd(k) ON DELETE CASCADE, n);
INSERT INTO sd VALUES (1, 'a'), (2, 'b'), (3, 'dflt');
INSERT INTO sd_null VALUES ('a', 1), ('b', 2);
INSERT INTO sd_def VALUES ('a', 1), ('b', 2);
INSERT INTO sd_cas VALUES ('a', 1), ('b', 2);
DELETE FROM sd WHERE id = 1;
DELETE FROM sd WHERE id = 3;
SELECT * FROM sd_null ORDER BY n;
SELECT * FROM sd_def ORDER BY n;
SELECT * FROM sd_cas ORDER BY n;
-- Keys whose comparison converts: a text child column over an untyped
-- parent key, a numeric child column over a text one. The action takes an
-- orphan (a deferred count) that the parent's probe does not count.
CREATE TABLE cv(id INTEGER PRIMARY KEY, k UNIQUE);
CREATE TABLE cv_t(x TEXT REFERENCES cv(k) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, n);
INSERT INTO cv VALUES (1, 5), (2, '7');
BEGIN;
INSERT INTO cv_t VALUES ('5', 1), ('7', 2);
DELETE FROM cv WHERE id = 1;
SELECT * FROM cv_t ORDER BY n;
COMMIT;
ROLLBACK;
CREATE TABLE cn(id INTEGER PRIMARY KEY, k TEXT UNIQUE);
CREATE TABLE cn_c(x NUMERIC REFERENCES cn(k) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, n);
INSERT INTO cn VALUES (1, '10'), (2, '1e1');
BEGIN;
INSERT INTO cn_c VALUES ('10', 1), ('1e1', 2);
DELETE FROM cn WHERE id = 2;
SELECT * FROM cn_c ORDER BY n;
COMMIT;
ROLLBACK;
