// MaskConnString: a connection string fit for a log line, its password replaced by "***".
//
// Masks the value of every Password / Pwd key (any case) in key=value strings, ODBC/ADO
// ("Pwd={a;b}};") and libpq ("password='a b'") alike, the password of a URI's
// "user:password@" part, and a password=... parameter of a URI's query. Values may be
// braced, quoted or bare; a bare value ends at ";", at white space that is followed by the
// next key=, or at the end. Empty passwords and everything else stay as they are.
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace toolkit::db {

std::string MaskConnString(std::string_view text);

}  // namespace toolkit::db
