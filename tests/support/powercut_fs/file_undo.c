#define _GNU_SOURCE
#include "file_undo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Bytes of a file as they were at its last sync.
struct saved_bytes {
  off_t start;
  size_t length;
  char *bytes;
};

struct changed_file {
  dev_t dev;
  ino_t ino;
  int fd;  // read-write, of its own
  off_t synced_size;
  struct saved_bytes *saved;  // sorted by start, disjoint
  size_t saved_count;
  size_t saved_capacity;
  struct changed_file *next;
};

enum { kBuckets = 256 };
static struct changed_file *buckets[kBuckets];

static struct changed_file **slot_of(dev_t dev, ino_t ino) {
  struct changed_file **slot = &buckets[ino % kBuckets];
  while (*slot != NULL && ((*slot)->dev != dev || (*slot)->ino != ino)) slot = &(*slot)->next;
  return slot;
}

static void free_file(struct changed_file *file) {
  for (size_t i = 0; i < file->saved_count; ++i) free(file->saved[i].bytes);
  free(file->saved);
  close(file->fd);
  free(file);
}

// The record of the file open at fd, made with the file's current size as its synced one when
// the file has none yet.
static int find_or_add(int fd, dev_t dev, ino_t ino, struct changed_file **out) {
  struct changed_file **slot = slot_of(dev, ino);
  if (*slot != NULL) {
    *out = *slot;
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  // A descriptor of its own that can read the old bytes and write them back, whatever fd's
  // mode, and that outlives every descriptor of the callers.
  char own_path[64];
  snprintf(own_path, sizeof own_path, "/proc/self/fd/%d", fd);
  const int own = open(own_path, O_RDWR | O_CLOEXEC);
  if (own < 0) return -errno;
  struct changed_file *file = calloc(1, sizeof *file);
  if (file == NULL) {
    close(own);
    return -ENOMEM;
  }
  file->dev = dev;
  file->ino = ino;
  file->fd = own;
  file->synced_size = st.st_size;
  *slot = file;
  *out = file;
  return 0;
}

// Reads [start, start + length) and keeps it at index `at` of the saved list.
static int save_range(struct changed_file *file, size_t at, off_t start, size_t length) {
  if (file->saved_count == file->saved_capacity) {
    const size_t capacity = file->saved_capacity == 0 ? 16 : file->saved_capacity * 2;
    struct saved_bytes *grown = realloc(file->saved, capacity * sizeof *grown);
    if (grown == NULL) return -ENOMEM;
    file->saved = grown;
    file->saved_capacity = capacity;
  }
  char *bytes = malloc(length);
  if (bytes == NULL) return -ENOMEM;
  for (size_t done = 0; done < length;) {
    const ssize_t n = pread(file->fd, bytes + done, length - done, start + (off_t)done);
    if (n <= 0) {
      const int err = n < 0 ? -errno : -EIO;  // the synced size said these bytes exist
      free(bytes);
      return err;
    }
    done += (size_t)n;
  }
  memmove(&file->saved[at + 1], &file->saved[at], (file->saved_count - at) * sizeof *file->saved);
  file->saved[at] = (struct saved_bytes){start, length, bytes};
  ++file->saved_count;
  return 0;
}

// The index of the first saved range that ends after offset.
static size_t first_ending_after(const struct changed_file *file, off_t offset) {
  size_t low = 0, high = file->saved_count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const struct saved_bytes *s = &file->saved[middle];
    if (s->start + (off_t)s->length <= offset)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

int file_undo_before_change(int fd, dev_t dev, ino_t ino, off_t start, off_t end) {
  struct changed_file *file = NULL;
  const int found = find_or_add(fd, dev, ino, &file);
  if (found != 0) return found;
  if (end > file->synced_size) end = file->synced_size;
  // Saves the gaps between the ranges saved before, which still hold their synced bytes.
  size_t i = first_ending_after(file, start);
  for (off_t at = start; at < end;) {
    if (i < file->saved_count && file->saved[i].start <= at) {
      at = file->saved[i].start + (off_t)file->saved[i].length;
      ++i;
      continue;
    }
    const off_t gap_end = i < file->saved_count && file->saved[i].start < end ? file->saved[i].start : end;
    const int saved = save_range(file, i, at, (size_t)(gap_end - at));
    if (saved != 0) return saved;
    ++i;
    at = gap_end;
  }
  return 0;
}

void file_undo_drop(dev_t dev, ino_t ino) {
  struct changed_file **slot = slot_of(dev, ino);
  struct changed_file *file = *slot;
  if (file == NULL) return;
  *slot = file->next;
  free_file(file);
}

// Writes the synced size and bytes back to file; false when that failed.
static bool restore(const struct changed_file *file) {
  if (ftruncate(file->fd, file->synced_size) != 0) return false;
  for (size_t i = 0; i < file->saved_count; ++i) {
    const struct saved_bytes *s = &file->saved[i];
    for (size_t done = 0; done < s->length;) {
      const ssize_t n = pwrite(file->fd, s->bytes + done, s->length - done, s->start + (off_t)done);
      if (n <= 0) return false;
      done += (size_t)n;
    }
  }
  return true;
}

int file_undo_restore_all(void) {
  int failures = 0;
  for (int b = 0; b < kBuckets; ++b) {
    while (buckets[b] != NULL) {
      struct changed_file *file = buckets[b];
      buckets[b] = file->next;
      if (!restore(file)) {
        fprintf(stderr, "powercut-fs: cannot restore inode %llu: %s\n", (unsigned long long)file->ino, strerror(errno));
        ++failures;
      }
      free_file(file);
    }
  }
  return failures;
}
