// The seam on Windows: the C runtime's unbuffered files, the file system's
// own identity of a file, and replacement by ReplaceFileW, on wide paths
// that no code page or MAX_PATH limits.
#include "sys.hpp"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>

namespace sys {
namespace {

// Every error of the Windows API that a file call here can end with, as
// the errno that the C runtime and the report know.
int to_errno(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: // another process holds the file open
    case ERROR_LOCK_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
        return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

bool failed()
{
    errno = to_errno(::GetLastError());
    return false;
}

bool is_directory(const char* name)
{
    const DWORD attributes = ::GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The file that a path leads to, through any symlink (or, with `itself`,
// the link), opened for no access at all, which a file that cannot be read
// still allows.
HANDLE open_for_nothing(const wchar_t* path, bool itself = false)
{
    return ::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

// The program's own names are plain ASCII.
void widen(const char* name, wchar_t* wide, std::size_t size)
{
    std::size_t i = 0;
    for (; name[i] && i + 1 < size; ++i)
        wide[i] = wchar_t(static_cast<unsigned char>(name[i]));
    wide[i] = L'\0';
}

bool identify(HANDLE h, file_id& id)
{
    id = {};
    if (::GetFileType(h) != FILE_TYPE_DISK)
        return true;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info))
        return failed();
    id.volume = info.dwVolumeSerialNumber;
    id.index = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id.regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    id.links = info.nNumberOfLinks;
    return true;
}

// Whether the path leads, itself, to the file `like`; errno is `changed`
// when it leads elsewhere.
bool leads_to(const wchar_t* path, const file_id& like, bool itself)
{
    HANDLE h = open_for_nothing(path, itself);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    file_id id{};
    const bool known = identify(h, id);
    ::CloseHandle(h);
    if (known && !same_file(id, like))
        errno = changed;
    return known && same_file(id, like);
}

} // namespace

// Windows raises no signal for a failed write.
void ignore_write_signals() {}

// Text mode: reading folds CR LF to LF and ends at a Ctrl-Z byte.
int open_input(const char* name) { return ::_open(name, _O_RDONLY | _O_TEXT); }

// A directory cannot be opened here, and reads as missing, as it does on
// POSIX.
bool absent(int error, const char* name) { return error == ENOENT || (error == EACCES && is_directory(name)); }

// Binary mode: in text mode the C runtime writes through a 2 KiB buffer of
// its own, and a token holds no line feed for it to translate anyway. Never
// opened with _O_TRUNC, which is CREATE_ALWAYS, and that refuses an existing
// file marked hidden or system, as dot-files on a Samba share are; a file on
// disk is cut after it is open instead.
int open_output(const char* name, bool cut)
{
    const int fd = ::_open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        if (errno == EACCES && is_directory(name))
            errno = EISDIR;
        return -1;
    }
    if (!cut || ::GetFileType(HANDLE(::_get_osfhandle(fd))) != FILE_TYPE_DISK || truncate(fd))
        return fd;
    const int error = errno;
    ::_close(fd);
    errno = error;
    return -1;
}

// Without O_NOFOLLOW, a name cannot be opened here without following it.
std::optional<int> open_unshared(const char*, const file_id&) { return std::nullopt; }

long read(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, unsigned(n)); }
long write(int fd, const char* buf, std::size_t n) { return ::_write(fd, buf, unsigned(n)); }
int close(int fd) { return ::_close(fd); }

bool truncate(int fd)
{
    errno = ::_chsize_s(fd, 0);
    return errno == 0;
}

// st_ino is always 0 here, so the handle itself gives the identity.
bool identify(int fd, file_id& id) { return identify(HANDLE(::_get_osfhandle(fd)), id); }

bool identify(const char* name, file_id& id)
{
    wchar_t wide[64];
    widen(name, wide, 64);
    HANDLE h = open_for_nothing(wide);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    const bool known = identify(h, id);
    ::CloseHandle(h);
    return known;
}

// The new file is named from the start, beside the original, which the
// name leads to through any symlink.
bool replacement::create(const char* name, const file_id& like)
{
    like_ = like;
    wchar_t wide[64];
    widen(name, wide, 64);
    HANDLE h = open_for_nothing(wide);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    file_id id{};
    const bool known = identify(h, id);
    const DWORD n = known ? ::GetFinalPathNameByHandleW(h, target_, longest, FILE_NAME_NORMALIZED) : 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (!known)
        return false;
    if (!same_file(id, like)) {
        errno = changed;
        return false;
    }
    if (n == 0 || n >= longest) {
        errno = n == 0 ? to_errno(error) : ENAMETOOLONG;
        return false;
    }
    const wchar_t* slash = std::wcsrchr(target_, L'\\');
    const std::size_t dir = slash ? std::size_t(slash - target_) + 1 : 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(shown_, sizeof shown_, ".tokstrip-%d%s%.0d", ::_getpid(), attempt ? "-" : "", attempt);
        if (dir + sizeof shown_ >= longest) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::wmemcpy(temp_, target_, dir);
        widen(shown_, temp_ + dir, longest - dir);
        HANDLE t = ::CreateFileW(temp_, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (t == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return failed();
        }
        named_ = true;
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(t), _O_WRONLY | _O_BINARY);
        if (fd_ < 0)
            ::CloseHandle(t);
        return fd_ >= 0;
    }
    errno = EEXIST;
    return false;
}

// The input must be closed by now, and `original` is closed here: Windows
// replaces no file that is open.
bool replacement::commit(int original)
{
    ::_close(original);
    const bool flushed = ::_commit(fd_) == 0;
    const bool closed = ::_close(std::exchange(fd_, -1)) == 0;
    if (!flushed || !closed || !leads_to(target_, like_, true))
        return false;
    // The original's ACL, attributes and streams go to the new file. The
    // original is moved to a name of this program's own first, and removed
    // once the new file has its place; without that name, Wine moves it to
    // a name of its own making, in a buffer that a long path overruns.
    const std::size_t n = std::wcslen(temp_);
    if (n + 5 >= longest) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::wmemcpy(old_, temp_, n);
    std::wmemcpy(old_ + n, L"-old", 5);
    if (!::ReplaceFileW(target_, temp_, old_, 0, nullptr, nullptr)) {
        const DWORD error = ::GetLastError();
        // The original was moved aside, and the new file could not take
        // its place: the original goes back.
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
            ::MoveFileExW(old_, target_, 0);
        errno = to_errno(error);
        return false;
    }
    if (::DeleteFileW(old_)) {
        named_ = false;
        return true;
    }
    // The token is in place, but the original stays under the other name.
    errno = to_errno(::GetLastError());
    std::wmemcpy(temp_, old_, n + 5);
    std::snprintf(shown_ + std::strlen(shown_), sizeof shown_ - std::strlen(shown_), "-old");
    return false;
}

bool replacement::discard()
{
    if (fd_ >= 0)
        ::_close(std::exchange(fd_, -1));
    const bool removed = !named_ || ::DeleteFileW(temp_);
    named_ = false;
    return removed;
}

} // namespace sys
