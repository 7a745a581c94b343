// The seam on Windows: the C runtime's unbuffered files, and the file
// system's own identity of a file.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace sys {

// Windows raises no signal for a failed write.
inline void ignore_write_signals() {}

// Text mode: reading folds CR LF to LF and ends at a Ctrl-Z byte.
inline int open_input(const char* name) { return ::_open(name, _O_RDONLY | _O_TEXT); }

// Whether an input that failed to open with this error is simply not there.
// A directory cannot be opened here, and reads as missing, as it does on
// POSIX.
inline bool absent(int error, const char* name)
{
    if (error == ENOENT)
        return true;
    const DWORD attributes = ::GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

inline bool truncate(int fd, std::uint64_t size)
{
    errno = ::_chsize_s(fd, static_cast<long long>(size));
    return errno == 0;
}

// Binary mode: in text mode the C runtime writes through a 2 KiB buffer of
// its own, and a token holds no line feed for it to translate anyway. Never
// opened with _O_TRUNC, which is CREATE_ALWAYS, and that refuses an existing
// file marked hidden or system, as dot-files on a Samba share are; a file on
// disk is cut after it is open instead.
inline int open_output(const char* name, bool truncate)
{
    const int fd = ::_open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0 || !truncate || ::GetFileType(HANDLE(::_get_osfhandle(fd))) != FILE_TYPE_DISK ||
        sys::truncate(fd, 0))
        return fd;
    const int error = errno;
    ::_close(fd);
    errno = error;
    return -1;
}

inline long read(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, unsigned(n)); }
inline long write(int fd, const char* buf, std::size_t n) { return ::_write(fd, buf, unsigned(n)); }
inline int close(int fd) { return ::_close(fd); }

inline bool identify(HANDLE h, file_id& id)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        id = {};
        return true;
    }
    if (!::GetFileInformationByHandle(h, &info)) {
        errno = EIO;
        return false;
    }
    id = {};
    id.volume = info.dwVolumeSerialNumber;
    id.index = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id.regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    return true;
}

// st_ino is always 0 here, so the handle itself gives the identity.
inline bool identify(int fd, file_id& id) { return identify(HANDLE(::_get_osfhandle(fd)), id); }

// The file that a name leads to, through any symlink, opened for no access
// at all, which a file that cannot be read still allows.
inline HANDLE open_for_nothing(const char* name)
{
    return ::CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

inline bool identify(const char* name, file_id& id)
{
    HANDLE h = open_for_nothing(name);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EACCES;
        return false;
    }
    const bool known = identify(h, id);
    ::CloseHandle(h);
    return known;
}

// The new file is always named, and moved over the original. Windows files
// carry no permission bits to take over.
inline bool replacement::create(const char* name, const file_id& /*like*/)
{
    HANDLE h = open_for_nothing(name);
    const DWORD n = h == INVALID_HANDLE_VALUE
                        ? 0
                        : ::GetFinalPathNameByHandleA(h, target_, sizeof target_, FILE_NAME_NORMALIZED);
    if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
    if (n == 0 || n >= sizeof target_) {
        errno = EACCES;
        return false;
    }
    std::snprintf(temp_, sizeof temp_, "%s.tokstrip-%d", target_, ::_getpid());
    fd_ = ::_open(temp_, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    named_ = fd_ >= 0;
    return named_;
}

// The input must be closed by now: Windows will not replace an open file.
inline bool replacement::commit()
{
    const bool flushed = ::_commit(fd_) == 0;
    const bool closed = ::_close(std::exchange(fd_, -1)) == 0;
    if (!flushed || !closed)
        return false;
    if (!::MoveFileExA(temp_, target_, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        errno = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES : EIO;
        return false;
    }
    named_ = false;
    return true;
}

inline void replacement::discard()
{
    if (fd_ >= 0)
        ::_close(std::exchange(fd_, -1));
    if (named_)
        ::_unlink(temp_);
    named_ = false;
}

} // namespace sys
