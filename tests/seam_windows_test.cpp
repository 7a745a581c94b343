// The Windows seam's decisions, given answers of the Windows API that Wine
// never gives: a reuse counter in an NTFS file index, a DACL that differs
// from another of its size, a refusal to set an owner, the errors of a file
// in use, the errors that the C runtime keeps, a 128-bit file ID, a console. Built for Windows and run under Wine with the suite; plain C++, a
// table per decision.
#include "sys_windows_rules.hpp"

#include <sddl.h>

#include "seam_check.hpp"

#include <cstdio>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

namespace {

using seam_check::expect;

// Only the folder's own refusal may read as one (EACCES, EROFS), which the
// batch loop takes for a folder that takes no new file; a file in use reads
// as in use, an error that stands for no class as itself, to be said in
// its own words, and no error at all as a failure still: never as 0.
void errors()
{
    using sys::rules::windows_error;
    struct row {
        DWORD error;
        int expected;
    };
    const std::vector<row> rows = {
        {ERROR_SHARING_VIOLATION, sys::rules::in_use},
        {ERROR_LOCK_VIOLATION, windows_error + ERROR_LOCK_VIOLATION},
        {ERROR_DELETE_PENDING, windows_error + ERROR_DELETE_PENDING},
        {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_CURRENT_DIRECTORY, EACCES},
        {ERROR_WRITE_PROTECT, EROFS},
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_BAD_NETPATH, ENOENT},
        {ERROR_DISK_FULL, ENOSPC},
        {ERROR_HANDLE_DISK_FULL, windows_error + ERROR_HANDLE_DISK_FULL},
        {ERROR_IO_DEVICE, EIO},
        {ERROR_GEN_FAILURE, windows_error + ERROR_GEN_FAILURE},
        {ERROR_NETNAME_DELETED, windows_error + ERROR_NETNAME_DELETED},
        {ERROR_UNRECOGNIZED_VOLUME, windows_error + ERROR_UNRECOGNIZED_VOLUME},
        {362, windows_error + 362},   // ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING
        {225, windows_error + 225},   // ERROR_VIRUS_INFECTED
        {1463, windows_error + 1463}, // ERROR_SYMLINK_CLASS_DISABLED
        {1920, windows_error + 1920}, // ERROR_CANT_ACCESS_FILE
        {998, windows_error + 998},   // ERROR_NOACCESS: a locked pseudo-terminal, under Wine
        {ERROR_SUCCESS, EIO},         // a call that failed and gave no reason
        {0xffffffff, EIO},            // past what errno can carry
    };
    for (const row& r : rows)
        expect(sys::rules::to_errno(r.error) == r.expected, "Windows error " + std::to_string(r.error) + " as errno " +
                                                                std::to_string(sys::rules::to_errno(r.error)));
    expect(sys::rules::in_use != EACCES && sys::rules::in_use != EROFS, "in use is no refusal of the folder's");
    // The error that stands for each class gives that class back.
    for (int e : {ENOENT, EACCES, sys::rules::in_use, EPERM, ENAMETOOLONG, EINVAL, ENOTDIR, ENOTEMPTY, EXDEV, ENOSPC,
                  EROFS, EEXIST, EMFILE, EBADF, ENOMEM, ELOOP, EPIPE, ENOTSUP, EIO})
        expect(sys::rules::to_errno(sys::rules::windows_code(e)) == e,
               "errno " + std::to_string(e) + " and Windows error " + std::to_string(sys::rules::windows_code(e)));
}

// A C runtime call that failed is known by the Windows error it kept: the
// C runtime's EACCES may be a lock or a file in use, its EINVAL an error
// that its table lacks. Where it kept none, its own errno stands, and a
// failure without one is still a failure.
void crt_errors()
{
    using sys::rules::windows_error;
    struct row {
        int crt;
        DWORD kept;
        int expected;
    };
    const std::vector<row> rows = {
        {EINVAL, 362, windows_error + 362},
        {EINVAL, 225, windows_error + 225},
        {EINVAL, 1463, windows_error + 1463},
        {EINVAL, 1920, windows_error + 1920},
        {EINVAL, 998, windows_error + 998},
        {EACCES, ERROR_LOCK_VIOLATION, windows_error + ERROR_LOCK_VIOLATION},
        {EACCES, ERROR_SHARING_VIOLATION, sys::rules::in_use},
        {EACCES, ERROR_ACCESS_DENIED, EACCES},
        {EACCES, ERROR_WRITE_PROTECT, EROFS},
        {EACCES, ERROR_GEN_FAILURE, windows_error + ERROR_GEN_FAILURE},
        {EINVAL, ERROR_INVALID_PARAMETER, EINVAL},
        {ENOSPC, ERROR_DISK_FULL, ENOSPC},
        {EMFILE, 0, EMFILE},
        {EBADF, 0, EBADF},
        {EINVAL, 0, EINVAL},
        {0, 0, EIO},
        {0, 1920, windows_error + 1920},
    };
    for (const row& r : rows)
        expect(sys::rules::crt_error(r.crt, r.kept) == r.expected,
               "C runtime errno " + std::to_string(r.crt) + " with Windows error " + std::to_string(r.kept) +
                   " as errno " + std::to_string(sys::rules::crt_error(r.crt, r.kept)));
}

// The Windows error whose words report an errno: the one carried, or the
// one that stands for its class; none for an errno that Windows has no
// error for, which the C runtime's words describe.
void words()
{
    using sys::rules::windows_error;
    struct row {
        int error;
        DWORD code;
    };
    const std::vector<row> rows = {
        {windows_error + 1920, 1920},
        {windows_error + 362, 362},
        {windows_error + ERROR_LOCK_VIOLATION, ERROR_LOCK_VIOLATION},
        {EACCES, ERROR_ACCESS_DENIED},
        {sys::rules::in_use, ERROR_SHARING_VIOLATION},
        {ENOSPC, ERROR_DISK_FULL},
        {EIO, ERROR_IO_DEVICE},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EISDIR, 0},
        {EINTR, 0},
        {0, 0},
    };
    for (const row& r : rows)
        expect(sys::rules::windows_code(r.error) == r.code,
               "errno " + std::to_string(r.error) + " in the words of Windows error " +
                   std::to_string(sys::rules::windows_code(r.error)));
}

// A report is text on a console alone: a file, a pipe, or a character
// device that is no console (NUL, a serial port) takes bytes, in UTF-8.
void reports()
{
    struct row {
        DWORD type;
        bool console_mode, console;
    };
    const std::vector<row> rows = {
        {FILE_TYPE_CHAR, true, true},     {FILE_TYPE_CHAR, false, false}, {FILE_TYPE_DISK, false, false},
        {FILE_TYPE_DISK, true, false},    {FILE_TYPE_PIPE, false, false}, {FILE_TYPE_PIPE, true, false},
        {FILE_TYPE_UNKNOWN, false, false},
    };
    for (const row& r : rows)
        expect(sys::rules::on_console(r.type, r.console_mode) == r.console,
               "file type " + std::to_string(r.type) + (r.console_mode ? " with" : " without") + " a console mode");
    expect(sys::rules::report_page == CP_UTF8, "a report's bytes are UTF-8");
}

// Two files are one only when all 64 bits of their index are.
void identities()
{
    BY_HANDLE_FILE_INFORMATION a{};
    a.dwVolumeSerialNumber = 0x1234;
    a.nFileIndexLow = 0x42;
    a.nFileIndexHigh = 0x00010000; // the sequence number, as NTFS keeps it
    a.nNumberOfLinks = 2;
    a.nFileSizeHigh = 1;
    a.nFileSizeLow = 5;
    struct row {
        const char* what;
        void (*change)(BY_HANDLE_FILE_INFORMATION&);
        bool same;
    };
    const std::vector<row> rows = {
        {"itself", [](BY_HANDLE_FILE_INFORMATION&) {}, true},
        {"another file number's reuse", [](BY_HANDLE_FILE_INFORMATION& b) { b.nFileIndexHigh = 0x00020000; }, false},
        {"another low index", [](BY_HANDLE_FILE_INFORMATION& b) { b.nFileIndexLow = 0x43; }, false},
        {"another volume", [](BY_HANDLE_FILE_INFORMATION& b) { b.dwVolumeSerialNumber = 0x1235; }, false},
        {"a directory", [](BY_HANDLE_FILE_INFORMATION& b) { b.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY; }, false},
    };
    for (const row& r : rows) {
        BY_HANDLE_FILE_INFORMATION b = a;
        r.change(b);
        expect(sys::same_file(sys::rules::identity(a), sys::rules::identity(b)) == r.same, r.what);
    }
    const sys::file_id id = sys::rules::identity(a);
    expect(id.links == 2, "the number of links");
    expect(id.size == (std::uint64_t(1) << 32 | 5), "the size, all 64 bits");
    expect(id.regular, "a file is regular");
}

// Where the file system gives FileIdInfo, two files are one only when all
// 128 bits of their ID and the 64-bit volume serial number are: ReFS's
// 64-bit index may be one file's and another's. Where it refuses the class
// as one it does not know, the 64-bit index stands; any other refusal
// fails the look.
void file_ids()
{
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwVolumeSerialNumber = 0x5678;
    info.nFileIndexLow = 0x42; // the same for both files below, as ReFS may give it
    info.nNumberOfLinks = 1;
    info.nFileSizeLow = 7;
    FILE_ID_INFO a{};
    a.VolumeSerialNumber = 0x1234'0000'5678ULL;
    a.FileId.Identifier[0] = 0x42;
    a.FileId.Identifier[15] = 0x01;
    struct row {
        const char* what;
        void (*change)(FILE_ID_INFO&);
        bool same;
    };
    const std::vector<row> rows = {
        {"itself", [](FILE_ID_INFO&) {}, true},
        {"another upper half", [](FILE_ID_INFO& b) { b.FileId.Identifier[15] = 0x02; }, false},
        {"another byte of the upper half", [](FILE_ID_INFO& b) { b.FileId.Identifier[8] = 0x01; }, false},
        {"another lower half", [](FILE_ID_INFO& b) { b.FileId.Identifier[0] = 0x43; }, false},
        {"another volume, one low 32 bits", [](FILE_ID_INFO& b) { b.VolumeSerialNumber = 0x9999'0000'5678ULL; },
         false},
    };
    for (const row& r : rows) {
        FILE_ID_INFO b = a;
        r.change(b);
        expect(sys::same_file(sys::rules::identity(info, a), sys::rules::identity(info, b)) == r.same, r.what);
    }
    const sys::file_id id = sys::rules::identity(info, a);
    expect(id.index == 0x42 && id.index_high == std::uint64_t(1) << 56, "the ID's two halves, in order");
    expect(id.size == 7 && id.links == 1 && id.regular, "the rest from the handle");
    // A look asks FileStandardInfo for the rest, and comes to the same.
    FILE_STANDARD_INFO standard{};
    standard.EndOfFile.QuadPart = 7;
    standard.NumberOfLinks = 1;
    expect(sys::same_file(sys::rules::identity(a, standard), id), "one file, however it is looked at");
    standard.EndOfFile.QuadPart = LONGLONG(std::uint64_t(3) << 32 | 9);
    standard.NumberOfLinks = 4;
    const sys::file_id looked = sys::rules::identity(a, standard);
    expect(looked.size == (std::uint64_t(3) << 32 | 9) && looked.links == 4, "the size, all 64 bits, and the links");
    expect(looked.volume == a.VolumeSerialNumber && looked.index_high == id.index_high, "the ID's volume and ID");
    standard.Directory = TRUE;
    expect(!sys::rules::identity(a, standard).regular, "a directory is no regular file");
    struct refusal {
        DWORD error;
        bool unknown;
    };
    const std::vector<refusal> refusals = {{ERROR_INVALID_PARAMETER, true}, {ERROR_NOT_SUPPORTED, true},
                                           {ERROR_INVALID_FUNCTION, true},  {ERROR_ACCESS_DENIED, false},
                                           {ERROR_IO_DEVICE, false},        {ERROR_INVALID_HANDLE, false}};
    for (const refusal& r : refusals)
        expect(sys::rules::file_id_unknown(r.error) == r.unknown, "FileIdInfo refused with " + std::to_string(r.error));
}

// A security descriptor whose DACL allows `mask` to Everyone, or none; in
// the self-relative form, as GetKernelObjectSecurity gives it.
struct descriptor {
    alignas(SECURITY_DESCRIPTOR) unsigned char relative[512]{};
    PSECURITY_DESCRIPTOR get() { return relative; }
    explicit descriptor(DWORD mask, bool protect = false, bool with_dacl = true)
    {
        SECURITY_DESCRIPTOR sd{};
        alignas(ACL) unsigned char acl[256]{};
        unsigned char sid[SECURITY_MAX_SID_SIZE]{};
        DWORD n = sizeof sid;
        ::CreateWellKnownSid(WinWorldSid, nullptr, sid, &n);
        ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        PACL list = reinterpret_cast<PACL>(acl);
        ::InitializeAcl(list, sizeof acl, ACL_REVISION);
        ::AddAccessAllowedAce(list, ACL_REVISION, mask, sid);
        ::SetSecurityDescriptorDacl(&sd, with_dacl, with_dacl ? list : nullptr, FALSE);
        if (protect)
            ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        DWORD size = sizeof relative;
        if (!::MakeSelfRelativeSD(&sd, relative, &size))
            std::printf("MakeSelfRelativeSD: error %lu\n", ::GetLastError());
    }
};

// The same DACL is its entries, not its size.
void dacls()
{
    struct row {
        const char* what;
        descriptor a, b;
        bool same;
    };
    std::vector<row> rows;
    rows.push_back({"the same entries", descriptor(FILE_GENERIC_READ), descriptor(FILE_GENERIC_READ), true});
    rows.push_back({"one size, other rights", descriptor(FILE_GENERIC_READ), descriptor(FILE_ALL_ACCESS), false});
    rows.push_back({"protected or not", descriptor(FILE_GENERIC_READ, true), descriptor(FILE_GENERIC_READ), false});
    rows.push_back({"no DACL and one", descriptor(0, false, false), descriptor(FILE_GENERIC_READ), false});
    for (row& r : rows)
        expect(sys::rules::same_dacl(r.a.get(), r.b.get()) == r.same, r.what);
}

// What the new file takes of the original's attributes, and that its
// bytes are marked as changed.
void attributes()
{
    struct row {
        DWORD original, carried;
    };
    const std::vector<row> rows = {
        {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
        {0, FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE, FILE_ATTRIBUTE_ARCHIVE},
    };
    for (const row& r : rows)
        expect(sys::rules::carried_attributes(r.original) == r.carried,
               "attributes " + std::to_string(r.original) + " give " +
                   std::to_string(sys::rules::carried_attributes(r.original)));
}

// The creation time goes with the attributes; the other times are left to
// the file system, which dates the write.
void times()
{
    BY_HANDLE_FILE_INFORMATION original{};
    original.dwFileAttributes = FILE_ATTRIBUTE_HIDDEN;
    original.ftCreationTime = {0x89abcdef, 0x01c07385};
    original.ftLastWriteTime = {0x11111111, 0x01d00000};
    original.ftLastAccessTime = {0x22222222, 0x01d00000};
    const FILE_BASIC_INFO basic = sys::rules::carried_basic(original);
    expect(basic.CreationTime.QuadPart == 0x01c0738589abcdefLL, "the creation time, all 64 bits");
    expect(basic.LastWriteTime.QuadPart == 0 && basic.LastAccessTime.QuadPart == 0 && basic.ChangeTime.QuadPart == 0,
           "the other times left to the write");
    expect(basic.FileAttributes == (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE), "the attributes, archive set");
}

// A process that may not give files away keeps the new file its own; any
// other failure to set the owner fails the rewrite.
void owners()
{
    struct row {
        DWORD error;
        bool kept;
    };
    const std::vector<row> rows = {{ERROR_INVALID_OWNER, true}, {ERROR_ACCESS_DENIED, true},
                                   {ERROR_PRIVILEGE_NOT_HELD, true}, {ERROR_IO_DEVICE, false},
                                   {ERROR_DISK_FULL, false},        {ERROR_INVALID_HANDLE, false}};
    for (const row& r : rows)
        expect(sys::rules::owner_refusal_is_kept(r.error) == r.kept, "owner refused with " + std::to_string(r.error));
}

// A name is identified through its links; only the original's resolved
// path is opened as itself. The new file's mark is set and taken off
// through ON_CLOSE, which alone reaches a mark made at its birth.
void opens()
{
    expect(!(sys::rules::open_flags(false) & FILE_FLAG_OPEN_REPARSE_POINT), "a name leads through its links");
    expect(sys::rules::open_flags(true) & FILE_FLAG_OPEN_REPARSE_POINT, "a resolved path is opened as itself");
    for (bool itself : {false, true})
        expect(sys::rules::open_flags(itself) & FILE_FLAG_BACKUP_SEMANTICS, "directories open too");
    expect(sys::rules::disposition_flags(true) == (FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_ON_CLOSE),
           "marked: deleted as it is closed");
    expect(sys::rules::disposition_flags(false) == FILE_DISPOSITION_FLAG_ON_CLOSE, "unmarked: the mark taken off");
}

// A brief hold is waited out on a schedule that starts short and ends
// about a second after the first try, nine tries in all.
void retries()
{
    int total = 0, tries = 1;
    for (int refused = 1; sys::rules::retry_wait(refused) >= 0; ++refused, ++tries) {
        expect(refused == 1 || sys::rules::retry_wait(refused) > sys::rules::retry_wait(refused - 1),
               "each wait longer than the last, at " + std::to_string(refused));
        total += sys::rules::retry_wait(refused);
    }
    expect(sys::rules::retry_wait(1) <= 1, "the first wait is short");
    expect(tries == 9, "nine tries, not " + std::to_string(tries));
    expect(total >= 900 && total <= 1200, "about a second in all, not " + std::to_string(total) + " ms");
    expect(sys::rules::retry_wait(0) < 0 && sys::rules::retry_wait(100) < 0, "no wait outside the schedule");
}

// Which refusals another program's hold explains, from the answers that
// Windows gives for each, and from the look at the name after them.
void refusals()
{
    using sys::rules::refusal;
    using sys::rules::step;
    const sys::rules::name_look plain{FILE_ATTRIBUTE_ARCHIVE, 0, 0};
    const sys::rules::name_look read_only{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, 0, 0};
    const sys::rules::name_look pending{INVALID_FILE_ATTRIBUTES, ERROR_ACCESS_DENIED, 0};
    const sys::rules::name_look nothing{INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND, 0};
    const sys::rules::name_look held{FILE_ATTRIBUTE_ARCHIVE, 0, ERROR_SHARING_VIOLATION};
    const sys::rules::name_look guarded{FILE_ATTRIBUTE_ARCHIVE, 0, ERROR_ACCESS_DENIED};
    struct row {
        const char* what;
        step s;
        DWORD error;
        sys::rules::name_look look;
        refusal expected;
    };
    const std::vector<row> rows = {
        {"a rename in a sharing violation", step::rename, ERROR_SHARING_VIOLATION, plain, refusal::passing},
        {"a rename in a lock violation", step::rename, ERROR_LOCK_VIOLATION, plain, refusal::passing},
        {"a rename over a deletion pending", step::rename, ERROR_DELETE_PENDING, nothing, refusal::passing},
        {"a rename over a file open elsewhere", step::rename, ERROR_ACCESS_DENIED, plain, refusal::passing},
        {"a rename over a file held without shared deletion", step::rename, ERROR_ACCESS_DENIED, held,
         refusal::passing},
        {"a rename over a file whose deletion is pending", step::rename, ERROR_ACCESS_DENIED, pending,
         refusal::passing},
        {"a rename over a read-only file", step::rename, ERROR_ACCESS_DENIED, read_only, refusal::read_only},
        {"a rename over a read-only file on FAT", step::rename, ERROR_ALREADY_EXISTS, read_only,
         refusal::read_only},
        {"a rename over a read-only file, as the fault library says it", step::rename, ERROR_FILE_EXISTS, read_only,
         refusal::read_only},
        {"a name collision without the attribute", step::rename, ERROR_ALREADY_EXISTS, plain, refusal::lasting},
        {"a rename over a file whose ACL refuses its deletion", step::rename, ERROR_ACCESS_DENIED, guarded,
         refusal::lasting},
        {"a rename over a name gone", step::rename, ERROR_ACCESS_DENIED, nothing, refusal::lasting},
        {"a rename that fails on the disk", step::rename, ERROR_IO_DEVICE, plain, refusal::lasting},
        {"a create refused by the folder", step::create, ERROR_ACCESS_DENIED, nothing, refusal::lasting},
        {"a create of a name being deleted", step::create, ERROR_ACCESS_DENIED, pending, refusal::passing},
        {"a create of a name another's file holds", step::create, ERROR_ACCESS_DENIED, plain, refusal::taken},
        {"a create in a sharing violation", step::create, ERROR_SHARING_VIOLATION, nothing, refusal::passing},
        {"a create on a write-protected disk", step::create, ERROR_WRITE_PROTECT, nothing, refusal::lasting},
        {"a removal in a sharing violation", step::remove, ERROR_SHARING_VIOLATION, plain, refusal::passing},
        {"a removal of a file being deleted", step::remove, ERROR_ACCESS_DENIED, pending, refusal::passing},
        {"a removal the ACL refuses", step::remove, ERROR_ACCESS_DENIED, plain, refusal::lasting},
        {"a removal of a read-only file", step::remove, ERROR_ACCESS_DENIED, read_only, refusal::lasting},
    };
    for (const row& r : rows)
        expect(sys::rules::classify(r.s, r.error, r.look) == r.expected, r.what);
}

// The POSIX rename falls back to the plain one only where the class or its
// flags are refused; its flags replace the original by POSIX semantics.
// Only NTFS and ReFS have new files born marked. A lookup's error is never
// the folder's refusal. A logoff or a shutdown ends nothing.
void volumes_and_events()
{
    for (DWORD e : {ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION})
        expect(sys::rules::rename_ex_refused(e), "the POSIX rename refused with " + std::to_string(e));
    for (DWORD e : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_IO_DEVICE, ERROR_ALREADY_EXISTS})
        expect(!sys::rules::rename_ex_refused(e), "a rename's own refusal, " + std::to_string(e));
    expect(sys::rules::rename_flags == (FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS),
           "replace, by POSIX semantics");
    struct name_row {
        const wchar_t* name;
        bool marked;
    };
    const std::vector<name_row> names = {{L"NTFS", true},  {L"ReFS", true},   {L"ntfs", true},    {L"FAT32", false},
                                         {L"FAT", false},  {L"exFAT", false}, {L"NTFS4", false},  {L"", false},
                                         {nullptr, false}, {L"CSVFS", false}, {L"UDF", false}};
    for (const name_row& r : names)
        expect(sys::rules::born_marked_on(r.name, false) == r.marked, "born marked on a file system so named");
    // A share's server names its own file system: NTFS, mostly.
    for (const name_row& r : names)
        expect(!sys::rules::born_marked_on(r.name, true), "never born marked on a remote volume");
    struct lookup_row {
        DWORD error;
        int expected;
    };
    using sys::rules::windows_error;
    const std::vector<lookup_row> lookups = {{ERROR_ACCESS_DENIED, 0},
                                             {ERROR_WRITE_PROTECT, 0},
                                             {ERROR_INVALID_FUNCTION, windows_error + ERROR_INVALID_FUNCTION},
                                             {ERROR_UNRECOGNIZED_VOLUME, windows_error + ERROR_UNRECOGNIZED_VOLUME},
                                             {ERROR_PATH_NOT_FOUND, ENOENT}};
    for (const lookup_row& r : lookups)
        expect(sys::rules::lookup_errno(r.error) == r.expected, "a lookup failed with " + std::to_string(r.error));
    // Each volume has its own facts, whichever was met first; past the
    // table's size the newest is asked again, and the others are kept.
    sys::rules::per_volume<int, 3> facts;
    facts.of(0x1111) = 1;
    expect(facts.of(0x2222) == 0, "a second volume is asked anew");
    facts.of(0x2222) = 2;
    expect(facts.of(0x1111) == 1 && facts.of(0x2222) == 2, "each volume keeps its own");
    facts.of(0x3333) = 3;
    expect(facts.of(0x4444) == 0 && facts.of(0x1111) == 1 && facts.of(0x2222) == 2, "the oldest kept past the size");
    for (DWORD e : {DWORD(CTRL_C_EVENT), DWORD(CTRL_BREAK_EVENT), DWORD(CTRL_CLOSE_EVENT)})
        expect(sys::rules::ends_run(e), "event " + std::to_string(e) + " ends the run");
    for (DWORD e : {DWORD(CTRL_LOGOFF_EVENT), DWORD(CTRL_SHUTDOWN_EVENT)})
        expect(!sys::rules::ends_run(e), "event " + std::to_string(e) + " ends nothing");
}

// A name in the working folder, by the absolute path that no MAX_PATH
// limits: in \\?\ form from each form of folder that GetCurrentDirectoryW
// gives, and refused only past what Windows takes.
void long_paths()
{
    const std::wstring deep = L"C:\\" + std::wstring(300, L'd');
    const std::wstring deepest = L"C:\\" + std::wstring(sys::rules::longest_path - 12, L'd');
    struct row {
        std::wstring folder;
        const char* name;
        std::wstring expected; // empty: refused
    };
    const std::vector<row> rows = {
        {L"C:\\data\\batch", ".1.in", L"\\\\?\\C:\\data\\batch\\.1.in"},
        {L"C:\\", "1.in", L"\\\\?\\C:\\1.in"},
        {L"\\\\server\\share\\batch", "1.in", L"\\\\?\\UNC\\server\\share\\batch\\1.in"},
        {L"\\\\server\\share\\", "1.in", L"\\\\?\\UNC\\server\\share\\1.in"},
        {L"\\\\?\\C:\\data", "1.in", L"\\\\?\\C:\\data\\1.in"},
        {L"\\\\?\\UNC\\server\\share", "1.in", L"\\\\?\\UNC\\server\\share\\1.in"},
        {L"\\\\.\\C:\\data", "1.in", L"\\\\.\\C:\\data\\1.in"},
        {L"", "1.in", L"1.in"},
        {deep, ".1.in", L"\\\\?\\" + deep + L"\\.1.in"},
        // 32767 units in all, and one past them.
        {deepest, "1.in", L"\\\\?\\" + deepest + L"\\1.in"},
        {deepest, ".1.in", L""},
        {L"C:\\" + std::wstring(40000, L'd'), "1.in", L""},
    };
    static wchar_t path[sys::rules::longest_path + 1];
    for (const row& r : rows) {
        std::wmemset(path, L'#', std::size(path));
        const std::size_t n = sys::rules::long_path(r.folder, r.name, path, std::size(path));
        const std::wstring got = n ? std::wstring(path, n) : L"";
        const std::string what = "folder of " + std::to_string(r.folder.size()) + " units with " + r.name;
        expect(got == r.expected && (n == 0 || path[n] == L'\0'),
               what + ": " + std::to_string(n) + " units, not " + std::to_string(r.expected.size()));
    }
    expect(sys::rules::long_path(L"C:\\data", "1.in", path, 17) == 16 &&
               sys::rules::long_path(L"C:\\data", "1.in", path, 16) == 0,
           "no path past its room");
}

} // namespace

// An in-place original is held sharing reading and deletion, never
// writing, and with the right to be cut; only another program's open that
// the hold does not share is waited out as a brief hold.
void holds()
{
    using namespace sys::rules;
    expect((held_sharing & FILE_SHARE_WRITE) == 0, "the hold shares no writing");
    expect((held_sharing & FILE_SHARE_DELETE) != 0, "the hold shares deletion, which a POSIX rename needs");
    expect((held_sharing & FILE_SHARE_READ) != 0, "the hold shares reading");
    expect((held_access & GENERIC_WRITE) != 0 && (held_access & GENERIC_READ) != 0, "the hold reads and cuts");
    for (DWORD e : {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION})
        expect(held_elsewhere(e), "held elsewhere: " + std::to_string(e));
    for (DWORD e : {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER, ERROR_IO_DEVICE})
        expect(!held_elsewhere(e), "a refusal of its own: " + std::to_string(e));
}

// The times of a file, which the looks compare, as the file system gives
// them in 100-nanosecond units; what the looks make of them is the
// portable machine's, which the explorer tests.
void looks()
{
    using namespace sys::rules;
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.QuadPart = 133000000000000000;
    basic.ChangeTime.QuadPart = 133000000000000007;
    const sys::file_id read = identity(sys::file_id{.volume = 1, .index = 2, .regular = true, .size = 11}, basic);
    expect(read.written == 13300000000000000000u, "LastWriteTime in nanoseconds");
    expect(read.changed == 13300000000000000700u, "ChangeTime in nanoseconds");
    expect(read.size == 11 && read.index == 2, "the rest kept");
    expect(carries >= 1, "carried again at least once");
}

// Which volumes are remote: the protocol's answer, the drive type, or a
// path in the UNC form, any one of them.
void remotes()
{
    struct row {
        bool answered;
        UINT type;
        bool unc, remote;
    };
    const std::vector<row> rows = {
        {false, DRIVE_FIXED, false, false},   {false, DRIVE_REMOVABLE, false, false},
        {false, DRIVE_UNKNOWN, false, false}, {false, DRIVE_RAMDISK, false, false},
        {true, DRIVE_FIXED, false, true},     {false, DRIVE_REMOTE, false, true},
        {false, DRIVE_UNKNOWN, true, true},   {true, DRIVE_REMOTE, true, true},
    };
    for (const row& r : rows)
        expect(sys::rules::remote_volume(r.answered, r.type, r.unc) == r.remote,
               "remote: " + std::to_string(r.answered) + " " + std::to_string(r.type) + " " + std::to_string(r.unc));
}

// The turn's mutex: every session's namespace first, then the session's
// own where that is refused, and nothing else; a DACL that lets signed-in
// users wait on it and release it, and no more; a name from the folder's
// identity.
void turns()
{
    using namespace sys::rules;
    expect(std::size(turn_namespaces) == 2 && std::wcscmp(turn_namespaces[0], L"Global\\") == 0 &&
               std::wcscmp(turn_namespaces[1], L"Local\\") == 0,
           "Global\\ first, then Local\\");
    for (DWORD e : {ERROR_ACCESS_DENIED, ERROR_PRIVILEGE_NOT_HELD})
        expect(turn_refused(e), "a namespace refused: " + std::to_string(e));
    for (DWORD e : {ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND})
        expect(!turn_refused(e), "no namespace's refusal: " + std::to_string(e));
    expect(turn_access == (SYNCHRONIZE | MUTEX_MODIFY_STATE), "waited on and released, no more");
    PSECURITY_DESCRIPTOR sd = nullptr;
    expect(::ConvertStringSecurityDescriptorToSecurityDescriptorW(turn_dacl, SDDL_REVISION_1, &sd, nullptr) != 0,
           "the DACL parses");
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    expect(sd && ::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) && present && acl, "a DACL is there");
    if (acl) {
        expect(acl->AceCount == 1, "one entry");
        void* ace = nullptr;
        if (::GetAce(acl, 0, &ace)) {
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            expect(allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE, "an allowing entry");
            expect(allowed->Mask == turn_access, "for waiting and releasing alone");
            SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
            PSID users = nullptr;
            expect(::AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users) &&
                       ::EqualSid(const_cast<DWORD*>(&allowed->SidStart), users),
                   "for Authenticated Users");
            if (users)
                ::FreeSid(users);
        }
    }
    if (sd)
        ::LocalFree(sd);
    wchar_t name[64];
    turn_name(L"Global\\", 0x1234abcd, 0x1, 0xfedcba98, name);
    expect(std::wcscmp(name, L"Global\\tokstrip-1234abcd00000001fedcba98") == 0, "the folder's own name");
}

int main()
{
    turns();
    holds();
    looks();
    remotes();
    errors();
    crt_errors();
    words();
    reports();
    identities();
    file_ids();
    dacls();
    attributes();
    times();
    owners();
    opens();
    retries();
    refusals();
    volumes_and_events();
    long_paths();
    return seam_check::tally();
}
