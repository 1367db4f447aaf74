// DAOHelper: gives one unit of work a connection (toolkit::db::DBConn) to a named
// datasource of the registry, runs its statements and releases the connection.
//
// The helper's datasource id is also the cache id of the shared handle (registry.h), so
// every helper of one datasource shares one pooled handle; a helper owns only its DBConn.
// PrepareDBConn keeps a live connection and replaces one made stale by a reconfiguration of
// the datasource (IsClosed). Close finishes an open transaction (AutoDoneTrans: rolled back
// when the last statement failed, committed otherwise) and releases the connection; the
// shared handle stays open. The destructor closes a connection still held.
// Errors: the registry's ("Datasource[%s] not config!", "sql: unknown driver ...") and the
// SQL interface's, unchanged; a failed PrepareDBConn leaves Conn as it was.
// Thread safety: a helper belongs to one thread at a time; helpers on different threads
// share the registry and the handles safely.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "toolkit/base/any.h"
#include "toolkit/base/error.h"
#include "toolkit/db/dbconn.h"

namespace project::db {

using toolkit::base::Any;
using toolkit::base::Error;
using toolkit::db::DBConn;

// A connection on the cached handle of cache id `id`, opened from datasourceid with dbname
// substituted for "$dbname$"; it does not own the handle (CloseDBFlag 0) and turns stale
// when the datasource is reconfigured.
std::pair<std::unique_ptr<DBConn>, Error> GetDBConnVarDBName(const std::string& id, const std::string& datasourceid,
                                                             const std::string& dbname);

class DAOHelper {
 public:
  DAOHelper() = default;
  DAOHelper(DAOHelper&&) = default;
  DAOHelper& operator=(DAOHelper&&) = default;
  ~DAOHelper() { (void)Close(); }

  std::string DatasourceID;  // also the cache id of the handle
  std::string DBName;        // substituted for "$dbname$"
  std::string FieldPrefix;   // filled by PrepareDBConn
  std::string FieldSuffix;   // filled by PrepareDBConn
  std::string DriverName;    // filled by PrepareDBConn
  std::unique_ptr<DBConn> Conn;

  // Makes sure Conn holds a connection that is not stale.
  Error PrepareDBConn();
  // Runs one statement with args bound to its `?` placeholders. Returns the rows affected,
  // or -1 with the statement text (empty when no connection could be prepared) and the error.
  std::tuple<std::int64_t, std::string, Error> ExecSQL(const std::string& statement, std::span<const Any> args = {});
  // Releases the connection; nothing to do (and no error) when there is none.
  Error Close();
};

// A helper for the datasource `name`, without a connection yet.
DAOHelper NewDAOHelper(std::string name);

}  // namespace project::db
