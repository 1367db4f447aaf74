-- The readings table on a PostgreSQL server. Rows only ever arrive.
-- fid, the row's key, is 24 random characters (124 random bits: among a trillion rows two
-- share one with a chance of about 10^-14) and has no unique index. Such an index puts every
-- insert on a random page of an index that outgrows memory, and every page first touched
-- after a checkpoint goes whole into the write-ahead log: rows/s fell by two thirds as the
-- table grew to 24 M rows. The service never looks a row up by fid alone.
-- A table made by an earlier version of this file keeps its primary key on fid and goes on
-- working; docs/scale-out.md ("A growing table") says how to drop it without stopping.
CREATE TABLE IF NOT EXISTS device_rt (
  fid      varchar(24) NOT NULL,  -- random row key
  fbatchid varchar(40) NOT NULL,  -- shared by the rows of one request
  fsid     bigint      NOT NULL,  -- register address plus the configured offset
  fval1    varchar(64),
  fval2    varchar(64),
  ftime    varchar(19) NOT NULL   -- local "YYYY-MM-DD hh:mm:ss"
);
-- One device's readings over a span of time (WHERE fsid = ... AND ftime BETWEEN ...). Each
-- device's new rows go to the end of its part of the index, so an insert touches a page
-- that is already in memory.
CREATE INDEX IF NOT EXISTS device_rt_fsid_ftime ON device_rt (fsid, ftime);
-- A span of time across devices: rows arrive in time order, so each block of the table holds
-- a short span, and a BRIN index of a few pages finds a span's blocks. autosummarize has
-- autovacuum summarize each range once it is full: unsummarized ranges are read whole.
CREATE INDEX IF NOT EXISTS device_rt_ftime ON device_rt USING brin (ftime) WITH (autosummarize = on);

-- The idempotency ledger: a row per request stored with an Idempotency-Key, written in the
-- transaction of its readings, so that a resend of the key is answered from here instead of
-- being stored again; across instances the primary key decides which of two requests with one
-- key is stored. The rows are kept for "ingest.idempotency-window" and then swept.
-- A database made before this table goes on working for requests without a key; a request
-- with one is answered 503 until the table is made (running this file again makes only it).
CREATE TABLE IF NOT EXISTS ingest_idempotency_keys (
  fkey      varchar(255) NOT NULL,  -- the Idempotency-Key, unquoted
  fscope    text         NOT NULL,  -- the client's certificate subject; '' without mutual TLS
  fbodyhash char(64)     NOT NULL,  -- SHA-256 of the request body, hexadecimal
  fbatchid  varchar(40)  NOT NULL,  -- the batch id of the request's readings
  freply    varchar(64)  NOT NULL,  -- the reply the request got, sent again to a resend
  ftime     bigint       NOT NULL,  -- when it was stored, seconds since 1970 UTC
  PRIMARY KEY (fkey, fscope)
);
CREATE INDEX IF NOT EXISTS ingest_idempotency_keys_ftime ON ingest_idempotency_keys (ftime);
