// The seam on Windows: the C runtime's unbuffered files, the file system's
// own identity of a file, and a replacement that is renamed over the
// original through its own handle, on wide paths that no code page or
// MAX_PATH limits.
#include "sys.hpp"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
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
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: // another process holds the file open
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_INVALID_OWNER:
        return EPERM;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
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
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_CANT_RESOLVE_FILENAME: // too many links
        return ELOOP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return ENOTSUP;
    case ERROR_IO_DEVICE:
    case ERROR_GEN_FAILURE:
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_NOT_READY:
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
// the link), opened for `access` alone: none at all is allowed even on a
// file that cannot be read.
HANDLE open_for(const wchar_t* path, DWORD access = 0, bool itself = false)
{
    return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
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

bool identify(HANDLE h, file_id& id, DWORD* attributes = nullptr)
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
    id.size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    if (attributes)
        *attributes = info.dwFileAttributes;
    return true;
}

constexpr std::size_t longest = 32768; // any path Windows gives, in UTF-16 units

// The one replacement there is at a time.
struct {
    int fd = -1;
    bool named = false;  // whether the new file has a name that will outlive this process
    bool marked = false; // whether it is marked for deletion, so that no name outlives it
    file_id like{};
    char shown[32] = "";         // the new file's name, as it is reported
    char left[32] = "";          // a new file that could not be removed
    wchar_t target[longest] = L""; // the original, with every link resolved
    wchar_t temp[longest] = L"";   // the new file, beside it
    // The rename's request: the original's path, in the form the file
    // system takes (\??\ in place of \\?\).
    alignas(FILE_RENAME_INFO) unsigned char rename[sizeof(FILE_RENAME_INFO) + longest * sizeof(wchar_t)];
    // The original's security descriptor, to carry over.
    alignas(SECURITY_DESCRIPTOR) unsigned char security[64 * 1024];
    alignas(SECURITY_DESCRIPTOR) unsigned char own[64 * 1024]; // the new file's, as it was made
} fresh;

// Whether two security descriptors hold the same DACL, inherited or not.
bool same_dacl(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b)
{
    BOOL has_a = FALSE, has_b = FALSE, defaulted = FALSE;
    PACL acl_a = nullptr, acl_b = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control_a = 0, control_b = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorDacl(a, &has_a, &acl_a, &defaulted) ||
        !::GetSecurityDescriptorDacl(b, &has_b, &acl_b, &defaulted) ||
        !::GetSecurityDescriptorControl(a, &control_a, &revision) ||
        !::GetSecurityDescriptorControl(b, &control_b, &revision))
        return false;
    if ((control_a & SE_DACL_PROTECTED) != (control_b & SE_DACL_PROTECTED) || has_a != has_b ||
        !acl_a != !acl_b)
        return false;
    return !acl_a || (acl_a->AclSize == acl_b->AclSize && std::memcmp(acl_a, acl_b, acl_a->AclSize) == 0);
}

// Ctrl-C, Ctrl-Break and the console's closing wait while the new file is
// being given the original's name. A stop that comes then ends the run
// once the rename is done, as it would have.
std::atomic<bool> holding{false};
std::atomic<bool> stop{false};

BOOL WINAPI on_stop(DWORD)
{
    stop = true;
    if (!holding)
        return FALSE; // the default: the run ends here
    // The main thread ends the process once the rename is done; a closing
    // console must not end it meanwhile, as a return from here would.
    for (;;)
        ::Sleep(INFINITE);
}

[[noreturn]] void end_by_stop() { ::ExitProcess(STATUS_CONTROL_C_EXIT); }

bool hold_stops()
{
    static bool installed = false;
    if (!installed && !::SetConsoleCtrlHandler(on_stop, TRUE))
        return failed();
    installed = true;
    holding = true;
    return true;
}

// Lets a held stop through: the run ends here if one came.
void release_stops()
{
    holding = false;
    if (stop)
        end_by_stop();
}

bool mark_for_deletion(HANDLE h, bool marked)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked;
    if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
        return failed();
    fresh.marked = marked;
    fresh.named = !marked;
    return true;
}

// Whether the original's path leads, itself, to the file that was read,
// opened for `access`; with `keep` the handle is kept open.
outcome check(DWORD access, HANDLE* keep = nullptr, DWORD* attributes = nullptr)
{
    HANDLE h = open_for(fresh.target, access, true);
    if (h == INVALID_HANDLE_VALUE)
        return failed(), outcome::failed;
    file_id id{};
    const bool known = identify(h, id, attributes);
    const int error = errno;
    if (keep && known && same_file(id, fresh.like)) {
        *keep = h;
        return outcome::done;
    }
    ::CloseHandle(h);
    errno = error;
    return !known ? outcome::failed : same_file(id, fresh.like) ? outcome::done : outcome::replaced;
}

// The attributes that a user sets and a new file would not have, the DACL,
// and the owner and group where this process may set them, from the
// original onto the new file. Streams other than the file's own data are
// not carried.
outcome carry(HANDLE to)
{
    HANDLE from = INVALID_HANDLE_VALUE;
    DWORD attributes = 0;
    if (const outcome looked = check(READ_CONTROL | FILE_READ_ATTRIBUTES, &from, &attributes);
        looked != outcome::done)
        return looked;
    // The new file's own, to set only what differs: under Wine a DACL set
    // is turned into permission bits, and one that merely matches would
    // open the group's bits on the file.
    constexpr SECURITY_INFORMATION dacl = DACL_SECURITY_INFORMATION,
                                   owners = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    DWORD size = 0;
    const bool read = ::GetKernelObjectSecurity(from, dacl | owners, fresh.security, sizeof fresh.security, &size);
    const DWORD error = ::GetLastError();
    ::CloseHandle(from);
    if (!read) {
        errno = to_errno(error);
        return outcome::failed;
    }
    if (!::GetKernelObjectSecurity(to, dacl | owners, fresh.own, sizeof fresh.own, &size))
        return failed(), outcome::failed;
    constexpr DWORD kept =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (attributes & kept) ? attributes & kept : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic))
        return failed(), outcome::failed;
    // The owner and group first: giving a file away takes a privilege this
    // process may not hold, and then the new file stays this user's.
    if (!::SetKernelObjectSecurity(to, owners, fresh.security)) {
        const DWORD refused = ::GetLastError();
        if (refused != ERROR_INVALID_OWNER && refused != ERROR_ACCESS_DENIED && refused != ERROR_PRIVILEGE_NOT_HELD)
            return failed(), outcome::failed;
    }
    if (!same_dacl(fresh.security, fresh.own) && !::SetKernelObjectSecurity(to, dacl, fresh.security))
        return failed(), outcome::failed;
    return outcome::done;
}

} // namespace

// Windows raises no signal for a failed write.
void ignore_write_signals() {}

// Text mode: reading folds CR LF to LF and ends at a Ctrl-Z byte. A name
// cannot be opened here without following it.
int open_input(const char* name, bool& linked)
{
    linked = true;
    return ::_open(name, _O_RDONLY | _O_TEXT);
}

// A directory cannot be opened here, and reads as missing, as it does on
// POSIX.
bool absent(int error, const char* name) { return error == ENOENT || (error == EACCES && is_directory(name)); }

// The C runtime names only the errors of its own table; those that this
// seam adds from the POSIX set get their usual names here.
const char* describe(int error)
{
    switch (error) {
    case ELOOP:
        return "Too many levels of symbolic links";
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
        return "Operation not supported";
    case EOVERFLOW:
        return "Value too large for defined data type";
    default:
        return std::strerror(error);
    }
}

// Binary mode: in text mode the C runtime writes through a 2 KiB buffer of
// its own, and a token holds no line feed for it to translate anyway. Never
// opened with _O_TRUNC, which is CREATE_ALWAYS, and that refuses an existing
// file marked hidden or system, as dot-files on a Samba share are.
int open_output(const char* name, bool& linked)
{
    linked = true;
    const int fd = ::_open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno == EACCES && is_directory(name))
        errno = EISDIR;
    return fd;
}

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
    HANDLE h = open_for(wide);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    const bool known = identify(h, id);
    ::CloseHandle(h);
    return known;
}

// The new file is made beside the original, which the name leads to
// through any symlink, and is marked for deletion at once: until commit()
// takes the mark off, a process that dies leaves nothing behind.
outcome replacement::create(const char* name, const file_id& like)
{
    active_ = true;
    fresh.like = like;
    fresh.left[0] = '\0';
    wchar_t wide[64];
    widen(name, wide, 64);
    HANDLE h = open_for(wide);
    if (h == INVALID_HANDLE_VALUE)
        return failed(), outcome::failed;
    file_id id{};
    const bool known = identify(h, id);
    const DWORD n = known ? ::GetFinalPathNameByHandleW(h, fresh.target, longest, FILE_NAME_NORMALIZED) : 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (!known)
        return outcome::failed;
    if (!same_file(id, like))
        return outcome::replaced;
    // Wine gives no path past MAX_PATH here, and says there is more.
    if (n == 0 || n >= longest) {
        errno = n == 0 && error != ERROR_MORE_DATA ? to_errno(error) : ENAMETOOLONG;
        return outcome::failed;
    }
    const wchar_t* slash = std::wcsrchr(fresh.target, L'\\');
    const std::size_t dir = slash ? std::size_t(slash - fresh.target) + 1 : 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(fresh.shown, sizeof fresh.shown, ".tokstrip-%d%s%.0d", ::_getpid(), attempt ? "-" : "",
                      attempt);
        if (dir + sizeof fresh.shown >= longest) {
            errno = ENAMETOOLONG;
            return outcome::failed;
        }
        std::wmemcpy(fresh.temp, fresh.target, dir);
        widen(fresh.shown, fresh.temp + dir, longest - dir);
        // Taking a file's owner over may be refused; the rest is the
        // creator's.
        constexpr DWORD access = GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC;
        HANDLE t = ::CreateFileW(fresh.temp, access | WRITE_OWNER, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        if (t == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
            t = ::CreateFileW(fresh.temp, access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (t == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS)
                continue;
            return failed(), outcome::failed;
        }
        fresh.named = true;
        if (!mark_for_deletion(t, true)) {
            const int refused = errno;
            ::CloseHandle(t);
            if (::DeleteFileW(fresh.temp))
                fresh.named = false;
            errno = refused;
            return outcome::failed;
        }
        fresh.fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(t), _O_WRONLY | _O_BINARY);
        if (fresh.fd >= 0)
            return outcome::done;
        ::CloseHandle(t);
        fresh.marked = false;
        errno = EMFILE;
        return outcome::failed;
    }
    errno = EEXIST;
    return outcome::failed;
}

int replacement::fd() const { return fresh.fd; }

// A stop is held only while the new file is renamed; one that came then
// and outlived a failed rename ends the run in discard().
bool replacement::stopped() const { return stop && holding; }

// The input must be closed by now, and `original` is closed here: Windows
// renames over no file that is open without shared deletion.
outcome replacement::commit(int original)
{
    ::_close(original);
    HANDLE t = HANDLE(::_get_osfhandle(fresh.fd));
    if (const outcome carried = carry(t); carried != outcome::done)
        return carried;
    if (!::FlushFileBuffers(t))
        return failed(), outcome::failed;
    // The last look comes right before the rename. A file put in the
    // original's place between the two is overwritten: Windows renames
    // over a name, not over a given file.
    const outcome there = check(0);
    if (there != outcome::done)
        return there;

    // \\?\ is how the path was given; \??\ is the same path as the file
    // system takes it.
    auto* request = reinterpret_cast<FILE_RENAME_INFO*>(fresh.rename);
    const std::size_t n = std::wcslen(fresh.target);
    *request = FILE_RENAME_INFO{};
    request->ReplaceIfExists = TRUE;
    request->RootDirectory = nullptr;
    std::wmemcpy(request->FileName, fresh.target, n + 1);
    if (n > 4 && std::wcsncmp(request->FileName, L"\\\\?\\", 4) == 0)
        request->FileName[1] = L'?';
    request->FileNameLength = DWORD(n * sizeof(wchar_t));

    if (!hold_stops())
        return outcome::failed;
    if (!mark_for_deletion(t, false)) {
        release_stops();
        return outcome::failed;
    }
    if (!::SetFileInformationByHandle(t, FileRenameInfo, request, DWORD(sizeof(FILE_RENAME_INFO) + n * sizeof(wchar_t)))) {
        const int refused = (failed(), errno);
        // Marked again, the new file goes when it is closed; if not, it is
        // removed by name in discard(), and a stop waits for that. Windows
        // deletes no file marked read-only.
        FILE_BASIC_INFO plain{};
        plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        (void)::SetFileInformationByHandle(t, FileBasicInfo, &plain, sizeof plain);
        if (mark_for_deletion(t, true))
            release_stops();
        errno = refused;
        return outcome::failed;
    }
    fresh.named = false;
    // The new file has been flushed and has its place: a failed close here
    // can lose nothing.
    ::_close(std::exchange(fresh.fd, -1));
    release_stops();
    return outcome::done;
}

bool replacement::discard()
{
    if (!active_)
        return true;
    active_ = false;
    if (fresh.fd >= 0)
        ::_close(std::exchange(fresh.fd, -1));
    fresh.marked = false;
    bool removed = true;
    if (fresh.named) {
        removed = ::DeleteFileW(fresh.temp) != 0;
        if (!removed)
            std::snprintf(fresh.left, sizeof fresh.left, "%s", fresh.shown);
    }
    fresh.named = false;
    if (holding)
        release_stops();
    return removed;
}

const char* replacement::left() const { return fresh.left; }

} // namespace sys
