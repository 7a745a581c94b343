// tokstrip: for each index 1 to 100, write the first whitespace-delimited
// token of N.in, bare, to .N.in in the current directory.
//
// Tokens of any size pass through one fixed buffer and are never held whole.
// A missing or empty input gives an empty output. An input that cannot be
// opened or read, or an output that cannot be written, gets one line on
// stderr, the run goes on, and the exit status is 1. Nothing is written on
// stdout, but for --help and --version, which touch no file; nor does an
// unknown option, which exits with status 2.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "scan.hpp"
#include "sys.hpp"

namespace {

char in[16];                    // the name at hand: "N.in", then ".N.in"
alignas(64) char s[256 * 1024]; // the token passes through here; sized to sit in L2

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
    explicit file(int fd) : fd_(fd) {}
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file() { discard(); }

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }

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

// What kept an index from being stripped: the error, and whose it was.
struct failure {
    int error = 0;
    bool input = false;
    explicit operator bool() const { return error != 0; }
};

// Writes a token that is wholly in memory to the output named in `in`.
// Returns 0, or the error that stopped it.
[[nodiscard]] int write_token(std::span<const char> token)
{
    file out{sys::open_output(in, true)};
    if (!out || !out.write(token) || !out.close())
        return errno;
    return 0;
}

// After its input, known as `from`, has failed: gives the output named in
// `in` the part of the token read before the failure, unless the output is
// the input itself. What fails here goes unsaid; the input's failure came
// first and is the one reported.
void write_salvage(const sys::file_id& from, std::span<const char> token)
{
    file out{sys::open_output(in, false)};
    sys::file_id to{};
    if (!out || !sys::identify(out.fd(), to) || sys::same_file(from, to))
        return;
    if ((!to.regular || sys::truncate(out.fd(), 0)) && out.write(token))
        (void)out.close();
}

// Copies a token that fills `s` and goes on in `input` to the output named in
// `in`, a buffer at a time. When the output is the input itself, the token
// goes to a new file that replaces the input only once it is complete.
[[nodiscard]] failure copy_token(file& input)
{
    // Without the input's identity the output might be the input, so it is
    // not touched at all.
    sys::file_id from{}, to{};
    if (!sys::identify(input.fd(), from))
        return {errno, true};
    file out{sys::open_output(in, false)};
    if (!out || !sys::identify(out.fd(), to))
        return {errno};
    const bool in_place = sys::same_file(from, to);
    sys::replacement fresh;
    if (in_place) {
        out.discard();
        if (!fresh.create(in, from))
            return {errno};
    } else if (to.regular && !sys::truncate(out.fd(), 0)) {
        return {errno};
    }

    // `s` holds a full buffer of the token; copy until its end is seen. A
    // failed read ends the copy like the end of the input.
    const int dest = in_place ? fresh.fd() : out.fd();
    std::size_t n = sizeof s, len = sizeof s;
    for (;;) {
        if (!write_all(dest, {s, len}))
            return {errno};
        if (n == 0 || len != n)
            break;
        n = input.read(s, sizeof s);
        len = std::size_t(scan::find(s, s + n, true) - s);
    }
    // A separate output keeps the part of the token read before a failure;
    // a replacement is dropped, and the input keeps its bytes.
    if (input.error() != 0)
        return {};
    if (!in_place)
        return out.close() ? failure{} : failure{errno};
    input.discard();
    return fresh.commit() ? failure{} : failure{errno};
}

// Strips index i. Leaves the output's name in `in`, and returns what failed,
// if anything did.
[[nodiscard]] failure strip(int i)
{
    std::snprintf(in, sizeof in, "%d.in", i);
    file input{sys::open_input(in)};
    if (const int error = input ? 0 : errno; error != 0 && !sys::absent(error, in)) {
        // There, but not to be read: the output is emptied, unless it is the
        // input itself or that cannot be told.
        sys::file_id from{};
        const bool known = sys::identify(in, from);
        std::snprintf(in, sizeof in, ".%d.in", i);
        if (known)
            write_salvage(from, {});
        return {error, true};
    }

    // Skip the leading whitespace, a buffer at a time.
    std::size_t n = 0;
    const char* start = s;
    do {
        n = input.read(s, sizeof s);
        start = scan::find(s, s + n, false);
    } while (n != 0 && start == s + n);

    // Pull the token to the front of `s` and top it up until its end is seen
    // or it fills the buffer.
    std::size_t len = std::size_t(scan::find(start, s + n, true) - start);
    bool whole = n == 0 || start + len != s + n;
    while (!whole && len < sizeof s) {
        std::memmove(s, start, len);
        start = s;
        n = input.read(s + len, sizeof s - len);
        const char* end = scan::find(s + len, s + len + n, true);
        whole = n == 0 || end != s + len + n;
        len = std::size_t(end - s);
    }

    std::snprintf(in, sizeof in, ".%d.in", i);
    if (!whole) {
        const failure copied = copy_token(input);
        // The input failed first; what became of its output follows from that.
        return input.error() != 0 ? failure{input.error(), true} : copied;
    }
    if (input.error() != 0) {
        sys::file_id from{};
        if (sys::identify(input.fd(), from))
            write_salvage(from, {start, len});
        return {input.error(), true};
    }
    input.discard();
    return {write_token({start, len})};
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
        if (const failure f = strip(i)) {
            // `in` holds the output's name; the input's is the same without the dot.
            std::fprintf(stderr, "tokstrip: %s: %s\n", f.input ? in + 1 : in, std::strerror(f.error));
            status = 1;
        }
    }
    return status;
}
