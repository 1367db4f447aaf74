-- The readings table on a PostgreSQL server.
CREATE TABLE IF NOT EXISTS device_rt (
  fid      varchar(24) NOT NULL PRIMARY KEY,  -- random row key
  fbatchid varchar(40) NOT NULL,              -- shared by the rows of one request
  fsid     bigint      NOT NULL,              -- register address plus the configured offset
  fval1    varchar(64),
  fval2    varchar(64),
  ftime    varchar(19) NOT NULL               -- local "YYYY-MM-DD hh:mm:ss"
);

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
