// What the seam on POSIX takes from the system it is built for, and what
// it decides from its calls' answers: which error says that a name is a
// symlink, which calls beyond POSIX exist (the exchange of two names,
// unnamed files, extended attributes), how a file is flushed to the disk,
// and which refusals send it to a plainer way. The facts of each system
// are data, so that a test can check the decisions for a system that this
// one is not.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdio> // RENAME_EXCHANGE, with renameat2

namespace sys::rules {

struct system {
    // What open() with O_NOFOLLOW fails with where the name is a symlink:
    // ELOOP by POSIX and on Linux, EMLINK on FreeBSD, EFTYPE on NetBSD.
    int symlink_refusal;
    bool exchange;      // two names traded in one step (renameat2's RENAME_EXCHANGE)
    bool unnamed_files; // a new file made without a name (O_TMPFILE), named through /proc/self/fd
    bool attributes;    // extended attributes, the POSIX ACL among them
    // Whether fsync only hands the bytes to the drive, which a power loss
    // may still lose, and F_FULLFSYNC is what reaches the disk (macOS).
    bool full_flush;
};

// A system with POSIX's calls alone.
constexpr system posix{ELOOP, false, false, false, false};

#ifdef F_FULLFSYNC
constexpr int full_flush_command = F_FULLFSYNC;
#else
constexpr int full_flush_command = -1;
#endif

constexpr system here =
#if defined(__linux__)
    {ELOOP,
#if defined(RENAME_EXCHANGE)
     true,
#else
     false,
#endif
#if defined(O_TMPFILE)
     true,
#else
     false,
#endif
     true, false};
#elif defined(__FreeBSD__) || defined(__DragonFly__)
    {EMLINK, false, false, false, false};
#elif defined(__NetBSD__)
    {EFTYPE, false, false, false, false};
#elif defined(__APPLE__)
    {ELOOP, false, false, false, full_flush_command != -1};
#else
    posix;
#endif

// Whether an O_NOFOLLOW open that failed with `error` met a symlink, which
// is then opened through.
constexpr bool met_symlink(const system& s, int error) { return error == s.symlink_refusal; }

// Whether an exchange that failed with `error` was refused by the file
// system, which then takes a plain rename after a last look; ENOENT is a
// name that another process removed, and any other error a failure.
constexpr bool exchange_refused(int error) { return error == EINVAL || error == ENOSYS; }

// Whether an unnamed file refused with `error` is one that this file system
// cannot make, so that the new file is named from the start.
constexpr bool unnamed_refused(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Whether a lease refused with `error` is one that cannot be had here: a
// user who neither owns the file nor may lease any (EACCES), or a file
// system that keeps no leases (EINVAL, ENOLCK, ENOSYS, as NFS and FUSE
// may). The run then looks where it would have held. EAGAIN is another
// process's open, and any other error a failure.
constexpr bool lease_unavailable(int error)
{
    return error == EACCES || error == EINVAL || error == ENOLCK || error == ENOSYS;
}

// Whether a file system that answers a list of extended attributes with
// `error` keeps none: then there are none to carry.
constexpr bool keeps_no_attributes(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

} // namespace sys::rules
