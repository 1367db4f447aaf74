// The directory entries changed since their folders' last syncs, in the order they changed,
// so that a cut can undo them newest first. A change is dropped once every folder it touched
// (both, for a rename across folders) has been synced after it; a target that a rename
// replaced stays removed only as long as the rename stands.
//
// Folders are known by their backing inode through a descriptor of their own, so a change
// stays undoable after its folder is renamed. A removed object (unlink, rmdir, or the target
// a rename replaced) is moved to a trash folder at the backing root, out of every listing,
// until its removal is durable; it comes back from there at a cut. Each change keeps the
// inode of its object, and an undo that would move another object, or overwrite a name a
// durable change reused, leaves things as they are.
// Paths are relative to the backing root ("a/b", "." for the root itself).
// Errors: -errno. Thread safety: one thread at a time.
#pragma once

#include <dirent.h>
#include <stdbool.h>
#include <sys/types.h>

// The trash folder's name at the backing root.
#define ENTRY_LOG_TRASH ".powercut-trash"

// Starts the log over the backing root (a descriptor the log keeps using): removes a trash
// left by an earlier run that did not end, and makes a new one.
int entry_log_open(int backing_root);

// The folder at path under folder as a stream, not through a symbolic link; NULL with errno.
DIR *open_folder_at(int folder, const char *path);

// Records that path was just made (file, folder, node or symlink); when that fails the new
// object is removed again and the error returned.
int entry_log_created(const char *path);

// Removes path (a file, or an empty folder: the caller checks) by moving it to the trash.
int entry_log_remove(const char *path);

// Renames from to to; a target that exists (checked by the caller to be replaceable) goes
// to the trash first.
int entry_log_rename(const char *from, const char *to);

// The folder (dev, ino) was synced: the changes now durable are dropped, and what they
// removed is deleted for good.
void entry_log_synced(dev_t dev, ino_t ino);

// Undoes every change still in the log, newest first; the number that failed for a reason
// other than the log's own rules.
int entry_log_undo_all(void);

// Deletes the trash and everything in it: at a clean shutdown, or after a cut.
int entry_log_close(void);

// Whether path (relative) is the trash or something in it.
bool entry_log_in_trash(const char *path);
