// tokstrip: for each index 1 to 100, write the first whitespace-delimited
// token of N.in, bare, to .N.in in the current directory.
//
// Tokens of any size pass through one fixed buffer and are never held whole.
// A missing or empty input gives an empty output. An input that fails while
// it is read, or an output that cannot be written, gets one line on stderr,
// the run goes on, and the exit status is 1. Nothing is written on stdout,
// but for --help and --version, which touch no file.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "scan.hpp"

// The platform seam: unbuffered files in text mode, and file identity.
namespace sys {

// What a file is known by: on POSIX its device and inode, on Windows its
// volume serial number and file index.
struct file_id {
    std::uint64_t volume, index;
    bool regular;
};

} // namespace sys

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace sys {

// Text mode: reading folds CR LF to LF and ends at a Ctrl-Z byte.
inline int open_input(const char* name) { return ::_open(name, _O_RDONLY | _O_TEXT); }

inline int open_output(const char* name, bool truncate)
{
    return ::_open(name, _O_WRONLY | _O_CREAT | _O_TEXT | (truncate ? _O_TRUNC : 0), _S_IREAD | _S_IWRITE);
}

inline long read(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, unsigned(n)); }
inline long write(int fd, const char* buf, std::size_t n) { return ::_write(fd, buf, unsigned(n)); }
inline int close(int fd) { return ::_close(fd); }

inline bool truncate(int fd, std::uint64_t size)
{
    errno = ::_chsize_s(fd, static_cast<long long>(size));
    return errno == 0;
}

// st_ino is always 0 here, so the handle itself gives the identity.
inline bool identify(int fd, file_id& id)
{
    HANDLE h = HANDLE(::_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        id = {0, 0, false};
        return true;
    }
    if (!::GetFileInformationByHandle(h, &info)) {
        errno = EIO;
        return false;
    }
    id = {info.dwVolumeSerialNumber, std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
          !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)};
    return true;
}

} // namespace sys
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

// A call that a signal interrupts has done nothing, so it is made again.
template <class Call> auto retry(Call call)
{
    auto r = call();
    while (r < 0 && errno == EINTR)
        r = call();
    return r;
}

inline int open_input(const char* name)
{
    return retry([&] { return ::open(name, O_RDONLY); });
}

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

inline bool identify(int fd, file_id& id)
{
    struct stat st {};
    if (retry([&] { return ::fstat(fd, &st); }) != 0)
        return false;
    id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), S_ISREG(st.st_mode)};
    return true;
}

} // namespace sys
#endif

namespace {

char in[16];                    // the name at hand: "N.in", then ".N.in"
alignas(64) char s[256 * 1024]; // the token passes through here; sized to sit in L2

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

    [[nodiscard]] bool write(std::span<const char> bytes) const
    {
        while (!bytes.empty()) {
            long put = sys::write(fd_, bytes.data(), bytes.size());
            if (put < 0)
                return false;
            bytes = bytes.subspan(std::size_t(put));
        }
        return true;
    }

    [[nodiscard]] bool close() { return sys::close(std::exchange(fd_, -1)) == 0; }

    // Closes an input once its token is read; nothing is lost if that fails.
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

// Copies a token that fills `s` and goes on in `input` to the output named in
// `in`, a buffer at a time. When the output is the input itself, the token is
// moved to the front of the file in place: every byte is written at or before
// the offset it was read from, so nothing is overwritten before it is read,
// and the file is cut to the token's length at the end.
[[nodiscard]] failure copy_token(file& input)
{
    // Without the input's identity the output might be the input, so it is
    // not touched at all.
    sys::file_id from{}, to{};
    if (!sys::identify(input.fd(), from))
        return {errno, true};
    file out{sys::open_output(in, false)};
    if (!out)
        return {errno};
    if (!sys::identify(out.fd(), to))
        return {errno};
    const bool in_place = to.regular && to.volume == from.volume && to.index == from.index;
    if (to.regular && !in_place && !sys::truncate(out.fd(), 0))
        return {errno};

    // `s` holds a full buffer of the token; copy until its end is seen.
    // A failed read ends the copy like the end of the input, and the output
    // keeps the part of the token read before it.
    std::uint64_t written = 0;
    std::size_t n = sizeof s, len = sizeof s;
    for (;;) {
        if (!out.write({s, len}))
            return {errno};
        written += len;
        if (n == 0 || len != n)
            break;
        n = input.read(s, sizeof s);
        len = std::size_t(scan::find(s, s + n, true) - s);
    }
    if ((in_place && !sys::truncate(out.fd(), written)) || !out.close())
        return {errno};
    return {};
}

// Strips index i. Leaves the output's name in `in`, and returns what failed,
// if anything did. An input that fails part-way still gives its output the
// part of the token read before the failure.
[[nodiscard]] failure strip(int i)
{
    std::snprintf(in, sizeof in, "%d.in", i);
    file input{sys::open_input(in)};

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
    failure result;
    if (whole) {
        input.discard();
        result = {write_token({start, len})};
    } else {
        result = copy_token(input);
    }
    // The input failed first; what became of its output follows from that.
    if (input.error() != 0)
        return {input.error(), true};
    return result;
}

constexpr const char* usage = "Usage: tokstrip [--help | --version]\n"
                              "In the current directory, write the first whitespace-delimited token\n"
                              "of each of 1.in ... 100.in, bare, to .1.in ... .100.in, creating or\n"
                              "truncating all one hundred outputs. See tokstrip(1) for the rest.\n";

} // namespace

int main(int argc, char** argv)
{
    // Asking what the tool is must not rewrite the directory. Every other
    // argument is ignored.
    for (int a = 1; a < argc; ++a) {
        const std::string_view arg = argv[a];
        const char* text = arg == "--help" || arg == "-h" ? usage
                           : arg == "--version"           ? "tokstrip " TOKSTRIP_VERSION "\n"
                                                          : nullptr;
        if (text)
            return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    }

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
