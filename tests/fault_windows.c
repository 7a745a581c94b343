// Fault injection for the Windows program, under Wine: loaded into the
// program under test by inject.c, it puts itself in the program's import
// table in place of the C runtime's and the Windows API's file calls, and
// can fail one of them, or cut every read and write short. It takes the
// settings of fault.c (FAULT_CALL, FAULT_FILE, FAULT_NTH, FAULT_EVERY,
// FAULT_ERRNO, FAULT_SHORT, FAULT_LOG, FAULT_PAUSE, FAULT_RELEASE, FAULT_SWAP with
// FAULT_SWAP_TO, a symlink's target, or "=PATH" for a file to move there,
// which logs "refused" where Windows lets no file take the name), with errno
// values as Linux numbers them (or -N, for a Windows call, Windows error N
// itself, one that Linux has no number for), and three of its own, for what
// Linux sets from outside a process:
//
//   FAULT_ROOM=BYTES   a disk that fills: no file of the program's grows
//                      past BYTES (Linux: the file-size limit)
//   FAULT_OPEN_MAX=N   at most N files open at once, the three standard
//                      ones among them (Linux: prlimit --nofile)
//   FAULT_PID=PATH     the process id, as the program sees it, written there
//   FAULT_WINERROR=N   in place of FAULT_ERRNO, a Windows error, such as 1920
//                      (or a list, paired as FAULT_ERRNO's): a C runtime
//                      call fails as the C runtime reports it, with the
//                      errno its table gives (EACCES for 19 to 36, EINVAL for
//                      an error it lacks) and N kept in _doserrno; an API
//                      call with N as GetLastError gives it
//   FAULT_KEEP_MARK=1  a file system that takes a deletion mark off in word
//                      only: the call that clears it succeeds, and does
//                      nothing; the handle's standard information still
//                      says the deletion is pending. With "quiet", it says
//                      nothing of it, and the file is deleted as the handle
//                      is closed, under the name it has then. With "born",
//                      a file system that also takes the check of a mark
//                      made at birth (FileDispositionInfoEx, which Wine
//                      refuses) and keeps the first clear it is asked for,
//                      quietly; every later clear goes to Wine as it is.
//                      "born-said" is the same, saying so of that clear.
//   FAULT_REMOTE=1     a network share: FileRemoteProtocolInfo answers for
//                      each of the program's files, as for one over SMB
//
// ENOSYS (38) fails a Windows call with ERROR_INVALID_FUNCTION, as volumes
// that the Mount Manager does not know answer a path's lookup.
//
// and one for what Linux has no call for:
//
//   CreateFileW of the working folder "." itself        opendir
//   FAULT_PATH_PAST=K  a GetFinalPathNameByHandleW that the fault strikes
//                      answers with a length K past its buffer's size (0:
//                      the size itself), as for a path that does not fit,
//                      and leaves the buffer as it was
//
// It counts each call as the Linux call that means the same:
//
//   _open, CreateFileW for writing or a new file,
//     ReOpenFile (by the name its handle was opened by)  open
//   CreateFileW for no data, GetFileAttributesA         stat
//   _read, _write, _close and CloseHandle               read, write, close
//   GetFileInformationByHandle, and ...Ex for
//     FileStandardInfo                                  fstat
//   GetFileInformationByHandleEx for FileIdInfo         fileid (Linux has none)
//   _chsize, _chsize_s                                  ftruncate
//   _commit, FlushFileBuffers                           fsync
//   GetFinalPathNameByHandleW                           readlinkat
//   SetFileInformationByHandle: the file's attributes   fchmod
//     a deletion mark set / taken off (Ex too)         unlink / linkat
//     a rename (FileRenameInfo or FileRenameInfoEx)    rename
//   DeleteFileW                                         unlink
//   Get/SetKernelObjectSecurity: the DACL               xattr
//     the owner and group                               fchown
//
// Only the program's own files count: names in the working directory, and
// the descriptors and handles opened from them. A new file of the
// program's (.tokstrip-*) goes by ".", as an unnamed one does on Linux.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

enum { max_fd = 512, max_handle = 4096, max_name = 64, max_calls = 8 };

static char fd_names[max_fd][max_name];
static struct {
    HANDLE h;
    char name[max_name];
} handle_names[max_handle];
static wchar_t cwd[32768];

// The files the program has open through the calls below: descriptors, and
// handles that no descriptor has taken over.
static unsigned char fd_open[max_fd];
static HANDLE handles_open[max_handle];
static long open_now = 3;

#include "fault_lists.h"

// Linux's errno, as the C runtime numbers it and as the Windows API's error.
static int crt_errno(int e)
{
    switch (e) {
    case 36: return ENAMETOOLONG;
    case 39: return ENOTEMPTY;
    case 40: return ELOOP;
    case 95: return EOPNOTSUPP;
    default: return e;
    }
}

// The errno that the C runtime gives a Windows error it keeps, as its
// _dosmaperr does: a few by name, the sharing and lock errors and their
// neighbours (19 to 36) as EACCES, any other as EINVAL.
static int crt_mapped(DWORD e)
{
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_BROKEN_PIPE: return EPIPE;
    default: return e >= ERROR_WRITE_PROTECT && e <= ERROR_SHARING_BUFFER_EXCEEDED ? EACCES : EINVAL;
    }
}

static DWORD win_error(int e)
{
    if (e < 0)
        return (DWORD)-e;
    switch (e) {
    case 1: return ERROR_PRIVILEGE_NOT_HELD;
    case 2: return ERROR_FILE_NOT_FOUND;
    case 4: return ERROR_OPERATION_ABORTED;
    case 5: return ERROR_IO_DEVICE;
    case 12: return ERROR_NOT_ENOUGH_MEMORY;
    case 13: return ERROR_ACCESS_DENIED;
    case 17: return ERROR_FILE_EXISTS;
    case 18: return ERROR_NOT_SAME_DEVICE;
    case 22: return ERROR_INVALID_PARAMETER;
    case 24: return ERROR_TOO_MANY_OPEN_FILES;
    case 26: return ERROR_SHARING_VIOLATION; // ETXTBSY: the file is in use
    case 28: return ERROR_DISK_FULL;
    case 30: return ERROR_WRITE_PROTECT;
    case 36: return ERROR_FILENAME_EXCED_RANGE;
    case 38: return ERROR_INVALID_FUNCTION;
    case 39: return ERROR_DIR_NOT_EMPTY;
    case 40: return ERROR_CANT_RESOLVE_FILENAME;
    case 95: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
    }
}

// The leaf of a path in the working directory, or NULL for any other.
static const char* own_path(const wchar_t* path, char* out)
{
    const wchar_t* leaf = path;
    if (wcsncmp(path, L"\\\\?\\", 4) == 0 || wcsncmp(path, L"\\??\\", 4) == 0)
        path += 4;
    const wchar_t* slash = wcsrchr(path, L'\\');
    if (slash) {
        const size_t n = wcslen(cwd);
        if ((size_t)(slash - path) != n || _wcsnicmp(path, cwd, n) != 0)
            return NULL;
        leaf = slash + 1;
    } else if (wcschr(path, L'/')) {
        return NULL;
    } else {
        leaf = path;
    }
    if (wcslen(leaf) >= max_name)
        return NULL;
    if (wcsncmp(leaf, L".tokstrip-", 10) == 0) {
        strcpy(out, ".");
        return out;
    }
    size_t i = 0;
    for (; leaf[i]; ++i)
        out[i] = leaf[i] < 128 ? (char)leaf[i] : '?';
    out[i] = '\0';
    return out;
}

static const char* own_name(const char* path, char* out)
{
    wchar_t wide[max_name];
    size_t i = 0;
    for (; path[i] && i + 1 < max_name; ++i)
        wide[i] = (unsigned char)path[i];
    wide[i] = 0;
    return strlen(path) < max_name ? own_path(wide, out) : NULL;
}

static const char* own_fd(int fd) { return fd >= 0 && fd < max_fd && fd_names[fd][0] ? fd_names[fd] : NULL; }

static size_t slot(HANDLE h) { return ((size_t)h >> 2) % max_handle; }

static const char* own_handle(HANDLE h)
{
    const size_t s = slot(h);
    return handle_names[s].h == h && handle_names[s].name[0] ? handle_names[s].name : NULL;
}

static void name_handle(HANDLE h, const char* name)
{
    const size_t s = slot(h);
    handle_names[s].h = h;
    strcpy(handle_names[s].name, name);
}

static void forget_handle(HANDLE h)
{
    if (own_handle(h))
        handle_names[slot(h)].name[0] = '\0';
}

enum { linux_rename = 82, linux_symlink = 88 };

// A Linux system call on two paths: from here, the syscall instruction
// goes to the Linux kernel itself.
static long linux_call(long number, const char* a, const char* b)
{
    long r;
    __asm__ volatile("syscall" : "=a"(r) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
    return r;
}

static void log_line(const char* line)
{
    const char* log = getenv("FAULT_LOG");
    if (!log)
        return;
    HANDLE f = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
    DWORD put = 0;
    if (f != INVALID_HANDLE_VALUE) {
        WriteFile(f, line, (DWORD)strlen(line), &put, NULL);
        CloseHandle(f);
    }
}

// The Windows error of FAULT_WINERROR that the last call to fail fails
// with, or 0.
static DWORD struck_winerror;

// Whether this call on name is one to fail; if so, the errno it fails with
// (0 for a write that moves nothing) is in *error, or the Windows error in
// struck_winerror. `family` is the name it
// is counted by (xattr), `exact` the Linux call it stands for (fsetxattr).
// FAULT_CALL, FAULT_FILE, FAULT_NTH and FAULT_ERRNO may be lists, paired
// by place, as fault.c takes them.
static int inject_as(const char* family, const char* exact, const char* name, int* error)
{
    const int which = strike(family, exact, name);
    if (which < 0)
        return 0;
    // The log comes before the pause, so that a test sees the call held.
    char line[2 * max_name];
    snprintf(line, sizeof line, "%s %s\n", family, name);
    log_line(line);
    const long pause = setting("FAULT_PAUSE");
    const char* release = getenv("FAULT_RELEASE");
    const int watched = release && *release;
    const long step = watched ? 1 : pause;
    for (long waited = 0; waited < pause && !(watched && GetFileAttributesA(release) != INVALID_FILE_ATTRIBUTES);
         waited += step)
        Sleep((DWORD)step);
    const char* swap = getenv("FAULT_SWAP");
    if (swap && *swap) {
        const char* to = getenv("FAULT_SWAP_TO");
        if (!to)
            abort();
        // Wine makes no symlink, and moves the file that one leads to: the
        // link is made as another Linux process would make it, by Linux's
        // own calls, in the working directory, which is Wine's too.
        if (to[0] != '=') {
            if (linux_call(linux_symlink, to, ".fault-swap") != 0 ||
                linux_call(linux_rename, ".fault-swap", swap) != 0)
                abort();
        // No process can replace a file that another holds open without
        // shared deletion, as the program holds its input: the log says
        // that this swap could not come.
        } else if (!MoveFileExA(to + 1, swap, MOVEFILE_REPLACE_EXISTING)) {
            if (GetLastError() != ERROR_SHARING_VIOLATION && GetLastError() != ERROR_ACCESS_DENIED)
                abort();
            log_line("refused\n");
        }
    }
    const char* errors = getenv("FAULT_ERRNO");
    char e[32] = "0";
    if (errors && !word(errors, strchr(errors, ',') ? which : 0, e, sizeof e))
        strcpy(e, "0");
    *error = (int)strtol(e, NULL, 10);
    const char* winerrors = getenv("FAULT_WINERROR");
    struck_winerror = 0;
    if (winerrors && word(winerrors, strchr(winerrors, ',') ? which : 0, e, sizeof e))
        struck_winerror = (DWORD)strtoul(e, NULL, 10);
    const int goes_ahead = (swap && *swap) || pause > 0;
    return !goes_ahead || *error != 0 || struck_winerror != 0;
}

static int inject(const char* call, const char* name, int* error) { return inject_as(call, call, name, error); }

// A C runtime call fails with the errno, or as the C runtime gives the
// Windows error.
static void crt_fail(int error)
{
    if (struck_winerror) {
        errno = crt_mapped(struck_winerror);
        _doserrno = struck_winerror;
    } else {
        errno = crt_errno(error);
    }
}

static int crt_fails(const char* call, const char* name)
{
    int error = 0;
    if (!inject(call, name, &error))
        return 0;
    crt_fail(error);
    return 1;
}

static int win_fails_as(const char* call, const char* exact, const char* name)
{
    int error = 0;
    if (!inject_as(call, exact, name, &error))
        return 0;
    SetLastError(struck_winerror ? struck_winerror : win_error(error));
    return 1;
}

static int win_fails(const char* call, const char* name) { return win_fails_as(call, call, name); }

// Whether FAULT_OPEN_MAX leaves no room for one more open file; if so, the
// open fails as it would at the limit.
static int at_open_limit(void)
{
    const long most = setting("FAULT_OPEN_MAX");
    return most > 0 && open_now >= most;
}

static void opened_handle(HANDLE h)
{
    for (size_t i = 0; i < max_handle; ++i)
        if (!handles_open[i]) {
            handles_open[i] = h;
            ++open_now;
            return;
        }
}

// Whether h was one of the program's open handles, which it no longer is.
static int closed_handle(HANDLE h)
{
    for (size_t i = 0; i < max_handle; ++i)
        if (handles_open[i] == h) {
            handles_open[i] = NULL;
            --open_now;
            return 1;
        }
    return 0;
}

// How much of a write of n bytes at the descriptor's offset FAULT_ROOM
// lets through: all of it, what fits, or nothing, when the file is full.
static unsigned room_for(int fd, unsigned n)
{
    const long room = setting("FAULT_ROOM");
    if (room <= 0)
        return n;
    const __int64 at = _lseeki64(fd, 0, SEEK_CUR);
    if (at < 0 || at >= room)
        return 0;
    return (unsigned)(room - at) < n ? (unsigned)(room - at) : n;
}

static unsigned shorten(unsigned n)
{
    const long most = setting("FAULT_SHORT");
    return most > 0 && n > (unsigned)most ? (unsigned)most : n;
}

static int fake_open(const char* path, int flags, ...)
{
    int mode = 0;
    if (flags & _O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    char name[max_name];
    const char* own = own_name(path, name);
    if (crt_fails("open", own)) {
        // The C runtime gives a file in use (Linux's ETXTBSY, 26) as
        // EACCES, and keeps the Windows error beside it.
        if (errno == 26) {
            errno = EACCES;
            _doserrno = ERROR_SHARING_VIOLATION;
        }
        return -1;
    }
    if (at_open_limit()) {
        errno = EMFILE;
        return -1;
    }
    const int fd = _open(path, flags, mode);
    if (fd >= 0 && fd < max_fd) {
        fd_open[fd] = 1;
        ++open_now;
    }
    if (own && fd >= 0 && fd < max_fd) {
        strcpy(fd_names[fd], own);
        name_handle((HANDLE)_get_osfhandle(fd), own);
    }
    return fd;
}

static int fake_read(int fd, void* buf, unsigned n)
{
    if (crt_fails("read", own_fd(fd)))
        return -1;
    return _read(fd, buf, own_fd(fd) ? shorten(n) : n);
}

static int fake_write(int fd, const void* buf, unsigned n)
{
    int error = 0;
    if (own_fd(fd) && inject("write", own_fd(fd), &error)) {
        crt_fail(error);
        return error == 0 && !struck_winerror ? 0 : -1;
    }
    if (!own_fd(fd))
        return _write(fd, buf, n);
    const unsigned fits = room_for(fd, n);
    if (fits == 0 && n > 0) {
        errno = ENOSPC;
        return -1;
    }
    return _write(fd, buf, shorten(fits));
}

// The handles whose deletion mark FAULT_KEEP_MARK kept, and the paths that
// a quiet one deletes as it is closed.
static HANDLE kept_marks[max_handle];

static int keeps_marks(void) { return getenv("FAULT_KEEP_MARK") && *getenv("FAULT_KEEP_MARK"); }
static int keeps_born(void) { return keeps_marks() && strncmp(getenv("FAULT_KEEP_MARK"), "born", 4) == 0; }
static int keeps_quietly(void)
{
    return keeps_marks() &&
           (strcmp(getenv("FAULT_KEEP_MARK"), "quiet") == 0 || strcmp(getenv("FAULT_KEEP_MARK"), "born") == 0);
}
static int clears_kept; // how many clears FAULT_KEEP_MARK has kept

static int kept(HANDLE h)
{
    for (size_t i = 0; i < max_handle; ++i)
        if (kept_marks[i] == h)
            return 1;
    return 0;
}

static void keep(HANDLE h)
{
    for (size_t i = 0; i < max_handle && !kept(h); ++i)
        if (!kept_marks[i])
            kept_marks[i] = h;
}

// Forgets h, about to be closed; where its mark was kept quietly, whether
// its file is to be deleted then, as the file system would, by `path`.
static wchar_t kept_path[32768];
static int closing_kept(HANDLE h)
{
    const int deletes = kept(h) && keeps_quietly() && GetFinalPathNameByHandleW(h, kept_path, 32768, 0) > 0;
    for (size_t i = 0; i < max_handle; ++i)
        if (kept_marks[i] == h)
            kept_marks[i] = NULL;
    return deletes;
}

static int fake_close(int fd)
{
    char name[max_name] = "";
    if (own_fd(fd)) {
        strcpy(name, fd_names[fd]);
        fd_names[fd][0] = '\0';
        forget_handle((HANDLE)_get_osfhandle(fd));
    }
    if (fd >= 0 && fd < max_fd && fd_open[fd]) {
        fd_open[fd] = 0;
        --open_now;
    }
    const int deletes = fd >= 0 && closing_kept((HANDLE)_get_osfhandle(fd));
    const int r = _close(fd);
    if (deletes)
        DeleteFileW(kept_path);
    return crt_fails("close", name[0] ? name : NULL) ? -1 : r;
}

static int fake_commit(int fd) { return crt_fails("fsync", own_fd(fd)) ? -1 : _commit(fd); }

static int fake_chsize(int fd, long size)
{
    return crt_fails("ftruncate", own_fd(fd)) ? -1 : _chsize(fd, size);
}

static errno_t fake_chsize_s(int fd, __int64 size)
{
    return crt_fails("ftruncate", own_fd(fd)) ? errno : _chsize_s(fd, size);
}

static int fake_open_osfhandle(intptr_t h, int flags)
{
    const int fd = _open_osfhandle(h, flags);
    if (fd >= 0 && fd < max_fd && closed_handle((HANDLE)h)) {
        fd_open[fd] = 1;
        ++open_now;
    }
    const char* own = own_handle((HANDLE)h);
    if (own && fd >= 0 && fd < max_fd)
        strcpy(fd_names[fd], own);
    return fd;
}

static HANDLE WINAPI fake_CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                      DWORD creation, DWORD flags, HANDLE tmpl)
{
    char name[max_name];
    const char* own = own_path(path, name);
    const int data = (access & (GENERIC_READ | GENERIC_WRITE | FILE_READ_DATA | FILE_WRITE_DATA)) != 0;
    // The working folder itself, opened to take the run's turn there, is
    // Linux's open of the directory; what is asked of it then counts as
    // nothing, as on Linux.
    const int folder = wcscmp(path, L".") == 0;
    if (win_fails(folder ? "opendir" : data || creation != OPEN_EXISTING ? "open" : "stat", own))
        return INVALID_HANDLE_VALUE;
    if (at_open_limit()) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW(path, access, share, sa, creation, flags, tmpl);
    if (h != INVALID_HANDLE_VALUE)
        opened_handle(h);
    if (own && !folder && h != INVALID_HANDLE_VALUE)
        name_handle(h, own);
    return h;
}

// The original of an in-place index, opened again through the handle that
// found it, to be held: it goes by that handle's name.
static HANDLE WINAPI fake_ReOpenFile(HANDLE from, DWORD access, DWORD share, DWORD flags)
{
    char name[max_name] = "";
    if (own_handle(from))
        strcpy(name, own_handle(from));
    if (win_fails("open", name[0] ? name : NULL))
        return INVALID_HANDLE_VALUE;
    if (at_open_limit()) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = ReOpenFile(from, access, share, flags);
    if (h != INVALID_HANDLE_VALUE)
        opened_handle(h);
    if (name[0] && h != INVALID_HANDLE_VALUE)
        name_handle(h, name);
    return h;
}

static BOOL WINAPI fake_CloseHandle(HANDLE h)
{
    char name[max_name] = "";
    if (own_handle(h))
        strcpy(name, own_handle(h));
    forget_handle(h);
    (void)closed_handle(h);
    const int deletes = closing_kept(h);
    const BOOL r = CloseHandle(h);
    if (deletes)
        DeleteFileW(kept_path);
    return win_fails("close", name[0] ? name : NULL) ? FALSE : r;
}

static BOOL WINAPI fake_GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info)
{
    return win_fails("fstat", own_handle(h)) ? FALSE : GetFileInformationByHandle(h, info);
}

static DWORD WINAPI fake_GetFinalPathNameByHandleW(HANDLE h, LPWSTR path, DWORD size, DWORD flags)
{
    const char* past = getenv("FAULT_PATH_PAST");
    if (!win_fails("readlinkat", own_handle(h)))
        return GetFinalPathNameByHandleW(h, path, size, flags);
    return past && *past ? size + (DWORD)strtoul(past, NULL, 10) : 0;
}

static BOOL WINAPI fake_GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if ((kind == FileIdInfo && win_fails("fileid", own_handle(h))) ||
        (kind == FileStandardInfo && win_fails("fstat", own_handle(h))))
        return FALSE;
    if (kind == FileRemoteProtocolInfo && own_handle(h) && getenv("FAULT_REMOTE") && *getenv("FAULT_REMOTE")) {
        FILE_REMOTE_PROTOCOL_INFO* remote = info;
        memset(remote, 0, size);
        remote->StructureVersion = 1;
        remote->StructureSize = sizeof *remote;
        remote->Protocol = 0x00020000; // WNNC_NET_SMB
        return TRUE;
    }
    const BOOL r = GetFileInformationByHandleEx(h, kind, info, size);
    if (r && kind == FileStandardInfo && kept(h) && !keeps_quietly())
        ((FILE_STANDARD_INFO*)info)->DeletePending = TRUE;
    return r;
}

static BOOL WINAPI fake_SetFileInformationByHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                                   DWORD size)
{
    const char* call = "fchmod";
    const char* own = own_handle(h);
    char target[max_name];
    if (kind == FileDispositionInfo)
        call = ((FILE_DISPOSITION_INFO*)info)->DeleteFile ? "unlink" : "linkat";
    else if (kind == (FILE_INFO_BY_HANDLE_CLASS)21) // FileDispositionInfoEx: FILE_DISPOSITION_FLAG_DELETE
        call = ((FILE_DISPOSITION_INFO_EX*)info)->Flags & 1 ? "unlink" : "linkat";
    else if (kind == FileRenameInfo || kind == (FILE_INFO_BY_HANDLE_CLASS)22) { // FileRenameInfoEx
        // A rename is known by the name it makes.
        FILE_RENAME_INFO* r = info;
        wchar_t path[32768];
        const size_t n = r->FileNameLength / sizeof(wchar_t);
        if (own && n < 32768) {
            wmemcpy(path, r->FileName, n);
            path[n] = 0;
            own = own_path(path, target);
        }
        call = "rename";
    }
    if (win_fails(call, own))
        return FALSE;
    // The check of a mark made at birth sets it as it is: taken.
    if (own && kind == (FILE_INFO_BY_HANDLE_CLASS)21 && strcmp(call, "unlink") == 0 && keeps_born())
        return TRUE;
    if (own && strcmp(call, "linkat") == 0 && keeps_marks() && (!keeps_born() || clears_kept == 0)) {
        ++clears_kept;
        keep(h);
        return TRUE;
    }
    return SetFileInformationByHandle(h, kind, info, size);
}

static BOOL WINAPI fake_FlushFileBuffers(HANDLE h)
{
    return win_fails("fsync", own_handle(h)) ? FALSE : FlushFileBuffers(h);
}

static BOOL WINAPI fake_DeleteFileW(LPCWSTR path)
{
    char name[max_name];
    return win_fails("unlink", own_path(path, name)) ? FALSE : DeleteFileW(path);
}

static DWORD WINAPI fake_GetFileAttributesA(LPCSTR path)
{
    char name[max_name];
    return win_fails("stat", own_name(path, name)) ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path);
}

static BOOL WINAPI fake_GetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd,
                                                DWORD size, LPDWORD needed)
{
    return win_fails_as("xattr", "fgetxattr", own_handle(h)) ? FALSE : GetKernelObjectSecurity(h, what, sd, size, needed);
}

static BOOL WINAPI fake_SetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd)
{
    const int owners = (what & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0;
    return win_fails_as(owners ? "fchown" : "xattr", owners ? "fchown" : "fsetxattr", own_handle(h)) ? FALSE : SetKernelObjectSecurity(h, what, sd);
}

// The turn's mutex, counted by the namespace its name is in ("Global" or
// "Local"), as a system that refuses one of them would.
static HANDLE WINAPI fake_CreateMutexExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access)
{
    char space[16] = "";
    for (size_t i = 0; name && name[i] && name[i] != L'\\' && i + 1 < sizeof space; ++i)
        space[i] = (char)name[i];
    return win_fails("mutex", space) ? NULL : CreateMutexExW(sa, name, flags, access);
}

// The MinGW runtime looks _chsize_s up in msvcrt at run time, past the
// import table.
static FARPROC WINAPI fake_GetProcAddress(HMODULE module, LPCSTR name)
{
    if ((ULONG_PTR)name > 0xffff && strcmp(name, "_chsize_s") == 0)
        return (FARPROC)(void*)fake_chsize_s;
    return GetProcAddress(module, name);
}

static const struct {
    const char* name;
    void* fake;
} fakes[] = {
    {"_open", (void*)fake_open},
    {"_read", (void*)fake_read},
    {"_write", (void*)fake_write},
    {"_close", (void*)fake_close},
    {"_commit", (void*)fake_commit},
    {"_chsize", (void*)fake_chsize},
    {"_chsize_s", (void*)fake_chsize_s},
    {"_open_osfhandle", (void*)fake_open_osfhandle},
    {"CreateFileW", (void*)fake_CreateFileW},
    {"ReOpenFile", (void*)fake_ReOpenFile},
    {"CloseHandle", (void*)fake_CloseHandle},
    {"GetFileInformationByHandle", (void*)fake_GetFileInformationByHandle},
    {"GetFileInformationByHandleEx", (void*)fake_GetFileInformationByHandleEx},
    {"GetFinalPathNameByHandleW", (void*)fake_GetFinalPathNameByHandleW},
    {"SetFileInformationByHandle", (void*)fake_SetFileInformationByHandle},
    {"FlushFileBuffers", (void*)fake_FlushFileBuffers},
    {"DeleteFileW", (void*)fake_DeleteFileW},
    {"GetFileAttributesA", (void*)fake_GetFileAttributesA},
    {"GetKernelObjectSecurity", (void*)fake_GetKernelObjectSecurity},
    {"SetKernelObjectSecurity", (void*)fake_SetKernelObjectSecurity},
    {"CreateMutexExW", (void*)fake_CreateMutexExW},
    {"GetProcAddress", (void*)fake_GetProcAddress},
};

// Puts the fakes in the program's import table, by the names it imports.
static void patch(HMODULE program)
{
    unsigned char* base = (unsigned char*)program;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress); d->Name; ++d) {
        IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const char* name = (const char*)((IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData))->Name;
            for (size_t i = 0; i < sizeof fakes / sizeof *fakes; ++i) {
                if (strcmp(name, fakes[i].name) != 0)
                    continue;
                DWORD old = 0;
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
                slots->u1.Function = (ULONG_PTR)fakes[i].fake;
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            }
        }
    }
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void)self;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        const DWORD n = GetCurrentDirectoryW(32768, cwd);
        if (n > 3 && cwd[n - 1] == L'\\')
            cwd[n - 1] = 0;
        const char* pid = getenv("FAULT_PID");
        if (pid && *pid) {
            FILE* f = fopen(pid, "w");
            if (f) {
                fprintf(f, "%lu", GetCurrentProcessId());
                fclose(f);
            }
        }
        patch(GetModuleHandleW(NULL));
    }
    return TRUE;
}
