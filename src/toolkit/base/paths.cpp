#include "toolkit/base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace toolkit::base {

Error FileError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text), errnum);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(elem);
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ExtractFilePath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(std::string_view(p).substr(0, slash + 1));
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string DeleteFileNameExt(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(0, i));
  }
  return std::string(path);
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view path) {
  std::string base = PathBase(path);
  std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

const std::string& ProcessArg0() {
  static const std::string arg0 = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
  }();
  return arg0;
}

std::string ExecutableName() { return ExtractFileNameWithOutPathAndExt(ProcessArg0()); }

const std::string& GetExecuteFileDirectory() {
  static const std::string dir = [] {
    std::string cwd;
    if (char* c = ::getcwd(nullptr, 0)) {
      cwd = c;
      std::free(c);
    }
    const std::string& arg0 = ProcessArg0();
    std::size_t slash = arg0.rfind('/');
    if (slash == std::string::npos) return cwd;
    std::string folder = arg0.substr(0, slash + 1);
    if (folder.front() != '/') folder = cwd + "/" + folder;
    return CleanPath(folder);
  }();
  return dir;
}

const std::string& GetCurrentDirectory() { return GetExecuteFileDirectory(); }

std::pair<bool, Error> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, Error()};
  if (errno == ENOENT || errno == ENOTDIR) return {false, Error()};
  return {false, FileError("stat", path, errno)};
}

bool FileIsExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

Error MakeDirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return FileError("mkdir", path, ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirAll(trimmed.substr(0, slash))) return err;
  }
  if (::mkdir(trimmed.c_str(), 0777) != 0 && errno != EEXIST) return FileError("mkdir", path, errno);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::string(), FileError("open", path, errno)};
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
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
