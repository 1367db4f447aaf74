#include "support/powercut_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace test {
namespace {

using namespace std::chrono_literals;

// The full path of program in PATH, or "" when it is not there.
std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + program;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

const std::string& Fusermount() {
  static const std::string path = FindProgram("fusermount3");
  return path;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs fusermount3 with flag ("-u", "-uz") on mountPoint, its output in folder; whether it
// succeeded.
bool RunFusermount(const std::string& flag, const std::string& mountPoint, const std::string& folder) {
  try {
    Process fusermount(Fusermount(), folder, {flag, mountPoint});
    const std::optional<ExitStatus> status = fusermount.Wait(10s);
    return status && status->ExitedWith(0);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

PowerCutFs::PowerCutFs(std::string backing, std::string folder)
    : backing_(std::move(backing)), folder_(std::move(folder)), mountPoint_(folder_ + "/mnt") {}

std::unique_ptr<PowerCutFs> PowerCutFs::Mount(const std::string& backing, std::string& reason) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason = "no usable /dev/fuse here";
    return nullptr;
  }
  if (::geteuid() != 0) {
    reason = "mounting the power-cut filesystem needs root";
    return nullptr;
  }
  if (Fusermount().empty()) {
    reason = "fusermount3 is not installed";
    return nullptr;
  }
  std::error_code ec;
  const std::filesystem::path absoluteBacking = std::filesystem::absolute(backing, ec);
  if (ec || !std::filesystem::is_directory(absoluteBacking, ec)) {
    reason = "no folder " + backing + " to mount";
    return nullptr;
  }
  std::string folder = (std::filesystem::temp_directory_path(ec) / "powercut-XXXXXX").string();
  if (ec || ::mkdtemp(folder.data()) == nullptr) {
    reason = "cannot make a folder for the mount point";
    return nullptr;
  }
  std::unique_ptr<PowerCutFs> fs(new PowerCutFs(backing, folder));
  for (const char* sub : {"/mnt", "/fs", "/umount"}) std::filesystem::create_directory(folder + sub, ec);
  try {
    fs->program_ = std::make_unique<Process>(POWERCUT_FS_BINARY, folder + "/fs",
                                             std::vector<std::string>{absoluteBacking.string(), fs->mountPoint_});
  } catch (const std::exception& e) {
    reason = e.what();
    return nullptr;
  }
  // From here a failure unmounts whatever showed up meanwhile.
  fs->mounted_ = true;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Exists(fs->mountPoint_ + "/.powercut")) {
    if (fs->program_->Wait(0ms)) {
      reason = "powercut-fs ended at start: " + fs->program_->Stderr();
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      reason = "the mount did not show up within 10 s: " + fs->program_->Stderr();
      return nullptr;
    }
    std::this_thread::sleep_for(5ms);
  }
  return fs;
}

PowerCutFs::~PowerCutFs() {
  if (mounted_) Unmount();
  program_.reset();
  std::error_code ec;
  // Never removed recursively: a mount left behind would lead into the backing folder.
  std::filesystem::remove(mountPoint_, ec);
  std::filesystem::remove_all(folder_ + "/fs", ec);
  std::filesystem::remove_all(folder_ + "/umount", ec);
  std::filesystem::remove(folder_, ec);
}

bool PowerCutFs::Cut() {
  if (!mounted_) return false;
  const int control = ::open((mountPoint_ + "/.powercut").c_str(), O_WRONLY | O_CLOEXEC);
  // The write returns once the backing folder holds the durable state.
  const bool cut = control >= 0 && ::write(control, "cut", 3) == 3;
  if (control >= 0) ::close(control);
  const bool unmounted = Unmount();
  return cut && unmounted;
}

bool PowerCutFs::Unmount() {
  if (!mounted_) return false;
  mounted_ = false;
  const std::string umountFolder = folder_ + "/umount";
  // Busy while a file on the mount is open. Detached then, the mount would serve until the
  // last one is closed: the program is asked to stop at once instead (a clean end too).
  bool detached = RunFusermount("-u", mountPoint_, umountFolder);
  for (const auto deadline = std::chrono::steady_clock::now() + 300ms;
       !detached && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    detached = RunFusermount("-u", mountPoint_, umountFolder);
  }
  const bool lazy = !detached && RunFusermount("-uz", mountPoint_, umountFolder);
  detached = detached || lazy;
  std::optional<ExitStatus> status = program_->Wait(lazy ? 0ms : 10s);
  if (!status) {
    program_->Stop();
    status = program_->Wait(10s);
  }
  if (!status) {
    program_->Kill();
    status = program_->Wait(10s);
    RunFusermount("-uz", mountPoint_, umountFolder);  // the mount of a program that is gone
    return false;
  }
  return detached && status->ExitedWith(0);
}

}  // namespace test
