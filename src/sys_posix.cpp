// The seam on POSIX: plain system calls, made again when a signal
// interrupts them. Linux's unnamed files (O_TMPFILE, given a name through
// /proc) and extended attributes are used where they exist; elsewhere the
// new file of a replacement is named from the start.
//
// A rewrite in place is decided by the machine in src/replace.cpp, which
// lists its states at its top; this file gives it its single steps
// (`posix_steps`) and this system's answers to what it asks of a volume
// (`replace::volume`): the exchange of two names where renameat2 has it,
// until the file system refuses one; no mark for deletion; a rename that
// leaves the lease held; no look once the new file is placed; a change of
// status carried again however often it comes; a new file that others
// may open. Each step, call by call, which DEVELOPMENT.md's section on the
// seam points to:
// - `find`: `locate` follows `.N.in` with `readlinkat`, one link at a time,
//   opening each directory on the way (`openat` with `O_PATH`), to a
//   directory handle and a name in it. It opens no file.
// - `exclude` opens the original again for reading alone (`open` of
//   `/proc/self/fd/N`), closes the descriptor for writing, and takes a read
//   lease on the new one (`fcntl` `F_SETSIG` to `SIGURG`, then `F_SETLEASE`
//   `F_RDLCK`): `EAGAIN` is `busy`; `EACCES`, `EINVAL`, `ENOLCK` and
//   `ENOSYS` (`rules::lease_unavailable`), no `/proc/self/fd` (looked for
//   once at start-up) or a reopen that fails are `none`, and the machine
//   looks instead. `kept` is `F_GETLEASE`, against the type held (the
//   cut's is `F_WRLCK`); `let_go` closes the original, which lets its
//   lease go.
// - `look` is `fstatat(AT_SYMLINK_NOFOLLOW)` of the original's name or the
//   new file's in the original's directory, `status` the original's
//   `fstat`; each keeps what it saw for `carried_still`.
// - `make_unnamed` is `openat(dir, ".", O_TMPFILE)`; `EOPNOTSUPP`,
//   `EISDIR` and `EINVAL` (`rules::unnamed_refused`), or no
//   `/proc/self/fd`, refuse it. `make` is `getpid`, then
//   `openat(O_CREAT|O_EXCL|O_NOFOLLOW)` of `.tokstrip-<pid>`; `name_fresh`
//   `getpid`, then `linkat` from `/proc/self/fd/N` (`AT_SYMLINK_FOLLOW`).
//   `watch_fresh` takes a write lease on the new file (`F_SETSIG`,
//   `F_SETLEASE` `F_WRLCK`), and `untouched` asks it (`F_GETLEASE`): one
//   broken by a reader alone, which leaves a read lease to be had, is
//   whole. `mark` has nothing to do here.
// - `identify_fresh` is the new file's `fstat`. `carry` is the original's
//   `fstat`, then the owner and group by `fchown` (not made where they
//   match already; refused, `fchown` of the group alone), the extended
//   attributes (`flistxattr`, `fgetxattr`, `fsetxattr`, `fremovexattr`;
//   Linux only) and `fchmod`, in that order, since a change of owner
//   clears the set-ID bits. `carried_still` compares the mode, owner and
//   group that the last look or status saw, and the ACL (`fgetxattr` of
//   `system.posix_acl_access`), with what was carried. `flush` is `fsync`.
// - `exchange` is `renameat2(RENAME_EXCHANGE)`; `EINVAL` and `ENOSYS`
//   (`rules::exchange_refused`) refuse it, and the machine takes `rename`,
//   `renameat`. `remove` is `unlinkat` of the new file's name. `placed`
//   is `note_rename`, which keeps each directory in which a file took
//   another's place in a small set (`held_directories`), opened once
//   (`openat(dir, ".", O_RDONLY|O_DIRECTORY)`; the working directory's
//   descriptor is the one its lock was taken on), or with the error that
//   kept it from opening; `sys::flush_renames` flushes each once at the end
//   and gives each failure once. A directory past the set is flushed at
//   once.
// - `take_for_cut` lets the read lease go (`F_SETLEASE` `F_UNLCK`), opens
//   the original again for writing through `/proc/self/fd/N`, closes the
//   descriptor for reading and takes a write lease (`EAGAIN`: `busy`);
//   `cut` is `ftruncate`, `fsync` and `close`.
// - `hold_stops` and `release_stops` are `rt_sigprocmask`, raw on Linux,
//   since glibc's `sigprocmask` drops signals 32 and 33. `stopped` asks
//   between buffers of the copy (`rt_sigpending`) for a held stop that the
//   process neither ignores (`ignored`, which asks the kernel itself for 32
//   and 33) nor had blocked before.
// - `close_fresh` closes the new file, and `end` the directory handle.
// An index rewritten in place through a symlink on Linux is then: `find`,
// `exclude`, `look`, `make_unnamed`, the copy, `identify_fresh`, `carry`,
// `flush`, `hold_stops`, `watch_fresh`, `name_fresh`, `status`, `kept`,
// `exchange`, `look`, `kept`, `carried_still`, `remove`, `kept`, `placed`,
// `let_go`, `close_fresh`, `end`, and `release_stops` once it is reported.
//
// Beside the rewrite:
// - `sys::take_turn`: `flock(LOCK_EX)` on the working directory, tried
//   without waiting first so that a run can say it waits; on Windows a named
//   mutex from the folder's volume serial number and file ID. A working
//   directory that cannot be opened for it with `EACCES` (mode 0333) is
//   `turn::alone`, said once; any other failure is `turn::none`, silent.
//   `sys::turn_holder` reads `/proc/locks` only when the turn is busy: the
//   `FLOCK` line on the directory's device and inode gives the holder's
//   pid, and `/proc/PID/comm` its command.
// - `retry` makes each call again on `EINTR`; `close` is never made again.

#include "replace.hpp"
#include "sys.hpp"
#include "sys_posix_rules.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#ifdef __linux__
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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

std::uint64_t nanoseconds(const struct timespec& t)
{
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

file_id to_id(const struct stat& st)
{
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), S_ISREG(st.st_mode), std::uint64_t(st.st_size),
            std::uint64_t(st.st_nlink), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

#ifdef O_TMPFILE
// An unnamed file is given its name through /proc/self/fd, which needs no
// privilege, unlike linkat's AT_EMPTY_PATH. Without /proc (a chroot, a bare
// mount namespace) the new file is named from the start, which is known
// before any token is copied.
const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
#endif

} // namespace

void ignore_write_signals_and_catch_console_stops()
{
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

namespace {

// A name is opened as itself first: only a symlink costs a second open,
// and the caller learns that the name may lead elsewhere.
int open_named(const char* name, int flags, bool& linked)
{
    int fd = retry([&] { return ::open(name, flags | O_NOFOLLOW | O_CLOEXEC, 0666); });
    linked = fd < 0 && rules::met_symlink(rules::here, errno);
    if (linked)
        fd = retry([&] { return ::open(name, flags | O_CLOEXEC, 0666); });
    return fd;
}

} // namespace

int open_input(const char* name, bool& linked) { return open_named(name, O_RDONLY, linked); }

// A directory opens here; it fails when it is read.
bool absent(int error, const char*) { return error == ENOENT; }

const char* describe(int error) { return std::strerror(error); }

void report(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

int open_output(const char* name, bool& linked) { return open_named(name, O_WRONLY | O_CREAT, linked); }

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

bool truncate(int fd, std::uint64_t size)
{
    return retry([&] { return ::ftruncate(fd, off_t(size)); }) == 0;
}

// To the disk itself, where fsync alone stops at the drive's cache.
bool sync(int fd)
{
    if (rules::here.full_flush)
        return retry([&] { return ::fcntl(fd, rules::full_flush_command); }) != -1;
    return retry([&] { return ::fsync(fd); }) == 0;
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

namespace {

#ifdef __linux__
// The kernel's own set of signals. glibc's sigprocmask and sigaddset leave
// out the two that it keeps for its threads (32 and 33), yet sent from
// outside those end a process like any other.
struct signals {
    static constexpr int bits = 8 * sizeof(unsigned long);
    unsigned long word[(NSIG - 1) / bits] = {};
    void add(int sig) { word[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits); }
    bool has(int sig) const { return (word[(sig - 1) / bits] >> ((sig - 1) % bits) & 1) != 0; }
};

int mask(int how, const signals* set, signals* old)
{
    return int(::syscall(SYS_rt_sigprocmask, how, set, old, sizeof(signals)));
}

int pending(signals& set) { return int(::syscall(SYS_rt_sigpending, &set, sizeof set)); }
#else
struct signals {
    sigset_t set;
    signals() { sigemptyset(&set); }
    void add(int sig) { sigaddset(&set, sig); }
    bool has(int sig) const { return sigismember(&set, sig) == 1; }
};

int mask(int how, const signals* set, signals* old)
{
    return ::sigprocmask(how, set ? &set->set : nullptr, old ? &old->set : nullptr);
}

int pending(signals& set) { return ::sigpending(&set.set); }
#endif

// The signals whose default action ends the process and that can be held
// back: all but the program's own faults, those that stop or are ignored
// by default, and the two that this program ignores itself.
signals stops()
{
    signals spared, held;
    for (int sig : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGCHLD, SIGCONT,
                    SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGXFSZ})
        spared.add(sig);
    for (int sig = 1; sig < NSIG; ++sig)
        if (!spared.has(sig))
            held.add(sig);
    return held;
}

const signals held_stops = stops();

// The one replacement in progress, as the steps below keep it.
struct {
    int fd = -1;           // the new file, held open so that its number stays its own
    int original = -1;     // the file being replaced, likewise
    bool reading = false;  // whether original is open for reading alone
    bool leased = false;   // whether original holds a lease that keeps writers out
    int lease = 0;         // of which type: F_RDLCK, or for the cut F_WRLCK
    bool fresh_leased = false; // whether fd holds a write lease: nobody else has opened it
    bool held = false;     // whether the stop signals are being held
    signals mask{};        // the signal mask to restore then
    int dir = AT_FDCWD;    // the original's directory: the working one, or a handle
    char where[PATH_MAX] = ""; // dir's path from the working directory, "" or ending in '/'
    char leaf[256] = "";   // the original's name in dir, never a symlink
    char temp[32] = "";    // the new file's name in dir
    char shown[PATH_MAX + 32] = ""; // temp's path from the working directory
    replace::volume volume{};
    // The original's status as last carried, and as the last look at it
    // saw it; the new file's.
    struct stat carried {}, seen {}, fresh {};
} state;

// The working directory, held open for the run's turn there and to be
// flushed; -1 where it cannot be opened.
int cwd_fd = -1;
bool cwd_opened = false;
int cwd_error = 0; // why it could not be opened

// Each directory in which a replacement took a file's place, held open to
// be flushed once, when the run ends, or named with why it cannot be. A
// few are held; a rename in any other is flushed at once, so that the run
// never holds many descriptors. Each failure is reported once.
struct directory {
    bool cwd = false; // whether it is the working directory
    std::uint64_t volume = 0, index = 0;
    int fd = -1;
    int error = 0;             // why it could not be opened or flushed
    char path[PATH_MAX] = "."; // from the working directory, for the report
};
constexpr std::size_t held_directories = 8;
struct {
    directory held[held_directories];
    std::size_t count = 0;
    directory other;      // the first failure among those flushed at once
    std::size_t told = 0; // how many of them flush_renames() has gone through
} renamed;

// Big enough for any list of extended attributes' names, and any value;
// never on the stack, which may be small.
#ifdef __linux__
struct {
    char have[XATTR_LIST_MAX], got[XATTR_LIST_MAX], value[XATTR_SIZE_MAX];
    char acl[XATTR_SIZE_MAX]; // the original's ACL as last carried
    long acl_size = -1;       // its size, or -1 where it had none
} attributes;

constexpr const char* acl_name = "system.posix_acl_access";
#endif

// A lease is told broken by SIGURG, whose default is to be ignored, and by
// F_GETLEASE at each step; never by the default SIGIO, which would end the
// run. 1: held; 0: none can be had here, and the run looks instead; -1:
// refused, with errno set: EAGAIN where another process has the file open
// (for writing, against a read lease).
int lease(int fd, int type)
{
#ifdef F_SETLEASE
    if (retry([&] { return ::fcntl(fd, F_SETSIG, SIGURG); }) == 0 &&
        retry([&] { return ::fcntl(fd, F_SETLEASE, type); }) == 0)
        return 1;
    return rules::lease_unavailable(errno) ? 0 : -1;
#else
    (void)fd, (void)type;
    return 0;
#endif
}

// Whether a lease of `type` taken on fd is still whole (done): no other
// process has opened the file since in a way that breaks it, and waits
// (opened); or failed, with errno set, where it cannot be told.
outcome lease_kept(int fd, int type)
{
#ifdef F_GETLEASE
    const int now = retry([&] { return ::fcntl(fd, F_GETLEASE); });
    return now == type ? outcome::done : now < 0 ? outcome::failed : outcome::opened;
#else
    (void)fd, (void)type;
    errno = ENOSYS;
    return outcome::failed;
#endif
}

// The open file `fd`, opened again through /proc for `flags` alone: the
// same file, found by no name.
int reopen(int fd, int flags)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return retry([&] { return ::open(self, flags | O_CLOEXEC); });
}

// Whether the process ignores `sig`. glibc shows no action for its own two
// signals, which a parent may have left ignored (posix_spawn does); the
// kernel shows it, in a record that begins with the handler on every Linux
// architecture but MIPS.
bool ignored(int sig)
{
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0)
        return action.sa_handler == SIG_IGN;
#if defined(__linux__) && !defined(__mips__)
    unsigned long record[8] = {};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, record, sizeof(signals)) == 0)
        return record[0] == reinterpret_cast<unsigned long>(SIG_IGN);
#endif
    return false;
}

// Stops wait while the new file has a name, so that none leaves it behind.
bool hold_stops()
{
    if (state.held)
        return true;
    state.held = mask(SIG_BLOCK, &held_stops, &state.mask) == 0;
    return state.held;
}

// A stop that came meanwhile ends the process here.
void release_stops()
{
    if (state.held)
        mask(SIG_SETMASK, &state.mask, nullptr);
    state.held = false;
}

// Follows `name` from the working directory, one symlink at a time, to the
// directory and the name of the file it leads to. No path is ever longer
// than one link's target, so a working directory of any depth will do.
bool locate(const char* name)
{
    std::snprintf(state.leaf, sizeof state.leaf, "%s", name);
    state.where[0] = '\0';
    char link[PATH_MAX];
    for (int hops = 0;; ++hops) {
        const long n = retry([&] { return ::readlinkat(state.dir, state.leaf, link, sizeof link); });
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
            const int next = retry([&] { return ::openat(state.dir, dir, flags); });
            if (next < 0)
                return false;
            if (state.dir != AT_FDCWD)
                close(state.dir);
            state.dir = next;
            // Only a report names this path: one too long to hold is cut.
            const std::size_t kept = dir[0] == '/' ? 0 : std::strlen(state.where);
            std::snprintf(state.where + kept, sizeof state.where - kept, "%s%s", dir,
                          std::strcmp(dir, "/") == 0 ? "" : "/");
        }
        if (std::snprintf(state.leaf, sizeof state.leaf, "%s", leaf) >= int(sizeof state.leaf)) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
}


// What a name in the original's directory is now, not followed.
bool look(const char* leaf, file_id& id)
{
    struct stat st {};
    if (retry([&] { return ::fstatat(state.dir, leaf, &st, AT_SYMLINK_NOFOLLOW); }) != 0)
        return false;
    id = to_id(st);
    state.seen = st;
    return true;
}

// Whether nobody has opened the run's new file for writing since it was
// made (done), as its write lease tells where it holds one: a reader's open
// breaks it too, and leaves the file as it was.
outcome fresh_unwritten()
{
    if (!state.fresh_leased)
        return outcome::done;
    const outcome kept = lease_kept(state.fd, F_WRLCK);
    return kept == outcome::opened && lease_kept(state.fd, F_RDLCK) == outcome::done ? outcome::done : kept;
}

#ifdef __linux__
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
    return n < 0 && rules::keeps_no_attributes(errno) ? 0 : n;
}

// Every extended attribute of `from`, the POSIX ACL among them, onto `to`,
// and none that `from` lacks, such as an ACL that `to` took over from a
// default ACL on the directory.
bool copy_attributes(int from, int to)
{
    auto& have = attributes.have;
    auto& got = attributes.got;
    auto& value = attributes.value;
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
               if (size >= 0 && std::strcmp(name, acl_name) == 0) {
                   std::memcpy(attributes.acl, value, std::size_t(size));
                   attributes.acl_size = size;
               }
               return size >= 0 &&
                      retry([&] { return ::fsetxattr(to, name, value, std::size_t(size), 0); }) == 0;
           });
}

// Whether the original's ACL is still the one carried.
bool same_acl(int from)
{
    const long n = retry([&] { return ::fgetxattr(from, acl_name, attributes.value, sizeof attributes.value); });
    if (n < 0)
        return (errno == ENODATA || rules::keeps_no_attributes(errno)) && attributes.acl_size < 0;
    return n == attributes.acl_size && std::memcmp(attributes.value, attributes.acl, std::size_t(n)) == 0;
}
#endif

// What the original carries as it is now, not as it was when it was read:
// the owner where this process may give the file away (root may), and the
// group in any case; then the extended attributes; last the permission
// bits, since a change of owner clears the set-ID bits. An owner and group
// that the new file has already are not given again (`fresh`, the new
// file's, follows), which a file system that cannot change owners would
// refuse.
bool carry([[maybe_unused]] int original, const struct stat& st)
{
    struct stat& fresh = state.fresh;
    state.carried = st;
#ifdef __linux__
    attributes.acl_size = -1;
#endif
    if (st.st_uid != fresh.st_uid || st.st_gid != fresh.st_gid) {
        if (retry([&] { return ::fchown(state.fd, st.st_uid, st.st_gid); }) == 0)
            fresh.st_uid = st.st_uid;
        else if (errno != EPERM || retry([&] { return ::fchown(state.fd, uid_t(-1), st.st_gid); }) != 0)
            return false;
        fresh.st_gid = st.st_gid;
    }
#ifdef __linux__
    if (!copy_attributes(original, state.fd))
        return false;
#endif
    return retry([&] { return ::fchmod(state.fd, st.st_mode & 07777); }) == 0;
}

// Whether the original's mode, owner and ACL are still those last carried.
bool carried_still(const struct stat& st)
{
    const struct stat& was = state.carried;
    return (st.st_mode & 07777) == (was.st_mode & 07777) && st.st_uid == was.st_uid && st.st_gid == was.st_gid
#ifdef __linux__
           && same_acl(state.original)
#endif
        ;
}


// The working directory, opened once for the run's turn and its flush.
int working_directory()
{
    if (!cwd_opened) {
        cwd_fd = retry([&] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        cwd_error = cwd_fd < 0 ? errno : 0;
        cwd_opened = true;
    }
    errno = cwd_error;
    return cwd_fd;
}

// Flushes a held directory, and lets it go; the working directory's
// descriptor is the run's own, held for its turn.
void flush(directory& d)
{
    if (d.fd < 0)
        return;
    if (!sync(d.fd))
        d.error = errno;
    if (d.fd != cwd_fd)
        close(d.fd);
    d.fd = -1;
}

// Names the original's directory in `d`, by its path from the working
// directory, with the error that keeps it from being flushed.
void fail_directory(directory& d, int error)
{
    const std::size_t n = std::strlen(state.where);
    if (n == 0)
        std::snprintf(d.path, sizeof d.path, ".");
    else
        std::snprintf(d.path, sizeof d.path, "%.*s", int(n > 1 ? n - 1 : n), state.where);
    d.error = error;
}

// A rename is on disk once its directory is. Each directory is flushed
// once, when the run ends (or at once, past the few that are held), and
// one that cannot be opened is tried once. The working directory is known
// as such, and looked at once.
void note_rename()
{
    const bool cwd = state.dir == AT_FDCWD;
    struct stat st {};
    if (!cwd && retry([&] { return ::fstat(state.dir, &st); }) != 0)
        return renamed.other.error != 0 ? void() : fail_directory(renamed.other, errno);
    for (std::size_t k = 0; k < renamed.count; ++k) {
        const directory& d = renamed.held[k];
        if (cwd ? d.cwd : d.volume == std::uint64_t(st.st_dev) && d.index == std::uint64_t(st.st_ino))
            return;
    }
    const bool room = renamed.count < held_directories;
    directory at_once;
    directory& d = room ? renamed.held[renamed.count++] : at_once;
    d.cwd = cwd;
    d.fd = cwd ? working_directory()
               : retry([&] { return ::openat(state.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (d.fd < 0)
        fail_directory(d, errno);
    else if (cwd && retry([&] { return ::fstat(d.fd, &st); }) != 0)
        st = {}; // known as the working directory all the same
    d.volume = std::uint64_t(st.st_dev);
    d.index = std::uint64_t(st.st_ino);
    if (!room) {
        flush(at_once);
        if (at_once.error != 0 && renamed.other.error == 0)
            fail_directory(renamed.other, at_once.error);
    }
}

// The steps of a rewrite in place, each the calls that it names in the list
// at the top of this file.
class posix_steps final : public replace::steps {
public:
    const replace::volume& here() const override { return state.volume; }

    bool find(const char* output, int original, file_id&, bool&) override
    {
        state.original = original;
        state.reading = state.leased = state.fresh_leased = false;
        state.volume = {};
        state.volume.exchange = exchanges;
        return locate(output);
    }

    // A read lease, which no descriptor for writing may share, the run's
    // own included: it is traded for one for reading alone. A file that
    // cannot be opened again so leaves the run to its looks.
    replace::exclusion exclude() override
    {
#if defined(F_SETLEASE) && defined(O_TMPFILE)
        if (!proc_fds)
            return replace::exclusion::none;
        const int reader = reopen(state.original, O_RDONLY);
        if (reader < 0)
            return replace::exclusion::none;
        close(std::exchange(state.original, reader));
        state.reading = true;
        return take_lease(F_RDLCK);
#else
        return replace::exclusion::none;
#endif
    }

    outcome kept() override { return state.leased ? lease_kept(state.original, state.lease) : outcome::done; }

    // Closing the original lets its lease go.
    void let_go() override
    {
        if (state.original >= 0)
            close(std::exchange(state.original, -1));
        state.leased = false;
    }

    bool look(replace::name which, file_id& id) override
    {
        return sys::look(which == replace::name::original ? state.leaf : state.temp, id);
    }

    bool status(file_id& id) override { return fstat_original(id); }

    replace::step make_unnamed() override
    {
#ifdef O_TMPFILE
        if (proc_fds) {
            state.fd = retry([&] { return ::openat(state.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
            if (state.fd >= 0)
                return replace::step::done;
            return rules::unnamed_refused(errno) ? replace::step::refused : replace::step::failed;
        }
#endif
        return replace::step::refused;
    }

    outcome make(int attempt, replace::birth& born) override
    {
        name_temp(attempt);
        born = replace::birth::named;
        state.fd = retry([&] {
            return ::openat(state.dir, state.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        return state.fd >= 0 ? outcome::done : outcome::failed;
    }

    // No POSIX file system marks a file for deletion.
    bool mark(bool) override
    {
        errno = ENOTSUP;
        return false;
    }
    bool mark_stays() override { return false; }
    void mark_stayed() override {}

    // A write lease of the new file's own, which another process's open
    // breaks.
    void watch_fresh() override { state.fresh_leased = lease(state.fd, F_WRLCK) == 1; }

    outcome untouched() override { return fresh_unwritten(); }

    // Through /proc, which needs no privilege, unlike linkat's AT_EMPTY_PATH.
    bool name_fresh([[maybe_unused]] int attempt) override
    {
#ifdef O_TMPFILE
        name_temp(attempt);
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", state.fd);
        return retry([&] { return ::linkat(AT_FDCWD, self, state.dir, state.temp, AT_SYMLINK_FOLLOW); }) == 0;
#else
        errno = ENOTSUP;
        return false;
#endif
    }

    int fd() const override { return state.fd; }

    bool identify_fresh(file_id& id) override
    {
        if (retry([&] { return ::fstat(state.fd, &state.fresh); }) != 0)
            return false;
        id = to_id(state.fresh);
        return true;
    }

    bool carry(file_id& seen) override { return fstat_original(seen) && sys::carry(state.original, state.seen); }

    int carried_still() override { return sys::carried_still(state.seen) ? 1 : 0; }

    bool flush() override { return sync(state.fd); }

    replace::step exchange() override
    {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
        if (retry([&] {
                return ::renameat2(state.dir, state.temp, state.dir, state.leaf, RENAME_EXCHANGE);
            }) == 0)
            return replace::step::done;
        if (!rules::exchange_refused(errno))
            return replace::step::failed;
        state.volume.exchange = false;
#endif
        return replace::step::refused;
    }

    replace::step rename() override
    {
        return retry([&] { return ::renameat(state.dir, state.temp, state.dir, state.leaf); }) == 0
                   ? replace::step::done
                   : replace::step::failed;
    }

    // Nothing here refuses a call in passing.
    bool wait(int) override { return false; }

    replace::step remove() override
    {
        return retry([&] { return ::unlinkat(state.dir, state.temp, 0); }) == 0 ? replace::step::done
                                                                                : replace::step::failed;
    }

    void placed() override { note_rename(); }

    void close_fresh() override
    {
        if (state.fd >= 0)
            close(std::exchange(state.fd, -1));
        state.fresh_leased = false;
    }

    // The cut's one descriptor, for writing, holds a write lease: nobody
    // else has the file open as it is looked at and cut. The read lease is
    // let go first, and the descriptor for reading closed.
    replace::exclusion take_for_cut() override
    {
        if (state.reading) {
#ifdef F_SETLEASE
            if (state.leased && retry([&] { return ::fcntl(state.original, F_SETLEASE, F_UNLCK); }) != 0)
                return replace::exclusion::failed;
#endif
            state.leased = false;
            const int writer = reopen(state.original, O_WRONLY);
            if (writer < 0)
                return replace::exclusion::failed;
            close(std::exchange(state.original, writer));
            state.reading = false;
        }
        return take_lease(F_WRLCK);
    }

    bool cut(std::uint64_t size) override
    {
        return truncate(state.original, size) && sync(state.original) &&
               close(std::exchange(state.original, -1)) == 0;
    }

    bool hold_stops() override { return sys::hold_stops(); }
    void release_stops() override { sys::release_stops(); }

    // A stop that is pending and would end the process: one that the
    // process ignores, as a shell's background job ignores SIGINT, does not
    // count, nor does one that was blocked before the hold, which cannot
    // end the run.
    bool stopped() const override
    {
        if (!state.held)
            return false;
        signals now;
        if (pending(now) != 0)
            return false;
        for (int sig = 1; sig < NSIG; ++sig)
            if (held_stops.has(sig) && now.has(sig) && !state.mask.has(sig) && !ignored(sig))
                return true;
        return false;
    }

    const char* shown() const override
    {
        std::snprintf(state.shown, sizeof state.shown, "%s%s", state.where, state.temp);
        return state.shown;
    }

    void end() override
    {
        if (state.dir != AT_FDCWD)
            close(std::exchange(state.dir, AT_FDCWD));
    }

private:
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    static constexpr bool exchanges = rules::here.exchange;
#else
    static constexpr bool exchanges = false;
#endif

    // The new file's name for `attempt`, another for each in case a killed
    // run left one behind.
    static void name_temp(int attempt) { new_file_name(state.temp, sizeof state.temp, long(::getpid()), attempt); }

    static bool fstat_original(file_id& id)
    {
        if (retry([&] { return ::fstat(state.original, &state.seen); }) != 0)
            return false;
        id = to_id(state.seen);
        return true;
    }

    // A lease of `type` on the original: EAGAIN, another process's open,
    // is busy.
    static replace::exclusion take_lease(int type)
    {
        const int held = lease(state.original, type);
        if (held < 0)
            return errno == EAGAIN ? replace::exclusion::busy : replace::exclusion::failed;
        state.leased = held == 1;
        state.lease = type;
        return held == 1 ? replace::exclusion::held : replace::exclusion::none;
    }
};

posix_steps the_steps;

} // namespace

bool flush_renames(const char*& name)
{
    for (std::size_t k = 0; k < renamed.count; ++k)
        flush(renamed.held[k]);
    while (renamed.told <= renamed.count) {
        const directory& d = renamed.told < renamed.count ? renamed.held[renamed.told] : renamed.other;
        ++renamed.told;
        if (d.error != 0) {
            name = d.path;
            errno = d.error;
            return false;
        }
    }
    return true;
}

// An advisory lock on the working directory itself, which leaves no file
// behind and goes with the process. A file system that takes no locks
// (or a directory that cannot be opened) leaves the run to go on as if
// it were alone, as it did before runs took turns.
turn take_turn(bool wait)
{
    // A directory that may be written and searched but not read (0333)
    // cannot be opened for a lock, and the run says so; any other failure
    // to open it is the flush's to report, where one is needed.
    const int fd = working_directory();
    if (fd < 0)
        return errno == EACCES ? turn::alone : turn::none;
    if (retry([&] { return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)); }) == 0)
        return turn::taken;
    return errno == EWOULDBLOCK ? turn::busy : turn::none;
}

// Any process that can read the directory can hold its lock: Linux names
// it in /proc/locks, by the device and inode of the directory.
long turn_holder([[maybe_unused]] char* name, [[maybe_unused]] std::size_t size)
{
#ifdef __linux__
    struct stat st {};
    std::FILE* locks = cwd_fd >= 0 && ::fstat(cwd_fd, &st) == 0 ? std::fopen("/proc/locks", "re") : nullptr;
    if (!locks)
        return 0;
    char want[64], line[256];
    std::snprintf(want, sizeof want, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                  (unsigned long long)st.st_ino);
    long pid = 0;
    while (pid == 0 && std::fgets(line, sizeof line, locks))
        if (!std::strstr(line, "->") && std::strstr(line, "FLOCK") && std::strstr(line, want))
            std::sscanf(std::strstr(line, "WRITE") ? std::strstr(line, "WRITE") + 5 : "", "%ld", &pid);
    std::fclose(locks);
    if (pid <= 0)
        return 0;
    char comm[64];
    std::snprintf(comm, sizeof comm, "/proc/%ld/comm", pid);
    std::FILE* f = std::fopen(comm, "re");
    if (!f || !std::fgets(name, int(size), f))
        std::snprintf(name, size, "?");
    if (f)
        std::fclose(f);
    name[std::strcspn(name, "\n")] = '\0';
    return pid;
#else
    return 0;
#endif
}

bool native_option(const char*, bool&) { return false; }

const char* native_help() { return ""; }
const char* manual() { return "tokstrip(1)"; }

} // namespace sys


replace::steps& replace::platform() { return sys::the_steps; }
