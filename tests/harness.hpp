// The suite's harness: scratch directories, fixtures of files, links and
// FIFOs, running the program under test (under its emulator, if it has one,
// and with the fault library, if asked), and the file-size limit.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buffer.hpp"
#include "messages.hpp"
#include "sys.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace suite {

#ifdef TOKSTRIP_WINDOWS
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

// The program under test, as the build gives it, or as TOKSTRIP_PROGRAM in
// the environment names it (to run the suite against another build).
std::string program();
// The emulator that runs the program, with its arguments, if it needs one.
std::vector<std::string> launcher();

std::string slurp(const fs::path& p);
void spit(const fs::path& p, const std::string& bytes);
// `text` with every `key` in it made `value`, which may hold the key itself.
std::string with(std::string text, const std::string& key, const std::string& value);

// A fresh temporary directory: work/ is where the program runs, and its
// console output is kept beside it, out of the way.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path work() const { return root_ / "work"; }
    fs::path root() const { return root_; }

private:
    fs::path root_;
};

struct Outcome {
    int status = -1;
    std::string out, err;
    long max_rss_kib = 0;
};

// Starts the program in the scratch directory (or in the directory open as
// `cwd`, which may lie deeper than any path can name) with
// the given arguments and extra "NAME=value" environment settings, behind
// `wrapper` (a command such as setpriv that runs it). Returns its pid.
pid_t start(const Scratch& scratch, std::vector<std::string> args = {},
            const std::vector<std::string>& settings = {}, std::vector<std::string> wrapper = {},
            int cwd = -1);
// Waits for a started program and collects what it did.
Outcome finish(const Scratch& scratch, pid_t pid);
Outcome run(const Scratch& scratch, std::vector<std::string> args = {},
            const std::vector<std::string>& settings = {}, std::vector<std::string> wrapper = {});

// What the program prints from a message of its table, with these
// arguments, its line ends the platform's.
[[gnu::format(printf, 1, 2)]] std::string printed(const char* format, ...);

// What the program calls an error in a report: the C library's words, or
// for the Windows program the system's, wherever Windows has an error for
// it (the one that the Windows fault library fails a call with), as Wine's
// English message table words them.
std::string words(int error);
// The system's words for a Windows error, under Wine; "Windows error N"
// where Wine has none.
std::string windows_words(unsigned code);

// How every line about a file begins.
std::string about(const std::string& name);
// The line the program prints for a file that failed with this error.
std::string report(const std::string& name, int error);
// The line for a file whose directory refused the new file to replace it.
std::string refused_report(const std::string& name, int error);
// The line for a directory (on Windows, an output) whose renames could not
// be flushed with this error.
std::string unflushed_report(const std::string& where, int error);
// The line for a file left beside an output, at `path`, that holds this.
std::string left_report(sys::leftover holds, const std::string& output, const std::string& path);
// The same for a Windows error that the fault library gave (FAULT_WINERROR).
std::string windows_report(const std::string& name, unsigned code);

std::string output_name(int i);

// One entry of a fixture.
struct Entry {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind;
    std::string name;
    // The bytes of a file, what a link points to, or what a FIFO's reader
    // takes. Shared: every process of the suite makes every case's fixture,
    // and copies it, before it runs the one test it was started for.
    std::shared_ptr<const std::string> data;

    Entry(Kind k, std::string n, std::string d = {})
        : kind(k), name(std::move(n)), data(std::make_shared<const std::string>(std::move(d)))
    {
    }
};

// The outputs a case expects, each with its bytes: shared between the
// case's copies, as a fixture's bytes are.
class Outputs {
public:
    using Map = std::map<std::string, std::string>;
    Outputs(std::initializer_list<Map::value_type> outputs = {}) : map_(std::make_shared<const Map>(outputs)) {}
    Outputs(Map outputs) : map_(std::make_shared<const Map>(std::move(outputs))) {}
    Map::const_iterator begin() const { return map_->begin(); }
    Map::const_iterator end() const { return map_->end(); }
    std::size_t count(const std::string& name) const { return map_->count(name); }
    const std::string& at(const std::string& name) const { return map_->at(name); }

private:
    std::shared_ptr<const Map> map_;
};

Entry file(std::string name, std::string bytes);
Entry dir(std::string name);
Entry symlink(std::string name, std::string target);
Entry hardlink(std::string name, std::string target);
// A FIFO output's reader, which takes `take` bytes once the program opens
// the FIFO, and leaves.
Entry fifo(std::string name, std::size_t take);

void build(const Scratch& scratch, const std::vector<Entry>& fixture);

// Opens and closes the other end of a FIFO (`mode`, O_RDONLY or O_WRONLY)
// until `done`, so that a thread still waiting to open its own end gets
// through and finds the FIFO closed.
void release(const fs::path& fifo, int mode, const std::atomic<bool>& done);

// Readers for every FIFO in a fixture, for the length of one run. One whose
// FIFO the program never opened is let go afterwards, so that nothing hangs.
class FifoReaders {
public:
    FifoReaders(const Scratch& scratch, const std::vector<Entry>& fixture);

private:
    struct Reader {
        fs::path path;
        std::atomic<bool> done{false};
        std::thread thread;
        Reader(fs::path p, std::size_t take);
        ~Reader();
    };
    std::list<Reader> readers_;
};

// Lowers this process's file-size limit, which a program started meanwhile
// inherits, and puts it back. No such limit reaches a Windows program: there
// the fault library gives the program's files that much room on its disk,
// for each run with a fault started meanwhile.
class FileLimit {
public:
    explicit FileLimit(rlim_t bytes);
    ~FileLimit();
    FileLimit(const FileLimit&) = delete;
    FileLimit& operator=(const FileLimit&) = delete;

private:
    struct rlimit saved_ {};
};

// What a write past that room is reported with: the file-size limit's
// error, or on Windows a full disk's.
constexpr int outgrown = windows ? ENOSPC : EFBIG;

// The lengths of the suite's long tokens, as multiples of the program's
// buffer (buffer::size: 256 KiB, unless the build's TOKSTRIP_BUFFER_KIB says
// otherwise), so that each crosses the same edges whatever its size. The
// sizes in KiB are those at 256 KiB. Tokens at the edges themselves are
// written as buffer::size where they are used.
// More than one buffer and less than two: 300 KiB.
inline constexpr std::size_t over_one_buffer = buffer::size / 256 * 300;
// More than two buffers and less than three: 600 KiB.
inline constexpr std::size_t over_two_buffers = buffer::size / 256 * 600;
// The same at no page's edge: 700 KiB and 13 bytes.
inline constexpr std::size_t over_two_buffers_odd = buffer::size / 256 * 700 + 13;
// A file-size limit that a token over two buffers outgrows, and one over
// one buffer does not: 400 KiB.
inline constexpr std::size_t between_long_tokens = buffer::size / 256 * 400;

std::string big(std::size_t n, char c);
// A token of n bytes that are all non-whitespace but varied, so that a
// misplaced or repeated chunk shows. Pieces of 1 MiB join up seamlessly.
std::string pattern(std::size_t n);

// Every entry of a directory with its bytes (a directory's are empty).
std::map<std::string, std::string> listing(const fs::path& dir);

// The names in a directory that a run may leave beyond the fixture's and
// the outputs. A new file that outlives its run would show here.
std::set<std::string> strays(const fs::path& dir, const std::vector<Entry>& fixture);

// Whether injected faults reach the program: natively, by the preloaded
// fault library (fault.c), or for the Windows program under Wine, by the
// one that inject.c loads into it (fault_windows.c).
bool faults_reach_program();

// Whether a process started here has ended, without collecting it:
// finish() does that.
bool ended(pid_t pid);

// The process of the program itself, for a signal, where `pid` (started
// here) is the Windows loader that runs it; -1, and the test fails, if the
// loader ends before one is found.
pid_t program_pid(const Scratch& scratch, pid_t pid);

// Sends `sig` to `pid`, which must be a process that this suite started and
// has not yet collected, one of its descendants (a program under a shell),
// or the Windows program that program_pid() found for such a one, still in
// its scratch directory. Anything else, -1 and 0 above all, which would
// signal every process the user may signal, is refused: the test fails,
// and false comes back.
bool send_signal(pid_t pid, int sig);

// System faults: injected natively by the preloaded fault library (fault.c),
// or into the Windows program under Wine by the one that inject.c loads
// (fault_windows.c), which counts each call by the name of the Linux call
// that means the same.
#define SKIP_UNLESS_FAULTS_REACH()                                                                           \
    if (!faults_reach_program())                                                                             \
    GTEST_SKIP() << "fault injection needs a native Linux build or the Windows fault library; this one runs under " \
                 << launcher().front()

// The line end of the program's reports: stderr is a text stream.
inline const char* eol() { return windows ? "\r\n" : "\n"; }

struct Inject {
    std::string call, file; // which calls count; "any" call, and every file when empty
    int nth = 1;            // the counted call that fails
    int error = EIO;
    int shorten = 0; // cut every read and write to this many bytes
    // Instead of failing it, make `swap` a symlink to `swap_to` just before
    // the call (with error 0).
    std::string swap = "", swap_to = "";
    // The call first waits this long, then goes ahead (with error 0); or
    // less, as soon as a file is made at `release`.
    int pause_ms = 0;
    std::string release = "";
    // In place of nth: a list of them, such as "2,3", or with several
    // calls, the nth of each ("2,1" for "read,unlink").
    std::string nths = "";
    bool every = false; // every counted call fails
    // The most files open at once, the three standard ones among them, as
    // prlimit --nofile sets it: by the Windows fault library only.
    int open_max = 0;
    // The Windows program starts ignoring Ctrl-C, as its parent does.
    bool ctrl_c_ignored = false;
    std::string errors = ""; // in place of error: one for each listed call, such as "95,5"
    // For the Windows program, in place of error: a Windows error, such as
    // 1920, as the C runtime keeps it (_doserrno) or the API gives it
    // (GetLastError); or a list, like errors.
    std::string winerror = "";
    // The Windows fault library's file system that keeps a deletion mark it
    // says it took off: "1", or "quiet" (see fault_windows.c).
    std::string keep_mark = "";
    // Where it strikes the Windows program's path lookup (readlinkat), the
    // lookup answers with a length this far past its buffer's size, as for
    // a path that does not fit, instead of failing: by the Windows fault
    // library only.
    int path_past = -1;
    // The Windows fault library's network share: FileRemoteProtocolInfo
    // answers for every file of the program's.
    bool remote = false;
};

// Starts the program with one fault, behind `wrapper`; finish() collects it.
pid_t start(const Scratch& scratch, const Inject& fault, std::vector<std::string> wrapper = {});

// The process id that a Windows program started with a fault by `loader`
// sees, once its fault library has said it; -1, and the test fails, if the
// loader ends first.
long windows_pid(const Scratch& scratch, pid_t loader);

// Runs the program with one fault; `injected` gets "CALL NAME" if it struck.
Outcome run(const Scratch& scratch, const Inject& fault, std::string& injected);

} // namespace suite
