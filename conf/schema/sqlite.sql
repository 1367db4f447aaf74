-- The readings table of the embedded default database.
-- fid, the row's key, is 24 random characters (124 bits, so no two rows ever share one)
-- and has no index: rows only ever arrive, and a unique index on a random key puts every
-- insert on a random page of that index. SQLite writes each page a transaction touches
-- into its log, so the index made a row cost five to seven times as much, and more as the
-- table grew.
-- SQLite does not hold a varchar to its length; the CHECKs do, in characters as PostgreSQL
-- counts them, so a value too long is refused here as it is there: the row's own fault.
-- Each first compares the length in bytes, which SQLite has at hand (a text never has more
-- characters than bytes); only a value longer in bytes is counted in characters, which
-- costs SQLite a copy of the bound value. In a bare insert loop counting every value made
-- a row cost 46% more instructions, this way 14%.
-- A database made by an earlier version of this file keeps its table as it is (IF NOT
-- EXISTS), without the CHECKs, and goes on working; to have them, copy its rows into a
-- table made by this file.
CREATE TABLE IF NOT EXISTS device_rt (
  fid      varchar(24) NOT NULL  -- random row key
           CONSTRAINT "value too long for fid varchar(24)"
           CHECK (length(CAST(fid AS BLOB)) <= 24 OR length(fid) <= 24),
  fbatchid varchar(40) NOT NULL  -- shared by the rows of one request
           CONSTRAINT "value too long for fbatchid varchar(40)"
           CHECK (length(CAST(fbatchid AS BLOB)) <= 40 OR length(fbatchid) <= 40),
  fsid     bigint      NOT NULL, -- register address plus the configured offset
  fval1    varchar(64)
           CONSTRAINT "value too long for fval1 varchar(64)"
           CHECK (length(CAST(fval1 AS BLOB)) <= 64 OR length(fval1) <= 64),
  fval2    varchar(64)
           CONSTRAINT "value too long for fval2 varchar(64)"
           CHECK (length(CAST(fval2 AS BLOB)) <= 64 OR length(fval2) <= 64),
  ftime    varchar(19) NOT NULL  -- local "YYYY-MM-DD hh:mm:ss"
           CONSTRAINT "value too long for ftime varchar(19)"
           CHECK (length(CAST(ftime AS BLOB)) <= 19 OR length(ftime) <= 19)
);

-- The idempotency ledger: a row per request stored with an Idempotency-Key, written in the
-- transaction of its readings, so that a resend of the key is answered from here instead of
-- being stored again. The rows are kept for "ingest.idempotency-window" and then swept.
-- The rows are appended in the order they come (rowid), which the sweeper deletes them in
-- (oldest rowids first), so ftime has no index: another index costs each commit another page
-- of the log (keyed requests stored 0.81 of the rows/s of unkeyed ones with it, 0.88 without).
-- Requests are looked up by their keys through the unique index, which a time-ordered key
-- enters at its end, and a random one at a random place, costing a page of the log a key. Its
-- entries are short: the rows kept in that index itself (WITHOUT ROWID) made the log 1.5 to
-- 1.7 times as large.
-- A database made before this table goes on working for requests without a key; a request
-- with one is answered 503 until the table is made (running this file again makes only it).
CREATE TABLE IF NOT EXISTS ingest_idempotency_keys (
  fkey      varchar(255) NOT NULL,  -- the Idempotency-Key, unquoted
  fscope    text         NOT NULL,  -- the client's certificate subject; '' without mutual TLS
  fbodyhash char(64)     NOT NULL,  -- SHA-256 of the request body, hexadecimal
  fbatchid  varchar(40)  NOT NULL,  -- the batch id of the request's readings
  freply    varchar(64)  NOT NULL,  -- the reply the request got, sent again to a resend
  ftime     bigint       NOT NULL,  -- when it was stored, seconds since 1970 UTC
  UNIQUE (fkey, fscope)
);
