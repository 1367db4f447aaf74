// What a cut must put back in files whose data or size changed since their last sync: the
// size at that sync and the bytes later changes overwrote, saved on the first overwrite only
// (a byte's first saved value is its synced one). Bytes past the synced size are never saved:
// restoring the size drops them.
//
// Files are known by their backing inode, and each one keeps a read-write descriptor of its
// own, so that neither a rename nor an unlink after the change loses track of it.
// Errors: -errno from the calls that fail. Thread safety: one thread at a time.
#pragma once

#include <sys/types.h>

// Saves what a change of the bytes [start, end) of the file open at fd (dev, ino) overwrites;
// an empty range marks a change of the size alone. 0, or -errno when the bytes cannot be
// saved, in which case the change must not be made.
int file_undo_before_change(int fd, dev_t dev, ino_t ino, off_t start, off_t end);

// The file (dev, ino) was synced, or is gone for good: nothing of it is to be put back.
void file_undo_drop(dev_t dev, ino_t ino);

// Puts back the synced size and bytes of every changed file and forgets them all; the number
// of files that could not be restored.
int file_undo_restore_all(void);
