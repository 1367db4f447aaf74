#include "project/db/dao_helper.h"

#include "project/db/datasource_config.h"
#include "toolkit/db/registry.h"

namespace project::db {

std::pair<std::unique_ptr<DBConn>, Error> GetDBConnVarDBName(const std::string& id, const std::string& datasourceid,
                                                             const std::string& dbname) {
  auto [handle, entry, err] = toolkit::db::OpenDBConnExWithChangeDNA(id, datasourceid, dbname);
  if (err) return {nullptr, err};
  auto conn =
      toolkit::db::NewDBConnWithDriverName(std::move(handle), toolkit::db::GetDatasourceDriverName(datasourceid),
                                           toolkit::db::GetDatasourceDBType(datasourceid));
  conn->CloseDBFlag = 0;  // the handle belongs to the connection cache
  // The counter lives inside the cache entry, which is never removed; sharing ownership of
  // the entry keeps it valid for as long as the connection looks at it.
  conn->ConfigChangeDNA(DBConn::ChangeCounter(entry, &entry->changDNA));
  return {std::move(conn), Error()};
}

Error DAOHelper::PrepareDBConn() {
  if (Conn && !Conn->IsClosed()) return {};
  auto [conn, err] = GetDBConnVarDBName(DatasourceID, DatasourceID, DBName);
  if (err) return err;
  Conn = std::move(conn);  // a stale connection is dropped without Close: its handle is gone
  DriverName = Conn->DriverName();
  std::tie(FieldPrefix, FieldSuffix) = GetDBConfigFieldPrefixAndSuffix(DatasourceID);
  return {};
}

std::tuple<std::int64_t, std::string, Error> DAOHelper::ExecSQL(const std::string& statement,
                                                                std::span<const Any> args) {
  if (Error err = PrepareDBConn()) return {-1, std::string(), err};
  auto [rows, err] = Conn->ExecSql(statement, args);
  if (err) return {-1, statement, err};
  return {rows, std::string(), Error()};
}

Error DAOHelper::Close() {
  std::unique_ptr<DBConn> conn = std::move(Conn);
  if (!conn) return {};
  (void)conn->AutoDoneTrans();
  return conn->Close();
}

DAOHelper NewDAOHelper(std::string name) {
  DAOHelper helper;
  helper.DatasourceID = std::move(name);
  return helper;
}

}  // namespace project::db
