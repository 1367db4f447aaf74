#define _GNU_SOURCE
#include "entry_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_undo.h"

// A folder that changes name: its synced_at is the tick of its last sync.
struct folder {
  dev_t dev;
  ino_t ino;
  int fd;  // O_PATH, follows the folder through renames
  uint64_t synced_at;
  int users;  // changes that name it, and callers holding it
  struct folder *next;
};

enum change_kind { kCreated, kRemoved, kRenamed };

struct change {
  uint64_t at;
  enum change_kind kind;
  struct folder *folder;  // where the object was made, removed from, or renamed from
  char *name;
  // kRenamed: where it went. kRemoved, for a target a rename across folders replaced: the
  // rename's source folder, whose sync the removal needs too.
  struct folder *to_folder;
  char *to_name;  // kRenamed: its new name; kRemoved: its name in the trash
  dev_t dev;      // the object
  ino_t ino;
  struct change *older;
  struct change *newer;
};

static int root = -1;
static int trash = -1;
static uint64_t ticks;  // orders changes and syncs
static uint64_t trash_names;
static struct folder *folders;
static struct change *oldest;
static struct change *newest;

// The folder path is in, and path's last component; -ENAMETOOLONG past PATH_MAX.
static int split(const char *path, char parent[PATH_MAX], const char **name) {
  const char *slash = strrchr(path, '/');
  if (slash == NULL) {
    strcpy(parent, ".");
    *name = path;
    return 0;
  }
  const size_t length = (size_t)(slash - path);
  if (length >= PATH_MAX) return -ENAMETOOLONG;
  memcpy(parent, path, length);
  parent[length] = '\0';
  *name = slash + 1;
  return 0;
}

static void release(struct folder *folder) {
  if (--folder->users > 0) return;
  struct folder **slot = &folders;
  while (*slot != folder) slot = &(*slot)->next;
  *slot = folder->next;
  close(folder->fd);
  free(folder);
}

// The folder holding path, and path's name in it; the caller releases the folder.
static int hold_parent(const char *path, struct folder **out, const char **name) {
  char parent[PATH_MAX];
  const int split_error = split(path, parent, name);
  if (split_error != 0) return split_error;
  const int fd = openat(root, parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = -errno;
    close(fd);
    return err;
  }
  struct folder *folder = folders;
  while (folder != NULL && (folder->dev != st.st_dev || folder->ino != st.st_ino)) folder = folder->next;
  if (folder != NULL) {
    close(fd);
  } else {
    folder = calloc(1, sizeof *folder);
    if (folder == NULL) {
      close(fd);
      return -ENOMEM;
    }
    *folder = (struct folder){st.st_dev, st.st_ino, fd, 0, 0, folders};
    folders = folder;
  }
  ++folder->users;
  *out = folder;
  return 0;
}

static void free_change(struct change *change) {
  release(change->folder);
  if (change->to_folder != NULL) release(change->to_folder);
  free(change->name);
  free(change->to_name);
  free(change);
}

// A change not yet in the log; it takes over the caller's hold of the folders, also when it
// cannot be made (NULL).
static struct change *new_change(enum change_kind kind, struct folder *folder, const char *name,
                                 struct folder *to_folder, const char *to_name, const struct stat *object) {
  struct change *change = calloc(1, sizeof *change);
  if (change != NULL) {
    *change = (struct change){
        0,    kind, folder, strdup(name), to_folder, to_name ? strdup(to_name) : NULL, object->st_dev, object->st_ino,
        NULL, NULL};
  }
  if (change == NULL || change->name == NULL || (to_name != NULL && change->to_name == NULL)) {
    if (change != NULL) {
      free_change(change);
    } else {
      release(folder);
      if (to_folder != NULL) release(to_folder);
    }
    return NULL;
  }
  return change;
}

static void push(struct change *change) {
  change->at = ++ticks;
  change->older = newest;
  if (newest != NULL) newest->newer = change;
  newest = change;
  if (oldest == NULL) oldest = change;
}

static void unlink_change(struct change *change) {
  if (change->older != NULL) change->older->newer = change->newer;
  if (change->newer != NULL) change->newer->older = change->older;
  if (oldest == change) oldest = change->newer;
  if (newest == change) newest = change->older;
}

// Deletes name in folder, with everything in it when it is a folder; a file that
// loses its last name has nothing left to restore.
DIR *open_folder_at(int folder, const char *path) {
  const int fd = openat(folder, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NULL;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return dir;
}

static int remove_tree(int folder, const char *name) {
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(folder, name, 0) != 0) return -errno;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) file_undo_drop(st.st_dev, st.st_ino);
    return 0;
  }
  DIR *dir = open_folder_at(folder, name);
  if (dir == NULL) return -errno;
  int err = 0;
  for (struct dirent *entry; (entry = readdir(dir)) != NULL;) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const int removed = remove_tree(dirfd(dir), entry->d_name);
    if (err == 0) err = removed;
  }
  closedir(dir);
  if (unlinkat(folder, name, AT_REMOVEDIR) != 0 && err == 0) err = -errno;
  return err;
}

int entry_log_open(int backing_root) {
  root = backing_root;
  struct stat st;
  if (fstatat(root, ENTRY_LOG_TRASH, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const int removed = remove_tree(root, ENTRY_LOG_TRASH);
    if (removed != 0) return removed;
  }
  if (mkdirat(root, ENTRY_LOG_TRASH, 0700) != 0) return -errno;
  trash = openat(root, ENTRY_LOG_TRASH, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return trash < 0 ? -errno : 0;
}

int entry_log_created(const char *path) {
  struct folder *folder = NULL;
  const char *name = NULL;
  struct stat st;
  int err = hold_parent(path, &folder, &name);
  if (err == 0 && fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = -errno;
    release(folder);
  }
  struct change *change = err == 0 ? new_change(kCreated, folder, name, NULL, NULL, &st) : NULL;
  if (change == NULL) {
    remove_tree(root, path);  // unrecorded, it would outlive a cut
    return err != 0 ? err : -ENOMEM;
  }
  push(change);
  return 0;
}

// Moves name in folder to the trash as a change of its own, held by the caller until it
// pushes it (or puts the object back with put_back_from_trash); also_synced, when not NULL,
// is a folder whose sync it needs too. It takes over the holds of both folders.
static int move_to_trash(struct folder *folder, const char *name, struct folder *also_synced, struct change **out) {
  struct stat st;
  if (fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = -errno;
    release(folder);
    if (also_synced != NULL) release(also_synced);
    return err;
  }
  char trash_name[32];
  snprintf(trash_name, sizeof trash_name, "%llu", (unsigned long long)++trash_names);
  struct change *change = new_change(kRemoved, folder, name, also_synced, trash_name, &st);
  if (change == NULL) return -ENOMEM;
  if (renameat(folder->fd, name, trash, trash_name) != 0) {
    const int err = -errno;
    free_change(change);
    return err;
  }
  *out = change;
  return 0;
}

static void put_back_from_trash(struct change *removal) {
  renameat(trash, removal->to_name, removal->folder->fd, removal->name);
  free_change(removal);
}

int entry_log_remove(const char *path) {
  struct folder *folder = NULL;
  const char *name = NULL;
  struct change *removal = NULL;
  int err = hold_parent(path, &folder, &name);
  if (err == 0) err = move_to_trash(folder, name, NULL, &removal);
  if (err == 0) push(removal);
  return err;
}

int entry_log_rename(const char *from, const char *to) {
  struct folder *from_folder = NULL;
  struct folder *to_folder = NULL;
  const char *from_name = NULL;
  const char *to_name = NULL;
  int err = hold_parent(from, &from_folder, &from_name);
  if (err != 0) return err;
  err = hold_parent(to, &to_folder, &to_name);
  if (err != 0) {
    release(from_folder);
    return err;
  }
  struct stat object;
  struct stat target;
  struct change *rename_change = NULL;
  struct change *removal = NULL;
  if (fstatat(from_folder->fd, from_name, &object, AT_SYMLINK_NOFOLLOW) != 0) {
    err = -errno;
    release(from_folder);
    release(to_folder);
    return err;
  }
  rename_change = new_change(kRenamed, from_folder, from_name, to_folder, to_name, &object);
  if (rename_change == NULL) return -ENOMEM;
  if (fstatat(to_folder->fd, to_name, &target, AT_SYMLINK_NOFOLLOW) == 0) {
    // The replaced target comes back whenever the rename goes back.
    struct folder *also_synced = from_folder != to_folder ? from_folder : NULL;
    ++to_folder->users;  // the removal's own holds
    if (also_synced != NULL) ++also_synced->users;
    err = move_to_trash(to_folder, to_name, also_synced, &removal);
  }
  if (err == 0 && renameat(from_folder->fd, from_name, to_folder->fd, to_name) != 0) err = -errno;
  if (err != 0) {
    if (removal != NULL) put_back_from_trash(removal);
    free_change(rename_change);
    return err;
  }
  if (removal != NULL) push(removal);
  push(rename_change);
  return 0;
}

static bool durable(const struct change *change) {
  return change->folder->synced_at > change->at &&
         (change->to_folder == NULL || change->to_folder->synced_at > change->at);
}

void entry_log_synced(dev_t dev, ino_t ino) {
  struct folder *folder = folders;
  while (folder != NULL && (folder->dev != dev || folder->ino != ino)) folder = folder->next;
  if (folder == NULL) return;  // nothing changed in it
  folder->synced_at = ++ticks;
  for (struct change *change = oldest, *next = NULL; change != NULL; change = next) {
    next = change->newer;
    if (!durable(change)) continue;
    if (change->kind == kRemoved) {
      const int err = remove_tree(trash, change->to_name);
      if (err != 0) fprintf(stderr, "powercut-fs: cannot delete %s: %s\n", change->name, strerror(-err));
    }
    unlink_change(change);
    free_change(change);
  }
}

// Whether name in the folder dirfd is the object of change.
static bool holds_object(int dirfd, const char *name, const struct change *change) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == change->dev && st.st_ino == change->ino;
}

// Undoes change; false when it failed for another reason than the log's rules (a folder of
// the change deleted for good, its old name reused by a durable change, its object moved).
static bool undo(const struct change *change) {
  int err = 0;
  switch (change->kind) {
    case kCreated:
      if (!holds_object(change->folder->fd, change->name, change))
        err = -ESTALE;
      else
        err = remove_tree(change->folder->fd, change->name);
      break;
    case kRemoved:
      if (renameat2(trash, change->to_name, change->folder->fd, change->name, RENAME_NOREPLACE) != 0) err = -errno;
      break;
    case kRenamed:
      if (!holds_object(change->to_folder->fd, change->to_name, change))
        err = -ESTALE;
      else if (renameat2(change->to_folder->fd, change->to_name, change->folder->fd, change->name, RENAME_NOREPLACE) !=
               0)
        err = -errno;
      break;
  }
  if (err == 0) return true;
  fprintf(stderr, "powercut-fs: left %s as it is: %s\n", change->name, strerror(-err));
  return err == -ESTALE || err == -ENOENT || err == -EEXIST;
}

int entry_log_undo_all(void) {
  int failures = 0;
  while (newest != NULL) {
    struct change *change = newest;
    unlink_change(change);
    if (!undo(change)) ++failures;
    free_change(change);
  }
  return failures;
}

int entry_log_close(void) {
  if (trash < 0) return 0;
  close(trash);
  trash = -1;
  return remove_tree(root, ENTRY_LOG_TRASH);
}

bool entry_log_in_trash(const char *path) {
  const size_t length = strlen(ENTRY_LOG_TRASH);
  return strncmp(path, ENTRY_LOG_TRASH, length) == 0 && (path[length] == '\0' || path[length] == '/');
}
