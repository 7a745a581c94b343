// Fault injection for the suite: loaded with LD_PRELOAD into the program
// under test, it stands between the program and the C library's open, read,
// write, close, fstat, stat, ftruncate, fchown, fchmod, fsync, readlinkat,
// linkat, rename (renameat2's exchange among them), unlink, the
// extended-attribute calls (xattr) and fcntl's leases (lease, getlease),
// and can
// fail one of those calls, or cut every read and write short. Only the
// program's own files count: names in the working directory, given plainly,
// as a full path or relative to AT_FDCWD, and the descriptors opened from
// them. The working directory itself, opened for an unnamed file, goes by
// ".". The *at calls count as the call they stand for (openat as open,
// fstatat as stat, renameat as rename, unlinkat as unlink); an open of a
// directory itself (O_DIRECTORY, as the run opens its working directory to
// take its turn there and to flush it) counts as opendir, and an own file
// opened again through /proc/self/fd/N, as reopen, keeps its name.
//
//   FAULT_CALL   open, read, ..., xattr (or one of its calls, fsetxattr), or
//                any; or a comma-separated list of these, each counted apart
//   FAULT_FILE   only calls on this name count (every own file when unset or
//                empty); a list pairs a name with each listed call, "*" for any
//   FAULT_NTH    the Nth counted call fails, counting from 1; a list, such as
//                "2,3", fails each of those calls of a single FAULT_CALL, or
//                the Nth of the call in the same place of a list of calls
//                ("1,3:4" fails the first of one, the third and fourth of
//                the other)
//   FAULT_EVERY  1: every counted call fails
//   FAULT_ERRNO  the errno it fails with; 0 makes a write return 0, moving
//                nothing; a list pairs an errno with each listed call
//   FAULT_SHORT  every read and write moves at most this many bytes
//   FAULT_LOG    a file that gets "CALL NAME" when the fault is injected
//   FAULT_PAUSE  milliseconds that the FAULT_NTH counted call waits first; it
//                then goes ahead unless FAULT_ERRNO is set. This holds the
//                program at one step, for a signal to come there.
//   FAULT_RELEASE  a file whose making ends the pause at once: the call is
//                held until the test lets it go, FAULT_PAUSE being the most
//                it waits
//
// A failed close releases the descriptor first, as Linux does; every other
// failed call does nothing.
//
//   FAULT_SWAP   a name, and FAULT_SWAP_TO what it is made into just before
//                the FAULT_NTH counted call: a symlink to that path, or with
//                "=PATH" the file at PATH, renamed over it. With FAULT_ERRNO 0 no
//                call fails; this stands in for another user, or another
//                run, that swaps a name while the program works.
//
// The other names that a fortified build or one with 64-bit file offsets
// calls (open64, __read_chk, fstat64, ...) count as
// the call they stand for.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum { max_fd = 256, max_name = 64, max_calls = 8 };

static char names[max_fd][max_name]; // the name each own descriptor came from
static char cwd[4096];

static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static int (*real_close)(int);
static int (*real_fstat)(int, struct stat*);
static int (*real_ftruncate)(int, off_t);
static int (*real_fstat64)(int, struct stat64*);
static int (*real_ftruncate64)(int, off64_t);
static int (*real_fchown)(int, uid_t, gid_t);
static int (*real_fchmod)(int, mode_t);
static int (*real_fsync)(int);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_rename)(const char*, const char*);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static int (*real_stat)(const char*, struct stat*);
static int (*real_stat64)(const char*, struct stat64*);
static int (*real_fstatat)(int, const char*, struct stat*, int);
static int (*real_fstatat64)(int, const char*, struct stat64*, int);
static ssize_t (*real_readlinkat)(int, const char*, char*, size_t);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_unlinkat)(int, const char*, int);
static ssize_t (*real_flistxattr)(int, char*, size_t);
static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);
static ssize_t (*real_fgetxattr)(int, const char*, void*, size_t);
static int (*real_fsetxattr)(int, const char*, const void*, size_t, int);
static int (*real_fremovexattr)(int, const char*);

__attribute__((constructor)) static void init(void)
{
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    real_open64 = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    real_fstat = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
    real_ftruncate = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
    real_fstat64 = (int (*)(int, struct stat64*))dlsym(RTLD_NEXT, "fstat64");
    real_ftruncate64 = (int (*)(int, off64_t))dlsym(RTLD_NEXT, "ftruncate64");
    real_fchown = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
    real_fchmod = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_linkat = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    real_openat64 = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64");
    real_stat = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
    real_stat64 = (int (*)(const char*, struct stat64*))dlsym(RTLD_NEXT, "stat64");
    real_fstatat = (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
    real_fstatat64 = (int (*)(int, const char*, struct stat64*, int))dlsym(RTLD_NEXT, "fstatat64");
    real_readlinkat = (ssize_t(*)(int, const char*, char*, size_t))dlsym(RTLD_NEXT, "readlinkat");
    real_renameat = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    real_renameat2 = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    real_unlinkat = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    real_flistxattr = (ssize_t(*)(int, char*, size_t))dlsym(RTLD_NEXT, "flistxattr");
    real_fcntl = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
    real_fcntl64 = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
    real_fgetxattr = (ssize_t(*)(int, const char*, void*, size_t))dlsym(RTLD_NEXT, "fgetxattr");
    real_fsetxattr = (int (*)(int, const char*, const void*, size_t, int))dlsym(RTLD_NEXT, "fsetxattr");
    real_fremovexattr = (int (*)(int, const char*))dlsym(RTLD_NEXT, "fremovexattr");
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = '\0';
}

// The name of an own file, or NULL for any other.
static const char* own_name(const char* path)
{
    const size_t n = strlen(cwd);
    if (n > 0 && strncmp(path, cwd, n) == 0 && (path[n] == '/' || path[n] == '\0'))
        path = path[n] ? path + n + 1 : ".";
    return strchr(path, '/') == NULL && strlen(path) < max_name ? path : NULL;
}

// The name of an own file given relative to a directory descriptor.
static const char* own_at(int dir, const char* path) { return dir == AT_FDCWD ? own_name(path) : NULL; }

static const char* own(int fd) { return fd >= 0 && fd < max_fd && names[fd][0] ? names[fd] : NULL; }

#include "fault_lists.h"

// Whether this call on name is one to fail; if so, errno is set. `family`
// is the name it is counted by (xattr for fsetxattr), `exact` its own.
static int inject_as(const char* family, const char* exact, const char* name)
{
    const int which = strike(family, exact, name);
    if (which < 0)
        return 0;
    // Logged first, so that a paused call shows while it waits.
    const char* log = getenv("FAULT_LOG");
    if (log) {
        int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        char line[2 * max_name];
        int n = snprintf(line, sizeof line, "%s %s\n", family, name);
        if (fd >= 0) {
            if (real_write(fd, line, (size_t)n) < 0)
                abort();
            real_close(fd);
        }
    }
    const long pause = setting("FAULT_PAUSE");
    const char* release = getenv("FAULT_RELEASE");
    // Waited out in one sleep, or a millisecond at a time, looking for the
    // release.
    const int watched = release && *release;
    const long step = watched ? 1 : pause;
    for (long waited = 0; waited < pause && !(watched && access(release, F_OK) == 0); waited += step) {
        struct timespec left = {step / 1000, step % 1000 * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    const char* swap = getenv("FAULT_SWAP");
    if (swap && *swap) {
        // Made aside and renamed over the name, as an attacker would.
        char aside[max_name + 8];
        snprintf(aside, sizeof aside, "%s.swap", swap);
        const char* to = getenv("FAULT_SWAP_TO");
        if (to[0] == '=') {
            // A file made ready beforehand, put in place as another run would.
            if (real_rename(to + 1, swap) != 0)
                abort();
        } else if (symlink(to, aside) != 0 || real_rename(aside, swap) != 0) {
            abort();
        }
    }
    const char* errors = getenv("FAULT_ERRNO");
    char error[32] = "0";
    if (errors && !word(errors, strchr(errors, ',') ? which : 0, error, sizeof error))
        strcpy(error, "0");
    errno = (int)strtol(error, NULL, 10);
    const int goes_ahead = (swap && *swap) || pause > 0;
    return !goes_ahead || errno != 0;
}

static int inject(const char* call, const char* name) { return inject_as(call, call, name); }

static size_t shorten(size_t n)
{
    const long most = setting("FAULT_SHORT");
    return most > 0 && n > (size_t)most ? (size_t)most : n;
}

// An open of a directory itself, and not of an unnamed file in it.
static const char* open_family(int flags)
{
    return (flags & O_DIRECTORY) && (flags & O_TMPFILE) != O_TMPFILE ? "opendir" : "open";
}

// An own file opened again through /proc/self/fd keeps its name, and the
// open is counted as a reopen, not as an open of the name.
static const char* reopened(const char* path)
{
    static const char self[] = "/proc/self/fd/";
    if (strncmp(path, self, sizeof self - 1) != 0)
        return NULL;
    return own((int)strtol(path + sizeof self - 1, NULL, 10));
}

static int fault_open(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode)
{
    char again[max_name] = "";
    if (reopened(path))
        strcpy(again, reopened(path));
    const char* name = again[0] ? again : own_name(path);
    if (name && inject(again[0] ? "reopen" : open_family(flags), name))
        return -1;
    const int fd = real(path, flags, mode);
    if (name && fd >= 0 && fd < max_fd)
        strcpy(names[fd], name);
    return fd;
}

static mode_t mode_of(int flags, va_list ap)
{
    return flags & O_CREAT || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return fault_open(real_open, path, flags, mode);
}

// The names that a build with 64-bit file offsets, or a fortified one, calls
// open by.
int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return fault_open(real_open64, path, flags, mode);
}

static int fault_openat(int (*real)(int, const char*, int, ...), int dir, const char* path, int flags, mode_t mode)
{
    const char* name = own_at(dir, path);
    if (name && inject(open_family(flags), name))
        return -1;
    const int fd = real(dir, path, flags, mode);
    if (name && fd >= 0 && fd < max_fd)
        strcpy(names[fd], name);
    return fd;
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return fault_openat(real_openat, dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return fault_openat(real_openat64, dir, path, flags, mode);
}

int __open_2(const char* path, int flags) { return fault_open(real_open, path, flags, 0); }
int __open64_2(const char* path, int flags) { return fault_open(real_open64, path, flags, 0); }

ssize_t read(int fd, void* buf, size_t n)
{
    const char* name = own(fd);
    if (!name)
        return real_read(fd, buf, n);
    return inject("read", name) ? -1 : real_read(fd, buf, shorten(n));
}

// A fortified read, where the buffer's size is known.
ssize_t __read_chk(int fd, void* buf, size_t n, size_t size)
{
    if (n > size)
        abort();
    return read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    const char* name = own(fd);
    if (!name)
        return real_write(fd, buf, n);
    if (inject("write", name))
        return errno == 0 ? 0 : -1;
    return real_write(fd, buf, shorten(n));
}

int close(int fd)
{
    const char* name = own(fd);
    if (!name)
        return real_close(fd);
    char closed[max_name];
    strcpy(closed, name);
    names[fd][0] = '\0';
    const int r = real_close(fd);
    return inject("close", closed) ? -1 : r;
}

// The calls on a descriptor that only pass or fail, each counted and logged
// under the name of its family (fstat64 as fstat).
#define FAULT_ON_FD(type, call, family, params, args)                                                              \
    type call params                                                                                         \
    {                                                                                                        \
        const char* name = own(fd);                                                                          \
        if (name && inject_as(family, #call, name))                                                          \
            return -1;                                                                                       \
        return real_##call args;                                                                             \
    }

FAULT_ON_FD(int, fstat, "fstat", (int fd, struct stat* st), (fd, st))
FAULT_ON_FD(int, fstat64, "fstat", (int fd, struct stat64* st), (fd, st))
FAULT_ON_FD(int, ftruncate, "ftruncate", (int fd, off_t size), (fd, size))
FAULT_ON_FD(int, ftruncate64, "ftruncate", (int fd, off64_t size), (fd, size))
FAULT_ON_FD(int, fchown, "fchown", (int fd, uid_t uid, gid_t gid), (fd, uid, gid))
FAULT_ON_FD(int, fchmod, "fchmod", (int fd, mode_t mode), (fd, mode))
FAULT_ON_FD(int, fsync, "fsync", (int fd), (fd))
FAULT_ON_FD(ssize_t, flistxattr, "xattr", (int fd, char* list, size_t size), (fd, list, size))
FAULT_ON_FD(ssize_t, fgetxattr, "xattr", (int fd, const char* key, void* value, size_t size), (fd, key, value, size))
FAULT_ON_FD(int, fsetxattr, "xattr", (int fd, const char* key, const void* value, size_t size, int flags),
            (fd, key, value, size, flags))
FAULT_ON_FD(int, fremovexattr, "xattr", (int fd, const char* key), (fd, key))

// A lease taken (F_SETLEASE) counts as lease, and a look at it
// (F_GETLEASE) as getlease; every other fcntl goes by.
static int fault_fcntl(int (*real)(int, int, ...), int fd, int cmd, va_list ap)
{
    void* arg = va_arg(ap, void*);
    const char* name = own(fd);
    const char* family = cmd == F_SETLEASE ? "lease" : cmd == F_GETLEASE ? "getlease" : NULL;
    if (name && family && inject(family, name))
        return -1;
    return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const int r = fault_fcntl(real_fcntl, fd, cmd, ap);
    va_end(ap);
    return r;
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    const int r = fault_fcntl(real_fcntl64 ? real_fcntl64 : real_fcntl, fd, cmd, ap);
    va_end(ap);
    return r;
}

// The calls on a name that only pass or fail, likewise.
#define FAULT_ON_NAME(call, family, params, dir, path, args)                                                 \
    int call params                                                                                          \
    {                                                                                                        \
        const char* name = own_at(dir, path);                                                                \
        if (name && inject(family, name))                                                                    \
            return -1;                                                                                       \
        return real_##call args;                                                                             \
    }

FAULT_ON_NAME(stat, "stat", (const char* path, struct stat* st), AT_FDCWD, path, (path, st))
FAULT_ON_NAME(stat64, "stat", (const char* path, struct stat64* st), AT_FDCWD, path, (path, st))
FAULT_ON_NAME(fstatat, "stat", (int dir, const char* path, struct stat* st, int flags), dir, path,
              (dir, path, st, flags))
FAULT_ON_NAME(fstatat64, "stat", (int dir, const char* path, struct stat64* st, int flags), dir, path,
              (dir, path, st, flags))
FAULT_ON_NAME(renameat, "rename", (int olddir, const char* old, int dir, const char* path), dir, path,
              (olddir, old, dir, path))
FAULT_ON_NAME(unlinkat, "unlink", (int dir, const char* path, int flags), dir, path, (dir, path, flags))

ssize_t readlinkat(int dir, const char* path, char* buf, size_t size)
{
    const char* name = own_at(dir, path);
    if (name && inject("readlinkat", name))
        return -1;
    return real_readlinkat(dir, path, buf, size);
}

// A link and a rename are known by the name they make.
int linkat(int olddir, const char* old, int newdir, const char* path, int flags)
{
    const char* name = own_at(newdir, path);
    if (name && inject("linkat", name))
        return -1;
    return real_linkat(olddir, old, newdir, path, flags);
}

// An exchange of two names is a rename too, known by the second name;
// FAULT_CALL=renameat2 counts the exchanges alone.
int renameat2(int olddir, const char* old, int dir, const char* path, unsigned flags)
{
    const char* name = own_at(dir, path);
    if (name && inject_as("rename", "renameat2", name))
        return -1;
    return real_renameat2(olddir, old, dir, path, flags);
}

int rename(const char* old, const char* path)
{
    const char* name = own_name(path);
    if (name && inject("rename", name))
        return -1;
    return real_rename(old, path);
}
