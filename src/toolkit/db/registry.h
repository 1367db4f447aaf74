// The datasource registry and the connection cache: two process-wide tables.
//
// The registry maps a datasource id to its configuration (dbconfig_item). The cache maps a
// cache id to a DB handle opened from one datasource, with the database name substituted for
// "$dbname$" in its connection string, and a change counter (changDNA) that moves every time
// the handle is thrown away, so that connections made on it can tell they are stale.
// Cache entries are never removed: a reset closes and empties an entry's handle only.
// Errors: opening from an unregistered datasource gives "Datasource[%s] not config!"; a
// failed open of the SQL interface gives its error (e.g. "sql: unknown driver ...").
// Thread safety: every operation may be called from any thread. Locks nest in one order
// only, dbconnLock, then an entry's lock, then dbconfigLock:
//   ConfigDatasource, RemoveDatasource: dbconfigLock (write) alone; then, when handles must
//     go, as ResetDBConnByDatasourceid;
//   ResetDBConnByDatasourceid: dbconnLock (read), each matching entry's lock (write);
//   OpenDBConnExWithChangeDNA: dbconnLock alone, then the entry's lock (write) and inside it
//     dbconfigLock (read);
//   getDatasourceConfig and the getters: dbconfigLock (read).
// A reconfiguration stores the new values before it resets the handles: an open that read
// the old ones still holds the entry's lock until its handle is cached, so the reset that
// follows throws that handle away and moves the change counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "toolkit/base/error.h"
#include "toolkit/base/mutex.h"
#include "toolkit/db/sql.h"

namespace toolkit::db {

struct dbconfig_item {
  std::string id;
  std::string connstring;  // may hold the placeholder "$dbname$"
  std::string drivername;
  std::string dbtype;
  std::string field_prefix;
  std::string field_suffix;
};

struct dbconn_item {
  dbconn_item(std::string cacheId, std::string datasource)
      : id(std::move(cacheId)), datasourceid(std::move(datasource)) {}

  std::atomic<std::int32_t> changDNA{0};  // written under lock, read anywhere
  toolkit::base::SharedMutex lock;
  const std::string id;  // the cache id; never changes, so needs no lock
  std::string datasourceid GUARDED_BY(lock);
  std::string repldbname GUARDED_BY(lock);
  std::shared_ptr<DB> db GUARDED_BY(lock);
  std::optional<dbconfig_item> config GUARDED_BY(lock);
};

// Registers or updates a datasource. For a known id: a changed connection string or driver
// is stored and resets the cached handles opened from it (result true); prefix and suffix
// are stored without a reset; dbtype never changes. A new id is stored (result true).
bool ConfigDatasource(const std::string& id, const std::string& connstring, const std::string& drivername,
                      const std::string& dbtype, const std::string& field_prefix, const std::string& field_suffix);
// Removes a datasource and resets its cached handles; false when it was not registered.
bool RemoveDatasource(const std::string& id);
std::optional<dbconfig_item> getDatasourceConfig(const std::string& id);
std::string GetDatasourceDriverName(const std::string& id);
std::string GetDatasourceDBType(const std::string& id);
std::pair<std::string, std::string> GetDatasourceFieldPrefixAndSuffix(const std::string& id);

// The cached handle for cache id, opened (without connecting) from datasourceid with dbname
// substituted. An entry holding a handle for another datasource or database name is reset
// first, so that handle is never returned for the new ones.
std::tuple<std::shared_ptr<DB>, std::shared_ptr<dbconn_item>, Error> OpenDBConnExWithChangeDNA(
    const std::string& id, const std::string& datasourceid, const std::string& dbname);
void ResetDBConnByDatasourceid(const std::string& datasourceid);

// Steps of the operations above: find or create the cache entry of an id; close and empty
// an entry's handle and move its change counter.
std::shared_ptr<dbconn_item> checkCreateDBConn(const std::string& id, const std::string& datasourceid);
void resetDBConn(dbconn_item& entry) EXCLUDES(entry.lock);

}  // namespace toolkit::db
