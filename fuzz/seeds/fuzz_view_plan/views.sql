CREATE MATERIALIZED VIEW m AS SELECT a + 1, max(b), json_object(*) FROM t NATURAL JOIN u WHERE b GLOB 'x*' GROUP BY a + 1;
SELECT * FROM t, u, v WHERE (a, b) = (1, 2);
VALUES (1, 0x1F), (X'0A', 'it''s');
