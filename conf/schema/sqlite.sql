-- The readings table of the embedded default database.
-- fid, the row's key, is 24 random characters (124 bits, so no two rows ever share one)
-- and has no index: rows only ever arrive, and a unique index on a random key puts every
-- insert on a random page of that index. SQLite writes each page a transaction touches
-- into its log, so the index made a row cost five to seven times as much, and more as the
-- table grew.
CREATE TABLE IF NOT EXISTS device_rt (
  fid      varchar(24) NOT NULL,  -- random row key
  fbatchid varchar(40) NOT NULL,  -- shared by the rows of one request
  fsid     bigint      NOT NULL,  -- register address plus the configured offset
  fval1    varchar(64),
  fval2    varchar(64),
  ftime    varchar(19) NOT NULL   -- local "YYYY-MM-DD hh:mm:ss"
);
