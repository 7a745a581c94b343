// tokstrip: for each index 1 to 100, write the first whitespace-delimited
// token of N.in, bare, to .N.in in the current directory.
//
// Tokens of any size pass through one fixed buffer and are never held whole.
// A missing or empty input gives an empty output. An output that is its own
// input is replaced whole by a new file, never rewritten where it lies. An
// input that cannot be opened or read, or an output that cannot be written,
// gets one line on stderr, the run goes on, and the exit status is 1.
// Nothing is written on stdout, but for --help and --version, which touch
// no file; nor does an unknown option, which exits with status 2.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "scan.hpp"
#include "sys.hpp"

namespace {

alignas(64) char s[256 * 1024]; // the token passes through here; sized to sit in L2

// An index's two names.
struct names {
    char input[16], output[16];
    explicit names(int i)
    {
        std::snprintf(input, sizeof input, "%d.in", i);
        std::snprintf(output, sizeof output, ".%d.in", i);
    }
};

// What kept an index from being stripped: the error, the name of the file
// it belongs to, and a new file that could not be removed afterwards.
struct failure {
    int error = 0;
    const char* name = nullptr;
    char stray[32] = "";
    explicit operator bool() const { return error != 0; }
};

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

    [[nodiscard]] bool write(std::span<const char> bytes) const { return write_all(fd_, bytes); }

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

// Opens the output of a token read from the file `from` into `out`: a
// separate output is truncated, and one that is the input itself is left as
// it is, with `in_place` set.
[[nodiscard]] failure open_output(const names& n, const sys::file_id& from, file& out, bool& in_place)
{
    in_place = false;
    if (const auto fd = sys::open_unshared(n.output, from)) {
        out.reset(*fd);
        return out ? failure{} : failure{errno, n.output};
    }
    out.reset(sys::open_output(n.output, false));
    sys::file_id to{}, now{};
    if (!out || !sys::identify(out.fd(), to))
        return {errno, n.output};
    in_place = sys::same_file(from, to);
    if (in_place)
        return {};
    // The output leads where the input's name does, but not to the file
    // that was read: another run has put a new file there meanwhile, which
    // must not be cut while it may be read.
    if (to.regular && sys::identify(n.input, now) && sys::same_file(now, to))
        return {sys::changed, n.output};
    if (to.regular && !sys::truncate(out.fd()))
        return {errno, n.output};
    return {};
}

// After the input has failed: gives the output the part of the token read
// before the failure, unless the output is the input itself. What fails
// here goes unsaid; the input's failure came first and is the one reported.
void write_salvage(const names& n, const sys::file_id& from, std::span<const char> token)
{
    file out;
    bool in_place = false;
    if (!open_output(n, from, out, in_place) && !in_place && out.write(token))
        (void)out.close();
}

// The failure of a replacement, once its new file is dropped.
[[nodiscard]] failure dropped(sys::replacement& fresh, failure f)
{
    if (!fresh.discard())
        std::snprintf(f.stray, sizeof f.stray, "%s", fresh.temp_name());
    return f;
}

// Puts a token that is wholly in memory into the output of n.
[[nodiscard]] failure write_token(const names& n, const sys::file_id& from, std::span<const char> token)
{
    file out;
    bool in_place = false;
    if (const failure f = open_output(n, from, out, in_place))
        return f;
    if (!in_place)
        return out.write(token) && out.close() ? failure{} : failure{errno, n.output};

    sys::replacement fresh;
    if (!fresh.create(n.output, from)) {
        // A directory that takes no new file leaves only the file itself to
        // rewrite, which is not atomic.
        if (errno != EACCES && errno != EROFS)
            return {errno, n.output};
        return sys::truncate(out.fd()) && out.write(token) && out.close() ? failure{} : failure{errno, n.output};
    }
    if (!write_all(fresh.fd(), token) || !fresh.commit(out.release()))
        return dropped(fresh, {errno, n.output});
    return {};
}

// Copies a token that fills `s` and goes on in `input` to the output of n,
// a buffer at a time. When the output is the input itself, the token goes
// to a new file that replaces the input only once it is complete.
[[nodiscard]] failure copy_token(const names& n, const sys::file_id& from, file& input)
{
    file out;
    bool in_place = false;
    if (const failure f = open_output(n, from, out, in_place))
        return f;
    sys::replacement fresh;
    if (in_place && !fresh.create(n.output, from))
        return {errno, n.output};

    // `s` holds a full buffer of the token; copy until its end is seen. A
    // failed read ends the copy like the end of the input.
    const int dest = in_place ? fresh.fd() : out.fd();
    std::size_t got = sizeof s, len = sizeof s;
    for (;;) {
        if (!write_all(dest, {s, len}))
            return dropped(fresh, {errno, n.output});
        if (got == 0 || len != got)
            break;
        got = input.read(s, sizeof s);
        len = std::size_t(scan::find(s, s + got, true) - s);
    }
    // The input failed first, and is the one reported. A separate output
    // keeps the part of the token read before; a replacement is dropped,
    // and the input keeps its bytes.
    if (input.error() != 0)
        return dropped(fresh, {input.error(), n.input});
    if (!in_place)
        return out.close() ? failure{} : failure{errno, n.output};
    input.discard();
    if (!fresh.commit(out.release()))
        return dropped(fresh, {errno, n.output});
    return {};
}

// Strips one index: opens its input, skips the leading whitespace, takes
// the token, and writes it to the output by the path that the output asks
// for. Returns what failed, if anything did.
[[nodiscard]] failure strip(const names& n)
{
    file input{sys::open_input(n.input)};
    sys::file_id from{};
    if (!input) {
        const int error = errno;
        if (sys::absent(error, n.input)) {
            file out{sys::open_output(n.output, true)};
            return out && out.close() ? failure{} : failure{errno, n.output};
        }
        // There, but not to be read: the output is emptied, unless it is the
        // input itself or that cannot be told.
        if (sys::identify(n.input, from))
            write_salvage(n, from, {});
        return {error, n.input};
    }
    // Without the input's identity the output might be the input, so it is
    // not touched at all.
    if (!sys::identify(input.fd(), from))
        return {errno, n.input};

    // Skip the leading whitespace, a buffer at a time.
    std::size_t got = 0;
    const char* start = s;
    do {
        got = input.read(s, sizeof s);
        start = scan::find(s, s + got, false);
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

    if (!whole) {
        const failure copied = copy_token(n, from, input);
        return input.error() != 0 ? failure{input.error(), n.input} : copied;
    }
    if (input.error() != 0) {
        write_salvage(n, from, {start, len});
        return {input.error(), n.input};
    }
    input.discard();
    return write_token(n, from, {start, len});
}

const char* describe(int error)
{
    return error == sys::changed ? "replaced by another process during the run" : std::strerror(error);
}

constexpr const char* usage = "Usage: tokstrip [--help | -h | --version]\n"
                              "In the current directory, write the first whitespace-delimited token\n"
                              "of each of 1.in ... 100.in, bare, to .1.in ... .100.in, creating or\n"
                              "truncating all one hundred outputs. See tokstrip(1) for the rest.\n";

} // namespace

int main(int argc, char** argv)
{
    // Asking what the tool is, or mistyping an option, must not rewrite the
    // directory. Words that are not options, and a lone "-", are ignored.
    for (int a = 1; a < argc; ++a) {
        const std::string_view arg = argv[a];
        const char* text = arg == "--help" || arg == "-h" ? usage
                           : arg == "--version"           ? "tokstrip " TOKSTRIP_VERSION "\n"
                                                          : nullptr;
        if (text)
            return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
        if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "tokstrip: unknown option '%s'\n%s", argv[a], usage);
            return 2;
        }
    }

    sys::ignore_write_signals();
    int status = 0;
    for (int i = 1; i <= 100; ++i) {
        const names n(i);
        if (const failure f = strip(n)) {
            std::fprintf(stderr, "tokstrip: %s: %s\n", f.name, describe(f.error));
            if (f.stray[0])
                std::fprintf(stderr, "tokstrip: %s: the new file %s beside it could not be removed\n", f.name,
                             f.stray);
            status = 1;
        }
    }
    return status;
}
