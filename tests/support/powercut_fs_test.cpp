// The power-cut filesystem through its wrapper: real files changed through the mount, a cut
// (or a clean unmount), then what the backing folder holds.
#include "support/powercut_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using test::PowerCutFs;

// Ten distinct bytes, each equal to its own offset, so expected strings can be read by position:
// "abc" written at 2 gives "01abc56789". It is defined before the case tables, which copy it while
// globals are initialised in order of definition.
const std::string kOriginal = "0123456789";  // "file" in the backing folder before the mount

// A failed open is reported but does not stop the test; the caller goes on with -1 and its next
// calls fail too. The mode 0644 matters only with O_CREAT. O_CLOEXEC keeps the descriptor out of
// programs started later, though a plain fork still inherits it.
int Open(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  return fd;
}

// One pwrite has to take the whole text, so a short write counts as a failure. An offset past the
// end leaves a gap that reads as zero bytes.
void WriteAt(int fd, off_t offset, const std::string& text) {
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size())) << std::strerror(errno);
}

void Fsync(int fd) { EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno); }

// Writes text at offset of the file at path (made when missing), without a sync.
void Write(const std::string& path, off_t offset, const std::string& text) {
  // There is no O_TRUNC, so bytes outside the written range stay. When the file is made here, its
  // entry in the folder is a second unsynced change beside the data.
  const int fd = Open(path, O_WRONLY | O_CREAT);
  WriteAt(fd, offset, text);
  ::close(fd);
}

// fsync acts on the file, not on the descriptor, so this fresh read-only descriptor also covers
// writes made earlier through others that are already closed.
void SyncFile(const std::string& path) {
  const int fd = Open(path, O_RDONLY);
  Fsync(fd);
  ::close(fd);
}

// Syncing a folder secures its entries (names made, removed or renamed in it), not the data of the
// files they name.
void SyncFolder(const std::string& path) {
  const int fd = Open(path, O_RDONLY | O_DIRECTORY);
  Fsync(fd);
  ::close(fd);
}

void Rename(const std::string& from, const std::string& to) {
  EXPECT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to << ": " << std::strerror(errno);
}

void Unlink(const std::string& path) { EXPECT_EQ(::unlink(path.c_str()), 0) << path << ": " << std::strerror(errno); }

// These two markers stand beside real contents in the expected maps, so no test file may hold
// exactly this text. Seed() also reads kMissing as an order to erase.
const std::string kMissing = "<missing>";
const std::string kFolder = "<folder>";

// An empty file gives "" and one that cannot be opened gives kMissing, so a test can tell "kept
// but empty" from "gone".
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kMissing;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry under folder by its relative path: a file's contents, kFolder, or "-> target".
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> tree;
  // The iterator does not descend into symlinked folders by default. Its order is unspecified, but
  // the map sorts by path, so trees compare reliably.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().lexically_relative(folder).generic_string();
    // This test has to come first: is_directory() follows links, and a link to a file would
    // otherwise be recorded with its target's contents.
    if (entry.is_symlink())
      tree[path] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[path] = kFolder;
    else
      tree[path] = Contents(entry.path().string());
  }
  return tree;
}

// The backing folder as the mount found it, with changes (kMissing removes an entry).
std::map<std::string, std::string> Seed(const std::map<std::string, std::string>& changes = {}) {
  // Keys are matched exactly: erasing "folder" leaves "folder/inner" in the map, so a case that
  // removes a folder must name its children as well.
  std::map<std::string, std::string> tree = {
      {"file", kOriginal}, {"old", "old"}, {"folder", kFolder}, {"folder/inner", "inner"}};
  for (const auto& [path, value] : changes) {
    if (value == kMissing)
      tree.erase(path);
    else
      tree[path] = value;
  }
  return tree;
}

// A table case by its name, in test listings and failures, and as its test's name.
template <class Case>
  requires requires(const Case& c) { c.name; }
// GoogleTest finds this by argument-dependent lookup. The requires clause limits it to types with
// a name, so it does not take over the printing of other types in this namespace.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}
// GoogleTest builds the test name from this, as in
// PowerCutFs/DataDurability.CutKeepsWhatWasSynced/UnsyncedWrite, so a case name must be unique in
// its table and hold just letters, digits or underscores.
constexpr auto CaseName = [](const auto& info) { return std::string(info.param.name); };

// A mount over a backing folder that holds Seed().
class PowerCutFsTest : public ::testing::Test {
 protected:
  // The files are written straight to the backing folder before mounting, so they are the state a
  // cut must return to. Each temporary stream closes, and so flushes, at the end of its statement.
  void SetUp() override {
    std::ofstream(backing_.Path() + "/file") << kOriginal;
    std::ofstream(backing_.Path() + "/old") << "old";
    std::filesystem::create_directory(backing_.Path() + "/folder");
    std::ofstream(backing_.Path() + "/folder/inner") << "inner";
    std::string reason;
    fs_ = PowerCutFs::Mount(backing_.Path(), reason);
    // Skipping here also keeps the test body from running, which is why the tests can use fs_
    // without a null check.
    if (!fs_) GTEST_SKIP() << reason;
  }

  // path in the mount, and in the backing folder.
  std::string M(const std::string& path = "") const { return fs_->MountPoint() + "/" + path; }
  // With no argument M() and B() end in a slash, and the entry cases rely on that when they append
  // a name directly to the mount path.
  std::string B(const std::string& path = "") const { return backing_.Path() + "/" + path; }

  // The order of these two members matters: fs_ is destroyed first, so the mount is gone before
  // the folder under it is removed.
  test::TempDir backing_;
  std::unique_ptr<PowerCutFs> fs_;
};

// File data and size: a change is kept when the file was synced after it.
struct DataCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. An ASSERT inside one
  // returns from that lambda alone, and the test body still runs on.
  void (*change)(const std::string& file);  // on "file" in the mount
  std::string visible;                      // "file" through the mount before the cut
  std::string afterCut;                     // "file" in the backing folder after it
};

class DataDurability : public PowerCutFsTest, public ::testing::WithParamInterface<DataCase> {};

// Reading through the mount first shows that a running program sees unsynced changes as usual; the
// same file is then read in the backing folder, where just the synced state may remain.
TEST_P(DataDurability, CutKeepsWhatWasSynced) {
  GetParam().change(M("file"));
  EXPECT_EQ(Contents(M("file")), GetParam().visible);
  ASSERT_TRUE(fs_->Cut());
  EXPECT_EQ(Contents(B("file")), GetParam().afterCut);
}

// Must stay above kDataCases, whose expected strings are built from it during initialisation.
const std::string kManyAppends(2000, 'x');

const DataCase kDataCases[] = {
    {"UnsyncedWrite", [](const std::string& f) { Write(f, 2, "abc"); }, "01abc56789", kOriginal},
    {"FsyncedWrite",
     [](const std::string& f) {
       const int fd = Open(f, O_WRONLY);
       WriteAt(fd, 2, "abc");
       Fsync(fd);
       ::close(fd);
     },
     "01abc56789", "01abc56789"},
    {"FdatasyncedWrite",
     [](const std::string& f) {
       // fdatasync may leave out metadata not needed to read the data back, but the data itself
       // has to survive just as with fsync.
       const int fd = Open(f, O_WRONLY);
       WriteAt(fd, 2, "abc");
       EXPECT_EQ(::fdatasync(fd), 0);
       ::close(fd);
     },
     "01abc56789", "01abc56789"},
    {"SyncThroughAnotherDescriptor",
     [](const std::string& f) {
       // Write() closes its descriptor, and closing is not a sync; what keeps the bytes is the
       // later fsync through a different descriptor.
       Write(f, 0, "abc");
       SyncFile(f);
     },
     "abc3456789", "abc3456789"},
    {"WritesAfterTheSyncRollBackToIt",
     [](const std::string& f) {
       // The sync fixes "01abc56789". Then XYZW covers bytes 4 to 7, including the synced "c", Q
       // replaces byte 0, and "tail" at 12 leaves zeros at 10 and 11, 16 bytes in all. The
       // expected string needs an explicit length because a C string would end at the first zero.
       const int fd = Open(f, O_WRONLY);
       WriteAt(fd, 2, "abc");
       Fsync(fd);
       WriteAt(fd, 4, "XYZW");
       WriteAt(fd, 0, "Q");
       WriteAt(fd, 12, "tail");
       ::close(fd);
     },
     std::string("Q1abXYZW89\0\0tail", 16), "01abc56789"},
    {"ManySmallAppendsPartlySynced",
     [](const std::string& f) {
       // The fsync comes after append 1000 of 2000, so 10 + 1000 bytes must survive and the later
       // 1000 must be cut off again.
       const int fd = Open(f, O_WRONLY);
       for (std::size_t i = 0; i < kManyAppends.size(); ++i) {
         WriteAt(fd, static_cast<off_t>(kOriginal.size() + i), "x");
         if (i + 1 == kManyAppends.size() / 2) Fsync(fd);
       }
       ::close(fd);
     },
     kOriginal + kManyAppends, kOriginal + kManyAppends.substr(0, kManyAppends.size() / 2)},
    {"UnsyncedFtruncate",
     [](const std::string& f) {
       const int fd = Open(f, O_WRONLY);
       EXPECT_EQ(::ftruncate(fd, 3), 0);
       ::close(fd);
     },
     "012", kOriginal},
    {"FsyncedFtruncate",
     [](const std::string& f) {
       const int fd = Open(f, O_WRONLY);
       EXPECT_EQ(::ftruncate(fd, 3), 0);
       Fsync(fd);
       ::close(fd);
     },
     "012", "012"},
    {"UnsyncedTruncateByPath", [](const std::string& f) { EXPECT_EQ(::truncate(f.c_str(), 4), 0); }, "0123", kOriginal},
    {"TruncatedThenRegrownUnsynced",
     [](const std::string& f) {
       // Cut to "01" and then written at 6, the file reads zeros at 2 to 5: the old digits must
       // not show through, yet the power cut has to bring all ten back.
       const int fd = Open(f, O_WRONLY);
       EXPECT_EQ(::ftruncate(fd, 2), 0);
       WriteAt(fd, 6, "ab");
       ::close(fd);
     },
     std::string("01\0\0\0\0ab", 8), kOriginal},
    {"UnsyncedOpenWithTruncate", [](const std::string& f) { ::close(Open(f, O_WRONLY | O_TRUNC)); }, "", kOriginal},
    {"FsyncedOpenWithTruncate",
     [](const std::string& f) {
       // The truncation happens in open() itself, so this one fsync covers both the emptying and
       // the new three bytes.
       const int fd = Open(f, O_WRONLY | O_TRUNC);
       WriteAt(fd, 0, "new");
       Fsync(fd);
       ::close(fd);
     },
     "new", "new"},
    {"UnsyncedFallocateGrowth",
     [](const std::string& f) {
       // Mode 0 over 16 bytes grows the file from 10 to 16: the digits stay and six zero bytes
       // follow.
       const int fd = Open(f, O_WRONLY);
       EXPECT_EQ(::fallocate(fd, 0, 0, 16), 0) << std::strerror(errno);
       ::close(fd);
     },
     kOriginal + std::string(6, '\0'), kOriginal},
    {"UnsyncedPunchedHole",
     [](const std::string& f) {
       // Linux demands KEEP_SIZE with PUNCH_HOLE, so bytes 1 to 3 become zero and the length stays
       // 10. The expected literal is split after the last \0 because "\0456" would be read as the
       // octal escape \045 followed by a 6.
       const int fd = Open(f, O_WRONLY);
       EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 1, 3), 0) << std::strerror(errno);
       ::close(fd);
     },
     std::string("0\0\0\0"
                 "456789",
                 10),
     kOriginal},
    // The kernel writes a shared mapping's pages back whenever it likes; a cut drops them
    // unless msync asked for them to be synced.
    {"UnsyncedSharedMapping",
     [](const std::string& f) {
       // A writable shared mapping needs a descriptor open for reading too, hence O_RDWR.
       const int fd = Open(f, O_RDWR);
       void* map = ::mmap(nullptr, kOriginal.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
       ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
       std::memcpy(map, "mm", 2);
       ::munmap(map, kOriginal.size());
       ::close(fd);
     },
     "mm23456789", kOriginal},
    {"MsyncedSharedMapping",
     [](const std::string& f) {
       const int fd = Open(f, O_RDWR);
       void* map = ::mmap(nullptr, kOriginal.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
       ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
       std::memcpy(map, "mm", 2);
       // MS_SYNC waits for the changed pages to be written and synced, so it counts like an fsync
       // of the file, with no fsync call made here.
       EXPECT_EQ(::msync(map, kOriginal.size(), MS_SYNC), 0);
       ::munmap(map, kOriginal.size());
       ::close(fd);
     },
     "mm23456789", "mm23456789"},
};

INSTANTIATE_TEST_SUITE_P(PowerCutFs, DataDurability, ::testing::ValuesIn(kDataCases), CaseName);

// Overlapping writes of many sizes over a larger file, synced half-way: the cut must give
// back each byte as it was at the sync, whichever write touched it first.
TEST_F(PowerCutFsTest, ScatteredOverwritesRollBackToTheSync) {
  // The model string repeats each operation in memory. The new file and its folder are synced at
  // the start, since otherwise the cut would take away the entry itself, whatever its data.
  std::string model(64 * 1024, '.');
  Write(M("big"), 0, model);
  SyncFile(M("big"));
  SyncFolder(M());
  const int fd = Open(M("big"), O_RDWR);
  // A fixed seed makes each run repeat the same writes. Unsigned overflow wraps by definition, and
  // the shift drops the low bits, which are the least random in this kind of generator.
  std::uint32_t random = 12345;
  const auto next = [&random](std::uint32_t bound) {
    random = random * 1103515245 + 12345;
    return (random >> 8) % bound;
  };
  std::string atSync;
  for (int i = 0; i < 600; ++i) {
    // The bound follows the current size, so an offset can lie up to 4095 bytes past the end and
    // leave a hole, while lengths run from 1 to 5000.
    const std::size_t offset = next(static_cast<std::uint32_t>(model.size() + 4096));
    const std::string text(1 + next(5000), static_cast<char>('a' + i % 26));
    WriteAt(fd, static_cast<off_t>(offset), text);
    // The hole must be filled before replace(), which throws when the position is beyond the end.
    // When the text runs past the end, replace() extends the string as the write extends the file.
    if (offset > model.size()) model.resize(offset, '\0');
    model.replace(offset, text.size(), text);
    // Halving happens at i = 0, 97, 194 and 291 before the sync and at 388, 485 and 582 after it,
    // so the rollback also has to restore bytes that were truncated and then written over.
    if (i % 97 == 0) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(model.size() / 2)), 0);
      model.resize(model.size() / 2);
    }
    // The remaining 299 rounds are unsynced and must all be undone.
    if (i == 300) {
      Fsync(fd);
      atSync = model;
    }
  }
  ::close(fd);
  EXPECT_EQ(Contents(M("big")), model);
  ASSERT_TRUE(fs_->Cut());
  EXPECT_EQ(Contents(B("big")), atSync);
}

// Directory entries: a change is kept when its folder (both, across folders) was synced after it.
struct EntryCase {
  const char* name;
  void (*change)(const std::string& mount);  // mount: the mount point, with a slash
  // The whole expected tree, not just the changed entry, so anything left behind in the backing
  // folder by the undo fails the case as well.
  std::map<std::string, std::string> afterCut;
};

class EntryDurability : public PowerCutFsTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryDurability, CutKeepsWhatWasSynced) {
  GetParam().change(M());
  ASSERT_TRUE(fs_->Cut());
  EXPECT_EQ(Tree(B()), GetParam().afterCut);
}

const EntryCase kEntryCases[] = {
    {"CreatedFileWithDataSyncedButNotItsFolder",
     [](const std::string& m) {
       // The data is durable but the name is not, so no entry for the file may appear after the
       // cut.
       Write(m + "new", 0, "data");
       SyncFile(m + "new");
     },
     Seed()},
    {"CreatedFileWithItsFolderSynced",
     [](const std::string& m) {
       Write(m + "new", 0, "data");
       SyncFile(m + "new");
       SyncFolder(m);
     },
     Seed({{"new", "data"}})},
    {"CreatedFileKeepsOnlySyncedData",
     [](const std::string& m) {
       // The reverse: the name is durable while the data is not, so the file comes back with its
       // size at creation, zero.
       Write(m + "new", 0, "data");
       SyncFolder(m);
     },
     Seed({{"new", ""}})},
    {"UnsyncedMkdir", [](const std::string& m) { EXPECT_EQ(::mkdir((m + "made").c_str(), 0755), 0); }, Seed()},
    {"SyncedMkdir",
     [](const std::string& m) {
       EXPECT_EQ(::mkdir((m + "made").c_str(), 0755), 0);
       SyncFolder(m);
     },
     Seed({{"made", kFolder}})},
    {"FileInANewFolderSyncedButNotTheFolder",
     [](const std::string& m) {
       // Syncing "made" secures the entry "f" inside it, but the entry "made" belongs to the
       // mount's root, which is not synced, so both go.
       EXPECT_EQ(::mkdir((m + "made").c_str(), 0755), 0);
       Write(m + "made/f", 0, "");
       SyncFolder(m + "made");
     },
     Seed()},
    {"FileInANewFolderWithBothSynced",
     [](const std::string& m) {
       EXPECT_EQ(::mkdir((m + "made").c_str(), 0755), 0);
       // Empty text still creates the file through O_CREAT, so the expected contents are "".
       Write(m + "made/f", 0, "");
       SyncFolder(m + "made");
       SyncFolder(m);
     },
     Seed({{"made", kFolder}, {"made/f", ""}})},
    {"UnsyncedSymlink", [](const std::string& m) { EXPECT_EQ(::symlink("file", (m + "link").c_str()), 0); }, Seed()},
    {"SyncedSymlink",
     [](const std::string& m) {
       EXPECT_EQ(::symlink("file", (m + "link").c_str()), 0);
       SyncFolder(m);
     },
     Seed({{"link", "-> file"}})},
    {"UnsyncedUnlinkBringsBackTheSyncedContent",
     [](const std::string& m) {
       // Synced as "abc3456789", then changed to "abc34ZZ789" and unlinked. The cut has to undo
       // both the removal and the later write, not return the file as it was when unlinked.
       const int fd = Open(m + "file", O_WRONLY);
       WriteAt(fd, 0, "abc");
       Fsync(fd);
       WriteAt(fd, 5, "ZZ");
       ::close(fd);
       Unlink(m + "file");
     },
     Seed({{"file", "abc3456789"}})},
    {"SyncedUnlink",
     [](const std::string& m) {
       Unlink(m + "file");
       SyncFolder(m);
     },
     Seed({{"file", kMissing}})},
    {"UnlinkOfAFileCreatedAndSyncedBefore",
     [](const std::string& m) {
       Write(m + "new", 0, "data");
       SyncFile(m + "new");
       SyncFolder(m);
       Unlink(m + "new");
     },
     Seed({{"new", "data"}})},
    {"CreatedThenUnlinkedUnsynced",
     [](const std::string& m) {
       // Neither the creation nor the removal was synced, so undoing the two must cancel out and
       // leave no "new".
       Write(m + "new", 0, "data");
       Unlink(m + "new");
     },
     Seed()},
    {"UnsyncedRmdirOfAFolderEmptiedDurably",
     [](const std::string& m) {
       // Two folders are involved: the removal of "inner" was synced in "folder", the removal of
       // "folder" was not synced in the root. So the folder returns, but empty.
       Unlink(m + "folder/inner");
       SyncFolder(m + "folder");
       EXPECT_EQ(::rmdir((m + "folder").c_str()), 0);
     },
     Seed({{"folder/inner", kMissing}})},
    {"SyncedRmdirOfAFolderEmptiedWithoutSync",
     [](const std::string& m) {
       // Here the removal of "folder" is durable. The unsynced unlink of "inner" has no folder
       // left to be undone in, so it must not bring "folder" back.
       Unlink(m + "folder/inner");
       EXPECT_EQ(::rmdir((m + "folder").c_str()), 0);
       SyncFolder(m);
     },
     Seed({{"folder", kMissing}, {"folder/inner", kMissing}})},
    {"UnsyncedRename", [](const std::string& m) { Rename(m + "file", m + "renamed"); }, Seed()},
    {"SyncedRename",
     [](const std::string& m) {
       // Both names lie in the root, so one folder sync covers the old and the new entry.
       Rename(m + "file", m + "renamed");
       SyncFolder(m);
     },
     Seed({{"file", kMissing}, {"renamed", kOriginal}})},
    {"UnsyncedRenameOverATarget", [](const std::string& m) { Rename(m + "file", m + "old"); }, Seed()},
    {"SyncedRenameOverATarget",
     [](const std::string& m) {
       Rename(m + "file", m + "old");
       SyncFolder(m);
     },
     Seed({{"file", kMissing}, {"old", kOriginal}})},
    {"RenameAcrossFoldersWithTheTargetSynced",
     [](const std::string& m) {
       // With just one of the two folders synced the rename is undone as a whole: the file must
       // end up at its old name, not at both names or at neither.
       Rename(m + "file", m + "folder/file");
       SyncFolder(m + "folder");
     },
     Seed()},
    {"RenameAcrossFoldersWithTheSourceSynced",
     [](const std::string& m) {
       Rename(m + "file", m + "folder/file");
       SyncFolder(m);
     },
     Seed()},
    {"RenameAcrossFoldersOverATargetWithTheTargetSynced",
     [](const std::string& m) {
       // The undo also has to bring back the "inner" that the rename replaced.
       Rename(m + "file", m + "folder/inner");
       SyncFolder(m + "folder");
     },
     Seed()},
    {"RenameAcrossFoldersWithBothSynced",
     [](const std::string& m) {
       Rename(m + "file", m + "folder/file");
       SyncFolder(m + "folder");
       SyncFolder(m);
     },
     Seed({{"file", kMissing}, {"folder/file", kOriginal}})},
    // The undo finds the folder by what it is, not by the name it had.
    {"CreatedInAFolderRenamedDurablyLater",
     [](const std::string& m) {
       // The root's sync makes the folder's new name durable, but not the creation of "new" inside
       // it. So the undo must remove "new" from "moved", and "moved/inner" stays.
       Write(m + "folder/new", 0, "");
       Rename(m + "folder", m + "moved");
       SyncFolder(m);
     },
     Seed({{"folder", kMissing}, {"folder/inner", kMissing}, {"moved", kFolder}, {"moved/inner", "inner"}})},
    {"DataChangeOfAFileRenamedDurablyLater",
     [](const std::string& m) {
       // The folder's sync keeps the new name and not the data, so the write of "abc" is rolled
       // back under the name "renamed".
       Write(m + "file", 0, "abc");
       Rename(m + "file", m + "renamed");
       SyncFolder(m);
     },
     Seed({{"file", kMissing}, {"renamed", kOriginal}})},
    {"ReplacedBySyncedTempWithTheFolderSynced",
     [](const std::string& m) {
       // The usual way to replace a file atomically: write a temporary, sync it, rename it over
       // the target, sync the folder.
       Write(m + "tmp", 0, "new");
       SyncFile(m + "tmp");
       Rename(m + "tmp", m + "file");
       SyncFolder(m);
     },
     Seed({{"file", "new"}})},
    {"ReplacedBySyncedTempWithoutTheFolderSynced",
     [](const std::string& m) {
       // Without the last step the old file returns, and "tmp" is gone too because its creation
       // was never synced.
       Write(m + "tmp", 0, "new");
       SyncFile(m + "tmp");
       Rename(m + "tmp", m + "file");
     },
     Seed()},
    // Undone newest first: each step finds the names the step after it left.
    {"ChainOfUnsyncedRenames",
     [](const std::string& m) {
       // At the end "file" holds the original bytes again and "old" holds "fresh". Going back,
       // "old" returns to "b" and the replaced "old" is restored, "file" goes to "a", "b" to
       // "file", the fresh file is removed, and "a" becomes "file".
       Rename(m + "file", m + "a");
       Write(m + "file", 0, "fresh");
       Rename(m + "file", m + "b");
       Rename(m + "a", m + "file");
       Rename(m + "b", m + "old");
     },
     Seed()},
};

INSTANTIATE_TEST_SUITE_P(PowerCutFs, EntryDurability, ::testing::ValuesIn(kEntryCases), CaseName);

// Nothing is synced here, so each of these changes would be lost in a cut; a clean unmount has to
// keep them all.
TEST_F(PowerCutFsTest, CleanUnmountKeepsEverything) {
  Write(M("file"), 0, "abc");
  Write(M("new"), 0, "data");
  Unlink(M("old"));
  Rename(M("folder/inner"), M("inner"));
  EXPECT_EQ(::mkdir(M("made").c_str(), 0755), 0);
  // Neither the trash (now holding "old") nor the control file is listed.
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(M())) listed.push_back(entry.path().filename().string());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"file", "folder", "inner", "made", "new"}));
  ASSERT_TRUE(fs_->Unmount());
  EXPECT_EQ(Tree(B()),
            (std::map<std::string, std::string>{
                {"file", "abc3456789"}, {"new", "data"}, {"folder", kFolder}, {"inner", "inner"}, {"made", kFolder}}));
}

TEST_F(PowerCutFsTest, DestructorUnmountsKeepingEverything) {
  // Copied now because fs_ is gone after the reset, and M() can no longer be used either.
  const std::string mountPoint = fs_->MountPoint();
  Write(M("file"), 0, "abc");
  fs_.reset();
  EXPECT_FALSE(std::filesystem::exists(mountPoint));
  EXPECT_EQ(Contents(B("file")), "abc3456789");
}

// A file still open on the mount makes it busy: it is detached and the program stopped.
TEST_F(PowerCutFsTest, CutAndUnmountWithAFileStillOpen) {
  const int fd = Open(M("file"), O_WRONLY);
  WriteAt(fd, 0, "abc");
  // The descriptor stays open across the cut on purpose and is closed afterwards; the unsynced
  // "abc" must still be rolled back.
  ASSERT_TRUE(fs_->Cut());
  ::close(fd);
  EXPECT_EQ(Contents(B("file")), kOriginal);
}

TEST_F(PowerCutFsTest, UnmountWithAFileStillOpen) {
  const int fd = Open(M("file"), O_WRONLY);
  WriteAt(fd, 0, "abc");
  ASSERT_TRUE(fs_->Unmount());
  ::close(fd);
  EXPECT_EQ(Contents(B("file")), "abc3456789");
}

// Uses no fixture, since a refused mount needs no backing folder of its own. The caller gets a
// null pointer and a reason that is not empty.
TEST(PowerCutFsMount, RefusesAMissingBackingFolder) {
  std::string reason;
  EXPECT_EQ(PowerCutFs::Mount("/nonexistent/powercut-backing", reason), nullptr);
  EXPECT_FALSE(reason.empty());
}

// After the cut the machine is off: every operation on the mount fails with EIO, also on
// descriptors opened before it, whose data the kernel may still hold in its cache.
struct OffCase {
  const char* name;
  int (*operation)(const std::string& mount, int openFd);  // -1 with errno set on failure
};

class PoweredOff : public PowerCutFsTest, public ::testing::WithParamInterface<OffCase> {};

TEST_P(PoweredOff, EveryOperationFails) {
  const int fd = Open(M("file"), O_RDWR);
  WriteAt(fd, 0, "abc");
  char buf[4];
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 4);  // now in the kernel's cache
  // Writing "cut" to the control file turns the power off while the mount stays in place, so the
  // operation below has something to run against. Unmount() follows only after the check.
  Write(M(".powercut"), 0, "cut");

  // Cleared so that an error left by an earlier call cannot pass for the one expected here.
  errno = 0;
  EXPECT_EQ(GetParam().operation(M(), fd), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  ::close(fd);
  ASSERT_TRUE(fs_->Unmount());
  // An equal tree shows two things: the unsynced "abc" was undone, and the operation tried after
  // the cut changed nothing underneath.
  EXPECT_EQ(Tree(B()), Seed());
}

const OffCase kOffCases[] = {
    {"Stat",
     [](const std::string& m, int) {
       struct stat st;
       return ::stat((m + "file").c_str(), &st);
     }},
    {"Open", [](const std::string& m, int) { return ::open((m + "file").c_str(), O_RDONLY | O_CLOEXEC); }},
    {"Create",
     [](const std::string& m, int) { return ::open((m + "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); }},
    {"Mkdir", [](const std::string& m, int) { return ::mkdir((m + "made").c_str(), 0755); }},
    {"ListFolder", [](const std::string& m, int) { return ::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }},
    {"Unlink", [](const std::string& m, int) { return ::unlink((m + "old").c_str()); }},
    {"Rename", [](const std::string& m, int) { return std::rename((m + "old").c_str(), (m + "x").c_str()); }},
    {"ReadCachedData",
     [](const std::string&, int fd) {
       // The bytes were read once before the cut, so a plain cache hit would return 4; the
       // expected result is -1. The casts to int are harmless for such small counts.
       char buf[4];
       return static_cast<int>(::pread(fd, buf, sizeof buf, 0));
     }},
    {"Write", [](const std::string&, int fd) { return static_cast<int>(::pwrite(fd, "x", 1, 0)); }},
    {"Fsync", [](const std::string&, int fd) { return ::fsync(fd); }},
    {"OpenTheControlFile",
     [](const std::string& m, int) { return ::open((m + ".powercut").c_str(), O_WRONLY | O_CLOEXEC); }},
};

INSTANTIATE_TEST_SUITE_P(PowerCutFs, PoweredOff, ::testing::ValuesIn(kOffCases), CaseName);

// A writer killed in the middle of its writes: the mount serves on, and the cut leaves the
// file as of its writer's last sync.
TEST_F(PowerCutFsTest, SurvivesAWriterKilledMidWrite) {
  constexpr std::size_t kChunk = 64;
  constexpr std::size_t kChunksPerSync = 16;
  const std::string log = M("log");
  // The entry is made durable before the writer starts; otherwise the cut would remove the log and
  // there would be no length to check.
  Write(log, 0, "");
  SyncFolder(M());
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The child uses raw calls and _exit, so it neither reports test results nor runs destructors
    // on its copy of the fixture, which would act on the parent's mount.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    char chunk[kChunk];
    for (std::size_t i = 0; fd >= 0; ++i) {
      // Each 64-byte chunk has one letter, so a byte's offset tells its value: bytes 0 to 63 are
      // "a", 64 to 127 are "b", and chunk 26 starts again at "a".
      std::memset(chunk, 'a' + static_cast<int>(i % 26), sizeof chunk);
      if (::pwrite(fd, chunk, sizeof chunk, static_cast<off_t>(i * kChunk)) != static_cast<ssize_t>(kChunk)) ::_exit(1);
      if ((i + 1) % kChunksPerSync == 0) ::fsync(fd);
    }
    ::_exit(1);
  }
  // Writes and syncs alternate in one process, so a size of 8192 bytes means at least seven syncs
  // of 1024 bytes each have finished before the kill.
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::file_size(log) >= 8 * kChunk * kChunksPerSync; }));
  ::kill(writer, SIGKILL);
  // Waiting for the child makes sure it is gone, with its descriptor closed, before the mount is
  // used again and cut.
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);

  Write(M("after"), 0, "served");
  EXPECT_EQ(Contents(M("after")), "served");
  ASSERT_TRUE(fs_->Cut());
  const std::string kept = Contents(B("log"));
  EXPECT_GE(kept.size(), kChunk * kChunksPerSync);
  // Syncs fall on multiples of 1024 bytes, so any other length would mean that part of an unsynced
  // batch was kept.
  EXPECT_EQ(kept.size() % (kChunk * kChunksPerSync), 0U);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i], static_cast<char>('a' + (i / kChunk) % 26)) << "at " << i;
  }
}

// SQLite in WAL mode, as the service keeps its database: locks, the shared-memory file
// mapped by two processes, and the log made, synced, truncated and deleted.
class SqliteDb {
 public:
  // SQLite usually hands back a handle even when opening fails, so the destructor closes it in
  // either case; closing a null handle does nothing.
  explicit SqliteDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path; }
  ~SqliteDb() { sqlite3_close(db_); }
  // The object owns its connection, and a copy would close it a second time.
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  bool Exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
    // The message is allocated by SQLite and must go back to sqlite3_free, after the expectation
    // above has printed it; null is accepted.
    sqlite3_free(error);
    return rc == SQLITE_OK;
  }
  // The first column of the first row of sql, as text ("" when there is none).
  std::string Text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      // Copied before the finalize below, which invalidates the pointer. A failed statement, no
      // row and a NULL value all end as "".
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Both ends are included. No transaction is open, so each row is a commit of its own, and the
// synchronous setting applies to every one of them.
void InsertRows(SqliteDb& db, int first, int last) {
  for (int i = first; i <= last; ++i) db.Exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
}

const char kSqliteProgram[] = "/usr/bin/sqlite3";

TEST_F(PowerCutFsTest, SqliteWalDatabaseServesTwoProcesses) {
  if (::access(kSqliteProgram, X_OK) != 0) GTEST_SKIP() << "needs the sqlite3 program (Debian's sqlite3)";
  SqliteDb db(M("test.db"));
  ASSERT_EQ(db.Text("PRAGMA journal_mode=WAL"), "wal");
  db.Exec("CREATE TABLE t(x INTEGER)");
  InsertRows(db, 1, 100);
  EXPECT_EQ(db.Text("SELECT count(*) FROM t"), "100");

  // The other process reads what this one committed, and writes beside it.
  test::TempDir output;
  test::Process other(kSqliteProgram, output.Path(),
                      {M("test.db"), "INSERT INTO t VALUES (1000); SELECT sum(x) FROM t;"});
  const std::optional<test::ExitStatus> status = other.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status && status->ExitedWith(0)) << other.Stderr();
  // The rows 1 to 100 sum to 5050, and the other process adds 1000, so 6050 proves that it saw
  // both the first process's commits and its own.
  EXPECT_EQ(other.Stdout(), "6050\n");
  EXPECT_EQ(db.Text("SELECT count(*) FROM t"), "101");
}

struct SqliteCase {
  const char* name;
  bool checkpointAfterSyncedCommits;  // with the log truncated
};

class SqliteCut : public PowerCutFsTest, public ::testing::WithParamInterface<SqliteCase> {};

TEST_P(SqliteCut, KeepsTheSyncedCommits) {
  {
    SqliteDb db(M("test.db"));
    ASSERT_EQ(db.Text("PRAGMA journal_mode=WAL"), "wal");
    // In WAL mode FULL syncs the log at each commit, so rows 1 to 50 are durable one by one.
    db.Exec("PRAGMA synchronous=FULL");
    db.Exec("CREATE TABLE t(x INTEGER)");
    InsertRows(db, 1, 50);
    if (GetParam().checkpointAfterSyncedCommits) {
      // The first column is the busy flag; 0 means the checkpoint was not blocked. It moves the
      // commits into the database file and empties the log, so in this case the rows have to
      // survive there.
      EXPECT_EQ(db.Text("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    }
    // From here SQLite leaves syncing to the system, so rows 51 to 80 are visible through the
    // mount but must not outlive the cut.
    db.Exec("PRAGMA synchronous=OFF");
    InsertRows(db, 51, 80);
    EXPECT_EQ(db.Text("SELECT count(*) FROM t"), "80");
    ASSERT_TRUE(fs_->Cut());  // with the database open, as in a real power cut
  }
  // Opened in the backing folder after the first connection's scope has ended, so SQLite has to
  // recover from whatever database and log files the cut left there.
  SqliteDb db(B("test.db"));
  EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
  // Count and maximum together show that the rows end at 50: a lost synced commit would lower the
  // count, and a surviving later one would raise the maximum.
  EXPECT_EQ(db.Text("SELECT count(*) || ' ' || max(x) FROM t"), "50 50");
}

const SqliteCase kSqliteCases[] = {
    {"Commits", false},
    {"CheckpointedCommits", true},
};

INSTANTIATE_TEST_SUITE_P(PowerCutFs, SqliteCut, ::testing::ValuesIn(kSqliteCases), CaseName);

}  // namespace
