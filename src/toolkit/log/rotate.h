// CheckRotateFile: moves an existing log file out of the way before a new one of the same
// name is opened.
//
// When path exists, "path.99" becomes "path.100" (replacing it), ..., "path.1" becomes
// "path.2", and path becomes "path.1", so at most 100 numbered files are kept. Renames of
// numbered files that fail are counted and reported once on the current standard error:
// "[<now>]CheckRotateFile, errcnt:<n>, last err:<error>\r\n"; only the final rename's
// failure is returned, as "CheckRotateFile Rename: <error>\n". Nothing at path: no change.
// Thread safety: any thread; concurrent rotations of the same path are the caller's fault.
#pragma once

#include <string>

#include "toolkit/base/error.h"

namespace toolkit::log {

toolkit::base::Error CheckRotateFile(const std::string& path);

}  // namespace toolkit::log
