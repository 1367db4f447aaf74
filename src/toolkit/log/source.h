// The Source text of a log record: where in the code the record was made.
//
// SourceOf gives the module path of the caller's file (the path below the last "src/" folder,
// without its extension; the base name without extension for a file outside any "src/"),
// ".", the calling function's bare name, ":" and the line in decimal:
// "app/ingest.HandleDeviceDataPost:57". The bare name is the last component of the
// qualified name, without return type, parameters, qualifiers or template arguments
// ("operator()" and "~Type" included); a lambda is named after its enclosing function
// with ".lambda" ("Serve.lambda"), or "lambda" at namespace scope.
// The text lives in a process-wide table for the rest of the process (a program has few call
// sites), so a record can point at it instead of copying it.
// Nothing fails. Thread safety: any thread; each thread keeps a small cache of its own.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace toolkit::log {

std::string_view SourceOf(const std::source_location& where);

// The two halves of the prefix, exposed for their tests.
std::string_view ModulePath(std::string_view file);
std::string BareFunctionName(std::string_view signature);

}  // namespace toolkit::log
