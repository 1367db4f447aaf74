/*
 * Collects field values and turns them into an INSERT statement, with the values either written as
 * literals or passed as arguments. Both forms share Build, which walks valsMap once and writes
 * columns and values in step. Building does not empty the map, so values carry over to the next
 * statement until Clear.
 */
#include "toolkit/db/insert_builder.h"

#include <stdexcept>

#include "toolkit/db/sql_literal.h"

namespace toolkit::db {

RecUpdateUpbuilder NewRecUpdateUpbuilder() { return RecUpdateUpbuilder(); }

void RecUpdateUpbuilder::Clear() { valsMap.clear(); }

void RecUpdateUpbuilder::SetValue(std::string field, Any value) {
  if (OnSetValue) OnSetValue(field, value);
  // The hook above has already seen the text $now$, not the time that replaces it.
  if (const std::string* text = value.Text(); text != nullptr && *text == "$now$") {
    value = toolkit::base::DateTime::LocalNow();
  }
  valsMap.insert_or_assign(std::move(field), std::move(value));
}

void RecUpdateUpbuilder::SetValues(std::span<const Any> pairs) {
  if (pairs.size() % 2 != 0) throw std::invalid_argument("kv Pairs 长度必须是双数");
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const std::string* name = pairs[i].Text();
    // A pair whose name is not text is skipped together with its value.
    if (name == nullptr) continue;
    std::string field = *name;
    Any value = pairs[i + 1];
    if (OnSetValue) OnSetValue(field, value);
    valsMap.insert_or_assign(std::move(field), std::move(value));
  }
}

std::string RecUpdateUpbuilder::FieldSQLV(std::string_view field) const {
  std::string out;
  out.reserve(FieldPrefix.size() + field.size() + FieldSuffix.size());
  out.append(FieldPrefix).append(field).append(FieldSuffix);
  return out;
}

template <class WriteValue>
std::string RecUpdateUpbuilder::Build(std::string_view table, WriteValue writeValue) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, 2);
  std::string columns = "INSERT INTO ";
  columns.append(table).append(" (");
  std::string values = " VALUES(";
  bool first = true;
  for (const auto& [name, stored] : valsMap) {
    // A field is left out when its name followed by a semicolon occurs in the list, so the last
    // entry needs one too.
    if (!ingoreInsertFields.empty() && ingoreInsertFields.find(name + ";") != std::string::npos) continue;
    if (!first) {
      columns += ',';
      values += ',';
    }
    first = false;
    std::string field = name;
    Any value = stored;
    // When the hook returns true the value goes into the SQL text itself, and BuildInsertParams
    // adds neither a placeholder nor an argument for it.
    if (OnConvertSQLValueFunc && OnConvertSQLValueFunc(field, value)) {
      value.AppendDefaultText(values);
    } else {
      writeValue(std::move(value), values);
    }
    columns += FieldSQLV(field);
  }
  return columns + ")" + values + ")";
}

std::string RecUpdateUpbuilder::BuildInsert(std::string_view table) {
  return Build(table, [](const Any& value, std::string& values) { values += ToSQLVal(value); });
}

InsertStatement RecUpdateUpbuilder::BuildInsertParams(std::string_view table) {
  InsertStatement out;
  out.sql = Build(table, [&out](Any value, std::string& values) {
    // Placeholder and argument are added in the same call, which keeps the nth ? paired with the
    // nth argument.
    values += '?';
    out.args.push_back(std::move(value));
  });
  return out;
}

}  // namespace toolkit::db
