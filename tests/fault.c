// Fault injection for the suite: loaded with LD_PRELOAD into the program
// under test, it stands between the program and the C library's open, read,
// write, close, fstat and ftruncate, and can fail one of those calls, or cut
// every read and write short. Only the program's own files count: names with
// no '/' in them, and the descriptors opened from them.
//
//   FAULT_CALL   open, read, write, close, fstat, ftruncate, or any
//   FAULT_FILE   only calls on this name count (every own file when unset or empty)
//   FAULT_NTH    the Nth counted call fails, counting from 1
//   FAULT_ERRNO  the errno it fails with
//   FAULT_SHORT  every read and write moves at most this many bytes
//   FAULT_LOG    a file that gets "CALL NAME" when the fault is injected
//
// A failed close releases the descriptor first, as Linux does; every other
// failed call does nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { max_fd = 256, max_name = 64 };

static char names[max_fd][max_name]; // the name each own descriptor came from
static long counted;

static int (*real_open)(const char*, int, ...);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static int (*real_close)(int);
static int (*real_fstat)(int, struct stat*);
static int (*real_ftruncate)(int, off_t);

__attribute__((constructor)) static void init(void)
{
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    real_fstat = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
    real_ftruncate = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
}

static const char* own(int fd) { return fd >= 0 && fd < max_fd && names[fd][0] ? names[fd] : NULL; }

static long setting(const char* key)
{
    const char* v = getenv(key);
    return v ? strtol(v, NULL, 10) : 0;
}

// Whether this call on name is the one to fail; if so, errno is set.
static int inject(const char* call, const char* name)
{
    const char* want_call = getenv("FAULT_CALL");
    const char* want_file = getenv("FAULT_FILE");
    if (!want_call || (strcmp(want_call, "any") != 0 && strcmp(want_call, call) != 0))
        return 0;
    if (want_file && *want_file && strcmp(want_file, name) != 0)
        return 0;
    if (++counted != setting("FAULT_NTH"))
        return 0;
    const char* log = getenv("FAULT_LOG");
    if (log) {
        int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        char line[2 * max_name];
        int n = snprintf(line, sizeof line, "%s %s\n", call, name);
        if (fd >= 0) {
            if (real_write(fd, line, (size_t)n) < 0)
                abort();
            real_close(fd);
        }
    }
    errno = (int)setting("FAULT_ERRNO");
    return 1;
}

static size_t shorten(size_t n)
{
    const long most = setting("FAULT_SHORT");
    return most > 0 && n > (size_t)most ? (size_t)most : n;
}

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    const int mine = strchr(path, '/') == NULL && strlen(path) < max_name;
    if (mine && inject("open", path))
        return -1;
    const int fd = real_open(path, flags, mode);
    if (mine && fd >= 0 && fd < max_fd)
        strcpy(names[fd], path);
    return fd;
}

ssize_t read(int fd, void* buf, size_t n)
{
    const char* name = own(fd);
    if (!name)
        return real_read(fd, buf, n);
    return inject("read", name) ? -1 : real_read(fd, buf, shorten(n));
}

ssize_t write(int fd, const void* buf, size_t n)
{
    const char* name = own(fd);
    if (!name)
        return real_write(fd, buf, n);
    return inject("write", name) ? -1 : real_write(fd, buf, shorten(n));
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

int fstat(int fd, struct stat* st)
{
    const char* name = own(fd);
    if (name && inject("fstat", name))
        return -1;
    return real_fstat(fd, st);
}

int ftruncate(int fd, off_t size)
{
    const char* name = own(fd);
    if (name && inject("ftruncate", name))
        return -1;
    return real_ftruncate(fd, size);
}
