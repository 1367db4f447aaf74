#include "toolkit/db/conn_mask.h"

#include <gtest/gtest.h>

namespace toolkit::db {
namespace {

TEST(MaskConnStringTest, MasksPasswordsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Driver={PostgreSQL Unicode};Server=h;Uid=u;Pwd=secret;", "Driver={PostgreSQL Unicode};Server=h;Uid=u;Pwd=***;"},
      {"Provider=SQLOLEDB;Password=p@ss w0rd;User ID=sa", "Provider=SQLOLEDB;Password=***;User ID=sa"},
      {"provider=x;PASSWORD = hunter2", "provider=x;PASSWORD = ***"},
      {"PWD={a;b}}c};UID=x", "PWD=***;UID=x"},
      {"Server=h;Pwd=;Uid=u", "Server=h;Pwd=;Uid=u"},
      {"host=h password=secret dbname=d", "host=h password=*** dbname=d"},
      {"host=h password = 'se cr\\'et' dbname=d", "host=h password = *** dbname=d"},
      {"postgresql://user:secret@host:5432/db", "postgresql://user:***@host:5432/db"},
      {"postgresql://user@host/db?password=secret&sslmode=disable",
       "postgresql://user@host/db?password=***&sslmode=disable"},
      {"mysql://u:p@ss@h/d", "mysql://u:***@h/d"},
      {"Server=h;Database=passwords;ApwdX=1", "Server=h;Database=passwords;ApwdX=1"},
      {"Driver=SQLite3;Database=/tmp/x.db", "Driver=SQLite3;Database=/tmp/x.db"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskConnString(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace toolkit::db
