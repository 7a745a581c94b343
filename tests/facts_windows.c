// The facts about Windows files that the Windows seam rests on and that
// Wine runs, each measured in a folder of its own: what the hold's sharing
// refuses and lets through, what the plain rename does to a target that is
// open, and what a write and SetFileTime do to FileBasicInfo's ChangeTime.
// A model of the Windows file system keeps exactly these rules. Each row is
// printed with what was seen; a row that fails names its fact, and the
// status is 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static wchar_t folder[MAX_PATH];

static const wchar_t* path(const wchar_t* name)
{
    static wchar_t buf[2 * MAX_PATH];
    swprintf(buf, sizeof buf / sizeof *buf, L"%ls\\%ls", folder, name);
    return buf;
}

static HANDLE open_file(const wchar_t* name, DWORD access, DWORD sharing, DWORD how)
{
    return CreateFileW(path(name), access, sharing, NULL, how, FILE_ATTRIBUTE_NORMAL, NULL);
}

static const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The hold of an in-place original, as the seam takes it.
static const DWORD held_access = GENERIC_READ | GENERIC_WRITE, held_sharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

static HANDLE make_file(const wchar_t* name, const char* bytes)
{
    HANDLE h = open_file(name, GENERIC_READ | GENERIC_WRITE | DELETE, all, CREATE_ALWAYS);
    DWORD n = 0;
    if (h != INVALID_HANDLE_VALUE)
        WriteFile(h, bytes, (DWORD)strlen(bytes), &n, NULL);
    return h;
}

// What an open that was tried came to.
static const char* opened(HANDLE h)
{
    static char buf[64];
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return "opened";
    }
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION)
        return "ERROR_SHARING_VIOLATION";
    if (e == ERROR_ACCESS_DENIED)
        return "ERROR_ACCESS_DENIED";
    snprintf(buf, sizeof buf, "error %lu", e);
    return buf;
}

static LONGLONG now(void)
{
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    return ((LONGLONG)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

// Waits until the clock has passed a file's change time by more than a
// tick of the host's coarse clock, from which Wine's file times come, so
// that a time that can move shows that it moved.
static void tick_past(LONGLONG change)
{
    while (now() < change + 200000)
        Sleep(1);
}

static FILE_BASIC_INFO basic(HANDLE h)
{
    FILE_BASIC_INFO b;
    memset(&b, 0, sizeof b);
    GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b);
    return b;
}

static char seen[256];

static const char* hold_against_others(void)
{
    CloseHandle(make_file(L"f", " hello world"));
    HANDLE hold = open_file(L"f", held_access, held_sharing, OPEN_EXISTING);
    if (hold == INVALID_HANDLE_VALUE)
        return "the hold was refused";
    char writer[64];
    snprintf(writer, sizeof writer, "%s", opened(open_file(L"f", GENERIC_WRITE, all, OPEN_EXISTING)));
    snprintf(seen, sizeof seen, "writer: %s; reader: %s", writer,
             opened(open_file(L"f", GENERIC_READ, all, OPEN_EXISTING)));
    CloseHandle(hold);
    return seen;
}

static const char* hold_against_writer(void)
{
    HANDLE writer = make_file(L"f", " hello world");
    snprintf(seen, sizeof seen, "%s", opened(open_file(L"f", held_access, held_sharing, OPEN_EXISTING)));
    CloseHandle(writer);
    return seen;
}

static const char* rename_over(HANDLE target_hold)
{
    static char buf[64];
    HANDLE fresh = make_file(L"new", "hello");
    const wchar_t* target = path(L"f");
    const size_t chars = wcslen(target);
    const DWORD size = (DWORD)(sizeof(FILE_RENAME_INFO) + chars * sizeof(wchar_t));
    FILE_RENAME_INFO* info = (FILE_RENAME_INFO*)calloc(1, size);
    info->ReplaceIfExists = TRUE;
    info->FileNameLength = (DWORD)(chars * sizeof(wchar_t));
    memcpy(info->FileName, target, chars * sizeof(wchar_t));
    const BOOL renamed = SetFileInformationByHandle(fresh, FileRenameInfo, info, size);
    const DWORD e = GetLastError();
    free(info);
    CloseHandle(fresh);
    if (target_hold != INVALID_HANDLE_VALUE)
        CloseHandle(target_hold);
    if (renamed)
        return "renamed";
    snprintf(buf, sizeof buf, "%s", e == ERROR_ACCESS_DENIED ? "ERROR_ACCESS_DENIED" : "another error");
    return buf;
}

static const char* plain_rename(void)
{
    CloseHandle(make_file(L"f", " hello world"));
    char held[64];
    snprintf(held, sizeof held, "%s", rename_over(open_file(L"f", held_access, held_sharing, OPEN_EXISTING)));
    snprintf(seen, sizeof seen, "over the held target: %s; over it closed: %s", held,
             rename_over(INVALID_HANDLE_VALUE));
    return seen;
}

static const char* change_time_after(int put_back)
{
    HANDLE h = make_file(L"f", " hello world");
    const FILE_BASIC_INFO before = basic(h);
    tick_past(before.ChangeTime.QuadPart);
    DWORD n = 0;
    SetFilePointer(h, 1, NULL, FILE_BEGIN);
    WriteFile(h, "HELLO", 5, &n, NULL);
    if (put_back) {
        FILETIME written;
        written.dwLowDateTime = (DWORD)before.LastWriteTime.QuadPart;
        written.dwHighDateTime = (DWORD)(before.LastWriteTime.QuadPart >> 32);
        SetFileTime(h, NULL, NULL, &written);
    }
    const FILE_BASIC_INFO after = basic(h);
    CloseHandle(h);
    snprintf(seen, sizeof seen, "LastWriteTime %s, ChangeTime %s",
             after.LastWriteTime.QuadPart == before.LastWriteTime.QuadPart ? "same" : "moved",
             after.ChangeTime.QuadPart == before.ChangeTime.QuadPart ? "same" : "moved");
    return seen;
}

static const char* change_time_after_write(void) { return change_time_after(0); }
static const char* change_time_after_set_file_time(void) { return change_time_after(1); }

struct fact {
    const char* words; // the fact, as the model states it
    const char* how;   // how it is measured
    const char* (*measure)(void);
    const char* expected;
};

static const struct fact facts[] = {
    {"a handle that shares reading and deletion, no writing, makes another open for writing fail with a sharing "
     "violation, and lets an open for reading through",
     "the hold (GENERIC_READ|GENERIC_WRITE, FILE_SHARE_READ|FILE_SHARE_DELETE), then CreateFileW for GENERIC_WRITE "
     "and for GENERIC_READ, each sharing everything",
     hold_against_others, "writer: ERROR_SHARING_VIOLATION; reader: opened"},
    {"a handle open for writing, sharing everything, makes the hold fail with a sharing violation",
     "a handle for writing sharing everything, then the hold", hold_against_writer, "ERROR_SHARING_VIOLATION"},
    {"the plain rename (FileRenameInfo, ReplaceIfExists) is refused with access denied over a target that a "
     "handle sharing deletion holds open, and replaces it once that handle is closed",
     "SetFileInformationByHandle(FileRenameInfo) of a new file over the held target, then over it unheld",
     plain_rename, "over the held target: ERROR_ACCESS_DENIED; over it closed: renamed"},
    {"a write moves FileBasicInfo's LastWriteTime and ChangeTime",
     "FileBasicInfo; once the clock has ticked, WriteFile of 5 bytes at 1, FileBasicInfo", change_time_after_write,
     "LastWriteTime moved, ChangeTime moved"},
    {"a write whose LastWriteTime SetFileTime puts back leaves ChangeTime moved",
     "FileBasicInfo; once the clock has ticked, WriteFile of 5 bytes at 1, SetFileTime to the LastWriteTime read, "
     "FileBasicInfo",
     change_time_after_set_file_time, "LastWriteTime same, ChangeTime moved"},
};

int main(void)
{
    wchar_t temp[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, temp))
        return 2;
    swprintf(folder, MAX_PATH, L"%lstokstrip-facts-%lu", temp, GetCurrentProcessId());
    int failures = 0;
    for (size_t i = 0; i < sizeof facts / sizeof *facts; i++) {
        if (!CreateDirectoryW(folder, NULL))
            return 2;
        const char* got = facts[i].measure();
        const int holds = strcmp(got, facts[i].expected) == 0;
        if (holds)
            printf("holds: %s\n  seen: %s\n", facts[i].words, got);
        else
            printf("FAILED: the fact that %s\n  does not hold\n  measured by: %s\n  expected: %s\n  seen: %s\n",
                   facts[i].words, facts[i].how, facts[i].expected, got);
        failures += !holds;
        DeleteFileW(path(L"f"));
        DeleteFileW(path(L"new"));
        RemoveDirectoryW(folder);
    }
    return failures ? 1 : 0;
}
