-- The readings table on a PostgreSQL server, split into one partition per month of ftime, for
-- tables that grow large: a month past the retention is dropped whole instead of deleted row
-- by row, and a query on a time range reads only its months. The service writes to it as to
-- postgres.sql's table. Keep the months ahead made and the old ones dropped by running, daily:
--   SELECT device_rt_make_partitions(3);
--   SELECT device_rt_drop_partitions_before(12);
-- pg_partman is not used: its 4.x releases (Debian 12 ships 4.7) manage time and integer columns only, and ftime is text.

-- fid, the row's key, is 24 random characters (124 random bits) and has no unique index, as
-- in postgres.sql, which says why. ftime compares byte by byte (COLLATE "C"), as its text is
-- laid out to sort by time, whatever the database's locale; queries on it then use the same
-- order as the month bounds.
-- A table made by an earlier version of this file keeps its primary key (fid, ftime) and goes
-- on working; docs/scale-out.md ("A growing table") says how to drop it without stopping.
CREATE TABLE IF NOT EXISTS device_rt (
  fid      varchar(24) NOT NULL,                -- random row key
  fbatchid varchar(40) NOT NULL,                -- shared by the rows of one request
  fsid     bigint      NOT NULL,                -- register address plus the configured offset
  fval1    varchar(64),
  fval2    varchar(64),
  ftime    varchar(19) COLLATE "C" NOT NULL     -- local "YYYY-MM-DD hh:mm:ss"
) PARTITION BY RANGE (ftime);
-- The indexes of postgres.sql, made on every partition, also those made later.
CREATE INDEX IF NOT EXISTS device_rt_fsid_ftime ON device_rt (fsid, ftime);
CREATE INDEX IF NOT EXISTS device_rt_ftime ON device_rt USING brin (ftime) WITH (autosummarize = on);

-- Readings of a month without a partition land here instead of being refused.
CREATE TABLE IF NOT EXISTS device_rt_default PARTITION OF device_rt DEFAULT;

-- Makes the partitions, named device_rt_YYYYMM, of the month of day and the months_ahead
-- months after it that do not exist yet, and returns how many it made. Rows of such a month
-- already in the default partition (a month made late) move into it. Running it again makes
-- nothing; so does a second run at the same time, which waits for the first. Inserts into
-- existing months go on meanwhile. day: today by default, in the session's time zone; a past
-- day makes the months a table loaded with old rows needs.
CREATE OR REPLACE FUNCTION device_rt_make_partitions(months_ahead int, day date DEFAULT current_date)
RETURNS int LANGUAGE plpgsql AS $$
DECLARE
  first_month constant timestamp := date_trunc('month', day::timestamp);
  part text;
  low text;
  high text;
  made int := 0;
BEGIN
  LOCK TABLE device_rt IN SHARE UPDATE EXCLUSIVE MODE;  -- one run at a time; inserts do not conflict
  FOR i IN 0..months_ahead LOOP
    part := 'device_rt_' || to_char(first_month + make_interval(months => i), 'YYYYMM');
    CONTINUE WHEN to_regclass(part) IS NOT NULL;
    low := to_char(first_month + make_interval(months => i), 'YYYY-MM-DD HH24:MI:SS');
    high := to_char(first_month + make_interval(months => i + 1), 'YYYY-MM-DD HH24:MI:SS');
    -- The default partition would refuse a new partition while it holds rows of that month,
    -- so they move first; its lock keeps new ones out until the partition is attached.
    LOCK TABLE device_rt_default IN ACCESS EXCLUSIVE MODE;
    EXECUTE format('CREATE TABLE %I (LIKE device_rt INCLUDING DEFAULTS)', part);
    EXECUTE format('WITH moved AS (DELETE FROM device_rt_default WHERE ftime >= %L AND ftime < %L RETURNING *) '
                   'INSERT INTO %I SELECT * FROM moved', low, high, part);
    EXECUTE format('ALTER TABLE device_rt ATTACH PARTITION %I FOR VALUES FROM (%L) TO (%L)', part, low, high);
    made := made + 1;
  END LOOP;
  RETURN made;
END
$$;

-- Drops the monthly partitions older than the month of day and the keep_months months before
-- it, and returns how many it dropped; the default partition stays. Running it again drops
-- nothing. Each drop holds inserts for a moment and waits for queries reading the table.
CREATE OR REPLACE FUNCTION device_rt_drop_partitions_before(keep_months int, day date DEFAULT current_date)
RETURNS int LANGUAGE plpgsql AS $$
DECLARE
  kept_from constant text COLLATE "C" :=
    to_char(date_trunc('month', day::timestamp) - make_interval(months => keep_months), 'YYYY-MM-DD HH24:MI:SS');
  part regclass;
  dropped int := 0;
BEGIN
  FOR part IN
    SELECT c.oid::regclass
    FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
    WHERE i.inhparent = 'device_rt'::regclass
      -- the upper bound of "FOR VALUES FROM ('...') TO ('...')"; none for DEFAULT
      AND substring(pg_get_expr(c.relpartbound, c.oid) FROM 'TO \(''([^'']*)''\)') <= kept_from
  LOOP
    EXECUTE format('DROP TABLE %s', part);
    dropped := dropped + 1;
  END LOOP;
  RETURN dropped;
END
$$;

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
