CREATE TABLE k(a TEXT, b INT, c, PRIMARY KEY (a, b DESC)) WITHOUT ROWID;
INSERT INTO k VALUES ('p', 1, 1), ('p', 2, 2), ('q', 1, 3);
PRAGMA integrity_check;
PRAGMA quick_check;
