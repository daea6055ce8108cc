-- Foreign keys against sqlite3 where values that differ in bytes compare
-- equal: the parent side finds a parent key's child rows under the parent
-- column's collation (never the child column's or a child index's), with a
-- numeric comparison when either column is numeric, and every count it
-- makes is given back by the child row's own write.
PRAGMA foreign_keys = ON;
CREATE TABLE p(a TEXT COLLATE NOCASE PRIMARY KEY, n);
INSERT INTO p VALUES ('abc', 1), ('def', 2), ('ghi', 3), ('jkl', 4), ('zz', 5);
CREATE TABLE c_none(x REFERENCES p(a));
CREATE TABLE c_ix(x COLLATE BINARY REFERENCES p(a));
CREATE INDEX c_ix_x ON c_ix(x);
CREATE TABLE c_rtrim(x COLLATE RTRIM REFERENCES p(a));
CREATE INDEX c_rtrim_x ON c_rtrim(x);
CREATE TABLE c_restrict(x REFERENCES p(a) ON DELETE RESTRICT ON UPDATE RESTRICT);
INSERT INTO c_none VALUES ('ABC');
INSERT INTO c_ix VALUES ('DEF');
INSERT INTO c_rtrim VALUES ('GHI');
INSERT INTO c_restrict VALUES ('JKL');
DELETE FROM p WHERE n = 1;
DELETE FROM p WHERE n = 2;
DELETE FROM p WHERE n = 3;
DELETE FROM p WHERE n = 4;
-- A key that changes only in letter case is no change: nothing counts.
UPDATE p SET a = upper(a);
UPDATE p SET a = 'Q' || a WHERE n = 1;
UPDATE p SET a = 'Q' || a WHERE n = 4;
SELECT * FROM p ORDER BY n;
-- A binary parent key is found by its own bytes, whatever the child
-- column's collation or index.
CREATE TABLE pb(a TEXT PRIMARY KEY);
INSERT INTO pb VALUES ('abc'), ('ABC');
CREATE TABLE c_pb(x COLLATE NOCASE REFERENCES pb(a));
CREATE INDEX c_pb_x ON c_pb(x);
INSERT INTO c_pb VALUES ('ABC');
DELETE FROM pb WHERE a = 'abc';
DELETE FROM pb WHERE a = 'ABC';
SELECT * FROM pb;
-- The actions change the rows the comparison finds, under NOCASE.
CREATE TABLE pa(a TEXT COLLATE NOCASE UNIQUE, n);
INSERT INTO pa VALUES ('abc', 1), ('zz', 2), ('def', 3);
CREATE TABLE c_cascade(x REFERENCES pa(a) ON DELETE CASCADE ON UPDATE CASCADE, tag);
CREATE INDEX c_cascade_x ON c_cascade(x);
CREATE TABLE c_null(x REFERENCES pa(a) ON DELETE SET NULL ON UPDATE SET NULL, tag);
CREATE TABLE c_default(x DEFAULT 'ZZ' REFERENCES pa(a) ON DELETE SET DEFAULT, tag);
INSERT INTO c_cascade VALUES ('ABC', 1), ('abc', 2), ('aBc', 3), ('DEF', 4), ('zz', 5);
INSERT INTO c_null VALUES ('ABC', 1), ('abc', 2), ('DEF', 3), ('def', 4);
INSERT INTO c_default VALUES ('Abc', 1), ('abc', 2), ('zz', 3);
-- In letter case only: no action runs.
UPDATE pa SET a = 'ABC' WHERE n = 1;
SELECT * FROM c_cascade ORDER BY tag;
SELECT * FROM c_null ORDER BY tag;
UPDATE pa SET a = 'xyz' WHERE n = 3;
SELECT * FROM c_cascade ORDER BY tag;
SELECT * FROM c_null ORDER BY tag;
DELETE FROM pa WHERE n = 1;
SELECT * FROM c_cascade ORDER BY tag;
SELECT * FROM c_null ORDER BY tag;
SELECT * FROM c_default ORDER BY tag;
-- A count and its give-back compare the same way: a NO ACTION key beside
-- a CASCADE key of the same child; the cascade takes the counted rows.
CREATE TABLE pk2(k, t COLLATE NOCASE, UNIQUE(k), UNIQUE(t));
INSERT INTO pk2 VALUES (1, 'one'), (2, 'two');
CREATE TABLE c2(k REFERENCES pk2(k) ON DELETE CASCADE, t REFERENCES pk2(t));
INSERT INTO c2 VALUES (1, 'ONE'), (2, 'One'), (NULL, 'one');
DELETE FROM pk2 WHERE k = 1;
DELETE FROM c2 WHERE k IS NULL;
DELETE FROM pk2 WHERE k = 1;
DELETE FROM c2 WHERE k = 2;
DELETE FROM pk2 WHERE k = 1;
SELECT * FROM c2;
SELECT * FROM pk2;
-- Deferred keys: the count moves once per child row, and each row's own
-- delete gives one back.
CREATE TABLE pd(a TEXT COLLATE NOCASE UNIQUE);
INSERT INTO pd VALUES ('abc'), ('other');
CREATE TABLE c_d(x REFERENCES pd(a) DEFERRABLE INITIALLY DEFERRED);
CREATE INDEX c_d_x ON c_d(x);
INSERT INTO c_d VALUES ('ABC'), ('Abc'), ('abc'), ('OTHER');
BEGIN;
DELETE FROM pd WHERE a = 'other';
DELETE FROM pd WHERE a = 'abc';
DELETE FROM c_d WHERE x <> 'OTHER';
COMMIT;
INSERT INTO pd VALUES ('Other');
COMMIT;
SELECT * FROM c_d;
BEGIN;
DELETE FROM pd;
INSERT INTO c_d VALUES ('new'), ('NEW'), ('New');
INSERT INTO pd VALUES ('other'), ('nEw');
COMMIT;
SELECT * FROM c_d ORDER BY x;
-- A deferred orphan waiting for a key that an update of a CASCADE key's
-- parent brings has found it.
CREATE TABLE pdc(a TEXT COLLATE NOCASE UNIQUE);
INSERT INTO pdc VALUES ('old');
CREATE TABLE c_dc(x REFERENCES pdc(a) ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED);
INSERT INTO c_dc VALUES ('OLD');
BEGIN;
INSERT INTO c_dc VALUES ('NEW');
UPDATE pdc SET a = 'new';
COMMIT;
SELECT * FROM c_dc ORDER BY x;
-- A row is its own parent by its bytes only.
CREATE TABLE self(a TEXT COLLATE NOCASE UNIQUE, up REFERENCES self(a));
INSERT INTO self VALUES ('abc', 'ABC');
INSERT INTO self VALUES ('abc', 'abc');
INSERT INTO self VALUES ('def', 'ABC');
DELETE FROM self WHERE a = 'abc';
SELECT * FROM self ORDER BY a;
-- A primary key left implicit finds its parent through the key's own
-- collation; the parent side still compares under the column's.
CREATE TABLE pimp(a, b, PRIMARY KEY (a COLLATE NOCASE, b));
INSERT INTO pimp VALUES ('A', 1);
CREATE TABLE c_imp(x, y, FOREIGN KEY (x, y) REFERENCES pimp ON DELETE CASCADE);
INSERT INTO c_imp VALUES ('a', 1);
DELETE FROM pimp;
SELECT * FROM c_imp;
-- A numeric column on either side makes the comparison numeric; text
-- against a column without affinity compares as it is stored.
CREATE TABLE pi(a INTEGER UNIQUE);
CREATE TABLE pt(a TEXT UNIQUE);
INSERT INTO pi VALUES (1), (2), (3);
INSERT INTO pt VALUES ('1'), ('2');
CREATE TABLE c_pi(x REFERENCES pi(a));
CREATE TABLE c_pi_ix(x REFERENCES pi(a));
CREATE INDEX c_pi_ix_x ON c_pi_ix(x);
CREATE TABLE c_pi_cascade(x REFERENCES pi(a) ON DELETE CASCADE);
CREATE TABLE c_pt(x REFERENCES pt(a), y INT REFERENCES pt(a));
INSERT INTO c_pi VALUES ('1');
INSERT INTO c_pi_ix VALUES ('2');
INSERT INTO c_pi_cascade VALUES ('3'), (3);
INSERT INTO c_pt VALUES (1, NULL), (NULL, 2);
DELETE FROM pi WHERE a = 1;
DELETE FROM pi WHERE a = 2;
DELETE FROM pi WHERE a = 3;
DELETE FROM pt WHERE a = '1';
DELETE FROM pt WHERE a = '2';
SELECT quote(a) FROM pi ORDER BY a;
SELECT quote(a) FROM pt ORDER BY a;
SELECT quote(x), quote(y) FROM c_pt ORDER BY x;
-- A write of a child row counts back what its parent's write counted,
-- also for immediate keys: a trigger that removes or repairs another
-- orphan takes the statement's count back.
CREATE TABLE po(a PRIMARY KEY);
CREATE TABLE c_o(x REFERENCES po);
CREATE TABLE log(v);
INSERT INTO po VALUES ('k'), ('m'), ('ok');
PRAGMA foreign_keys = OFF;
INSERT INTO c_o VALUES ('k'), ('m'), ('orphan1'), ('orphan2');
PRAGMA foreign_keys = ON;
CREATE TRIGGER po_del AFTER DELETE ON po WHEN old.a = 'k' BEGIN DELETE FROM c_o WHERE x = 'orphan1'; END;
CREATE TRIGGER po_upd AFTER DELETE ON po WHEN old.a = 'm' BEGIN UPDATE c_o SET x = 'ok' WHERE x = 'orphan2'; END;
DELETE FROM po WHERE a = 'k';
DELETE FROM po WHERE a = 'm';
SELECT * FROM po ORDER BY a;
SELECT * FROM c_o ORDER BY x;
-- A parent key whose columns no unique index holds is a mismatch: the
-- parent-side writes that must find its child rows are refused, the others
-- run.
CREATE TABLE pm(a, b, u UNIQUE);
CREATE TABLE c_pm(x REFERENCES pm(a));
INSERT INTO pm VALUES (1, 1, 1);
INSERT OR IGNORE INTO pm VALUES (2, 2, 2);
UPDATE pm SET b = 3;
UPDATE pm SET a = 3;
UPDATE pm SET a = 3 WHERE 0;
DELETE FROM pm WHERE 0;
DELETE FROM pm;
INSERT OR REPLACE INTO pm VALUES (2, 2, 2);
INSERT INTO pm VALUES (3, 3, 3) ON CONFLICT (u) DO UPDATE SET a = 9;
INSERT INTO pm VALUES (2, 2, 2) ON CONFLICT (u) DO UPDATE SET b = 9;
SELECT * FROM pm ORDER BY a;
CREATE TABLE pm2(a UNIQUE, b);
CREATE TABLE c_pm2a(x REFERENCES pm2(a));
CREATE TABLE c_pm2b(x REFERENCES pm2(b));
INSERT INTO pm2 VALUES (1, 1);
UPDATE pm2 SET a = 2;
CREATE TABLE pmd(a, b);
CREATE TABLE c_pmd(x REFERENCES pmd(a) DEFERRABLE INITIALLY DEFERRED);
INSERT INTO pmd VALUES (1, 1);
PRAGMA foreign_keys = OFF;
INSERT INTO pmd VALUES (1, 1);
DELETE FROM pmd;
PRAGMA foreign_keys = ON;
SELECT count(*) FROM pmd;
INSERT INTO pm VALUES (5, 5, 5), (6, 6, 6);
INSERT INTO pm SELECT 7, 7, 7;
-- A statement that may write more than one row counts an immediate key
-- whose parent is missing, and a later row of it may bring the parent.
CREATE TABLE tree(id INTEGER PRIMARY KEY, up REFERENCES tree);
INSERT INTO tree VALUES (2, 1), (1, NULL);
INSERT INTO tree VALUES (4, 3), (5, NULL);
INSERT INTO tree SELECT 7, 6 UNION ALL SELECT 6, NULL;
CREATE TABLE pt2(a PRIMARY KEY);
CREATE TABLE c_t2(x REFERENCES pt2);
CREATE TRIGGER c_t2_parent AFTER INSERT ON c_t2 WHEN new.x > 0 BEGIN INSERT INTO pt2 VALUES (new.x); END;
INSERT INTO c_t2 VALUES (1);
INSERT INTO c_t2 VALUES (-1);
CREATE TABLE go(v);
CREATE TRIGGER go_both AFTER INSERT ON go BEGIN INSERT INTO c_t2 VALUES (-new.v); INSERT INTO pt2 VALUES (-new.v); END;
INSERT INTO go VALUES (5);
SELECT * FROM tree ORDER BY id;
SELECT * FROM pt2 ORDER BY a;
SELECT * FROM c_t2 ORDER BY x;
