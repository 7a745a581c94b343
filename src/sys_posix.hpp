// The seam on POSIX: plain system calls, made again when a signal
// interrupts them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sys {

// A call that a signal interrupts has done nothing, so it is made again.
template <class Call> auto retry(Call call)
{
    auto r = call();
    while (r < 0 && errno == EINTR)
        r = call();
    return r;
}

// A write to a pipe with no reader, or past the file-size limit, would end
// the process by a signal. Ignored, the write fails with EPIPE or EFBIG, and
// that is reported like any other failure.
inline void ignore_write_signals()
{
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

inline int open_input(const char* name)
{
    return retry([&] { return ::open(name, O_RDONLY); });
}

// Whether an input that failed to open with this error is simply not there.
// A directory opens here; it fails when it is read.
inline bool absent(int error, const char*) { return error == ENOENT; }

inline int open_output(const char* name, bool truncate)
{
    return retry([&] { return ::open(name, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0666); });
}

inline long read(int fd, char* buf, std::size_t n)
{
    return retry([&] { return ::read(fd, buf, n); });
}

inline long write(int fd, const char* buf, std::size_t n)
{
    return retry([&] { return ::write(fd, buf, n); });
}

// Never retried: Linux has released the descriptor even when close fails
// with EINTR, and another call could close a file opened since.
inline int close(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : -1; }

inline bool truncate(int fd, std::uint64_t size)
{
    return retry([&] { return ::ftruncate(fd, off_t(size)); }) == 0;
}

inline file_id to_id(const struct stat& st)
{
    return {std::uint64_t(st.st_dev),          std::uint64_t(st.st_ino), S_ISREG(st.st_mode),
            std::uint32_t(st.st_mode & 07777), std::uint32_t(st.st_uid), std::uint32_t(st.st_gid)};
}

inline bool identify(int fd, file_id& id)
{
    struct stat st {};
    if (retry([&] { return ::fstat(fd, &st); }) != 0)
        return false;
    id = to_id(st);
    return true;
}

// The file a name leads to, through any symlinks.
inline bool identify(const char* name, file_id& id)
{
    struct stat st {};
    if (retry([&] { return ::stat(name, &st); }) != 0)
        return false;
    id = to_id(st);
    return true;
}

// The new file is unnamed where the file system allows (O_TMPFILE), so that
// a killed run leaves nothing behind; the permission bits and, where this
// process may give it away, the owner are the original's.
static_assert(PATH_MAX <= 4096, "realpath needs PATH_MAX bytes");

inline bool replacement::create(const char* name, const file_id& like)
{
    if (!::realpath(name, target_))
        return false;
    char dir[PATH_MAX];
    std::snprintf(dir, sizeof dir, "%s", target_);
    char* slash = std::strrchr(dir, '/'); // realpath's answer is absolute
    *(slash == dir ? slash + 1 : slash) = '\0';
    std::snprintf(temp_, sizeof temp_, "%s.tokstrip-%ld", target_, long(::getpid()));

    fd_ = retry([&] { return ::open(dir, O_TMPFILE | O_WRONLY, 0600); });
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // This file system has no unnamed files: a named one it is.
        fd_ = retry([&] { return ::open(temp_, O_WRONLY | O_CREAT | O_EXCL, 0600); });
        named_ = fd_ >= 0;
    }
    if (fd_ < 0)
        return false;
    // Before the bits: a change of owner clears set-user-ID and set-group-ID.
    // Only root gives a file away; anyone else keeps it as their own.
    retry([&] { return ::fchown(fd_, uid_t(like.owner), gid_t(like.group)); });
    return retry([&] { return ::fchmod(fd_, mode_t(like.mode)); }) == 0;
}

inline bool replacement::commit()
{
    if (retry([&] { return ::fsync(fd_); }) != 0)
        return false;
    if (!named_) {
        // An unnamed file is given a name through /proc, which needs no
        // privilege, unlike linkat's AT_EMPTY_PATH.
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (retry([&] { return ::linkat(AT_FDCWD, self, AT_FDCWD, temp_, AT_SYMLINK_FOLLOW); }) != 0)
            return false;
        named_ = true;
    }
    if (retry([&] { return ::rename(temp_, target_); }) != 0)
        return false;
    named_ = false;
    return true;
}

inline void replacement::discard()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (named_)
        ::unlink(temp_);
    named_ = false;
}

} // namespace sys
