-- The readings table on a PostgreSQL server.
CREATE TABLE IF NOT EXISTS device_rt (
  fid      varchar(24) NOT NULL PRIMARY KEY,  -- random row key
  fbatchid varchar(40) NOT NULL,              -- shared by the rows of one request
  fsid     bigint      NOT NULL,              -- register address plus the configured offset
  fval1    varchar(64),
  fval2    varchar(64),
  ftime    varchar(19) NOT NULL               -- local "YYYY-MM-DD hh:mm:ss"
);
