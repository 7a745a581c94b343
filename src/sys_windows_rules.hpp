// What the seam on Windows decides from what the Windows API answers: an
// error's errno, a file's identity, whether two DACLs are one, what a new
// file takes of the original's attributes, which refusals to set an owner
// are no failure, and how a name is opened to be identified. Each is a
// function of the calls' results alone, so that a test can give it results
// that Wine never gives (a reuse counter in an NTFS file index, a real
// reparse point) and check what it makes of them.
#pragma once

#include "sys.hpp"

#include <windows.h>

#include <cerrno>
#include <cstring>

namespace sys::rules {

// The Windows errors that mean another program has the file in use: it is
// open there without sharing, locked, or being deleted. They are no refusal
// of the folder's, so they must not read as one (EACCES, EROFS): the
// report names them in Windows' words.
constexpr int in_use = ETXTBSY;

// An error of the Windows API as the errno that the C runtime and the
// report know; 0 for one that has none, which is reported in the system's
// own words.
constexpr int to_errno(DWORD error)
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

} // namespace sys::rules
