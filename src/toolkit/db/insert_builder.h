// RecUpdateUpbuilder: collects field/value pairs and writes one INSERT statement for them.
//
// BuildInsert inlines every value as an SQL literal (ToSQLVal):
//   INSERT INTO <table> (<f1>,<f2>) VALUES(<v1>,<v2>)
// BuildInsertParams writes the same columns with `?` placeholders and returns the values as
// a list to bind, so one statement text serves every row and is prepared once.
// The value map iterates in field-name order; callers must not rely on any column order,
// only on the column and value lists corresponding position by position. A field whose
// name followed by ";" occurs anywhere in the insert-ignore list is left out. Hooks:
// OnSetValue may rewrite a pair as it is stored; OnConvertSQLValueFunc may rewrite a pair as
// it is written and, returning true, have its value written as its "%v" text, unquoted
// (also by BuildInsertParams); BeforeBuildFunc is called with the number 2 before a build.
// Errors: SetValues with an odd number of arguments throws std::invalid_argument
// "kv Pairs 长度必须是双数" (a fault of the caller) and stores nothing.
// Thread safety: none; a builder belongs to one thread at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/base/any.h"

namespace toolkit::db {

using toolkit::base::Any;

// An INSERT statement with `?` placeholders and the values to bind to them, in order.
struct InsertStatement {
  std::string sql;
  toolkit::base::AnyList args;
};

class RecUpdateUpbuilder {
 public:
  std::string KeyFields;    // set by callers for update statements; not read here
  std::string Uptablename;  // set by callers for update statements; not read here
  std::string FieldPrefix;  // written in front of every field name
  std::string FieldSuffix;  // written after every field name
  std::function<bool(RecUpdateUpbuilder& builder, int kind)> BeforeBuildFunc;
  std::function<void(std::string& field, Any& value)> OnSetValue;
  std::function<bool(std::string& field, Any& value)> OnConvertSQLValueFunc;

  // Removes every pair.
  void Clear();
  // Stores one pair, replacing an earlier value of the field; the text "$now$" stores the
  // current local date-time instead.
  void SetValue(std::string field, Any value);
  // Stores the pairs of a flat list (name, value, name, value, ...); a pair whose name is not
  // a text is skipped; "$now$" is kept as text.
  void SetValues(std::span<const Any> pairs);
  void SetValues(std::initializer_list<Any> pairs) { SetValues(std::span<const Any>(pairs.begin(), pairs.size())); }
  // FieldPrefix, the field and FieldSuffix joined.
  std::string FieldSQLV(std::string_view field) const;
  std::string BuildInsert(std::string_view table);
  InsertStatement BuildInsertParams(std::string_view table);
  // The insert-ignore list: field names, each followed by ";".
  void SetIgnoreInsertFields(std::string list) { ingoreInsertFields = std::move(list); }

 private:
  // Writes the statement; writeValue(value, values part) renders a value that no hook took over.
  template <class WriteValue>
  std::string Build(std::string_view table, WriteValue writeValue);

  std::string ingoreInsertFields;
  std::map<std::string, Any, std::less<>> valsMap;
};

RecUpdateUpbuilder NewRecUpdateUpbuilder();

}  // namespace toolkit::db
