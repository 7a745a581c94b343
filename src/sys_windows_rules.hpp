// What the seam on Windows decides from what the Windows API answers: an
// error's errno and the words it is reported in, a file's identity,
// whether two DACLs are one, what a new file takes of the original's
// attributes, which refusals to set an owner are no failure, how a name is
// opened to be identified, and where a report is written as text. Each is a
// function of the calls' results alone, so that a test can give it results
// that Wine never gives (a reuse counter in an NTFS file index, a real
// reparse point) and check what it makes of them.
#pragma once

#include "sys.hpp"

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string_view>

namespace sys::rules {

// The Windows errors that mean another program has the file in use: it is
// open there without sharing, locked, or being deleted. They are no refusal
// of the folder's, so they must not read as one (EACCES, EROFS): the
// report names them in Windows' words.
constexpr int in_use = ETXTBSY;

// A Windows error that the report gives in the system's own words, and the
// batch loop decides nothing on, is carried in errno past this base.
constexpr int windows_error = 0x10000;

// The class of errno that the C runtime and the report know a Windows error
// by; 0 for one that has none. Only to_errno() below may give an errno from
// it, since 0 is no errno.
constexpr int errno_class(DWORD error)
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
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
        return in_use;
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
        return EIO;
    default:
        return 0;
    }
}

// The Windows error whose words a report gives for an errno: the one
// carried past windows_error, or the one that stands for its class, which
// errno_class() gives that class back for; 0 for an errno that Windows has
// no error for (EISDIR, EINTR), which the C runtime's words describe.
constexpr DWORD windows_code(int error)
{
    if (error >= windows_error)
        return DWORD(error - windows_error);
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case in_use: return ERROR_SHARING_VIOLATION;
    case EPERM: return ERROR_PRIVILEGE_NOT_HELD;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOTDIR: return ERROR_DIRECTORY;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case EIO: return ERROR_IO_DEVICE;
    default: return 0;
    }
}

// The errno that a Windows error fails a call with: never 0, since a call
// that failed and says no reason has still failed (EIO). The classes that
// the batch loop decides on (missing, ENOENT; the folder's refusal, EACCES
// and EROFS) keep their errno, whatever error of theirs it was; so does
// the error that stands for any other class. Every other error is carried
// whole, to be said in its own words: a lock met is not a sharing
// violation, nor a full quota a full disk; and one that the tables do not
// know (an online-only file whose sync program is not running, 362) is no
// less a failure.
constexpr int to_errno(DWORD error)
{
    if (error == ERROR_SUCCESS)
        return EIO;
    const int named = errno_class(error);
    const bool decided = named == ENOENT || named == EACCES || named == EROFS;
    if (named != 0 && (decided || windows_code(named) == error))
        return named;
    return error <= DWORD(INT_MAX - windows_error) ? windows_error + int(error) : EIO;
}

// The errno of a C runtime call that failed, from the errno it set and the
// Windows error it kept in _doserrno (0 where the failure is its own, such
// as a table of descriptors that is full). The Windows error is the one
// to go by: the C runtime names a file in use or locked, a disk's fault and
// a write-protected disk all EACCES, the folder's refusal, and any error
// its table lacks EINVAL, an argument of the program's own.
constexpr int crt_error(int crt, DWORD kept)
{
    if (kept != ERROR_SUCCESS)
        return to_errno(kept);
    return crt != 0 ? crt : EIO;
}

// A file's identity, from what GetFileInformationByHandle gives: the index
// is all 64 bits, since NTFS keeps a reuse counter in the high 32, so that
// a number freed and given to a new file names another file.
constexpr file_id identity(const BY_HANDLE_FILE_INFORMATION& info)
{
    file_id id{};
    id.volume = info.dwVolumeSerialNumber;
    id.index = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id.regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    id.size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    id.links = info.nNumberOfLinks;
    return id;
}

// A file's identity from FileIdInfo, where the file system gives it: the
// volume's 64-bit serial number and all 128 bits of the file's ID, since
// ReFS does not keep its 64-bit index unique. The rest is the handle's.
inline file_id identity(const BY_HANDLE_FILE_INFORMATION& info, const FILE_ID_INFO& ids)
{
    file_id id = identity(info);
    id.volume = ids.VolumeSerialNumber;
    static_assert(sizeof ids.FileId.Identifier == sizeof id.index + sizeof id.index_high);
    std::memcpy(&id.index, ids.FileId.Identifier, sizeof id.index);
    std::memcpy(&id.index_high, ids.FileId.Identifier + sizeof id.index, sizeof id.index_high);
    return id;
}

// The same from FileIdInfo and FileStandardInfo alone, which is all that a
// look at a file asks: the volume's serial number comes with the ID, and
// is not asked of the volume a second time.
inline file_id identity(const FILE_ID_INFO& ids, const FILE_STANDARD_INFO& standard)
{
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwFileAttributes = standard.Directory ? FILE_ATTRIBUTE_DIRECTORY : 0;
    info.nFileSizeHigh = DWORD(std::uint64_t(standard.EndOfFile.QuadPart) >> 32);
    info.nFileSizeLow = DWORD(standard.EndOfFile.QuadPart);
    info.nNumberOfLinks = standard.NumberOfLinks;
    return identity(info, ids);
}

// A time as a file_id keeps it, in nanoseconds, from Windows' count of
// 100 ns since 1601.
constexpr std::uint64_t nanoseconds(LARGE_INTEGER time) { return std::uint64_t(time.QuadPart) * 100; }

// The same with the file's times from FileBasicInfo: its last write, and
// its last change of anything, attributes and security too
// (ChangeTime), which SetFileTime on LastWriteTime does not put back.
// Commit and the cut compare them with the size, not only the ID.
inline file_id identity(file_id id, const FILE_BASIC_INFO& basic)
{
    id.written = nanoseconds(basic.LastWriteTime);
    id.changed = nanoseconds(basic.ChangeTime);
    return id;
}

// How often the original's attributes and security are carried again,
// where another program keeps changing them right before the rename, ere
// the index is reported as changed.
constexpr int carries = 3;

// How the original of an in-place index is held, from the moment it is
// known to be in place until the rename is done: read and cut through
// this one handle, and shared for reading and for deletion (a rename by
// POSIX semantics replaces a target open with shared deletion), never for
// writing, so that Windows itself refuses any other program's open for
// writing, and one that has the file open for writing already refuses
// this open.
constexpr DWORD held_access = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD held_sharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

// Whether the original could not be held because another program has it
// open in a way that the hold does not share (for writing): waited out as
// a brief hold is, then reported as in use.
constexpr bool held_elsewhere(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Whether FileIdInfo was refused as a class that the system (before
// Windows 8) or the file system (FAT, some network servers) does not know:
// the 64-bit index is then the identity. Any other refusal fails the look.
constexpr bool file_id_unknown(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// Whether a report goes to stderr as text, through WriteConsoleW: where it
// is a console, a character device with a console mode. Anywhere else (a
// file, a pipe, NUL) it goes as bytes, in report_page.
constexpr bool on_console(DWORD file_type, bool console_mode) { return file_type == FILE_TYPE_CHAR && console_mode; }

// The encoding of a report's bytes where stderr is no console: UTF-8, one
// encoding whether or not the process has a console, and one that holds
// the words of every language (the man page says why).
constexpr UINT report_page = CP_UTF8;

// Whether two security descriptors hold the same DACL, inherited or not:
// the same protection, and the same entries, byte for byte.
inline bool same_dacl(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b)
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

// The attributes a new file takes from the original whose place it takes:
// those that a user sets, and the archive bit, always, since its bytes
// have changed and a backup by archive bit must take it again.
constexpr DWORD carried_attributes(DWORD original)
{
    constexpr DWORD kept =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return (original & kept) | FILE_ATTRIBUTE_ARCHIVE;
}

// What the new file is given of the original's basic information: the
// attributes above, and the creation time, so that the file keeps the date
// it was made on. Its other times are 0, which leaves them as they are: the
// file was written now.
constexpr FILE_BASIC_INFO carried_basic(const BY_HANDLE_FILE_INFORMATION& original)
{
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = carried_attributes(original.dwFileAttributes);
    basic.CreationTime.QuadPart =
        LONGLONG(std::uint64_t(original.ftCreationTime.dwHighDateTime) << 32 | original.ftCreationTime.dwLowDateTime);
    return basic;
}

// Whether a refusal to give the new file the original's owner and group is
// no failure: the process may not give files away, and the new file then
// stays the user's own, as any file they make.
constexpr bool owner_refusal_is_kept(DWORD error)
{
    return error == ERROR_INVALID_OWNER || error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD;
}

// How a path is opened to be identified: through any symlink or junction
// to the file it leads to, or, with `itself`, the link; directories too.
constexpr DWORD open_flags(bool itself)
{
    return FILE_FLAG_BACKUP_SEMANTICS | (itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
}

// How the new file is to be marked, in FileDispositionInfoEx's flags: to be
// deleted when it is closed, or kept. ON_CLOSE is what sets or clears the
// mark that FILE_FLAG_DELETE_ON_CLOSE made at its birth; the plain
// FileDispositionInfo cannot clear that one.
constexpr DWORD disposition_flags(bool deleted)
{
    constexpr DWORD on_close = 0x8; // FILE_DISPOSITION_FLAG_ON_CLOSE
    constexpr DWORD remove = 0x1;   // FILE_DISPOSITION_FLAG_DELETE
    return on_close | (deleted ? remove : 0);
}

// How long to wait before a step that another program's brief hold refused
// (an indexer's, a virus scanner's, a backup's or a sync program's open of a
// file that has just changed) is tried again, after it has been refused
// `refused` times: soon the first time, then longer each time, about a
// second in all over nine tries; -1 once it has been refused for the last
// time.
constexpr int retry_wait(int refused)
{
    constexpr int waits[] = {1, 10, 20, 40, 80, 160, 320, 400};
    return refused >= 1 && refused <= int(std::size(waits)) ? waits[refused - 1] : -1;
}

// The steps that another program's hold can refuse for a while.
enum class step { create, rename, remove };

// What a look at the name that a step was refused on finds: the answer of
// GetFileAttributesW (its error, 0 where it gave the attributes), and, for a
// rename, of opening the original for deletion with every sharing allowed
// (0 where it opened).
struct name_look {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    DWORD attributes_error = 0;
    DWORD delete_error = 0;
};

// What a refusal of a step is.
enum class refusal {
    lasting,   // the folder's or the file's own, which no wait changes: reported
    passing,   // another program has the name in use: tried again, later reported as in use
    read_only, // a rename over an original that has been made read-only: reported as refused
    taken,     // a new file's name is held by a file of another's: the next name is tried
};

// Which refusal an answer is. A sharing or lock violation is another
// program's hold. ERROR_ACCESS_DENIED is many answers in one: the file
// system gives it for a rename over a file that is open (without POSIX
// semantics), over a read-only file, or over one whose deletion is pending
// (STATUS_DELETE_PENDING, which Win32 turns into access denied), and for
// a create of a name whose file is being deleted; as it does for an ACL
// that refuses. The look at the name tells them apart: a file whose
// deletion is pending refuses every open, even the attributes', as access
// denied; a read-only one shows the attribute; a name that leads nowhere
// was refused by the folder; one that opens for deletion, or refuses that
// open as shared, is held by another program. FAT answers a rename over a
// read-only file with a collision of names.
constexpr refusal classify(step s, DWORD error, const name_look& look)
{
    const bool attributes = look.attributes_error == 0;
    const bool read_only = attributes && (look.attributes & FILE_ATTRIBUTE_READONLY);
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
        return refusal::passing;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return s == step::rename && read_only ? refusal::read_only : refusal::lasting;
    case ERROR_ACCESS_DENIED:
        break;
    default:
        return refusal::lasting;
    }
    if (look.attributes_error == ERROR_ACCESS_DENIED)
        return refusal::passing; // its deletion is pending
    switch (s) {
    case step::create:
        return attributes ? refusal::taken : refusal::lasting;
    case step::rename:
        if (!attributes)
            return refusal::lasting;
        if (read_only)
            return refusal::read_only;
        return look.delete_error == 0 || look.delete_error == ERROR_SHARING_VIOLATION ? refusal::passing
                                                                                      : refusal::lasting;
    case step::remove:
        break;
    }
    return refusal::lasting;
}

// Whether a rename through FileRenameInfoEx was refused for the class or
// its flags, as file systems and Windows before 10 1709 refuse them: the
// plain FileRenameInfo is then used, on that volume, from then on.
constexpr bool rename_ex_refused(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// FileRenameInfoEx's flags: the original replaced, by POSIX semantics, so
// that handles others hold on it do not refuse the rename.
constexpr DWORD rename_flags = 0x1 | 0x2; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS

// What is known of each volume met, by its serial number: the file
// system's answers hold for the volume that gave them, and one run may meet
// several. Past N volumes the last entry is taken for the next, whose
// facts are then asked again.
template <class Facts, std::size_t N>
class per_volume {
public:
    Facts& of(std::uint64_t serial)
    {
        for (std::size_t i = 0; i < known_; ++i)
            if (entries_[i].serial == serial)
                return entries_[i].facts;
        entry& e = entries_[known_ < N ? known_++ : N - 1];
        e = entry{serial, Facts{}};
        return e.facts;
    }

private:
    struct entry {
        std::uint64_t serial = 0;
        Facts facts{};
    };
    entry entries_[N]{};
    std::size_t known_ = 0;
};

// Whether a volume is a network share's: FileRemoteProtocolInfo answers
// only for a file on one, and GetDriveTypeW names one DRIVE_REMOTE (a path
// in the \\?\UNC\ form is one whatever the drive type says).
constexpr bool remote_volume(bool protocol_answered, UINT drive_type, bool unc)
{
    return protocol_answered || drive_type == DRIVE_REMOTE || unc;
}

// Whether new files on a file system of this name (GetVolumeInformationByHandleW's)
// may be born marked for deletion and have the mark taken off: NTFS and
// ReFS keep that word. Elsewhere (FAT, exFAT), and on any remote volume,
// whose server names its own file system (NTFS, mostly) and may accept
// the clear and keep the mark, a new file is marked just after it is made,
// and unmarked as Windows has always allowed.
inline bool born_marked_on(const wchar_t* file_system, bool remote)
{
    return !remote && file_system &&
           (::_wcsicmp(file_system, L"NTFS") == 0 || ::_wcsicmp(file_system, L"ReFS") == 0);
}

// Where runs look for their turn's mutex, in order: the namespace that
// every session shares, then, where that is refused, the session's own.
constexpr const wchar_t* turn_namespaces[] = {L"Global\\", L"Local\\"};

// The turn's DACL: any signed-in user (Authenticated Users) may wait on the
// mutex and release it (SYNCHRONIZE | MUTEX_MODIFY_STATE), and do nothing
// else with it; so a run of a plain user meets one made by an elevated run,
// or by a service, and any of them can hold the turn.
constexpr const wchar_t* turn_dacl = L"D:(A;;0x00100001;;;AU)";
constexpr DWORD turn_access = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Whether making or opening the mutex in a namespace was refused for the
// namespace's sake (a Global\ object takes SeCreateGlobalPrivilege to
// make), so that the next is tried; any other failure leaves the run alone.
constexpr bool turn_refused(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD;
}

// The mutex's name, in `space`, from the folder's volume serial number and
// file index, into `name` (room for 64 units).
inline void turn_name(const wchar_t* space, DWORD volume, DWORD high, DWORD low, wchar_t* name)
{
    wchar_t* p = name;
    for (const wchar_t* c = space; *c; ++c)
        *p++ = *c;
    for (const wchar_t* c = L"tokstrip-"; *c; ++c)
        *p++ = *c;
    for (const DWORD part : {volume, high, low})
        for (int shift = 28; shift >= 0; shift -= 4)
            *p++ = L"0123456789abcdef"[(part >> shift) & 0xf];
    *p = L'\0';
}

// The errno of a failed lookup of the original's path: its own, never the
// folder's refusal (EACCES, EROFS), which would lead to a rewrite in the
// file itself; 0 for those, whose Windows error is then carried whole, to
// be reported in the system's words.
constexpr int lookup_errno(DWORD error)
{
    const int known = to_errno(error);
    return known == EACCES || known == EROFS ? 0 : known;
}

// Whether a console event ends the run. Ctrl-C, Ctrl-Break and the
// console's close do. A logoff or a shutdown does not: a console program
// gets them only when a service started it (interactive ones are gone by
// then), and the handler returns FALSE for them, so that the default
// handler that Windows gives such a program, which ends nothing, has them.
constexpr bool ends_run(DWORD event) { return event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT; }

// The most UTF-16 units that a path given to the Windows API can hold, in
// the \\?\ form, which is the one that has no MAX_PATH limit.
constexpr std::size_t longest_path = 32767;

// The path that opens `name`, one of the program's own names (plain ASCII,
// with no separator), in the working folder `folder`, as
// GetCurrentDirectoryW gives it. A relative name is limited to MAX_PATH in
// all, whatever the long-path setting, so the path is absolute, and in the
// \\?\ form, which Windows passes on as it is: a drive's folder (C:\data) is
// \\?\C:\data, a share's (\\server\share\data) is \\?\UNC\server\share\data,
// and one that is already in that form, or a device's (\\.\), stays as it
// is. GetCurrentDirectoryW gives a folder with backslashes and without any
// . or .., as that form wants. Where no folder is known (empty), the name
// alone, as it was opened before. Writes the path into `path` (room for
// `size` units, its terminator too) and returns its length; 0 where it
// would pass what Windows takes, or the room.
constexpr std::size_t long_path(std::wstring_view folder, std::string_view name, wchar_t* path, std::size_t size)
{
    std::wstring_view prefix;
    std::wstring_view rest = folder;
    const bool device = folder.starts_with(L"\\\\?\\") || folder.starts_with(L"\\\\.\\");
    if (!device && folder.starts_with(L"\\\\")) {
        prefix = L"\\\\?\\UNC\\";
        rest = folder.substr(2);
    } else if (!device && folder.size() >= 3 && folder[1] == L':' && folder[2] == L'\\') {
        prefix = L"\\\\?\\";
    }
    const bool separated = rest.empty() || rest.back() == L'\\';
    const std::size_t length = prefix.size() + rest.size() + (separated ? 0 : 1) + name.size();
    if (length > longest_path || length + 1 > size)
        return 0;
    std::size_t at = 0;
    for (wchar_t c : prefix)
        path[at++] = c;
    for (wchar_t c : rest)
        path[at++] = c;
    if (!separated)
        path[at++] = L'\\';
    for (char c : name)
        path[at++] = wchar_t(static_cast<unsigned char>(c));
    path[at] = L'\0';
    return at;
}

} // namespace sys::rules
