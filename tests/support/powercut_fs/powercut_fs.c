// powercut-fs BACKING MOUNTPOINT: mounts, in the foreground, a pass-through of the folder
// BACKING at MOUNTPOINT that can lose, at a "cut", every change not yet made durable, as a
// machine that loses power does. For tests only.
//
// Reads see every write made so far. A file's data and size become durable when any of its
// descriptors is fsync'ed or fdatasync'ed; a directory entry (create, mknod, mkdir, symlink,
// unlink, rmdir, rename) when its folder is fsync'ed, both folders for a rename across
// folders. Mode, owner and times pass through and are durable at once. Nothing is ever synced
// to BACKING's own disk.
//
// Writing "cut" to MOUNTPOINT/.powercut (a control file, not in BACKING) undoes every change
// that is not durable, newest first, before the write returns; from then on every operation
// fails with EIO. Unmounting (fusermount3 -u) or SIGTERM ends the program with status 0;
// without a cut that is a clean shutdown that keeps everything.
//
// Locks are the kernel's own. Hard links, RENAME_EXCHANGE and extended attributes are not
// supported. BACKING's own ".powercut" is hidden, and a ".powercut-trash" there (the removed
// objects until their removal is durable) is taken for the leftover of an earlier run and
// deleted. Exit status 1 when the mount cannot be made.
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "entry_log.h"
#include "file_undo.h"

static const char kControlPath[] = "/.powercut";

static int backing = -1;
static struct stat backing_root;  // the folder whose listing leaves the trash out
static bool powered_off;

// What a file_info's fh points at: a backing descriptor, and the folder stream for a folder.
// Open ones are listed: those still open when the program ends are closed then.
struct handle {
  int fd;
  dev_t dev;
  ino_t ino;
  DIR *dir;
  struct handle *prev;
  struct handle *next;
};
static struct handle control_handle = {-1, 0, 0, NULL, NULL, NULL};
static struct handle *open_handles;

static struct handle *handle_of(const struct fuse_file_info *fi) { return (struct handle *)(uintptr_t)fi->fh; }

// The path relative to BACKING.
static const char *rel(const char *path) { return path[1] == '\0' ? "." : path + 1; }

// A system call's 0 or -1 as the 0 or -errno FUSE wants.
static int result(int rc) { return rc == 0 ? 0 : -errno; }

static bool is_control(const char *path) { return strcmp(path, kControlPath) == 0; }

static bool is_hidden(const char *path) { return entry_log_in_trash(rel(path)); }

// Names the mount must not make, remove or rename.
static bool is_reserved(const char *path) { return is_control(path) || is_hidden(path); }

static int new_handle(int fd, DIR *dir, struct fuse_file_info *fi) {
  struct stat st;
  struct handle *h = malloc(sizeof *h);
  if (h == NULL || fstat(fd, &st) != 0) {
    const int err = h == NULL ? -ENOMEM : -errno;
    free(h);
    if (dir != NULL)
      closedir(dir);
    else
      close(fd);
    return err;
  }
  *h = (struct handle){fd, st.st_dev, st.st_ino, dir, NULL, open_handles};
  if (open_handles != NULL) open_handles->prev = h;
  open_handles = h;
  fi->fh = (uint64_t)(uintptr_t)h;
  return 0;
}

static void close_handle(struct handle *h) {
  if (h->prev != NULL) h->prev->next = h->next;
  if (h->next != NULL) h->next->prev = h->prev;
  if (open_handles == h) open_handles = h->next;
  if (h->dir != NULL)
    closedir(h->dir);
  else
    close(h->fd);
  free(h);
}

static int cut_power(void) {
  powered_off = true;
  int failures = entry_log_undo_all();
  failures += file_undo_restore_all();
  if (entry_log_close() != 0) ++failures;
  return failures == 0 ? 0 : -EIO;
}

static int control_write(const char *buf, size_t size) {
  if (!((size == 3 && memcmp(buf, "cut", 3) == 0) || (size == 4 && memcmp(buf, "cut\n", 4) == 0))) return -EINVAL;
  const int cut = cut_power();
  return cut == 0 ? (int)size : cut;
}

static void control_stat(struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0200;
  st->st_nlink = 1;
  st->st_ino = UINT32_MAX;
  st->st_uid = getuid();
  st->st_gid = getgid();
}

// Truncates or extends the file at fd, first saving what a cut must put back.
static int changed_size(int fd, dev_t dev, ino_t ino, off_t size) {
  const int saved = file_undo_before_change(fd, dev, ino, size, INT64_MAX);
  if (saved != 0) return saved;
  return result(ftruncate(fd, size));
}

static void *op_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  // Reads through the page cache see every write, for writes reach the program at once;
  // mmap needs that cache. Nothing is cached past a cut: attributes are asked for each time,
  // and each read asks for them too (auto_inval_data), which fails once the power is off.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->use_ino = 1;
  // Files work by descriptor: an unlinked one stays usable without a ".fuse_hidden" twin.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  return NULL;
}

static void op_destroy(void *private_data) {
  (void)private_data;
  while (open_handles != NULL) close_handle(open_handles);
  if (!powered_off) entry_log_close();  // a clean shutdown: every removal is final
}

static int op_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  if (powered_off) return -EIO;
  if (fi != NULL) {
    struct handle *h = handle_of(fi);
    if (h == &control_handle) {
      control_stat(st);
      return 0;
    }
    return result(fstat(h->fd, st));
  }
  if (is_control(path)) {
    control_stat(st);
    return 0;
  }
  if (is_hidden(path)) return -ENOENT;
  return result(fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int op_readlink(const char *path, char *buf, size_t size) {
  if (powered_off) return -EIO;
  const ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int op_mknod(const char *path, mode_t mode, dev_t rdev) {
  if (powered_off) return -EIO;
  if (is_reserved(path)) return -EPERM;
  if (mknodat(backing, rel(path), mode, rdev) != 0) return -errno;
  return entry_log_created(rel(path));
}

static int op_mkdir(const char *path, mode_t mode) {
  if (powered_off) return -EIO;
  if (is_reserved(path)) return -EPERM;
  if (mkdirat(backing, rel(path), mode) != 0) return -errno;
  return entry_log_created(rel(path));
}

static int op_symlink(const char *target, const char *path) {
  if (powered_off) return -EIO;
  if (is_reserved(path)) return -EPERM;
  if (symlinkat(target, backing, rel(path)) != 0) return -errno;
  return entry_log_created(rel(path));
}

static int op_unlink(const char *path) {
  if (powered_off) return -EIO;
  if (is_reserved(path)) return -EPERM;
  return entry_log_remove(rel(path));
}

// 0 when the folder at path (relative) is empty, else -ENOTEMPTY or -errno.
static int check_empty(const char *path) {
  DIR *dir = open_folder_at(backing, path);
  if (dir == NULL) return -errno;
  int err = 0;
  for (struct dirent *entry; err == 0 && (entry = readdir(dir)) != NULL;) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) err = -ENOTEMPTY;
  }
  closedir(dir);
  return err;
}

static int op_rmdir(const char *path) {
  if (powered_off) return -EIO;
  if (is_reserved(path)) return -EPERM;
  const int empty = check_empty(rel(path));
  return empty != 0 ? empty : entry_log_remove(rel(path));
}

static int op_rename(const char *from, const char *to, unsigned int flags) {
  if (powered_off) return -EIO;
  if (is_reserved(from) || is_reserved(to)) return -EPERM;
  if ((flags & ~RENAME_NOREPLACE) != 0) return -EINVAL;
  struct stat object;
  struct stat target;
  if (fstatat(backing, rel(from), &object, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (fstatat(backing, rel(to), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    // What rename(2) refuses is refused before the target goes to the trash.
    if (target.st_dev == object.st_dev && target.st_ino == object.st_ino) return 0;
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (S_ISDIR(object.st_mode) && !S_ISDIR(target.st_mode)) return -ENOTDIR;
    if (!S_ISDIR(object.st_mode) && S_ISDIR(target.st_mode)) return -EISDIR;
    if (S_ISDIR(target.st_mode)) {
      const int empty = check_empty(rel(to));
      if (empty != 0) return empty;
    }
  }
  return entry_log_rename(rel(from), rel(to));
}

// Mode, owner and times: by descriptor when the kernel gives one; the control file keeps its own.
static int op_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  if (powered_off) return -EIO;
  if (fi != NULL) return handle_of(fi) == &control_handle ? 0 : result(fchmod(handle_of(fi)->fd, mode));
  if (is_reserved(path)) return -EPERM;
  return result(fchmodat(backing, rel(path), mode, 0));
}

static int op_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  if (powered_off) return -EIO;
  if (fi != NULL) return handle_of(fi) == &control_handle ? 0 : result(fchown(handle_of(fi)->fd, uid, gid));
  if (is_reserved(path)) return -EPERM;
  return result(fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int op_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
  if (powered_off) return -EIO;
  if (fi != NULL) return handle_of(fi) == &control_handle ? 0 : result(futimens(handle_of(fi)->fd, tv));
  if (is_reserved(path)) return -EPERM;
  return result(utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int op_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (powered_off) return -EIO;
  if (fi != NULL) {
    struct handle *h = handle_of(fi);
    return h == &control_handle ? 0 : changed_size(h->fd, h->dev, h->ino, size);
  }
  if (is_control(path)) return 0;  // "echo cut >" opens with O_TRUNC
  if (is_hidden(path)) return -ENOENT;
  const int fd = openat(backing, rel(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  const int err = fstat(fd, &st) == 0 ? changed_size(fd, st.st_dev, st.st_ino, size) : -errno;
  close(fd);
  return err;
}

// The flags a backing descriptor is opened with: writes go to the offset the kernel gives,
// and never wait for the disk.
static int backing_flags(int flags) {
  return (flags & ~(O_APPEND | O_TRUNC | O_CREAT | O_EXCL | O_SYNC | O_DSYNC | O_DIRECT)) | O_NOFOLLOW | O_CLOEXEC;
}

static int op_open(const char *path, struct fuse_file_info *fi) {
  if (powered_off) return -EIO;
  if (is_control(path)) {
    fi->fh = (uint64_t)(uintptr_t)&control_handle;
    fi->direct_io = 1;
    return 0;
  }
  if (is_hidden(path)) return -ENOENT;
  const int fd = openat(backing, rel(path), backing_flags(fi->flags));
  if (fd < 0) return -errno;
  const int made = new_handle(fd, NULL, fi);
  if (made != 0 || !(fi->flags & O_TRUNC)) return made;
  struct handle *h = handle_of(fi);
  const int truncated = changed_size(h->fd, h->dev, h->ino, 0);
  if (truncated != 0) close_handle(h);
  return truncated;
}

static int op_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  if (powered_off) return -EIO;
  if (is_reserved(path)) return -EPERM;
  const int fd = openat(backing, rel(path), backing_flags(fi->flags) | O_CREAT | O_EXCL, mode);
  if (fd < 0) return -errno;
  const int recorded = entry_log_created(rel(path));
  if (recorded != 0) {
    close(fd);
    return recorded;
  }
  return new_handle(fd, NULL, fi);
}

static int op_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path;
  if (powered_off) return -EIO;
  struct handle *h = handle_of(fi);
  if (h == &control_handle) return 0;
  const ssize_t n = pread(h->fd, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int op_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path;
  if (powered_off) return -EIO;
  struct handle *h = handle_of(fi);
  if (h == &control_handle) return control_write(buf, size);
  const int saved = file_undo_before_change(h->fd, h->dev, h->ino, offset, offset + (off_t)size);
  if (saved != 0) return saved;
  const ssize_t n = pwrite(h->fd, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static int op_fallocate(const char *path, int mode, off_t offset, off_t length, struct fuse_file_info *fi) {
  (void)path;
  if (powered_off) return -EIO;
  if ((mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0) return -EOPNOTSUPP;
  struct handle *h = handle_of(fi);
  if (h == &control_handle) return -EOPNOTSUPP;
  // Only punching and zeroing change bytes; plain allocation may change the size alone.
  const bool clears = (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0;
  const int saved = file_undo_before_change(h->fd, h->dev, h->ino, offset, clears ? offset + length : offset);
  if (saved != 0) return saved;
  return result(fallocate(h->fd, mode, offset, length));
}

static int op_statfs(const char *path, struct statvfs *st) {
  (void)path;
  if (powered_off) return -EIO;
  return result(fstatvfs(backing, st));
}

static int op_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  struct handle *h = handle_of(fi);
  if (h != &control_handle) close_handle(h);
  return 0;
}

static int op_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  (void)datasync;
  if (powered_off) return -EIO;
  struct handle *h = handle_of(fi);
  if (h != &control_handle) file_undo_drop(h->dev, h->ino);
  return 0;
}

static int op_opendir(const char *path, struct fuse_file_info *fi) {
  if (powered_off) return -EIO;
  if (is_hidden(path)) return -ENOENT;
  DIR *dir = open_folder_at(backing, rel(path));
  if (dir == NULL) return -errno;
  return new_handle(dirfd(dir), dir, fi);
}

static int op_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
  (void)path;
  (void)offset;
  (void)flags;
  if (powered_off) return -EIO;
  const struct handle *h = handle_of(fi);
  // The whole listing at once (offsets all 0): libfuse keeps it for the reads that follow.
  rewinddir(h->dir);
  for (struct dirent *entry; (entry = readdir(h->dir)) != NULL;) {
    const bool at_root = h->dev == backing_root.st_dev && h->ino == backing_root.st_ino;
    if (at_root && strcmp(entry->d_name, ENTRY_LOG_TRASH) == 0) continue;
    struct stat st = {.st_ino = entry->d_ino, .st_mode = (mode_t)DTTOIF(entry->d_type)};
    if (filler(buf, entry->d_name, &st, 0, 0) != 0) break;
  }
  return 0;
}

static int op_releasedir(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close_handle(handle_of(fi));
  return 0;
}

static int op_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  (void)datasync;
  if (powered_off) return -EIO;
  entry_log_synced(handle_of(fi)->dev, handle_of(fi)->ino);
  return 0;
}

static const struct fuse_operations kOperations = {
    .getattr = op_getattr,
    .readlink = op_readlink,
    .mknod = op_mknod,
    .mkdir = op_mkdir,
    .unlink = op_unlink,
    .rmdir = op_rmdir,
    .symlink = op_symlink,
    .rename = op_rename,
    .chmod = op_chmod,
    .chown = op_chown,
    .truncate = op_truncate,
    .open = op_open,
    .read = op_read,
    .write = op_write,
    .statfs = op_statfs,
    .release = op_release,
    .fsync = op_fsync,
    .opendir = op_opendir,
    .readdir = op_readdir,
    .releasedir = op_releasedir,
    .fsyncdir = op_fsyncdir,
    .init = op_init,
    .destroy = op_destroy,
    .create = op_create,
    .utimens = op_utimens,
    .fallocate = op_fallocate,
};

int main(int argc, char *argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT\n", argv[0]);
    return 1;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0 || fstat(backing, &backing_root) != 0) {
    fprintf(stderr, "powercut-fs: cannot open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  const int opened = entry_log_open(backing);
  if (opened != 0) {
    fprintf(stderr, "powercut-fs: cannot make the trash in %s: %s\n", argv[1], strerror(-opened));
    return 1;
  }
  char *fuse_argv[] = {argv[0], "-o", "fsname=powercut-fs,subtype=powercut", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse *fuse = fuse_new(&args, &kOperations, sizeof kOperations, NULL);
  const bool mounted = fuse != NULL && fuse_mount(fuse, argv[2]) == 0;
  struct fuse_session *session = mounted ? fuse_get_session(fuse) : NULL;
  const bool serving = mounted && fuse_set_signal_handlers(session) == 0;
  if (serving) {
    // One thread: every request sees the undo state the one before it left.
    fuse_loop(fuse);
    fuse_remove_signal_handlers(session);
  }
  if (mounted) fuse_unmount(fuse);
  if (fuse != NULL) fuse_destroy(fuse);
  fuse_opt_free_args(&args);
  if (!serving) entry_log_close();
  return serving ? 0 : 1;
}
