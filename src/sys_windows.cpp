// The seam on Windows: the C runtime's unbuffered files, the file system's
// own identity of a file, and the single steps of a replacement, on wide
// paths that no code page or MAX_PATH limits.
//
// The replacement itself is replace.cpp's machine, whose states are listed
// at its top; `windows_steps` below gives it this platform's calls and, in
// `here()`, what Windows takes: no exchange; every new file marked for
// deletion until it takes its place; a rename that keeps the original held
// where the volume takes the POSIX rename; the name looked at once the
// placed file is closed; `rules::carries` carries again at most; a new file
// that nobody else can open. DEVELOPMENT.md's section on the seam points
// here. Each step, in the machine's order, and the calls it makes:
// 1. find: `CreateFileW(name, 0)`, the identity (`GetFileInformationByHandleEx`
//    `FileIdInfo` and `FileStandardInfo`; `GetFileInformationByHandle` where
//    `FileIdInfo` is refused as unknown; `FileBasicInfo` for
//    `LastWriteTime` and `ChangeTime`), `GetFinalPathNameByHandleW`: the
//    original's full path, as the file system names it
//    (`FILE_NAME_NORMALIZED`), or where that is refused (a share with a
//    folder on the way that the user cannot read, a volume that the Mount
//    Manager does not know), as it was opened (`FILE_NAME_OPENED`).
// 2. exclude: the first time a volume is met, `GetVolumeInformationByHandleW`
//    and the tests of a network share (`FileRemoteProtocolInfo`,
//    `GetDriveTypeW`, a `\\?\UNC\` path: `rules::remote_volume`). Then the
//    output's descriptor, taken over by find, is closed, and the original
//    held: `ReOpenFile` of the handle that found it, for
//    `rules::held_access`, sharing `rules::held_sharing` (reading and
//    deletion, no writing). Windows then refuses another program's open
//    for writing, and one that has the file open for writing already
//    refuses the hold (`ERROR_SHARING_VIOLATION`), which is waited out as a
//    brief hold is, then reported as in use: a reopen that asks for
//    sharing which the access of a handle still open conflicts with is
//    refused (https://learn.microsoft.com/en-us/windows/win32/api/winbase/nf-winbase-reopenfile;
//    the sharing modes are CreateFileW's,
//    https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-createfilew).
//    A path lookup that failed is told here, with its own error, never as
//    the folder's refusal (`EACCES`, `EROFS`), which would lead to the cut.
// 3. make, with the stops held by the machine (Ctrl-C, Ctrl-Break and
//    console close, caught from the start of the run by
//    `SetConsoleCtrlHandler`, end it with `STATUS_CONTROL_C_EXIT` wherever
//    they are not held): `CreateFileW(.tokstrip-<pid>,
//    GENERIC_WRITE|DELETE|READ_CONTROL|WRITE_DAC|WRITE_OWNER, sharing
//    nothing, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE)` beside the original
//    (without `WRITE_OWNER` where that is denied). Only where the volume
//    names NTFS or ReFS and is no network share's is the new file born
//    with `FILE_FLAG_DELETE_ON_CLOSE`, and the first such file on the
//    volume asks `SetFileInformationByHandle(FileDispositionInfoEx,
//    DELETE|ON_CLOSE)`: where that is taken (Windows 10 and later), the
//    volume's new files are born marked, and the mark comes off through the
//    same class, whose ON_CLOSE flag sets or clears the mark that the birth
//    made (https://learn.microsoft.com/en-us/windows-hardware/drivers/ddi/ntddk/ns-ntddk-_file_disposition_information_ex).
//    Where it is refused, with any error (`ERROR_INVALID_PARAMETER`: Wine 8,
//    which names its volumes NTFS), and on every other file system, the
//    file goes as it is closed, is made again without the flag, and the
//    machine marks it at once (mark: `FileDispositionInfo`, which has no
//    effect on a handle opened with `FILE_FLAG_DELETE_ON_CLOSE`, and so
//    cannot clear a birth mark,
//    https://learn.microsoft.com/en-us/windows/win32/api/winbase/ns-winbase-file_disposition_info):
//    a kill between the two calls leaves it, empty, the one such instant.
//    A share's server may take the clear of a mark and keep it: the
//    protocol asks, and does not require, that a marked file be deleted as
//    it is closed (MS-FSCC 2.4.11 FileDispositionInformation,
//    https://learn.microsoft.com/en-us/openspecs/windows_protocols/ms-fscc/12c3dd1c-14f6-4229-9d29-75fb2cb392f6),
//    so no new file is born marked on one, and mark_stays and the look
//    after the close (steps 6 and 7) catch one that keeps it.
// 4. The token, with `_write` on the new file's descriptor.
// 5. identify_fresh: the new file's identity. carry: `CreateFileW(READ_CONTROL
//    | FILE_READ_ATTRIBUTES)` of the original's name itself, its identity
//    with `GetFileInformationByHandle`, `GetKernelObjectSecurity` of both
//    files; the attributes, with the archive bit set, and the creation time
//    (`FileBasicInfo`); `SetKernelObjectSecurity` for owner and group, where
//    allowed, and for the DACL where it differs. The DACL goes with the
//    original's control (a protected one stays protected, and the entries
//    it inherits are its folder's, which is the new file's folder), though
//    Microsoft's page for `SetKernelObjectSecurity` says not to set a file
//    system object's descriptor with it but with `SetSecurityInfo`, which
//    adds the entries that the folder passes on unless
//    `PROTECTED_DACL_SECURITY_INFORMATION` is given. That is tried and left:
//    Wine 8's `SetSecurityInfo` adds the folder's entries to any file's
//    DACL, since its files never carry `SE_DACL_PROTECTED` and it reads no
//    `PROTECTED_`/`UNPROTECTED_DACL_SECURITY_INFORMATION`; the folder's
//    entries are made from its permission bits, and the sum is turned into
//    the file's. A file of mode 0600 (or 0400) in a folder of mode 0755 then
//    becomes readable by everyone, whatever the order of the calls
//    (`Windows.DaclThatDiffersFromTheFoldersIsKept`); and with the
//    attributes set before the DACL, a read-only file also loses its
//    read-only attribute and its DACL (`Windows.AttributesAndDaclAreKept`,
//    `Windows.ReadOnlyFiles`). Choosing the call by whether the program runs
//    under Wine would ship a path that the suite never runs. (The fault
//    library's `xattr` and `fchown` faults are those two calls' own: a
//    change of calls takes them along.) flush: `FlushFileBuffers`. status:
//    `FileBasicInfo` through the held handle, whose `ChangeTime` moves with
//    the attributes or DACL (no write can come while it is held).
// 6. let_go (`CloseHandle` of the hold) before the last look where the
//    volume takes only the plain rename. look: `CreateFileW(name, 0)` of the
//    name itself (`FILE_FLAG_OPEN_REPARSE_POINT`) and its identity. mark
//    off, then mark_stays: `FileStandardInfo`, whose `DeletePending` still
//    set is a file system that keeps the mark. rename, through the new
//    file's own handle: `SetFileInformationByHandle(FileRenameInfoEx)` with
//    `FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS`,
//    which replaces a file that others hold open (with shared deletion),
//    the run's own hold among them
//    (https://learn.microsoft.com/en-us/windows-hardware/drivers/ddi/ntifs/ns-ntifs-_file_rename_information;
//    the class is SetFileInformationByHandle's,
//    https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-setfileinformationbyhandle).
//    Where the class or its flags are refused (`ERROR_INVALID_PARAMETER`,
//    `ERROR_NOT_SUPPORTED`, `ERROR_INVALID_FUNCTION`: Windows before 10
//    1709, file systems without POSIX semantics, Wine 8), the step says so,
//    and `FileRenameInfo` with `ReplaceIfExists` is what the volume takes
//    from then on: the machine lets the original go and looks again first.
//    Any other refusal is told apart by `rules::classify` from a look at the
//    name (`GetFileAttributesW`, `CreateFileW(DELETE)`); wait: `Sleep`.
// 7. placed, once the rename is made and the hold let go:
//    `FlushFileBuffers` of the new file, for the rename's metadata (a
//    failure is given by `flush_renames` at the end of the run). Then
//    `_close`, and the look at the name: where it leads nowhere, the file
//    system deleted the new file as it was closed (it kept the mark it said
//    it took off), and the volume's new files are marked after their birth
//    from then on (mark_stayed).
// 8. Where the rename is not made, mark clears the read-only attribute
//    (`FileBasicInfo`; Windows deletes no read-only file) and marks the new
//    file again; remove, where that fails: `DeleteFileW`, a brief hold
//    waited out.
// 9. The cut in place: take_for_cut turns the held handle into a
//    descriptor (`_open_osfhandle`), status identifies it in full, and cut
//    is `_chsize_s`, `FlushFileBuffers` and `_close`.

#include "messages.hpp"
#include "replace.hpp"
#include "sys.hpp"
#include "sys_windows_rules.hpp"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string_view>
#include <utility>

namespace sys {
namespace {

// Every Windows error, of every call, reaches errno by this one mapping.
using rules::to_errno;

bool failed()
{
    errno = to_errno(::GetLastError());
    return false;
}

// The working folder, taken at the first open: the run never changes it.
struct {
    bool taken = false;
    wchar_t folder[rules::longest_path + 1] = L"";
    wchar_t path[rules::longest_path + 1] = L"";
} here;

// `name` in the working folder, by the absolute path that no MAX_PATH
// limits, for the next open; the name alone where the folder could not be
// had; null where the path would pass what Windows takes.
const wchar_t* in_folder(const char* name)
{
    if (!here.taken) {
        here.taken = true;
        const DWORD n = ::GetCurrentDirectoryW(DWORD(std::size(here.folder)), here.folder);
        if (n == 0 || n >= std::size(here.folder))
            here.folder[0] = L'\0';
    }
    return rules::long_path(here.folder, name, here.path, std::size(here.path)) != 0 ? here.path : nullptr;
}

bool is_directory(const char* name)
{
    const wchar_t* path = in_folder(name);
    const DWORD attributes = path ? ::GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The file that a path leads to, through any symlink (or, with `itself`,
// the link), opened for `access` alone: none at all is allowed even on a
// file that cannot be read.
HANDLE open_for(const wchar_t* path, DWORD access = 0, bool itself = false)
{
    return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         rules::open_flags(itself), nullptr);
}

// The program's own names are plain ASCII.
void widen(const char* name, wchar_t* wide, std::size_t size)
{
    std::size_t i = 0;
    for (; name[i] && i + 1 < size; ++i)
        wide[i] = wchar_t(static_cast<unsigned char>(name[i]));
    wide[i] = L'\0';
}

bool identify(HANDLE h, file_id& id, BY_HANDLE_FILE_INFORMATION* facts = nullptr)
{
    id = {};
    if (::GetFileType(h) != FILE_TYPE_DISK)
        return true;
    // FileIdInfo first: it gives the volume's serial number with the ID,
    // which GetFileInformationByHandle would ask of the volume again.
    FILE_ID_INFO ids{};
    const bool given = ::GetFileInformationByHandleEx(h, FileIdInfo, &ids, sizeof ids);
    if (!given && !rules::file_id_unknown(::GetLastError()))
        return failed();
    if (given && !facts) {
        FILE_STANDARD_INFO standard{};
        if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
            return failed();
        id = rules::identity(ids, standard);
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(h, &info))
            return failed();
        id = given ? rules::identity(info, ids) : rules::identity(info);
        if (facts)
            *facts = info;
    }
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return failed();
    id = rules::identity(id, basic);
    return true;
}

constexpr std::size_t longest = rules::longest_path + 1; // room for any path Windows gives, and its terminator

// What is known of a volume that new files are made on: whether they can
// be born marked for deletion there (see make_new), and whether it refuses
// the POSIX rename. Both are the file system's answers, and one run may
// meet several: an original reached through a link may be on a USB stick,
// another on NTFS.
enum class born { unknown, marked, unmarked };
struct volume {
    bool seen = false;          // whether its file system's name has been looked at
    born birth = born::unknown; // unknown until its first new file asks
    bool plain_rename = false;  // whether FileRenameInfoEx is refused there
};

// The one replacement there is at a time: the state of the steps below,
// which replace.cpp's machine runs.
struct {
    int fd = -1;
    int original = -1;   // the output's descriptor, taken over until the original is held
    HANDLE found = INVALID_HANDLE_VALUE; // the original as its name was followed, until it is held
    HANDLE held = INVALID_HANDLE_VALUE;  // the original, sharing no writing, until the rename
    DWORD path_length = 0, path_error = 0; // what the lookup of its full path gave
    bool carried_any = false; // whether the new file has the original's attributes, read-only among them
    file_id like{};       // the original as its name was followed
    file_id carried{};    // the original as its attributes and security were last carried
    file_id seen{};       // the original as the last look or status saw it
    volume* on = nullptr; // the volume it is made on
    replace::volume facts{};
    char shown[32] = "";         // the new file's name, as it is reported
    char name[32] = "";          // the output whose file it replaces
    char unflushed[32] = "";     // the first output whose rename could not be flushed
    int unflushed_error = 0;
    bool unflushed_told = false; // whether flush_renames() has told of it
    wchar_t target[longest] = L""; // the original, with every link resolved
    wchar_t temp[longest] = L"";   // the new file, beside it
    // The rename's request: the original's path, in the form the file
    // system takes (\??\ in place of \\?\).
    alignas(FILE_RENAME_INFO) unsigned char rename[sizeof(FILE_RENAME_INFO) + longest * sizeof(wchar_t)];
    // The original's security descriptor, to carry over.
    alignas(SECURITY_DESCRIPTOR) unsigned char security[64 * 1024];
    alignas(SECURITY_DESCRIPTOR) unsigned char own[64 * 1024]; // the new file's, as it was made
} fresh;

// Ctrl-C, Ctrl-Break and the console's closing are caught from the start
// of the run. Anywhere else they end it at once, as STATUS_CONTROL_C_EXIT,
// which a new file marked for deletion does not outlive. While a new file
// is being made and marked, and while it is given the original's name,
// they wait: the run then ends once the step is done.
std::atomic<bool> holding{false};
std::atomic<bool> stop{false};

[[noreturn]] void end_by_stop() { ::ExitProcess(STATUS_CONTROL_C_EXIT); }

BOOL WINAPI on_stop(DWORD event)
{
    if (!rules::ends_run(event))
        return FALSE;
    stop = true;
    if (!holding)
        end_by_stop();
    // The main thread ends the process once the step is done; a closing
    // console must not end it meanwhile, as a return from here would.
    for (;;)
        ::Sleep(INFINITE);
}

// Holds the stops. One that came before the hold, and found none, may be
// ending the run now: the step is not begun.
void hold_stops()
{
    holding = true;
    if (stop)
        end_by_stop();
}

// Lets a held stop through: the run ends here if one came.
void release_stops()
{
    holding = false;
    if (stop)
        end_by_stop();
}

rules::per_volume<volume, 16> volumes;

// Whether the new file can be born marked for deletion
// (FILE_FLAG_DELETE_ON_CLOSE) and have the mark taken off by
// FileDispositionInfoEx, as Windows 10 allows on NTFS and ReFS; unknown
// until the first new file on a volume asks. Where it cannot (Wine, FAT,
// network shares), the mark is set just after the file is made.
constexpr FILE_INFO_BY_HANDLE_CLASS disposition_ex = FILE_INFO_BY_HANDLE_CLASS(21); // FileDispositionInfoEx
constexpr FILE_INFO_BY_HANDLE_CLASS rename_ex = FILE_INFO_BY_HANDLE_CLASS(22);      // FileRenameInfoEx

bool set_mark(HANDLE h, bool marked)
{
    if (fresh.on->birth == born::marked) {
        FILE_DISPOSITION_INFO_EX disposition{rules::disposition_flags(marked)};
        return ::SetFileInformationByHandle(h, disposition_ex, &disposition, sizeof disposition) != 0;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// What the original's path leads to, itself, opened for `access`: false,
// with errno set, where that cannot be told. With `keep`, the handle is
// kept open where it is the original.
bool look_original(file_id& seen, DWORD access = 0, HANDLE* keep = nullptr,
                   BY_HANDLE_FILE_INFORMATION* facts = nullptr)
{
    HANDLE h = open_for(fresh.target, access, true);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    const bool known = identify(h, seen, facts);
    const int error = errno;
    if (keep && known && same_file(seen, fresh.like)) {
        *keep = h;
        return true;
    }
    ::CloseHandle(h);
    errno = error;
    return known;
}

// Looks at a name that a step was refused on, for rules::classify.
rules::name_look look_at(const wchar_t* path, rules::step s)
{
    rules::name_look look;
    look.attributes = ::GetFileAttributesW(path);
    look.attributes_error = look.attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : 0;
    if (s == rules::step::rename && look.attributes_error == 0) {
        HANDLE h = ::CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, rules::open_flags(true), nullptr);
        look.delete_error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
    return look;
}

// Waits before the next try of a step that has been refused in passing
// `refused` times; false once no try is left.
bool wait_to_retry(int refused)
{
    const int wait = rules::retry_wait(refused);
    if (wait < 0)
        return false;
    ::Sleep(DWORD(wait));
    return true;
}

// Removes the new file by its name, waiting out another program's brief
// hold on it.
bool remove_new()
{
    for (int refused = 0;;) {
        if (::DeleteFileW(fresh.temp))
            return true;
        const DWORD error = ::GetLastError();
        // A deletion that was pending when it was refused is done now.
        if (refused > 0 && error == ERROR_FILE_NOT_FOUND)
            return true;
        if (rules::classify(rules::step::remove, error, look_at(fresh.temp, rules::step::remove)) !=
                rules::refusal::passing ||
            !wait_to_retry(++refused)) {
            errno = to_errno(error);
            return false;
        }
    }
}

// The attributes that a user sets and a new file would not have, with the
// archive bit, the creation time, the DACL, and the owner and group where
// this process may set them, from the original onto the new file `to`, and
// into `seen` what the original was as they were read. Streams other than
// the file's own data are not carried, and nothing is carried from a file
// that is not the original: the machine reports it by `seen`.
bool carry_onto(HANDLE to, file_id& seen)
{
    HANDLE from = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!look_original(seen, READ_CONTROL | FILE_READ_ATTRIBUTES, &from, &facts))
        return false;
    if (from == INVALID_HANDLE_VALUE)
        return true;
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
        return false;
    }
    if (!::GetKernelObjectSecurity(to, dacl | owners, fresh.own, sizeof fresh.own, &size))
        return failed();
    // The attributes before the DACL: Wine keeps read-only as the absence
    // of write bits, and gives the owner read and write for any other
    // attributes; a DACL set after them makes the bits what it says.
    FILE_BASIC_INFO basic = rules::carried_basic(facts);
    if (!::SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic))
        return failed();
    fresh.carried_any = true;
    // The owner and group first: giving a file away takes a privilege this
    // process may not hold, and then the new file stays this user's.
    if (!::SetKernelObjectSecurity(to, owners, fresh.security)) {
        const DWORD refused = ::GetLastError();
        if (!rules::owner_refusal_is_kept(refused)) {
            errno = to_errno(refused);
            return false;
        }
    }
    // The DACL goes as the original's descriptor holds it, its control with
    // it: a protected one stays protected, and the entries it inherits are
    // those of its folder, which is the new file's folder too. Microsoft
    // asks that a file's be set with SetSecurityInfo instead, which adds
    // what the folder passes on. Wine's does so for every file, since it
    // keeps no protection on files and reads no
    // PROTECTED_DACL_SECURITY_INFORMATION, and turns the sum into the
    // file's permission bits: a private file in a folder that everyone may
    // read would be readable by everyone, and a read-only one writable
    // unless its attributes came after. No order of the calls keeps the
    // private file private, so the DACL is not set that way.
    if (!rules::same_dacl(fresh.security, fresh.own) && !::SetKernelObjectSecurity(to, dacl, fresh.security))
        return failed();
    fresh.carried = seen;
    return true;
}

// Holds the original, open as `h` by its name, with no writing shared
// (rules::held_sharing). The run's own descriptor for writing goes first,
// or the hold would refuse it too; another program's that is open already
// refuses the hold, and is waited out as a brief hold is.
bool hold_original(HANDLE h)
{
    (void)::_close(std::exchange(fresh.original, -1));
    for (int refused = 0;;) {
        fresh.held = ::ReOpenFile(h, rules::held_access, rules::held_sharing, 0);
        if (fresh.held != INVALID_HANDLE_VALUE)
            return true;
        const DWORD error = ::GetLastError();
        if (!rules::held_elsewhere(error) || !wait_to_retry(++refused)) {
            errno = rules::held_elsewhere(error) ? rules::in_use : to_errno(error);
            return false;
        }
    }
}

// Makes the new file at fresh.temp: born marked for deletion where the
// system allows the mark to be taken off again; elsewhere unmarked, and the
// machine marks it at once, the one instant in which a kill can leave it,
// empty. `exists` is set when the name is taken. A create that another
// program's brief hold refuses is tried again, after a look at the
// original's name, whose answer is `there` where it does not find the
// original.
HANDLE make_new(bool& exists, outcome& there)
{
    // Taking a file's owner over may be refused; the rest is the creator's.
    constexpr DWORD access = GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC;
    volume& v = *fresh.on;
    for (int refused = 0;;) {
        const DWORD flags = FILE_ATTRIBUTE_NORMAL | (v.birth != born::unmarked ? FILE_FLAG_DELETE_ON_CLOSE : 0);
        HANDLE t = ::CreateFileW(fresh.temp, access | WRITE_OWNER, 0, nullptr, CREATE_NEW, flags, nullptr);
        if (t == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
            t = ::CreateFileW(fresh.temp, access, 0, nullptr, CREATE_NEW, flags, nullptr);
        if (t == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            const rules::refusal r = error == ERROR_FILE_EXISTS
                                         ? rules::refusal::taken
                                         : rules::classify(rules::step::create, error,
                                                           look_at(fresh.temp, rules::step::create));
            if (r == rules::refusal::passing && wait_to_retry(++refused)) {
                file_id seen{};
                if (!look_original(seen))
                    there = outcome::failed;
                else if (!same_file(seen, fresh.like))
                    there = outcome::replaced;
                if (there != outcome::done)
                    return INVALID_HANDLE_VALUE;
                continue;
            }
            exists = r == rules::refusal::taken;
            errno = r == rules::refusal::passing ? rules::in_use : to_errno(error);
            return t;
        }
        if (v.birth == born::unknown) {
            // The first new file on a volume asks whether its mark can be
            // taken off, by setting it as it was born. Any refusal, the
            // expected ones (ERROR_INVALID_PARAMETER: Wine) or another,
            // leaves the volume's new files marked after their birth,
            // which every file system takes.
            FILE_DISPOSITION_INFO_EX disposition{rules::disposition_flags(true)};
            if (::SetFileInformationByHandle(t, disposition_ex, &disposition, sizeof disposition)) {
                v.birth = born::marked;
                return t;
            }
            ::CloseHandle(t); // and the file goes with it
            v.birth = born::unmarked;
            continue;
        }
        return t;
    }
}

} // namespace

// Windows raises no signal for a failed write. Its stops are caught here,
// once, so that one that comes anywhere ends the run as Ctrl-C does.
void ignore_write_signals_and_catch_console_stops() { (void)::SetConsoleCtrlHandler(on_stop, TRUE); }

// On Windows an argument that begins with '/' is an option: /?, /h and
// /help ask for the usage.
bool native_option(const char* arg, bool& help)
{
    if (arg[0] != '/')
        return false;
    help = std::strcmp(arg, "/?") == 0 || ::_stricmp(arg, "/h") == 0 || ::_stricmp(arg, "/help") == 0;
    return true;
}

const char* native_help() { return " | /?"; }
const char* manual() { return "tokstrip.txt"; }

namespace {

// Each C runtime call is made with no Windows error kept from an earlier
// one, nor an errno, so that its failure is its own.
void crt_call()
{
    _doserrno = 0;
    errno = 0;
}

// A C runtime call failed: errno is the Windows error that it kept, where
// it kept one, and its own errno otherwise.
void crt_failed() { errno = rules::crt_error(errno, DWORD(_doserrno)); }

// The C runtime's open says "Permission denied" for a file that another
// program has in use, as for one that its ACL refuses, and "Invalid
// argument" for an error that its table lacks, such as a loop of links;
// the Windows error tells them apart.
int opened(int fd)
{
    if (fd < 0)
        crt_failed();
    return fd;
}

// A Windows error as the system says it, in the user's language, without
// the closing period and line end: in UTF-8, which report() writes out.
const char* system_message(DWORD error)
{
    static char said[1024];
    wchar_t wide[256];
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, wide,
                               256, nullptr);
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' ' || wide[n - 1] == L'.'))
        --n;
    const int put =
        n ? ::WideCharToMultiByte(rules::report_page, 0, wide, int(n), said, sizeof said - 1, nullptr, nullptr) : 0;
    if (put <= 0)
        std::snprintf(said, sizeof said, message::windows_error, static_cast<unsigned long>(error));
    else
        said[put] = '\0';
    return said;
}

// The original's full path, into fresh.target, as the file system names
// it, or where that lookup fails (a volume that the Mount Manager does not
// know, a share with a folder on the way that the user cannot read), as it
// was opened; 0, with `error`, where neither is had.
DWORD find_path(HANDLE h, DWORD& error)
{
    DWORD n = ::GetFinalPathNameByHandleW(h, fresh.target, longest, FILE_NAME_NORMALIZED);
    error = ::GetLastError();
    if (n == 0 && error != ERROR_MORE_DATA) {
        n = ::GetFinalPathNameByHandleW(h, fresh.target, longest, FILE_NAME_OPENED);
        error = ::GetLastError();
    }
    return n;
}

// Whether the original, open as `h` and found at fresh.target, is on a
// network share.
bool remote(HANDLE h)
{
    FILE_REMOTE_PROTOCOL_INFO protocol{};
    const bool answered = ::GetFileInformationByHandleEx(h, FileRemoteProtocolInfo, &protocol, sizeof protocol);
    const std::wstring_view path = fresh.target;
    const bool unc = path.starts_with(L"\\\\?\\UNC\\");
    UINT type = DRIVE_UNKNOWN;
    if (!unc && path.size() > 6 && path.starts_with(L"\\\\?\\") && path[5] == L':') {
        const wchar_t root[] = {path[4], L':', L'\\', L'\0'};
        type = ::GetDriveTypeW(root);
    }
    return rules::remote_volume(answered, type, unc);
}

// Takes the original's volume for the new file's, and the first time it is
// met, asks its file system's name: only where that keeps its word may a
// new file be born marked.
void meet_volume(HANDLE original, std::uint64_t serial)
{
    fresh.on = &volumes.of(serial);
    if (fresh.on->seen)
        return;
    fresh.on->seen = true;
    wchar_t name[MAX_PATH + 1] = L"";
    if (!::GetVolumeInformationByHandleW(original, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1) ||
        !rules::born_marked_on(name, remote(original)))
        fresh.on->birth = born::unmarked;
}

// A C runtime file on `name` in the working folder, opened as _open opens
// it for `flags` (the access, the sharing, whether it is made), but by its
// absolute path; by the name, through _open, where the folder could not be
// had.
int open_in_folder(const char* name, int flags)
{
    if (!in_folder(name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!here.folder[0]) {
        crt_call();
        return opened(::_open(name, flags, _S_IREAD | _S_IWRITE));
    }
    const bool writing = flags & _O_WRONLY;
    HANDLE h = ::CreateFileW(here.path, writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, flags & _O_CREAT ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed(), -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags & ~_O_CREAT);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

} // namespace

// Text mode: reading folds CR LF to LF and ends at a Ctrl-Z byte. A name
// cannot be opened here without following it.
int open_input(const char* name, bool& linked)
{
    linked = true;
    return open_in_folder(name, _O_RDONLY | _O_TEXT);
}

// A directory cannot be opened here, and reads as missing, as it does on
// POSIX.
bool absent(int error, const char* name) { return error == ENOENT || (error == EACCES && is_directory(name)); }

// In the system's words wherever Windows has an error for it, so that a
// report is in one language, the user's. The C runtime names only the
// errors of its own table; the others that this seam may give, from the
// POSIX set, get their usual names here.
const char* describe(int error)
{
    if (const DWORD code = rules::windows_code(error))
        return system_message(code);
    switch (error) {
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
        return message::not_supported;
#endif
    case EOVERFLOW:
        return message::too_large;
    default:
        return std::strerror(error);
    }
}

// A console takes the report as text, whatever its code page holds; a
// file or a pipe takes it in one encoding, rules::report_page, whether or
// not the process has a console.
void report(const char* format, ...)
{
    char line[2048];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0)
        return;
    HANDLE err = HANDLE(::_get_osfhandle(_fileno(stderr)));
    DWORD mode = 0;
    if (rules::on_console(::GetFileType(err), ::GetConsoleMode(err, &mode) != 0)) {
        // Line ends as the C runtime writes them to a console.
        static wchar_t wide[2 * sizeof line];
        int put = 0;
        for (const char* p = line; *p && put + 2 < int(std::size(wide));) {
            const char* end = std::strchr(p, '\n');
            const int length = end ? int(end - p) : int(std::strlen(p));
            put += ::MultiByteToWideChar(rules::report_page, 0, p, length, wide + put, int(std::size(wide)) - put - 2);
            if (!end)
                break;
            wide[put++] = L'\r';
            wide[put++] = L'\n';
            p = end + 1;
        }
        std::fflush(stderr);
        DWORD written = 0;
        if (::WriteConsoleW(err, wide, DWORD(put), &written, nullptr))
            return;
    }
    // The C runtime buffers stderr that goes to a file or a pipe, where a
    // line would then show only at exit, or never after a kill.
    std::fputs(line, stderr);
    std::fflush(stderr);
}

// Binary mode: in text mode the C runtime writes through a 2 KiB buffer of
// its own, and a token holds no line feed for it to translate anyway. Never
// opened with _O_TRUNC, which is CREATE_ALWAYS, and that refuses an existing
// file marked hidden or system, as dot-files on a Samba share are.
int open_output(const char* name, bool& linked)
{
    linked = true;
    const int fd = open_in_folder(name, _O_WRONLY | _O_CREAT | _O_BINARY);
    if (fd < 0 && errno == EACCES && is_directory(name))
        errno = EISDIR;
    return fd;
}

// A read, a write or a cut that meets another program's lock on a range of
// the file is refused by the C runtime as EACCES; the Windows error says it
// is a lock.
long read(int fd, char* buf, std::size_t n)
{
    crt_call();
    const long got = ::_read(fd, buf, unsigned(n));
    if (got < 0)
        crt_failed();
    return got;
}

long write(int fd, const char* buf, std::size_t n)
{
    crt_call();
    const long put = ::_write(fd, buf, unsigned(n));
    if (put < 0)
        crt_failed();
    return put;
}

int close(int fd)
{
    crt_call();
    const int closed = ::_close(fd);
    if (closed != 0)
        crt_failed();
    return closed;
}

bool truncate(int fd, std::uint64_t size)
{
    crt_call();
    errno = ::_chsize_s(fd, static_cast<__int64>(size));
    if (errno == 0)
        return true;
    crt_failed();
    return false;
}

bool sync(int fd)
{
    if (::FlushFileBuffers(HANDLE(::_get_osfhandle(fd))))
        return true;
    return failed();
}

// st_ino is always 0 here, so the handle itself gives the identity.
bool identify(int fd, file_id& id) { return identify(HANDLE(::_get_osfhandle(fd)), id); }

bool identify(const char* name, file_id& id)
{
    const wchar_t* path = in_folder(name);
    if (!path) {
        errno = ENAMETOOLONG;
        return false;
    }
    HANDLE h = open_for(path);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    const bool known = identify(h, id);
    ::CloseHandle(h);
    return known;
}

// Only another run takes a folder's turn.
long turn_holder(char*, std::size_t) { return -1; }

namespace {

// Windows's single steps of a replacement, over `fresh`. Each holds only
// its calls, and the waits on another program's brief hold.
class windows_steps final : public replace::steps {
public:
    // Nothing trades names here; every new file is marked until it takes
    // its place, and looked at once it is closed there; nobody else can
    // open it (it is made sharing nothing); the POSIX rename keeps the
    // original held, where the volume takes it.
    const replace::volume& here() const override
    {
        fresh.facts = {.exchange = false,
                       .marks = true,
                       .rename_holds = !fresh.on || !fresh.on->plain_rename,
                       .looks_after = true,
                       .carries = rules::carries,
                       .fresh_alone = true};
        return fresh.facts;
    }

    // `CreateFileW(name, 0)`, the identity, and `GetFinalPathNameByHandleW`:
    // the original's full path, whose failure exclude() tells once the
    // original is held.
    bool find(const char* output, int original, file_id& seen, bool& told) override
    {
        fresh.original = original;
        fresh.on = nullptr;
        fresh.carried_any = false;
        std::snprintf(fresh.name, sizeof fresh.name, "%s", output);
        const wchar_t* path = in_folder(output);
        if (!path) {
            errno = ENAMETOOLONG;
            return false;
        }
        fresh.found = open_for(path);
        if (fresh.found == INVALID_HANDLE_VALUE)
            return failed();
        if (!identify(fresh.found, seen))
            return false;
        told = true;
        fresh.like = fresh.carried = fresh.seen = seen;
        fresh.path_length = find_path(fresh.found, fresh.path_error);
        return true;
    }

    // `ReOpenFile` of the handle that found it, sharing no writing: from
    // here on no other program writes into the original, until it is
    // replaced or given back.
    replace::exclusion exclude() override
    {
        meet_volume(fresh.found, fresh.like.volume);
        const bool held = hold_original(fresh.found);
        const int hold_error = errno;
        ::CloseHandle(std::exchange(fresh.found, INVALID_HANDLE_VALUE));
        if (!held) {
            errno = hold_error;
            return replace::exclusion::failed;
        }
        // Wine gives no path past MAX_PATH here, and says there is more. A
        // lookup that fails is its own failure, never the folder's refusal.
        const DWORD n = fresh.path_length, error = fresh.path_error;
        if (n == 0 || n >= longest) {
            if (n == 0 && error != ERROR_MORE_DATA) {
                const int own = rules::lookup_errno(error);
                errno = own != 0 ? own : error != 0 ? rules::windows_error + int(error & 0xffff) : EIO;
            } else {
                errno = ENAMETOOLONG;
            }
            return replace::exclusion::failed;
        }
        return replace::exclusion::held;
    }

    // A share mode is whole until the handle is closed.
    outcome kept() override { return outcome::done; }

    void let_go() override
    {
        if (fresh.original >= 0)
            (void)::_close(std::exchange(fresh.original, -1));
        if (fresh.found != INVALID_HANDLE_VALUE)
            (void)::CloseHandle(std::exchange(fresh.found, INVALID_HANDLE_VALUE));
        if (fresh.held != INVALID_HANDLE_VALUE)
            (void)::CloseHandle(std::exchange(fresh.held, INVALID_HANDLE_VALUE));
    }

    // `CreateFileW(name, 0)` of the name itself, and the identity.
    bool look(replace::name which, file_id& id) override
    {
        if (which == replace::name::fresh) {
            HANDLE h = open_for(fresh.temp, 0, true);
            if (h == INVALID_HANDLE_VALUE)
                return failed();
            const bool known = identify(h, id);
            const int error = errno;
            ::CloseHandle(h);
            errno = error;
            return known;
        }
        if (!look_original(id))
            return false;
        fresh.seen = id;
        return true;
    }

    // Held, the original takes no write from anyone else: its node and size
    // are what the hold fixed (those of the last carry's look), and
    // `FileBasicInfo` alone gives its times, so that each turn of the
    // machine's carry loop costs the one call it always has. The cut's
    // handle, the same hold turned into a descriptor, is identified in full.
    bool status(file_id& id) override
    {
        if (fresh.held != INVALID_HANDLE_VALUE) {
            FILE_BASIC_INFO basic{};
            if (!::GetFileInformationByHandleEx(fresh.held, FileBasicInfo, &basic, sizeof basic))
                return failed();
            id = rules::identity(fresh.carried, basic);
        } else if (!sys::identify(fresh.original, id)) {
            return false;
        }
        fresh.seen = id;
        return true;
    }

    // Every new file here has a name.
    replace::step make_unnamed() override { return replace::step::refused; }

    // `CreateFileW(.tokstrip-<pid>, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE)`
    // where the volume lets the mark be taken off, and the first time on a
    // volume `FileDispositionInfoEx` to ask it; a brief hold is waited out.
    outcome make(int attempt, replace::birth& birth) override
    {
        new_file_name(fresh.shown, sizeof fresh.shown, long(::_getpid()), attempt);
        const wchar_t* slash = std::wcsrchr(fresh.target, L'\\');
        const std::size_t dir = slash ? std::size_t(slash - fresh.target) + 1 : 0;
        if (dir + sizeof fresh.shown >= longest) {
            errno = ENAMETOOLONG;
            return outcome::failed;
        }
        std::wmemcpy(fresh.temp, fresh.target, dir);
        widen(fresh.shown, fresh.temp + dir, longest - dir);
        bool exists = false;
        outcome there = outcome::done;
        HANDLE t = make_new(exists, there);
        if (t == INVALID_HANDLE_VALUE) {
            if (exists)
                errno = EEXIST;
            return there != outcome::done ? there : outcome::failed;
        }
        const bool marked = fresh.on->birth == born::marked;
        fresh.fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(t), _O_WRONLY | _O_BINARY);
        if (fresh.fd < 0) {
            // Marked, it goes as it is closed.
            ::CloseHandle(t);
            if (!marked)
                (void)remove_new();
            errno = EMFILE;
            return outcome::failed;
        }
        birth = marked ? replace::birth::marked : replace::birth::named;
        return outcome::done;
    }

    // `FileDispositionInfoEx` where the file was born marked, else
    // `FileDispositionInfo`. Windows deletes no read-only file: the
    // attributes carried come off before the mark goes back on.
    bool mark(bool marked) override
    {
        HANDLE t = new_handle();
        if (marked && fresh.carried_any) {
            FILE_BASIC_INFO plain{};
            plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            (void)::SetFileInformationByHandle(t, FileBasicInfo, &plain, sizeof plain);
        }
        return set_mark(t, marked) || failed();
    }

    // `FileStandardInfo`: a deletion still pending is a file system that
    // keeps the mark (some network shares' servers).
    bool mark_stays() override
    {
        FILE_STANDARD_INFO standard{};
        if (!::GetFileInformationByHandleEx(new_handle(), FileStandardInfo, &standard, sizeof standard) ||
            !standard.DeletePending)
            return false;
        mark_stayed();
        return true;
    }
    void mark_stayed() override { fresh.on->birth = born::unmarked; }

    // Made sharing nothing, the new file is opened by nobody else.
    void watch_fresh() override {}
    outcome untouched() override { return outcome::done; }

    bool name_fresh(int) override
    {
        errno = ENOTSUP;
        return false;
    }

    int fd() const override { return fresh.fd; }

    bool identify_fresh(file_id& id) override { return identify(new_handle(), id); }

    // `CreateFileW(READ_CONTROL)` of the original's name, its identity,
    // `GetKernelObjectSecurity`, `FileBasicInfo`, `SetKernelObjectSecurity`.
    bool carry(file_id& seen) override
    {
        if (!carry_onto(new_handle(), seen))
            return false;
        fresh.seen = seen;
        return true;
    }

    // The last look's or status's `ChangeTime`, which any change of the
    // attributes or security moves.
    int carried_still() override { return fresh.seen.changed == fresh.carried.changed ? 1 : 0; }

    bool flush() override { return ::FlushFileBuffers(new_handle()) || failed(); }

    replace::step exchange() override { return replace::step::refused; }

    // `SetFileInformationByHandle` of the new file: `FileRenameInfoEx` with
    // POSIX semantics, which handles that others hold on the original (with
    // shared deletion, the run's own among them) do not refuse; refused for
    // the class or its flags (Windows before 10 1709, file systems without
    // POSIX semantics, Wine 8), `FileRenameInfo` with `ReplaceIfExists` on
    // that volume from then on. The refusal comes from the file system, so
    // it is remembered per volume, not per run. A refusal that another
    // program's brief hold explains is told apart by a look at the name.
    replace::step rename() override
    {
        // \\?\ is how the path was given; \??\ is the same path as the file
        // system takes it.
        auto* request = reinterpret_cast<FILE_RENAME_INFO*>(fresh.rename);
        const std::size_t n = std::wcslen(fresh.target);
        *request = FILE_RENAME_INFO{};
        request->RootDirectory = nullptr;
        std::wmemcpy(request->FileName, fresh.target, n + 1);
        if (n > 4 && std::wcsncmp(request->FileName, L"\\\\?\\", 4) == 0)
            request->FileName[1] = L'?';
        request->FileNameLength = DWORD(n * sizeof(wchar_t));
        const DWORD size = DWORD(sizeof(FILE_RENAME_INFO) + n * sizeof(wchar_t));
        HANDLE t = new_handle();
        DWORD error = 0;
        if (!fresh.on->plain_rename) {
            // The flags share their place with ReplaceIfExists.
            std::memcpy(request, &rules::rename_flags, sizeof rules::rename_flags);
            if (::SetFileInformationByHandle(t, rename_ex, request, size))
                return replace::step::done;
            error = ::GetLastError();
            if (rules::rename_ex_refused(error)) {
                fresh.on->plain_rename = true;
                errno = to_errno(error);
                return replace::step::refused;
            }
        } else {
            request->ReplaceIfExists = TRUE;
            if (::SetFileInformationByHandle(t, FileRenameInfo, request, size))
                return replace::step::done;
            error = ::GetLastError();
        }
        const rules::refusal r = rules::classify(rules::step::rename, error, look_at(fresh.target, rules::step::rename));
        errno = r == rules::refusal::passing     ? rules::in_use
                : r == rules::refusal::read_only ? EACCES
                                                 : to_errno(error);
        return r == rules::refusal::passing ? replace::step::passing : replace::step::failed;
    }

    bool wait(int refused) override { return wait_to_retry(refused); }

    // `DeleteFileW`, a brief hold waited out.
    replace::step remove() override { return remove_new() ? replace::step::done : replace::step::failed; }

    // Windows flushes no directory. Its rename is the file's own: a flush
    // of the file, now that it has the name, writes its metadata, the new
    // name among them, and has the disk write through its cache. A failure
    // here is told at the end of the run; the token is in place.
    void placed() override
    {
        if (!::FlushFileBuffers(new_handle()) && fresh.unflushed[0] == '\0') {
            fresh.unflushed_error = to_errno(::GetLastError());
            std::snprintf(fresh.unflushed, sizeof fresh.unflushed, "%s", fresh.name);
        }
    }

    void close_fresh() override
    {
        if (fresh.fd >= 0)
            (void)::_close(std::exchange(fresh.fd, -1));
    }

    // The held handle itself, as a descriptor: the cut reads and cuts
    // through the hold.
    replace::exclusion take_for_cut() override
    {
        fresh.original = ::_open_osfhandle(reinterpret_cast<intptr_t>(fresh.held), _O_RDWR | _O_BINARY);
        if (fresh.original < 0) {
            errno = EMFILE;
            return replace::exclusion::failed;
        }
        fresh.held = INVALID_HANDLE_VALUE;
        return replace::exclusion::held;
    }

    bool cut(std::uint64_t size) override
    {
        return sys::truncate(fresh.original, size) && sys::sync(fresh.original) &&
               sys::close(std::exchange(fresh.original, -1)) == 0;
    }

    bool hold_stops() override
    {
        sys::hold_stops();
        return true;
    }
    void release_stops() override { sys::release_stops(); }
    bool stopped() const override { return stop; }

    const char* shown() const override { return fresh.shown; }

    void end() override { let_go(); }

private:
    static HANDLE new_handle() { return HANDLE(::_get_osfhandle(fresh.fd)); }
};

} // namespace

// The Windows program trades no names, and moves no other file aside.

// Each rename was flushed as it was made, through the new file's handle:
// nothing is left to do but tell of a flush that failed, once.
bool flush_renames(const char*& name)
{
    if (fresh.unflushed[0] == '\0' || fresh.unflushed_told)
        return true;
    fresh.unflushed_told = true;
    name = fresh.unflushed;
    errno = fresh.unflushed_error;
    return false;
}

// Runs in one folder take turns, by a named mutex that the folder's volume
// serial number and file ID name: it leaves no file behind, and goes with
// the process. It is looked for in every session's namespace first, with a
// DACL that lets any signed-in user wait on it and release it, so that a
// scheduled task, a service and each remote-desktop user meet; where that
// namespace is refused (making an object there takes a privilege), in the
// session's own. Where the folder cannot be told, or neither namespace
// takes the mutex, the run says so and goes on alone.
turn take_turn(bool wait)
{
    static HANDLE mutex = nullptr;
    if (mutex == nullptr) {
        const HANDLE folder = ::CreateFileW(L".", FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (folder == INVALID_HANDLE_VALUE)
            return failed(), turn::alone;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = ::GetFileInformationByHandle(folder, &info) != 0;
        const DWORD error = ::GetLastError();
        ::CloseHandle(folder);
        if (!known) {
            errno = to_errno(error);
            return turn::alone;
        }
        PSECURITY_DESCRIPTOR dacl = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules::turn_dacl, SDDL_REVISION_1, &dacl, nullptr))
            return failed(), turn::alone;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, dacl, FALSE};
        DWORD refused = ERROR_SUCCESS;
        for (const wchar_t* space : rules::turn_namespaces) {
            wchar_t name[64] = L"";
            rules::turn_name(space, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, name);
            mutex = ::CreateMutexExW(&attributes, name, 0, rules::turn_access);
            if (mutex != nullptr)
                break;
            refused = ::GetLastError();
            if (!rules::turn_refused(refused))
                break;
        }
        ::LocalFree(dacl);
        if (mutex == nullptr) {
            errno = to_errno(refused);
            return turn::alone;
        }
    }
    switch (::WaitForSingleObject(mutex, wait ? INFINITE : 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: return turn::taken;
    case WAIT_TIMEOUT: return turn::busy;
    default: return failed(), turn::alone;
    }
}

} // namespace sys

replace::steps& replace::platform()
{
    static sys::windows_steps steps;
    return steps;
}

// The C runtime starts the program here, with its arguments as the command
// line gave them, in UTF-16 (the program is linked with -municode): main
// takes them in UTF-8, whatever the code page, so that no character of an
// argument is lost or read as another (a full-width question mark as '?').
// main is named by its symbol, as only the C runtime may call it.
int program_main(int argc, char** argv) __asm__("main");

extern "C" int wmain(int argc, wchar_t** wide)
{
    char** argv = new char*[std::size_t(argc) + 1];
    for (int a = 0; a < argc; ++a) {
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[a], -1, nullptr, 0, nullptr, nullptr);
        argv[a] = new char[n > 0 ? std::size_t(n) : 1];
        if (n <= 0 || ::WideCharToMultiByte(CP_UTF8, 0, wide[a], -1, argv[a], n, nullptr, nullptr) <= 0)
            argv[a][0] = '\0';
    }
    argv[argc] = nullptr;
    return program_main(argc, argv);
}
