// The seam on Windows: the C runtime's unbuffered files, the file system's
// own identity of a file, and a replacement that is renamed over the
// original through its own handle, on wide paths that no code page or
// MAX_PATH limits.
//
// A replacement, in order, which DEVELOPMENT.md's section on the seam
// points to:
// 1. `CreateFileW(name, 0)`, `GetFileInformationByHandleEx` (`FileIdInfo`
//    and `FileStandardInfo`; `GetFileInformationByHandle` where `FileIdInfo`
//    is refused as unknown), `GetFinalPathNameByHandleW`: the first identity check, and the
//    original's full path, as the file system names it
//    (`FILE_NAME_NORMALIZED`), or where that is refused (a share with a
//    folder on the way that the user cannot read, a volume that the Mount
//    Manager does not know), as it was opened (`FILE_NAME_OPENED`). A lookup
//    that still fails is reported with its own error, never as the folder's
//    refusal (`EACCES`, `EROFS`), which would lead to the cut in place.
//    Then the output's descriptor, taken over by create(), is closed, and
//    the original is held: `ReOpenFile` of that handle for
//    `rules::held_access`, sharing `rules::held_sharing` (reading and
//    deletion, no writing) until the rename is done. Another program's open
//    for writing is then refused by Windows; one that has the file open for
//    writing already refuses the hold (`ERROR_SHARING_VIOLATION`), which is
//    waited out as a brief hold is, then reported as in use. The hold is
//    made from the handle already open, so no look by name is added; the
//    cut in place reads and cuts through it (`_open_osfhandle`).
// 2. With Ctrl-C held (the handler is installed once, at the start of the
//    run, and ends it with `STATUS_CONTROL_C_EXIT` wherever it is not held):
//    `CreateFileW(.tokstrip-<pid>,
//    GENERIC_WRITE|DELETE|READ_CONTROL|WRITE_DAC|WRITE_OWNER, CREATE_NEW,
//    FILE_FLAG_DELETE_ON_CLOSE)`
//    beside it (without `WRITE_OWNER` where that is denied). Each volume is
//    asked once, by its serial number: only where
//    `GetVolumeInformationByHandleW` names NTFS or ReFS, and the volume is
//    no network share's (`FileRemoteProtocolInfo` answers, `GetDriveTypeW`
//    gives `DRIVE_REMOTE`, or the path is `\\?\UNC\`:
//    `rules::remote_volume`), is the new file born
//    with `FILE_FLAG_DELETE_ON_CLOSE`, and the first such file on the volume
//    asks `SetFileInformationByHandle(FileDispositionInfoEx,
//    DELETE|ON_CLOSE)`: where that is taken (Windows 10 and later), the
//    volume's new files are born marked, and the mark comes off in step 5
//    through the same class. Where it is refused, with any error
//    (`ERROR_INVALID_PARAMETER`: Wine 8, which names its volumes NTFS), and
//    on every other file system (FAT, exFAT, network shares, whose servers
//    may accept a clear of the mark and keep it), the file goes as it is
//    closed, is made again without the flag, and is marked at once with
//    `FileDispositionInfo`: a kill between the two calls leaves it, empty,
//    the one such instant.
// 3. The token, with `_write`.
// 4. The original's attributes, with the archive bit set, its creation
//    time, and its security (`GetFileInformationByHandle`,
//    `GetKernelObjectSecurity`) onto the new file (`FileBasicInfo`;
//    `SetKernelObjectSecurity` for owner and group, where allowed, and for
//    the DACL where it differs); `FlushFileBuffers`. The DACL goes with the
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
//    change of calls takes them along.) Every look (`identify`) asks
//    `FileBasicInfo` too, for `LastWriteTime` and `ChangeTime`: the first
//    carry's look compares the size and both times with what was read
//    (`rules::untouched`). After the flush the original's `ChangeTime` is
//    asked again through the held handle; where it moved (its attributes
//    or DACL, since no write can come while it is held), the carry is made
//    again, at most `rules::carries` times.
// 5. Where the volume is known to take only the plain rename, the held
//    handle is closed here, as late as it can be. The last identity check
//    of the name, with the size and `LastWriteTime` read and the
//    `ChangeTime` last carried (`rules::as_carried`); then Ctrl-C, Ctrl-Break and
//    console close are held (`SetConsoleCtrlHandler`), the deletion mark is
//    cleared, and checked (`FileStandardInfo`: a deletion still pending is a
//    file system that keeps the mark, and the index is reported,
//    `Operation not supported`), and the new file is renamed over the
//    original through its own handle: `FileRenameInfoEx` with
//    `FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS`,
//    which handles that others hold on the original (with shared deletion)
//    do not refuse; where the class or its flags are refused
//    (`ERROR_INVALID_PARAMETER`, `ERROR_NOT_SUPPORTED`,
//    `ERROR_INVALID_FUNCTION`: Windows before 10 1709, file systems without
//    POSIX semantics, Wine 8), `FileRenameInfo` with `ReplaceIfExists`, on
//    that volume from then on; the first time, the held handle is closed
//    and the last look made again. The refusal comes from the file system,
//    so it is remembered per volume, not per run. The held handle is closed
//    once the rename is done. Then the file is flushed
//    again (`FlushFileBuffers`), for the rename's metadata; a failure of that
//    flush is given by `flush_renames` at the end of the run. A stop held
//    meanwhile ends the run after the rename, with `STATUS_CONTROL_C_EXIT`.
//    After the close, the name is looked at once: where it leads nowhere,
//    the file system has deleted the new file as it was closed (it kept the
//    mark it said it took off), the index is reported as lost
//    (`outcome::lost`: the old bytes and the token are gone from that name,
//    left only under any other hard links), and the volume's new files are
//    marked after their birth from then on.
// 6. A failed rename marks the new file for deletion again (after clearing
//    its read-only attribute, which would keep Windows from deleting it).

#include "messages.hpp"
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

// The one replacement there is at a time.
struct {
    int fd = -1;
    int original = -1;   // the output's descriptor, taken over until the original is held
    HANDLE held = INVALID_HANDLE_VALUE; // the original, sharing no writing, until the rename
    bool named = false;  // whether the new file has a name that will outlive this process
    bool marked = false; // whether it is marked for deletion, so that no name outlives it
    file_id like{};
    file_id carried{};    // the original as its attributes and security were last carried
    volume* on = nullptr; // the volume it is made on
    char shown[32] = "";         // the new file's name, as it is reported
    char left[32] = "";          // a new file that could not be removed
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

bool mark_for_deletion(HANDLE h, bool marked)
{
    if (!set_mark(h, marked))
        return failed();
    fresh.marked = marked;
    fresh.named = !marked;
    return true;
}

// Whether the original's path leads, itself, to the file that was read,
// opened for `access`; with `keep` the handle is kept open, and `seen`
// gets what the look found.
outcome check(DWORD access, HANDLE* keep = nullptr, BY_HANDLE_FILE_INFORMATION* facts = nullptr,
              file_id* seen = nullptr)
{
    HANDLE h = open_for(fresh.target, access, true);
    if (h == INVALID_HANDLE_VALUE)
        return failed(), outcome::failed;
    file_id id{};
    const bool known = identify(h, id, facts);
    if (seen)
        *seen = id;
    const int error = errno;
    if (keep && known && same_file(id, fresh.like)) {
        *keep = h;
        return outcome::done;
    }
    ::CloseHandle(h);
    errno = error;
    return !known ? outcome::failed : same_file(id, fresh.like) ? outcome::done : outcome::replaced;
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
            ::SetLastError(error);
            return false;
        }
    }
}

// The attributes that a user sets and a new file would not have, with the
// archive bit, the creation time, the DACL, and the owner and group where
// this process may set them, from the original onto the new file. Streams
// other than the file's own data are not carried. The original must hold
// what was read; the first time, as it was read in all, its ChangeTime
// too, and `again`, after a change of its attributes or security alone.
outcome carry(HANDLE to, bool again = false)
{
    HANDLE from = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION facts{};
    file_id seen{};
    if (const outcome looked = check(READ_CONTROL | FILE_READ_ATTRIBUTES, &from, &facts, &seen);
        looked != outcome::done)
        return looked;
    if (again ? !unchanged(fresh.like, seen) : !rules::untouched(fresh.like, seen)) {
        ::CloseHandle(from);
        return outcome::changed;
    }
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
    // The attributes before the DACL: Wine keeps read-only as the absence
    // of write bits, and gives the owner read and write for any other
    // attributes; a DACL set after them makes the bits what it says.
    FILE_BASIC_INFO basic = rules::carried_basic(facts);
    if (!::SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic))
        return failed(), outcome::failed;
    // The owner and group first: giving a file away takes a privilege this
    // process may not hold, and then the new file stays this user's.
    if (!::SetKernelObjectSecurity(to, owners, fresh.security)) {
        const DWORD refused = ::GetLastError();
        if (!rules::owner_refusal_is_kept(refused)) {
            errno = to_errno(refused);
            return outcome::failed;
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
        return failed(), outcome::failed;
    fresh.carried = seen;
    return outcome::done;
}

// The last look at the original's name before the rename: it leads to the
// file that was read, which holds what was read, its attributes and
// security as they were carried. Where the original is no longer held, a
// write since shows here, in its size, its LastWriteTime or, put back, its
// ChangeTime; one after it is the plain rename's window.
outcome last_look()
{
    file_id seen{};
    if (const outcome there = check(0, nullptr, nullptr, &seen); there != outcome::done)
        return there;
    return rules::as_carried(fresh.like, fresh.carried, seen) ? outcome::done : outcome::changed;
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

// Lets the original go: as late as it can be, where a rename needs it
// closed.
void let_go()
{
    if (fresh.held != INVALID_HANDLE_VALUE)
        (void)::CloseHandle(std::exchange(fresh.held, INVALID_HANDLE_VALUE));
}

// Makes the new file at fresh.temp, marked for deletion. Born marked where
// the system allows the mark to be taken off again; elsewhere marked just
// after it is made, the one instant in which a kill can leave it, empty.
// `exists` is set when the name is taken. A create that another program's
// brief hold refuses is tried again, after a look at the original's name,
// whose answer is `there` where it does not find the original.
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
                if ((there = check(0)) != outcome::done)
                    return INVALID_HANDLE_VALUE;
                continue;
            }
            exists = r == rules::refusal::taken;
            errno = r == rules::refusal::passing ? rules::in_use : to_errno(error);
            return t;
        }
        if (v.birth == born::marked) {
            fresh.marked = true;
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
                fresh.marked = true;
                return t;
            }
            ::CloseHandle(t); // and the file goes with it
            v.birth = born::unmarked;
            continue;
        }
        fresh.named = true;
        if (!mark_for_deletion(t, true)) {
            const int refused = errno;
            ::CloseHandle(t);
            if (remove_new())
                fresh.named = false;
            errno = refused;
            return INVALID_HANDLE_VALUE;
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

// The new file is made beside the original, which the name leads to
// through any symlink, and is marked for deletion from its birth, or where
// that mark cannot be taken off, at once: until commit() takes the mark
// off, a process that dies leaves nothing behind.
outcome replacement::create(const char* name, const file_id& like, int original)
{
    active_ = true;
    fresh.original = original;
    fresh.like = like;
    fresh.carried = like;
    std::snprintf(fresh.name, sizeof fresh.name, "%s", name);
    fresh.left[0] = '\0';
    const wchar_t* path = in_folder(name);
    if (!path) {
        errno = ENAMETOOLONG;
        return outcome::failed;
    }
    HANDLE h = open_for(path);
    if (h == INVALID_HANDLE_VALUE)
        return failed(), outcome::failed;
    file_id id{};
    const bool known = identify(h, id);
    DWORD error = 0;
    const DWORD n = known ? find_path(h, error) : 0;
    const bool same = known && same_file(id, like);
    if (same)
        meet_volume(h, like.volume);
    // From here on no other program writes into the original, until it is
    // replaced or given back.
    const bool held = same && hold_original(h);
    const int hold_error = errno;
    ::CloseHandle(h);
    if (!known)
        return outcome::failed;
    if (!same)
        return outcome::replaced;
    if (!held) {
        errno = hold_error;
        return outcome::failed;
    }
    // Wine gives no path past MAX_PATH here, and says there is more. A
    // lookup that fails is its own failure, never the folder's refusal.
    if (n == 0 || n >= longest) {
        if (n == 0 && error != ERROR_MORE_DATA) {
            const int own = rules::lookup_errno(error);
            errno = own != 0 ? own : error != 0 ? rules::windows_error + int(error & 0xffff) : EIO;
        } else {
            errno = ENAMETOOLONG;
        }
        return outcome::failed;
    }
    const wchar_t* slash = std::wcsrchr(fresh.target, L'\\');
    const std::size_t dir = slash ? std::size_t(slash - fresh.target) + 1 : 0;
    for (int attempt = 0; attempt < new_file_tries; ++attempt) {
        new_file_name(fresh.shown, sizeof fresh.shown, long(::_getpid()), attempt);
        if (dir + sizeof fresh.shown >= longest) {
            errno = ENAMETOOLONG;
            return outcome::failed;
        }
        std::wmemcpy(fresh.temp, fresh.target, dir);
        widen(fresh.shown, fresh.temp + dir, longest - dir);
        // Stops wait from before the new file is made until it carries its
        // mark, so that none leaves it behind, empty.
        hold_stops();
        bool exists = false;
        outcome there = outcome::done;
        HANDLE t = make_new(exists, there);
        if (t == INVALID_HANDLE_VALUE) {
            const int refused = errno;
            release_stops();
            if (there != outcome::done) {
                errno = refused;
                return there;
            }
            if (exists)
                continue;
            errno = refused;
            return outcome::failed;
        }
        fresh.fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(t), _O_WRONLY | _O_BINARY);
        if (fresh.fd < 0) {
            // Marked, it goes as it is closed.
            ::CloseHandle(t);
            fresh.marked = false;
            release_stops();
            errno = EMFILE;
            return outcome::failed;
        }
        release_stops();
        return outcome::done;
    }
    errno = EEXIST;
    return outcome::failed;
}

int replacement::fd() const { return fresh.fd; }

// A stop is held only while the new file is renamed; one that came then
// and outlived a failed rename ends the run in discard().
bool replacement::stopped() const { return stop && holding; }

// Only another run takes a folder's turn.
long turn_holder(char*, std::size_t) { return -1; }

// Windows keeps no lease whose break a writer waits on.
bool replacement::wanted() const { return false; }

namespace {

// Renames the new file over the original, through its handle: by POSIX
// semantics, which handles that others hold on the original do not refuse,
// the run's own among them, where the volume takes them; else as Windows
// has always renamed, which needs the original closed: it is let go, and
// looked at once more, and what that look finds is `there`.
bool rename_over(HANDLE t, DWORD& error, outcome& there)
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
    if (!fresh.on->plain_rename) {
        // The flags share their place with ReplaceIfExists.
        std::memcpy(request, &rules::rename_flags, sizeof rules::rename_flags);
        if (::SetFileInformationByHandle(t, rename_ex, request, size))
            return true;
        error = ::GetLastError();
        if (!rules::rename_ex_refused(error))
            return false;
        fresh.on->plain_rename = true;
        *reinterpret_cast<DWORD*>(request) = 0;
        let_go();
        if ((there = last_look()) != outcome::done)
            return false;
    }
    request->ReplaceIfExists = TRUE;
    if (::SetFileInformationByHandle(t, FileRenameInfo, request, size))
        return true;
    error = ::GetLastError();
    return false;
}

// Ends a commit that did not rename: marked again, the new file goes when
// it is closed; if not, it is removed by name in discard(), and a stop
// waits for that. Windows deletes no file marked read-only.
outcome unrenamed(HANDLE t, int error, outcome ended)
{
    FILE_BASIC_INFO plain{};
    plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(t, FileBasicInfo, &plain, sizeof plain);
    if (mark_for_deletion(t, true))
        release_stops();
    errno = error;
    return ended;
}

// Whether the original's name leads, after the rename and the close, to
// the new file, `made`; where it leads nowhere the file system has deleted
// it, the original's bytes with it, and its volume's new files are marked
// after their birth from now on.
outcome still_named(const file_id& made)
{
    HANDLE h = open_for(fresh.target, 0, true);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return outcome::done; // no word either way
        fresh.on->birth = born::unmarked;
        return outcome::lost;
    }
    file_id id{};
    const bool known = identify(h, id);
    ::CloseHandle(h);
    return !known || same_file(id, made) ? outcome::done : outcome::replaced;
}

} // namespace

// The input must be closed by now: Windows renames over no file that is
// open without shared deletion. The original is held until the rename is
// done, or where the volume takes only the plain rename, until right
// before the last look.
outcome replacement::commit()
{
    HANDLE t = HANDLE(::_get_osfhandle(fresh.fd));
    if (const outcome carried = carry(t); carried != outcome::done)
        return carried;
    if (!::FlushFileBuffers(t))
        return failed(), outcome::failed;
    // Held, the original takes no write, but its attributes and security
    // may still change: whatever changed since the carry is carried again.
    for (int again = 0; fresh.held != INVALID_HANDLE_VALUE; ++again) {
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(fresh.held, FileBasicInfo, &basic, sizeof basic))
            return failed(), outcome::failed;
        if (rules::nanoseconds(basic.ChangeTime) == fresh.carried.changed)
            break;
        if (again == rules::carries)
            return outcome::changed;
        if (const outcome carried = carry(t, true); carried != outcome::done)
            return carried;
    }
    if (fresh.on->plain_rename)
        let_go();
    // The last look comes right before the rename. A file put in the
    // original's place between the two is overwritten: Windows renames
    // over a name, not over a given file.
    const outcome there = last_look();
    if (there != outcome::done)
        return there;

    hold_stops();
    if (!mark_for_deletion(t, false)) {
        release_stops();
        return outcome::failed;
    }
    // A file system that takes the mark off in word only (some network
    // shares' servers) would delete the file under the original's name.
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(t, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending) {
        fresh.on->birth = born::unmarked;
        return unrenamed(t, ENOTSUP, outcome::failed);
    }
    // A refusal that another program's brief hold explains is tried again,
    // with the stops still held, after the last look once more.
    for (int refused = 0;;) {
        DWORD error = 0;
        outcome looked = outcome::done;
        if (rename_over(t, error, looked))
            break;
        if (looked != outcome::done)
            return unrenamed(t, errno, looked);
        const rules::refusal r =
            rules::classify(rules::step::rename, error, look_at(fresh.target, rules::step::rename));
        if (r == rules::refusal::passing && wait_to_retry(++refused)) {
            if (const outcome again = last_look(); again != outcome::done)
                return unrenamed(t, errno, again);
            continue;
        }
        return unrenamed(t,
                         r == rules::refusal::passing     ? rules::in_use
                         : r == rules::refusal::read_only ? EACCES
                                                          : to_errno(error),
                         outcome::failed);
    }
    fresh.named = false;
    let_go();
    file_id made{};
    const bool known = identify(t, made);
    // Windows flushes no directory. Its rename is the file's own: a flush
    // of the file, now that it has the name, writes its metadata, the new
    // name among them, and has the disk write through its cache. A failure
    // here is told at the end of the run; the token is in place.
    if (!::FlushFileBuffers(t) && fresh.unflushed[0] == '\0') {
        fresh.unflushed_error = to_errno(::GetLastError());
        std::snprintf(fresh.unflushed, sizeof fresh.unflushed, "%s", fresh.name);
    }
    // The new file has been flushed and has its place: a failed close here
    // can lose nothing.
    ::_close(std::exchange(fresh.fd, -1));
    release_stops();
    // Unless the file system deleted it as it was closed, as one that keeps
    // a deletion mark it said it took off would: the name is looked at once.
    return known ? still_named(made) : outcome::done;
}

// The one cut leaves the token where nothing can stop it half way, through
// the handle that holds the original; the file must still hold what was
// read right before it.
outcome replacement::cut(std::uint64_t size)
{
    fresh.original = ::_open_osfhandle(reinterpret_cast<intptr_t>(fresh.held), _O_RDWR | _O_BINARY);
    if (fresh.original < 0) {
        errno = EMFILE;
        return outcome::failed;
    }
    fresh.held = INVALID_HANDLE_VALUE;
    file_id now{};
    if (!identify(fresh.original, now))
        return outcome::failed;
    if (!rules::untouched(fresh.like, now))
        return outcome::changed;
    if (!truncate(fresh.original, size) || !sync(fresh.original) || close(std::exchange(fresh.original, -1)) != 0)
        return outcome::failed;
    return outcome::done;
}

bool replacement::discard()
{
    if (!active_)
        return true;
    active_ = false;
    if (fresh.original >= 0)
        ::_close(std::exchange(fresh.original, -1));
    let_go();
    if (fresh.fd >= 0)
        ::_close(std::exchange(fresh.fd, -1));
    fresh.marked = false;
    bool removed = true;
    if (fresh.named) {
        removed = remove_new();
        if (!removed)
            std::snprintf(fresh.left, sizeof fresh.left, "%s", fresh.shown);
    }
    fresh.named = false;
    if (holding)
        release_stops();
    return removed;
}

const char* replacement::left() const { return fresh.left; }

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
