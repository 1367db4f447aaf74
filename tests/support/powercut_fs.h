// A power-cut filesystem for one test: the program powercut-fs (powercut_fs/powercut_fs.c)
// mounted over a folder, so that a test can throw away, as a machine losing power does, every
// change not yet made durable (file data and size until the file is fsync'ed, directory
// entries until their folder is fsync'ed) and then look at what the folder holds.
//
// Needs Linux with /dev/fuse, fusermount3 and root; on Windows Mount always gives null ("no
// FUSE on Windows"). The program's output is kept beside the mount point until the object
// dies; its stderr comes with the reason for a failed mount.
// Errors: Mount gives null with the reason; Cut and Unmount give false; nothing throws.
// Thread safety: one thread at a time; the mount itself serves any process.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace test {

// A power-cut filesystem mounted over a folder for one test: a pass-through of backing at a
// mount point of its own, whose unsynced changes a Cut() throws away.
class PowerCutFs {
 public:
  // Mounts backing (an existing folder) at a new temporary mount point; null with the reason
  // when that cannot be done here (no /dev/fuse, no fusermount3, not root, mount failed).
  static std::unique_ptr<PowerCutFs> Mount(const std::string& backing, std::string& reason);
  // Unmounts (without a cut) if still mounted, waits for the program, removes the mount point.
  ~PowerCutFs();
  PowerCutFs(const PowerCutFs&) = delete;
  PowerCutFs& operator=(const PowerCutFs&) = delete;

  const std::string& MountPoint() const { return mountPoint_; }
  const std::string& Backing() const { return backing_; }
  // Throws away every change not made durable, unmounts, and waits for the program to end;
  // false (with nothing thrown) when the cut could not be made. After it, Backing() holds
  // exactly what a machine that lost power would find on its disk.
  bool Cut();
  // Unmounts keeping everything (a clean shutdown); false on failure.
  bool Unmount();

 private:
  PowerCutFs(std::string backing, std::string folder);

  std::string backing_;
  std::string folder_;      // holds the mount point and the program's output
  std::string mountPoint_;  // folder_/mnt
  std::unique_ptr<Process> program_;
  bool mounted_ = false;
};

#ifdef _WIN32
inline std::unique_ptr<PowerCutFs> PowerCutFs::Mount(const std::string&, std::string& reason) {
  reason = "no FUSE on Windows";
  return nullptr;
}
inline PowerCutFs::~PowerCutFs() = default;
inline bool PowerCutFs::Cut() { return false; }
inline bool PowerCutFs::Unmount() { return false; }
#endif

}  // namespace test
