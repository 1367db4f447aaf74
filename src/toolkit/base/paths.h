// Path and file helpers.
//
// Paths are texts in which both "\\" and "/" may occur. Failures are returned as Error
// values whose text names the operation, the path and the platform's reason, e.g.
// "open conf/x.json: no such file or directory". None of these functions logs.
// Thread safety: all functions may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/base/error.h"

namespace toolkit::base {

// The separator used wherever a folder and a file name are joined.
#ifdef _WIN32
inline constexpr std::string_view PathSeparator = "\\";
#else
inline constexpr std::string_view PathSeparator = "/";
#endif

// Folder part with "/" separators, cleaned ("a//b/../c" -> "a/c"); "." when there is none.
std::string ExtractFilePath(std::string_view path);
// Last element: "." for "", "/" when only separators remain.
std::string PathBase(std::string_view path);
// Path without the text from the last "." that has no "/" after it.
std::string DeleteFileNameExt(std::string_view path);
// PathBase without its extension: "C:\\apps\\svc.exe" -> "svc", "a.b.c" -> "a.b", ".x" -> "".
std::string ExtractFileNameWithOutPathAndExt(std::string_view path);
// Lexical clean-up of a "/"-separated path, as ExtractFilePath applies it.
std::string CleanPath(std::string_view path);

// The absolute folder of the path the process was started with (taken once); the working
// directory when that path has no folder, with the platform's separators. GetCurrentDirectory is
// the same value.
const std::string& GetExecuteFileDirectory();
const std::string& GetCurrentDirectory();
// The path the process was started with (its first command-line argument).
const std::string& ProcessArg0();
// The executable's name: ProcessArg0 without folder and extension.
std::string ExecutableName();

// (true, ok) when path exists as file or folder; (false, ok) when it does not; (false, err) otherwise.
std::pair<bool, Error> PathExists(const std::string& path);
bool FileIsExists(const std::string& path);
// The first candidate, in order, for which FileIsExists holds (a folder counts); none when
// no candidate exists. Configuration loaders use it to pick their file.
std::optional<std::string> FirstExistingPath(std::span<const std::string> candidates);
// Creates the folder with all missing parents (mode 0777); true when it exists afterwards.
bool ForceCreatePath(const std::string& path);
// Creates the folder of filepath (ExtractFilePath) with all missing parents.
Error ForceCreateFilePath(const std::string& filepath);
// The whole content of a file.
std::pair<std::string, Error> ReadFile(const std::string& path);

// "<op> <path>: <strerror(errnum)>", the platform's form of a file error.
Error FileError(std::string_view op, std::string_view path, int errnum);

}  // namespace toolkit::base
