// The seam on POSIX: plain system calls, made again when a signal
// interrupts them. Linux's unnamed files (O_TMPFILE, given a name through
// /proc) and extended attributes are used where they exist; elsewhere the
// new file of a replacement is named from the start.
#include "sys.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace sys {
namespace {

// A call that a signal interrupts has done nothing, so it is made again.
template <class Call> auto retry(Call call)
{
    auto r = call();
    while (r < 0 && errno == EINTR)
        r = call();
    return r;
}

file_id to_id(const struct stat& st)
{
    return {std::uint64_t(st.st_dev),   std::uint64_t(st.st_ino),          S_ISREG(st.st_mode),
            std::uint32_t(st.st_nlink), std::uint32_t(st.st_mode & 07777), std::uint32_t(st.st_uid),
            std::uint32_t(st.st_gid)};
}

#ifdef O_TMPFILE
// An unnamed file is given its name through /proc/self/fd, which needs no
// privilege, unlike linkat's AT_EMPTY_PATH. Without /proc (a chroot, a bare
// mount namespace) the new file is named from the start, which is known
// before any token is copied.
const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
#endif

} // namespace

void ignore_write_signals()
{
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

int open_input(const char* name)
{
    return retry([&] { return ::open(name, O_RDONLY | O_CLOEXEC); });
}

// A directory opens here; it fails when it is read.
bool absent(int error, const char*) { return error == ENOENT; }

int open_output(const char* name, bool truncate)
{
    return retry([&] { return ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666); });
}

std::optional<int> open_unshared(const char* name, const file_id& from)
{
    if (from.links != 1)
        return std::nullopt;
    const int fd = retry([&] { return ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666); });
    // A symlink: it may lead to the input.
    if (fd < 0 && (errno == ELOOP || errno == EMLINK))
        return std::nullopt;
    return fd;
}

long read(int fd, char* buf, std::size_t n)
{
    return retry([&] { return ::read(fd, buf, n); });
}

long write(int fd, const char* buf, std::size_t n)
{
    return retry([&] { return ::write(fd, buf, n); });
}

// Never retried: Linux has released the descriptor even when close fails
// with EINTR, and another call could close a file opened since.
int close(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : -1; }

bool truncate(int fd)
{
    return retry([&] { return ::ftruncate(fd, 0); }) == 0;
}

bool identify(int fd, file_id& id)
{
    struct stat st {};
    if (retry([&] { return ::fstat(fd, &st); }) != 0)
        return false;
    id = to_id(st);
    return true;
}

bool identify(const char* name, file_id& id)
{
    struct stat st {};
    if (retry([&] { return ::stat(name, &st); }) != 0)
        return false;
    id = to_id(st);
    return true;
}

// Follows `name` from the working directory, one symlink at a time, to the
// directory and the name of the file it leads to. No path is ever longer
// than one link's target, so a working directory of any depth will do.
bool replacement::locate(const char* name)
{
    std::snprintf(leaf_, sizeof leaf_, "%s", name);
    char link[PATH_MAX];
    for (int hops = 0;; ++hops) {
        const long n = retry([&] { return ::readlinkat(dir_, leaf_, link, sizeof link); });
        if (n < 0)
            return errno == EINVAL; // no symlink: the file itself
        if (hops == 40 || std::size_t(n) == sizeof link) {
            errno = n == sizeof link ? ENAMETOOLONG : ELOOP;
            return false;
        }
        link[n] = '\0';
        const char* leaf = link;
        if (char* slash = std::strrchr(link, '/')) {
            leaf = slash + 1;
            *slash = '\0';
            const char* dir = slash == link ? "/" : link;
#ifdef O_PATH
            const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
            const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
            const int next = retry([&] { return ::openat(dir_, dir, flags); });
            if (next < 0)
                return false;
            if (dir_ != AT_FDCWD)
                close(dir_);
            dir_ = next;
        }
        if (std::snprintf(leaf_, sizeof leaf_, "%s", leaf) >= int(sizeof leaf_)) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
}

// Whether the name found is still, itself, the regular file that was read.
bool replacement::still_there() const
{
    struct stat st {};
    if (retry([&] { return ::fstatat(dir_, leaf_, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
        if (errno == ENOENT)
            errno = changed;
        return false;
    }
    if (!same_file(to_id(st), like_)) {
        errno = changed;
        return false;
    }
    return true;
}

// A short name of this program's own, well inside any limit on names, and
// another for each attempt in case a killed run left one behind.
bool replacement::name_new(int attempt)
{
    if (attempt == 100)
        return false;
    std::snprintf(shown_, sizeof shown_, ".tokstrip-%ld%s%.0d", long(::getpid()), attempt ? "-" : "",
                  attempt);
    return true;
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT would end the run while the new file
// has a name, and leave it behind: they wait until it has none.
bool replacement::hold_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stops, sig);
    held_ = ::sigprocmask(SIG_BLOCK, &stops, &mask_) == 0;
    return held_;
}

void replacement::release_signals()
{
    if (held_)
        ::sigprocmask(SIG_SETMASK, &mask_, nullptr);
    held_ = false;
}

bool replacement::create(const char* name, const file_id& like)
{
    like_ = like;
    if (!locate(name) || !still_there())
        return false;
#ifdef O_TMPFILE
    if (proc_fds) {
        fd_ = retry([&] { return ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
        if (fd_ >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd_ >= 0;
    }
#endif
    // A named new file: it has its name from now until the rename.
    if (!hold_signals())
        return false;
    for (int attempt = 0; name_new(attempt); ++attempt) {
        fd_ = retry([&] { return ::openat(dir_, shown_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
        if (fd_ >= 0 || errno != EEXIST)
            break;
    }
    named_ = fd_ >= 0;
    if (!named_)
        release_signals();
    return named_;
}

#ifdef __linux__
namespace {

// Calls f on each name in a list of extended attributes' names.
template <class F> bool each_name(const char* list, long n, F f)
{
    for (const char* p = list; p < list + n; p += std::strlen(p) + 1)
        if (!f(p))
            return false;
    return true;
}

bool listed(const char* list, long n, const char* name)
{
    return !each_name(list, n, [&](const char* p) { return std::strcmp(p, name) != 0; });
}

long list_attributes(int fd, char* list, std::size_t size)
{
    const long n = retry([&] { return ::flistxattr(fd, list, size); });
    return n < 0 && errno == ENOTSUP ? 0 : n;
}

// Every extended attribute of `from`, the POSIX ACL among them, onto `to`,
// and none that `from` lacks, such as an ACL that `to` took over from a
// default ACL on the directory.
bool copy_attributes(int from, int to)
{
    char have[XATTR_LIST_MAX], got[XATTR_LIST_MAX], value[XATTR_SIZE_MAX];
    const long n = list_attributes(from, have, sizeof have);
    const long m = list_attributes(to, got, sizeof got);
    if (n < 0 || m < 0)
        return false;
    return each_name(got, m,
                     [&](const char* name) {
                         return listed(have, n, name) ||
                                retry([&] { return ::fremovexattr(to, name); }) == 0 || errno == ENODATA;
                     }) &&
           each_name(have, n, [&](const char* name) {
               const long size = retry([&] { return ::fgetxattr(from, name, value, sizeof value); });
               return size >= 0 &&
                      retry([&] { return ::fsetxattr(to, name, value, std::size_t(size), 0); }) == 0;
           });
}

} // namespace
#endif

// The owner where this process may give the file away (root may), and the
// group in any case; then the extended attributes; last the permission
// bits, since a change of owner clears the set-ID bits.
bool replacement::carry(int original)
{
    if (retry([&] { return ::fchown(fd_, uid_t(like_.owner), gid_t(like_.group)); }) != 0 &&
        (errno != EPERM || retry([&] { return ::fchown(fd_, uid_t(-1), gid_t(like_.group)); }) != 0))
        return false;
#ifdef __linux__
    if (!copy_attributes(original, fd_))
        return false;
#else
    (void)original;
#endif
    return retry([&] { return ::fchmod(fd_, mode_t(like_.mode)); }) == 0;
}

bool replacement::commit(int original)
{
    const bool carried = carry(original);
    const int error = errno;
    close(original);
    errno = error;
    if (!carried || retry([&] { return ::fsync(fd_); }) != 0)
        return false;
    if (!named_) {
        if (!hold_signals())
            return false;
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        for (int attempt = 0; !named_ && name_new(attempt); ++attempt) {
            named_ = retry([&] { return ::linkat(AT_FDCWD, self, dir_, shown_, AT_SYMLINK_FOLLOW); }) == 0;
            if (!named_ && errno != EEXIST)
                break;
        }
        if (!named_)
            return false;
    }
    // The last look comes right before the rename. A file put in the
    // original's place between the two is overwritten: no call renames
    // only over a given file, short of an exchange that would leave the
    // original under the new file's name.
    const int closed = close(std::exchange(fd_, -1));
    if (closed != 0 || !still_there())
        return false;
    if (retry([&] { return ::renameat(dir_, shown_, dir_, leaf_); }) != 0)
        return false;
    named_ = false;
    release_signals();
    return true;
}

bool replacement::discard()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    const bool removed = !named_ || retry([&] { return ::unlinkat(dir_, shown_, 0); }) == 0;
    named_ = false;
    release_signals();
    if (dir_ != AT_FDCWD)
        close(dir_);
    dir_ = AT_FDCWD;
    return removed;
}

} // namespace sys
