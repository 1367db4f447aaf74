/*
 * Keeps datasource configurations and the handles opened from them in two tables, each under its
 * own lock, with a further lock in each cache entry. OpenDBConnExWithChangeDNA finds or creates an
 * entry, then copies the configuration and opens a handle while holding that entry's lock.
 * Changing the connection string or driver, or removing a datasource, first updates the
 * configuration table and then walks the cache to reset the entries that name it. A reset empties
 * the entry but leaves it in place, so the next open fills it again from the current
 * configuration.
 */
#include "toolkit/db/registry.h"

#include <unordered_map>

#include "toolkit/base/format.h"

namespace toolkit::db {

namespace {

using toolkit::base::ReaderLock;
using toolkit::base::SharedMutex;
using toolkit::base::WriterLock;

struct Tables {
  SharedMutex dbconfigLock;
  std::unordered_map<std::string, dbconfig_item> dbconfigMap GUARDED_BY(dbconfigLock);
  SharedMutex dbconnLock;
  std::unordered_map<std::string, std::shared_ptr<dbconn_item>> dbconnMap GUARDED_BY(dbconnLock);
};

// Never destroyed: cached handles live as long as the process, and connections keep
// referring to the entries' change counters.
Tables& State() {
  static Tables* tables = new Tables;
  return *tables;
}

// Leaves datasourceid and repldbname as they are: an entry without a handle counts as not opened
// whatever they say. The counter moves even if the entry held no handle.
void ResetLocked(dbconn_item& entry) REQUIRES(entry.lock) {
  if (entry.db) {
    (void)entry.db->Close();  // a reset throws the handle away however its close went
    entry.db.reset();
  }
  entry.config.reset();
  entry.changDNA.fetch_add(1);
}

// Searching resumes behind the inserted text, so a replacement that itself contains the pattern is
// not expanded again and the loop ends. With "db=$dbname$;" and "shop", the match at 3 gives
// "db=shop;" and the search goes on from 7. The pattern must not be empty.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

bool ConfigDatasource(const std::string& id, const std::string& connstring, const std::string& drivername,
                      const std::string& dbtype, const std::string& field_prefix, const std::string& field_suffix) {
  Tables& s = State();
  bool changed = false;
  {
    WriterLock lock(s.dbconfigLock);
    auto it = s.dbconfigMap.find(id);
    if (it == s.dbconfigMap.end()) {
      s.dbconfigMap.emplace(id, dbconfig_item{id, connstring, drivername, dbtype, field_prefix, field_suffix});
      // No reset is needed for a new id: a failed open caches no handle, so the next open looks
      // the configuration up again.
      return true;
    }
    dbconfig_item& item = it->second;
    if (item.connstring != connstring) {
      item.connstring = connstring;
      changed = true;
    }
    if (item.drivername != drivername) {
      item.drivername = drivername;
      changed = true;
    }
    item.field_prefix = field_prefix;
    item.field_suffix = field_suffix;
  }
  // Runs after dbconfigLock is released. An open holds its entry's lock while it waits for
  // dbconfigLock, so resetting with that lock held could deadlock.
  if (changed) ResetDBConnByDatasourceid(id);
  return changed;
}

bool RemoveDatasource(const std::string& id) {
  Tables& s = State();
  {
    WriterLock lock(s.dbconfigLock);
    if (s.dbconfigMap.erase(id) == 0) return false;
  }
  ResetDBConnByDatasourceid(id);
  return true;
}

// Returns a copy, so the caller can use it after the lock is gone and sees no later change.
std::optional<dbconfig_item> getDatasourceConfig(const std::string& id) {
  Tables& s = State();
  ReaderLock lock(s.dbconfigLock);
  auto it = s.dbconfigMap.find(id);
  if (it == s.dbconfigMap.end()) return std::nullopt;
  return it->second;
}

std::string GetDatasourceDriverName(const std::string& id) {
  auto config = getDatasourceConfig(id);
  return config ? config->drivername : std::string();
}

std::string GetDatasourceDBType(const std::string& id) {
  auto config = getDatasourceConfig(id);
  return config ? config->dbtype : std::string();
}

std::pair<std::string, std::string> GetDatasourceFieldPrefixAndSuffix(const std::string& id) {
  auto config = getDatasourceConfig(id);
  if (!config) return {};
  return {config->field_prefix, config->field_suffix};
}

// An existing entry is returned as it stands, even if it belongs to another datasource;
// datasourceid is used for a new entry only.
std::shared_ptr<dbconn_item> checkCreateDBConn(const std::string& id, const std::string& datasourceid) {
  Tables& s = State();
  {
    ReaderLock lock(s.dbconnLock);
    if (auto it = s.dbconnMap.find(id); it != s.dbconnMap.end()) return it->second;
  }
  WriterLock lock(s.dbconnLock);
  // Looks again under the write lock, since another thread may have added the entry after the read
  // lock was dropped. A null pointer means it was created just now.
  auto& entry = s.dbconnMap[id];
  if (!entry) entry = std::make_shared<dbconn_item>(id, datasourceid);
  return entry;
}

std::tuple<std::shared_ptr<DB>, std::shared_ptr<dbconn_item>, Error> OpenDBConnExWithChangeDNA(
    const std::string& id, const std::string& datasourceid, const std::string& dbname) {
  std::shared_ptr<dbconn_item> entry = checkCreateDBConn(id, datasourceid);
  // Must be called with the entry's lock held, shared or exclusive.
  auto opened = [&]() REQUIRES_SHARED(entry->lock) {
    return entry->db && entry->datasourceid == datasourceid && entry->repldbname == dbname;
  };
  {
    ReaderLock lock(entry->lock);
    if (opened()) return {entry->db, entry, {}};
  }
  WriterLock lock(entry->lock);
  // Another thread may have opened the handle between the two locks; without this check it would
  // be thrown away and opened twice.
  if (opened()) return {entry->db, entry, {}};
  // A handle opened for another datasource or database name must not serve the new ones.
  if (entry->db) ResetLocked(*entry);
  entry->datasourceid = datasourceid;
  entry->repldbname = dbname;
  entry->config = getDatasourceConfig(datasourceid);
  if (!entry->config) {
    // Here the entry comes back null too, whereas a failed Open below returns the entry along with
    // its error. Both leave the entry without a handle, so the next call tries again.
    return {nullptr, nullptr, CannotServeError(toolkit::base::Sprintf("Datasource[%s] not config!", datasourceid))};
  }
  auto [db, err] = Open(entry->config->drivername, ReplaceAll(entry->config->connstring, "$dbname$", dbname));
  if (!err) entry->db = db;
  return {db, entry, err};
}

void resetDBConn(dbconn_item& entry) {
  WriterLock lock(entry.lock);
  ResetLocked(entry);
}

void ResetDBConnByDatasourceid(const std::string& datasourceid) {
  Tables& s = State();
  ReaderLock lock(s.dbconnLock);
  for (auto& [id, entry] : s.dbconnMap) {
    bool matches = false;
    {
      ReaderLock entryLock(entry->lock);  // opening writes datasourceid under it
      matches = entry->datasourceid == datasourceid;
    }
    // The read lock on the entry has to be gone by now, because resetDBConn takes the same lock
    // for writing. If the entry has moved to another datasource in between, the reset merely costs
    // a reopening.
    if (matches) resetDBConn(*entry);
  }
}

}  // namespace toolkit::db
