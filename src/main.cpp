// tokstrip: for each index 1 to 100, write the first whitespace-delimited
// token of N.in, bare, to .N.in in the current directory.
//
// Tokens of any size pass through one fixed buffer and are never held whole.
// A missing or empty input gives an empty output. An output that is its own
// input is replaced whole by a new file, never rewritten where it lies but
// by one cut that leaves the token. An input that cannot be opened or read,
// or an output that cannot be written, gets one line on stderr, the run
// goes on, and the exit status is 1. A run that ends with status 0 has its
// replacements on disk.
// Nothing is written on stdout, but for --help and --version, which touch
// no file; nor does an unknown option, which exits with status 2.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "buffer.hpp"
#include "messages.hpp"
#include "scan.hpp"
#include "sys.hpp"

namespace {

alignas(64) char s[buffer::size]; // the token passes through here

// An index's two names.
struct names {
    char input[16], output[16];
    explicit names(int i)
    {
        std::snprintf(input, sizeof input, "%d.in", i);
        std::snprintf(output, sizeof output, ".%d.in", i);
    }
};

// What kept an index from being stripped: the error, or the news of what
// another process did meanwhile (replaced or changed the file read); the
// name of the file it belongs to; and a file left beside that file, with
// what it holds.
struct failure {
    int error = 0;
    sys::outcome news = sys::outcome::done;
    const char* name = nullptr;
    const char* left = ""; // the seam's, until the next replacement
    sys::leftover holds = sys::leftover::token;
    bool stop = false; // whether the failure is a stop's, which says all itself
    bool refused = false; // whether the error is the directory's, which takes no new file
    explicit operator bool() const { return error != 0 || news != sys::outcome::done; }
};

static_assert(std::size(message::left) == std::size_t(sys::leftover::unknown) + 1); // a line for each leftover
static_assert(std::size(message::news) == std::size_t(sys::outcome::lost) + 1); // and for each outcome

// Every report about a file, in one place. Returns whether there was none.
bool report(const names& n, const failure& f)
{
    if (f && !f.stop) {
        if (const char* news = message::news[int(f.news)]; news[0])
            sys::report(news, f.name);
        else
            sys::report(f.refused ? message::refused : message::failed, f.name, sys::describe(f.error));
    }
    // What is left sits beside the output's file, whichever name failed.
    if (f.left[0])
        sys::report(message::left[int(f.holds)], n.output, f.left);
    return !f && !f.left[0];
}

// Writes all of bytes to fd, or fails with errno set.
[[nodiscard]] bool write_all(int fd, std::span<const char> bytes)
{
    while (!bytes.empty()) {
        const long put = sys::write(fd, bytes.data(), bytes.size());
        if (put <= 0) {
            // A write that moves nothing would be tried for ever.
            if (put == 0)
                errno = EIO;
            return false;
        }
        bytes = bytes.subspan(std::size_t(put));
    }
    return true;
}

// Owns one open file; a descriptor of -1 stands for an input that failed to
// open, which reads as empty.
class file {
public:
    explicit file(int fd = -1) : fd_(fd) {}
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file() { discard(); }

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void reset(int fd)
    {
        discard();
        fd_ = fd;
    }
    // Hands the descriptor over to be closed elsewhere.
    int release() { return std::exchange(fd_, -1); }

    // Up to n bytes into buf; 0 at the end of the input, and from the first
    // failure on, which error() then gives.
    std::size_t read(char* buf, std::size_t n)
    {
        if (fd_ < 0 || error_ != 0)
            return 0;
        const long got = sys::read(fd_, buf, n);
        if (got >= 0)
            return std::size_t(got);
        // A directory opens on POSIX but cannot be read. Like a missing
        // input, which is what it is on Windows, it has no token.
        if (errno != EISDIR)
            error_ = errno;
        return 0;
    }

    // The error that ended reading early, or 0.
    int error() const { return error_; }

    [[nodiscard]] bool close() { return sys::close(std::exchange(fd_, -1)) == 0; }

    // Closes a file whose close can lose nothing, or whose failure is
    // already being reported.
    void discard()
    {
        if (fd_ >= 0)
            sys::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
    int error_ = 0;
};

// What is known of an index's input once the front of its token is read.
struct source {
    sys::file_id id{};    // the file read
    bool missing = false; // whether there was no file to read, and so no id
    bool linked = false;  // whether its name may be a symlink
    bool whole = false;   // whether the token is all in memory
    bool leading = false; // whether the token begins the file
    bool failed = false;  // whether reading failed: an output that is the input is then left as it is
};

// Where an index's token goes, chosen once from the two open files: the
// output itself, or, when the output is the input, a new file that takes
// its place once the token is whole (or, where the directory takes no new
// file, a cut of the file down to the token). The first failure is kept,
// and settle() decides what the index reports.
class sink {
public:
    // Opens the output of a token read from `from`.
    sink(const names& n, const source& from) : n_(n) { choose(from); }

    // Whether the token still has somewhere to go.
    bool open() const { return !failed_ && (replacing_ || cutting_ || out_); }

    // Whether a stop has come that the copy must give way to.
    bool stopped() const { return replacing_ && fresh_.stopped(); }

    // Whether another process waits to write into the file being replaced.
    bool wanted() const { return replacing_ && fresh_.wanted(); }

    void write(std::span<const char> bytes)
    {
        if (cutting_)
            length_ += bytes.size(); // the bytes are in the file already
        else if (open() && !write_all(replacing_ ? fresh_.fd() : out_.fd(), bytes))
            fail(errno);
    }

    // Ends the index. The token is committed unless the input failed with
    // `input_error`, the output failed, or a stop came; then a separate
    // output keeps what it got and a new file is dropped. The input's
    // failure came first and is the one reported. Either way, a new file
    // that is left behind is named.
    [[nodiscard]] failure settle(int input_error, file& input)
    {
        input.discard(); // Windows replaces no file that is open
        const bool stop = stopped();
        if (stop)
            fail(EINTR);
        if (input_error == 0 && open()) {
            if (!replacing_ && !cutting_) {
                if (!out_.close())
                    fail(errno);
            } else if (const sys::outcome done = cutting_ ? fresh_.cut(length_) : fresh_.commit();
                       done != sys::outcome::done) {
                done == sys::outcome::failed ? fail(errno) : fail_with(done);
            }
        }
        out_.discard();
        failure f = input_error != 0 ? failure{input_error, sys::outcome::done, n_.input} : first_;
        f.stop = stop;
        if (!fresh_.discard()) { // a create that failed may have left one too
            f.left = fresh_.left();
            f.holds = fresh_.left_holds();
        }
        return f;
    }

private:
    // Nothing is cut or written before the output is open and known, by
    // its identity, not to be the input.
    void choose(const source& from)
    {
        bool out_linked = false;
        out_.reset(sys::open_output(n_.output, out_linked));
        sys::file_id to{};
        if (!out_ || !sys::identify(out_.fd(), to))
            return fail(errno);
        if (!sys::same_file(from.id, to)) {
            // Where the two names may meet in one file, they are looked at
            // again: another process may have moved either since the input
            // was opened, and put there a file that was not read.
            if (from.linked || out_linked || to.links > 1) {
                if (const sys::outcome still = unmoved(from, to, out_linked); still != sys::outcome::done)
                    return still == sys::outcome::replaced ? fail_replaced() : fail(errno);
            }
            if (to.regular && to.size != 0 && !sys::truncate(out_.fd(), 0))
                fail(errno);
            return;
        }

        // The output is the input.
        if (from.failed)
            return out_.discard();
        const sys::outcome made = fresh_.create(n_.output, from.id, out_.release());
        if (made == sys::outcome::done) {
            replacing_ = true;
            return;
        }
        if (made != sys::outcome::failed)
            return fail_with(made);
        // A directory that takes no new file leaves only the file itself.
        // Where the token, all in memory, begins it, one cut to the token's
        // length is the whole rewrite, and nothing can stop it half way; any
        // other rewrite there could, and is refused. So is a cut of a file
        // with other names, which would change them too.
        const bool refused = errno == EACCES || errno == EROFS;
        if (!refused || !from.whole || !from.leading || to.links != 1) {
            fail(errno);
            first_.refused = refused;
            return;
        }
        cutting_ = true;
    }

    // Whether the input's name still leads to the file read (for a missing
    // input, to no file that this output would cut), and the output's name,
    // where it may be a symlink or the input's may lead to it, to the file
    // opened, `to`.
    sys::outcome unmoved(const source& from, const sys::file_id& to, bool out_linked) const
    {
        sys::file_id now{};
        if (!sys::identify(n_.input, now)) {
            if (errno != ENOENT)
                return sys::outcome::failed;
            if (!from.missing)
                return sys::outcome::replaced;
        } else if (from.missing ? sys::same_node(now, to) && to.size != 0 : !sys::same_node(now, from.id)) {
            return sys::outcome::replaced;
        }
        if (!out_linked && !from.missing)
            return sys::outcome::done;
        if (!sys::identify(n_.output, now))
            return errno == ENOENT ? sys::outcome::replaced : sys::outcome::failed;
        return sys::same_node(now, to) ? sys::outcome::done : sys::outcome::replaced;
    }

    // The output's first failure is the one kept: an error, or the news
    // that the file read was replaced by another process.
    void fail(int error, sys::outcome news = sys::outcome::done)
    {
        if (!failed_)
            first_ = {error, news, n_.output};
        failed_ = true;
    }
    void fail_with(sys::outcome news) { fail(0, news); }
    void fail_replaced() { fail_with(sys::outcome::replaced); }

    const names& n_;
    file out_;
    sys::replacement fresh_;
    bool replacing_ = false, cutting_ = false, failed_ = false;
    std::uint64_t length_ = 0; // the token's, where the file is cut to it
    failure first_{};
};

// Strips one index: opens its input, skips the leading whitespace, and
// copies the token to the sink a buffer at a time, until its end is seen.
// What failed is reported while the sink still keeps any stop waiting.
// Returns whether nothing did.
[[nodiscard]] bool strip(const names& n)
{
    source from;
    file input{sys::open_input(n.input, from.linked)};
    int input_error = 0;
    if (!input) {
        input_error = errno;
        if (sys::absent(input_error, n.input)) {
            input_error = 0; // a missing input has an empty token
            from.missing = true;
        } else if (!sys::identify(n.input, from.id)) {
            // Without the input's identity the output might be the input,
            // so it is not touched at all.
            return report(n, {input_error, sys::outcome::done, n.input});
        }
    } else if (!sys::identify(input.fd(), from.id)) {
        return report(n, {errno, sys::outcome::done, n.input});
    }

    // Skip the leading whitespace, a buffer at a time.
    std::size_t got = 0;
    const char* start = s;
    from.leading = true;
    do {
        got = input.read(s, sizeof s);
        start = scan::find(s, s + got, false);
        from.leading = from.leading && start == s;
    } while (got != 0 && start == s + got);

    // Pull the token to the front of `s` and top it up until its end is seen
    // or it fills the buffer.
    std::size_t len = std::size_t(scan::find(start, s + got, true) - start);
    bool whole = got == 0 || start + len != s + got;
    while (!whole && len < sizeof s) {
        std::memmove(s, start, len);
        start = s;
        got = input.read(s + len, sizeof s - len);
        const char* end = scan::find(s + len, s + len + got, true);
        whole = got == 0 || end != s + len + got;
        len = std::size_t(end - s);
    }
    if (input_error == 0)
        input_error = input.error();

    // A failed read ends the copy like the end of the input.
    from.whole = whole;
    from.failed = input_error != 0;
    sink out(n, from);
    for (;;) {
        out.write({start, len});
        if (whole || !out.open() || out.stopped() || out.wanted())
            break;
        got = input.read(s, sizeof s);
        start = s;
        len = std::size_t(scan::find(s, s + got, true) - s);
        whole = got == 0 || len != got;
    }
    if (input_error == 0)
        input_error = input.error();
    return report(n, out.settle(input_error, input));
}

// Prints the usage on `to`, with the platform's own request for help and
// the name of its manual.
[[nodiscard]] bool usage(std::FILE* to)
{
    return std::fprintf(to, message::usage, sys::native_help(), sys::manual()) >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Asking what the tool is, or mistyping an option, must not rewrite the
    // directory. Words that are not options, and a lone "-", are ignored.
    for (int a = 1; a < argc; ++a) {
        const std::string_view arg = argv[a];
        bool help = arg == "--help" || arg == "-h";
        const bool native = sys::native_option(argv[a], help);
        if (help || arg == "--version") {
            const bool put = help ? usage(stdout) : std::printf(message::version, TOKSTRIP_VERSION) >= 0;
            return put && std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (native || (arg.size() > 1 && arg[0] == '-')) {
            sys::report(message::unknown_option, argv[a]);
            (void)usage(stderr);
            return 2;
        }
    }

    sys::ignore_write_signals_and_catch_console_stops();
    // Runs in one directory take turns.
    if (const sys::turn turn = sys::take_turn(false); turn == sys::turn::busy) {
        char name[64] = "";
        if (const long holder = sys::turn_holder(name, sizeof name); holder > 0)
            sys::report(message::waiting_for_holder, holder, name);
        else
            sys::report(holder == 0 ? message::waiting_for_another : message::waiting);
        (void)sys::take_turn(true);
    } else if (turn == sys::turn::alone) {
        sys::report(message::alone, sys::describe(errno));
    }
    int status = 0;
    for (int i = 1; i <= 100; ++i)
        if (!strip(names(i)))
            status = 1;
    for (const char* name = nullptr; !sys::flush_renames(name); status = 1)
        sys::report(message::not_flushed, name, sys::describe(errno));
    return status;
}
