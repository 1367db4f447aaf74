/*
 * Cleans and splits path texts, finds the folder the program was started from, tests and creates
 * folders, and reads whole files. The text helpers build on each other: ExtractFilePath ends in
 * CleanPath, and ForceCreateFilePath uses its result to know which folder to make. The start path
 * and its folder are worked out once, at first use, and kept. Folder creation and reading report
 * failures through FileError; functions that return only a bool drop the reason.
 */
#include "toolkit/base/paths.h"

#ifdef _WIN32
#include <direct.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "toolkit/base/platform.h"

namespace toolkit::base {
namespace {

#ifdef _WIN32
constexpr std::string_view kFolderSeparators = "/\\";
int MakeOneDir(const std::string& path) { return ::_mkdir(path.c_str()); }
#else
constexpr std::string_view kFolderSeparators = "/";
int MakeOneDir(const std::string& path) { return ::mkdir(path.c_str(), 0777); }
#endif

}  // namespace

Error FileError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::generic_category().message(errnum);
  return Error(std::move(text), static_cast<std::errc>(errnum));
}

std::string CleanPath(std::string_view path) {
  // lexically_normal leaves a trailing "/" ("a/." -> "a/") and "" as they are; a clean path has neither.
  std::string out = std::filesystem::path(path).lexically_normal().generic_string();
  // The size check keeps the root "/" whole.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string ExtractFilePath(std::string_view path) {
  std::string p(path);
  // Off Windows std::filesystem does not split at a backslash; this makes "C:\apps\svc.exe" give
  // "C:/apps".
  std::replace(p.begin(), p.end(), '\\', '/');
  return CleanPath(std::filesystem::path(p).parent_path().generic_string());
}

std::string PathBase(std::string_view path) {
  // Hand-written: path::filename() is "" after a trailing separator, and POSIX paths do not split at "\\".
  if (path.empty()) return ".";
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string DeleteFileNameExt(std::string_view path) {
  // Hand-written: path::extension() sees none in a name starting with "." (".x", ".."); this cuts there.
  for (std::size_t i = path.size(); i-- > 0;) {
    // A dot in a folder name is no extension: "a.b/c" comes back whole.
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(0, i));
  }
  return std::string(path);
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view path) {
  // Hand-written: path::stem() keeps ".x" whole, where here it is all extension.
  std::string base = PathBase(path);
  std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

const std::string& ProcessArg0() {
  static const std::string arg0 = ProcessArgument0();
  return arg0;
}

std::string ExecutableName() { return ExtractFileNameWithOutPathAndExt(ProcessArg0()); }

const std::string& GetExecuteFileDirectory() {
  // Worked out on the first call, so a relative start path resolves correctly only if the working
  // directory has not changed since the start.
  static const std::string dir = [] {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();  // "" when unknown
    const std::string& arg0 = ProcessArg0();
    std::size_t slash = arg0.find_last_of(kFolderSeparators);
    if (slash == std::string::npos) return cwd;
    // Keeping the separator makes "/svc" yield "/" rather than an empty path.
    std::filesystem::path folder(arg0.substr(0, slash + 1));
    if (!folder.is_absolute()) folder = std::filesystem::path(cwd) / folder;
    // Files are joined to it with PathSeparator: on Windows its own separators are "\\" too.
    return std::filesystem::path(CleanPath(folder.generic_string())).make_preferred().string();
  }();
  return dir;
}

const std::string& GetCurrentDirectory() { return GetExecuteFileDirectory(); }

std::pair<bool, Error> PathExists(const std::string& path) {
  std::error_code ec;  // stays clear for ENOENT and ENOTDIR, which mean "not there"
  const bool found = std::filesystem::exists(path, ec);
  if (ec) return {false, FileError("stat", path, ec.value())};
  return {found, Error()};
}

bool FileIsExists(const std::string& path) {
  std::error_code ec;
  // An error, such as a folder that may not be searched, counts as not there.
  return std::filesystem::exists(path, ec);
}

std::optional<std::string> FirstExistingPath(std::span<const std::string> candidates) {
  for (const std::string& path : candidates) {
    if (FileIsExists(path)) return path;
  }
  return std::nullopt;
}

namespace {

// Hand-written: create_directories does not tell which folder failed, and the error names it.
Error MakeDirAll(const std::string& path) {
  struct stat st;
  // An existing folder ends the recursion; stat follows links, so a link to a folder will do.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return FileError("mkdir", path, ENOTDIR);
  }
  // Without the trim, the parent of "a/b/" would come out as "a/b", the same folder.
  std::string trimmed = path;
  while (trimmed.size() > 1 && kFolderSeparators.find(trimmed.back()) != std::string_view::npos) trimmed.pop_back();
  std::size_t slash = trimmed.find_last_of(kFolderSeparators);
  // For "a/b/c" the calls make "a", then "a/b", then "a/b/c". A slash at 0 is the root, which
  // needs no making.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirAll(trimmed.substr(0, slash))) return err;
  }
  // EEXIST is accepted because another thread or process may create the folder after the stat
  // above.
  if (MakeOneDir(trimmed) != 0 && errno != EEXIST) return FileError("mkdir", path, errno);
  return Error();
}

}  // namespace

bool ForceCreatePath(const std::string& path) { return !MakeDirAll(path); }

Error ForceCreateFilePath(const std::string& filepath) {
  std::string folder = ExtractFilePath(filepath);
  if (FileIsExists(folder)) return Error();
  return MakeDirAll(folder);
}

std::pair<std::string, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | kOpenPrivate);
  if (fd < 0) return {std::string(), FileError("open", path, errno)};
  std::string data;
  struct stat st;
  // The size only saves reallocations; the loop reads to the end of the file, so one that grows or
  // reports size 0 is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return {std::string(), FileError("read", path, e)};
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(data), Error()};
}

}  // namespace toolkit::base
