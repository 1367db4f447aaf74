// Error texts of the system that differ between POSIX and Windows, for tests that check the
// exact messages the code builds from them.
#pragma once

#include <string>

namespace test {

// Reading a folder as if it were a file: POSIX opens it and refuses the read, Windows refuses
// to open it.
inline std::string FolderReadError(const std::string& path) {
#ifdef _WIN32
  return "open " + path + ": Permission denied";
#else
  return "read " + path + ": Is a directory";
#endif
}

// Renaming a file onto a folder: Windows' C runtime refuses as it does for any existing target.
#ifdef _WIN32
inline constexpr const char* kRenameOntoFolder = "File exists";
#else
inline constexpr const char* kRenameOntoFolder = "Is a directory";
#endif

// Binding a port another socket listens on. Windows words it as its error tables have it (Wine
// has no text for it at all), so there only what comes before the reason is checked.
#ifdef _WIN32
inline constexpr const char* kAddressInUse = "";
#else
inline constexpr const char* kAddressInUse = "Address already in use";
#endif

}  // namespace test
