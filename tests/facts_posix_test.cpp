// The facts about Linux file systems that the POSIX seam rests on, each
// measured on the real kernel: what naming an unnamed file, the exchange and
// the loss of a name do to a file's times, what a chmod, a write with its
// times put back and a write within one tick do to them, and what a lease
// is refused by, broken by, and how its break is told. A model of the POSIX
// file system keeps exactly these rules. Each fact is measured in a process
// of its own, on the scratch directory's file system, on a tmpfs and on
// ext2 with 128-byte inodes (whose times tick once a second), the last two
// mounted in a mount namespace of that process.
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

namespace suite {
namespace {

struct Place {
    const char* name;
    unsigned bit;       // its bit in a fact's places
    const char* mount;  // how it is mounted at MNT, from the image IMG; nullptr: the scratch directory
    const char* make;   // how its image is made, or nullptr
    bool whole_seconds; // its times tick once a second
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

enum : unsigned { scratch_fs = 1, tmpfs = 2, ext2 = 4, fine_clocks = scratch_fs | tmpfs, everywhere = 7 };

const Place places[] = {
    {"scratch", scratch_fs, nullptr, nullptr, false},
    {"tmpfs", tmpfs, "mount -t tmpfs tokstrip MNT", nullptr, false},
    {"ext2_with_128_byte_inodes", ext2, "mount -o loop IMG MNT", "mkfs.ext2 -q -F -I 128 IMG", true},
};

std::string failure(const char* what) { return std::string(what) + " failed: " + std::strerror(errno); }

struct stat status(int fd)
{
    struct stat st {};
    ::fstat(fd, &st);
    return st;
}

bool same(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What moved between two looks at one file.
std::string change(const struct stat& before, const struct stat& after)
{
    return std::string("size ") + (before.st_size == after.st_size ? "same" : "changed") + ", mtime " +
           (same(before.st_mtim, after.st_mtim) ? "same" : "moved") + ", ctime " +
           (same(before.st_ctim, after.st_ctim) ? "same" : "moved");
}

// Waits until the file system's clock has passed the file's change time, so
// that a time that can move shows that it moved: a file's times come from
// the kernel's coarse clock, which ticks every few milliseconds, and on a
// file system of whole seconds, once a second.
void tick_past(const struct stat& st, const Place& place)
{
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (place.whole_seconds ? now.tv_sec > st.st_ctim.tv_sec
                                : now.tv_sec > st.st_ctim.tv_sec ||
                                      (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
            return;
        const struct timespec step {0, 1000000};
        ::nanosleep(&step, nullptr);
    }
}

int make_file(const fs::path& dir, const char* name, const char* bytes = " hello world")
{
    const int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && ::write(fd, bytes, std::strlen(bytes)) < 0)
        return -1;
    return fd;
}

// Another process, which does one thing to a file once told to, says so on
// a pipe, and ends when told again.
class Other {
public:
    template <class Act> explicit Other(Act act)
    {
        if (::pipe(go_) != 0 || ::pipe(done_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go_[1]);
            ::close(done_[0]);
            char c;
            if (::read(go_[0], &c, 1) != 1)
                ::_exit(1);
            const char said = act() ? 'y' : 'n';
            if (::write(done_[1], &said, 1) != 1 || ::read(go_[0], &c, 1) < 0)
                ::_exit(1);
            ::_exit(0);
        }
        ::close(go_[0]);
        ::close(done_[1]);
    }
    ~Other()
    {
        ::close(go_[1]);
        ::close(done_[0]);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    void go() { (void)!::write(go_[1], "g", 1); }
    // Whether it has done its act, waiting for it up to `ms`.
    bool done(int ms)
    {
        struct pollfd p {done_[0], POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return false;
        char c = 0;
        return ::read(done_[0], &c, 1) == 1 && c == 'y';
    }

private:
    int go_[2]{-1, -1}, done_[2]{-1, -1};
    pid_t pid_ = -1;
};

const char* lease_name(int type)
{
    return type == F_RDLCK ? "F_RDLCK" : type == F_WRLCK ? "F_WRLCK" : type == F_UNLCK ? "F_UNLCK" : "an error";
}

// A lease as the seam takes it: its break told by SIGURG, held blocked here
// so that it waits to be asked for.
std::string take_lease(int fd, int type)
{
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return failure("F_SETSIG");
    if (::fcntl(fd, F_SETLEASE, type) != 0)
        return errno == EAGAIN ? "refused: EAGAIN" : failure("F_SETLEASE");
    return std::string("granted, F_GETLEASE ") + lease_name(::fcntl(fd, F_GETLEASE));
}

// Whether SIGURG came for `fd` within `ms`.
std::string signal_for(int fd, int ms)
{
    sigset_t urg;
    sigemptyset(&urg);
    sigaddset(&urg, SIGURG);
    const struct timespec wait {ms / 1000, (ms % 1000) * 1000000L};
    siginfo_t info{};
    if (::sigtimedwait(&urg, &info, &wait) != SIGURG)
        return "no signal";
    return info.si_fd == fd ? "SIGURG for its descriptor" : "SIGURG for another descriptor";
}

// What another process's act does to a read lease held on `file`: whether
// the act waits, the signal, F_GETLEASE, and whether the act goes on once
// the lease is let go.
template <class Act> std::string read_lease_against(const fs::path& file, Act act)
{
    const int fd = ::open(file.c_str(), O_RDONLY);
    const std::string lease = take_lease(fd, F_RDLCK);
    if (lease != "granted, F_GETLEASE F_RDLCK")
        return "the lease: " + lease;
    Other other(act);
    other.go();
    // Whichever comes first: the act done, or the signal of a break.
    std::string told = "no signal";
    bool done = false;
    for (int ms = 0; ms < 10000 && told == "no signal" && !done; ms += 10)
        if (!(done = other.done(0)))
            told = signal_for(fd, 10);
    if (done)
        told = signal_for(fd, 0);
    std::string seen = told + ", F_GETLEASE " + lease_name(::fcntl(fd, F_GETLEASE));
    if (done)
        return seen + ", done at once";
    seen += other.done(0) ? ", done before the lease went" : ", waiting";
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return seen + (other.done(10000) ? ", done once it went" : ", still not done");
}

// The measurements, each in a directory of the place, giving what it saw.
std::string link_from_proc(const fs::path& dir, const Place& place)
{
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR, 0644);
    if (fd < 0)
        return failure("O_TMPFILE");
    if (::write(fd, "hello", 5) != 5)
        return failure("write");
    const struct stat before = status(fd);
    tick_past(before, place);
    if (::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, (dir / "named").c_str(),
                 AT_SYMLINK_FOLLOW) != 0)
        return failure("linkat");
    return change(before, status(fd));
}

int exchange(const fs::path& dir)
{
    return int(::syscall(SYS_renameat2, AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "b").c_str(),
                         RENAME_EXCHANGE));
}

std::string exchange_both(const fs::path& dir, const Place& place)
{
    const int a = make_file(dir, "a"), b = make_file(dir, "b", "hello");
    const struct stat a_before = status(a), b_before = status(b);
    tick_past(b_before, place);
    if (exchange(dir) != 0)
        return errno == EINVAL ? "skip: this file system has no exchange, and the seam renames over the original"
                               : failure("renameat2(RENAME_EXCHANGE)");
    return "first: " + change(a_before, status(a)) + "; second: " + change(b_before, status(b));
}

// A file that loses a name, by its removal or by a rename over it, keeps
// its size and mtime, and its ctime moves: a look at the file held open
// sees that a name of it went.
std::string names_lost(const fs::path& dir, const Place& place)
{
    const int removed = make_file(dir, "removed"), over = make_file(dir, "over");
    if (removed < 0 || over < 0 || make_file(dir, "saved", "saved") < 0)
        return failure("open");
    const struct stat removed_before = status(removed), over_before = status(over);
    tick_past(removed_before, place);
    tick_past(over_before, place);
    if (::unlink((dir / "removed").c_str()) != 0 || ::rename((dir / "saved").c_str(), (dir / "over").c_str()) != 0)
        return failure("unlink or rename");
    return "removed: " + change(removed_before, status(removed)) + "; renamed over: " +
           change(over_before, status(over));
}

std::string chmod_only(const fs::path& dir, const Place& place)
{
    const int fd = make_file(dir, "f");
    const struct stat before = status(fd);
    tick_past(before, place);
    if (::fchmod(fd, 0600) != 0)
        return failure("fchmod");
    return change(before, status(fd));
}

std::string write_with_times_put_back(const fs::path& dir, const Place& place)
{
    const int fd = make_file(dir, "f");
    const struct stat before = status(fd);
    tick_past(before, place);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::pwrite(fd, "HELLO", 5, 1) != 5 || ::futimens(fd, times) != 0)
        return failure("pwrite or futimens");
    return change(before, status(fd));
}

// A same-size write in the same tick as the file's last change: on a file
// system of whole seconds it starts just after a second begins.
std::string write_within_the_tick(const fs::path& dir, const Place& place)
{
    if (place.whole_seconds) {
        struct stat second {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &second.st_ctim);
        tick_past(second, place);
    }
    const int fd = make_file(dir, "f");
    const struct stat before = status(fd);
    if (!place.whole_seconds)
        tick_past(before, place);
    if (::pwrite(fd, "HELLO", 5, 1) != 5)
        return failure("pwrite");
    return change(before, status(fd));
}

std::string read_lease_with_own_writer(const fs::path& dir, const Place&)
{
    const int writer = make_file(dir, "f");
    const std::string refused = take_lease(::open((dir / "f").c_str(), O_RDONLY), F_RDLCK);
    ::close(writer);
    return refused + "; with it closed: " + take_lease(::open((dir / "f").c_str(), O_RDONLY), F_RDLCK);
}

std::string read_lease_with_other_writer(const fs::path& dir, const Place&)
{
    ::close(make_file(dir, "f"));
    const fs::path file = dir / "f";
    Other other([&] { return ::open(file.c_str(), O_WRONLY) >= 0; });
    other.go();
    if (!other.done(10000))
        return "the other process's open failed";
    return take_lease(::open(file.c_str(), O_RDONLY), F_RDLCK);
}

std::string read_lease_with_mapping(const fs::path& dir, const Place&)
{
    const int fd = make_file(dir, "f");
    void* page = ::mmap(nullptr, 12, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED)
        return failure("mmap");
    ::close(fd);
    return take_lease(::open((dir / "f").c_str(), O_RDONLY), F_RDLCK);
}

std::string lease_against_writer(const fs::path& dir, const Place&)
{
    ::close(make_file(dir, "f"));
    const fs::path file = dir / "f";
    return read_lease_against(file, [&] { return ::open(file.c_str(), O_WRONLY) >= 0; });
}

std::string lease_against_truncate(const fs::path& dir, const Place&)
{
    ::close(make_file(dir, "f"));
    const fs::path file = dir / "f";
    return read_lease_against(file, [&] { return ::truncate(file.c_str(), 3) == 0; });
}

std::string lease_against_reader(const fs::path& dir, const Place&)
{
    ::close(make_file(dir, "f"));
    const fs::path file = dir / "f";
    return read_lease_against(file, [&] { return ::open(file.c_str(), O_RDONLY) >= 0; });
}

std::string write_lease_with_other_descriptor(const fs::path& dir, const Place&)
{
    const int fd = make_file(dir, "f");
    const int reader = ::open((dir / "f").c_str(), O_RDONLY);
    std::string seen = "with its own reader: " + take_lease(fd, F_WRLCK);
    ::close(reader);
    const fs::path file = dir / "f";
    {
        Other other([&] { return ::open(file.c_str(), O_RDONLY | O_NONBLOCK) >= 0; });
        other.go();
        if (!other.done(10000))
            return "the other process's open failed";
        seen += "; with another process's: " + take_lease(fd, F_WRLCK);
    }
    return seen + "; alone: " + take_lease(fd, F_WRLCK);
}

struct Fact {
    const char* name;
    const char* words; // the fact, as the model states it
    const char* how;   // how it is measured
    std::string (*measure)(const fs::path& dir, const Place& place);
    const char* expected;
    unsigned places;
};

void PrintTo(const Fact& f, std::ostream* os) { *os << f.name; }

const Fact facts[] = {
    {"LinkatFromProcMovesOnlyTheCtime",
     "naming an unnamed file with linkat from /proc/self/fd moves its ctime, and leaves its size and mtime",
     "O_TMPFILE, write, fstat; once the clock has ticked, linkat from /proc/self/fd/N with AT_SYMLINK_FOLLOW, fstat",
     link_from_proc, "size same, mtime same, ctime moved", everywhere},
    {"ExchangeMovesTheCtimeOfBoth",
     "renameat2(RENAME_EXCHANGE) moves the ctime of both files, and leaves their sizes and mtimes",
     "two files open, fstat; once the clock has ticked, the exchange of their names, fstat of each descriptor",
     exchange_both, "first: size same, mtime same, ctime moved; second: size same, mtime same, ctime moved",
     everywhere},
    {"LosingANameMovesOnlyTheCtime",
     "a file that loses a name, removed or renamed over, keeps its size and mtime, and its ctime moves",
     "two files open, fstat; once the clock has ticked, unlink of the first, rename of a third over the second, "
     "fstat of each descriptor",
     names_lost, "removed: size same, mtime same, ctime moved; renamed over: size same, mtime same, ctime moved",
     everywhere},
    {"ChmodMovesOnlyTheCtime", "a chmod moves the ctime, and leaves the size and mtime",
     "fstat; once the clock has ticked, fchmod 0600, fstat", chmod_only, "size same, mtime same, ctime moved",
     everywhere},
    {"TimesPutBackLeaveTheCtimeMoved",
     "a same-size write with its times put back (futimens, as touch -r does) leaves size and mtime as they were, "
     "and the ctime moved: no one can put the ctime back",
     "fstat; once the clock has ticked, pwrite of 5 bytes at 1, futimens to the atime and mtime read, fstat",
     write_with_times_put_back, "size same, mtime same, ctime moved", everywhere},
    {"WriteAfterATickMovesBothTimes", "on a clock finer than a second, a same-size write a tick later moves mtime and ctime",
     "fstat; once the clock has ticked, pwrite of 5 bytes at 1, fstat", write_within_the_tick,
     "size same, mtime moved, ctime moved", fine_clocks},
    {"WriteWithinTheSecondMovesNothing",
     "on a clock of whole seconds, a same-size write within the second of the last change moves neither time: "
     "no look can see it",
     "just after a second begins, create, write, fstat, pwrite of 5 bytes at 1, fstat", write_within_the_tick,
     "size same, mtime same, ctime same", ext2},
    {"ReadLeaseRefusedByOwnWriter",
     "a read lease is refused with EAGAIN while the process's own descriptor for writing is open, and taken once it is "
     "closed",
     "a descriptor for writing, then F_SETLEASE F_RDLCK on a read-only one; again with the first closed",
     read_lease_with_own_writer, "refused: EAGAIN; with it closed: granted, F_GETLEASE F_RDLCK", everywhere},
    {"ReadLeaseRefusedByAnotherWriter",
     "a read lease is refused with EAGAIN while another process has the file open for writing",
     "another process opens the file O_WRONLY and holds it; F_SETLEASE F_RDLCK on a read-only descriptor",
     read_lease_with_other_writer, "refused: EAGAIN", everywhere},
    {"ReadLeaseRefusedByWritableMapping",
     "a read lease is refused with EAGAIN while a writable shared mapping of the file exists, its descriptor closed",
     "mmap MAP_SHARED PROT_WRITE, close; F_SETLEASE F_RDLCK on a read-only descriptor", read_lease_with_mapping,
     "refused: EAGAIN", everywhere},
    {"OpenForWritingBreaksTheReadLease",
     "another process's open for writing breaks a read lease: the holder gets the F_SETSIG signal, F_GETLEASE says "
     "F_UNLCK, and the open waits until the lease is let go",
     "a read lease with SIGURG set; another process opens O_WRONLY; sigtimedwait, F_GETLEASE, whether the open is "
     "done; F_SETLEASE F_UNLCK; whether the open is done",
     lease_against_writer, "SIGURG for its descriptor, F_GETLEASE F_UNLCK, waiting, done once it went", everywhere},
    {"TruncateBreaksTheReadLease",
     "another process's truncate breaks a read lease in the same way, and waits until the lease is let go",
     "a read lease with SIGURG set; another process truncates the file by its name; as for the open",
     lease_against_truncate, "SIGURG for its descriptor, F_GETLEASE F_UNLCK, waiting, done once it went", everywhere},
    {"OpenForReadingLeavesTheReadLease",
     "another process's open for reading leaves a read lease whole: no signal, F_GETLEASE still F_RDLCK, the open "
     "done at once",
     "a read lease with SIGURG set; another process opens O_RDONLY; sigtimedwait, F_GETLEASE, whether the open is done",
     lease_against_reader, "no signal, F_GETLEASE F_RDLCK, done at once", everywhere},
    {"WriteLeaseOnlyOnTheOneDescriptor",
     "a write lease is refused with EAGAIN while any other descriptor of the file is open, in this process or "
     "another, and taken once none is",
     "F_SETLEASE F_WRLCK on a descriptor for writing, with a read-only descriptor of this process open, then of "
     "another process, then none",
     write_lease_with_other_descriptor,
     "with its own reader: refused: EAGAIN; with another process's: refused: EAGAIN; alone: granted, F_GETLEASE "
     "F_WRLCK",
     everywhere},
};

// Measures a fact in a process of its own, where SIGURG is blocked so that a
// lease's break waits to be asked for, and where a place to mount is
// mounted in a mount namespace of its own. Gives what was seen.
std::string measure(const Fact& fact, const Place& place, const Scratch& scratch)
{
    int out[2];
    if (::pipe(out) != 0)
        return failure("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        sigset_t urg;
        sigemptyset(&urg);
        sigaddset(&urg, SIGURG);
        ::sigprocmask(SIG_BLOCK, &urg, nullptr);
        fs::path dir = scratch.work();
        std::string seen;
        if (place.mount) {
            dir = scratch.root() / "mnt";
            const std::string how = with(with(place.mount, "IMG", (scratch.root() / "image").string()), "MNT", dir);
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                std::system((how + " 2>/dev/null").c_str()) != 0)
                seen = "skip: no " + how + " in a mount namespace of its own";
        }
        if (seen.empty())
            seen = fact.measure(dir, place);
        (void)!::write(out[1], seen.data(), seen.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string seen;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        seen.append(buf, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seen;
}

class Facts : public testing::TestWithParam<std::tuple<Fact, Place>> {};

TEST_P(Facts, HoldOnTheRealKernel)
{
    const auto& [fact, place] = GetParam();
    if (windows)
        GTEST_SKIP() << "these are Linux's facts; the Windows suite measures Windows' own";
    if (!(fact.places & place.bit))
        GTEST_SKIP() << fact.name << " is a fact of other file systems than " << place.name;
    Scratch scratch;
    if (place.mount) {
        if (geteuid() != 0)
            GTEST_SKIP() << "a tmpfs or a loop-mounted ext2 image needs root";
        if (place.make) {
            if (!fs::exists("/dev/loop-control"))
                GTEST_SKIP() << "no loop devices: /dev/loop-control is missing";
            const fs::path image = scratch.root() / "image";
            std::ofstream(image, std::ios::binary).flush();
            fs::resize_file(image, 8 << 20);
            if (std::system(("PATH=$PATH:/sbin:/usr/sbin " + with(place.make, "IMG", image.string()) + " 2>/dev/null")
                                .c_str()) != 0)
                GTEST_SKIP() << "no image made by " << place.make;
        }
        fs::create_directory(scratch.root() / "mnt");
    }
    const std::string seen = measure(fact, place, scratch);
    if (seen.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << seen.substr(6);
    EXPECT_EQ(seen, fact.expected) << "the fact that " << fact.words << "\ndoes not hold on " << place.name
                                   << "\nmeasured by: " << fact.how;
}

INSTANTIATE_TEST_SUITE_P(Linux, Facts, testing::Combine(testing::ValuesIn(facts), testing::ValuesIn(places)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_on_" + std::get<1>(info.param).name;
                         });

} // namespace
} // namespace suite
