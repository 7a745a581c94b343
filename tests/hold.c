// A Windows program that uses a file through its own handle, as another
// program would while a run rewrites it:
//
//   hold FILE                  holds it open for reading, as a program using
//                              it does: it may be read and written, but not
//                              deleted or replaced
//   hold FILE writing          holds it open for writing, sharing everything
//   hold FILE write AT BYTES   writes BYTES at offset AT, and closes it
//   hold FILE write-back AT BYTES
//                              the same, then puts LastWriteTime back as it
//                              was, with SetFileTime on its handle
//   hold FILE append BYTES     appends BYTES
//
// Each holder prints "held" once the file is open, and lets go when its
// standard input ends. Each writer prints "wrote", or "refused N" with the
// Windows error N that its open or write met, and ends with status 0 or 3.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int refused(void)
{
    printf("refused %lu\n", GetLastError());
    return 3;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const char* mode = argc > 2 ? argv[2] : "";
    const int holds = argc == 2 || (argc == 3 && strcmp(mode, "writing") == 0);
    if (holds) {
        // A reader shares no deletion, so that the file cannot be replaced;
        // a writer shares everything, as a log's writer does, so that only
        // a handle that shares no writing is refused by it.
        const int reads = argc == 2;
        HANDLE h = CreateFileA(argv[1], reads ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | (reads ? 0 : FILE_SHARE_DELETE), NULL, OPEN_EXISTING,
                               0, NULL);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        puts("held");
        fflush(stdout);
        while (getchar() != EOF)
            ;
        CloseHandle(h);
        return 0;
    }
    const int append = strcmp(mode, "append") == 0 && argc == 4;
    const int back = strcmp(mode, "write-back") == 0 && argc == 5;
    if (!append && !back && !(strcmp(mode, "write") == 0 && argc == 5))
        return 2;
    const char* bytes = argv[append ? 3 : 4];
    // Every sharing allowed, as a program that means to share the file asks:
    // only a handle that shares no writing refuses this open.
    HANDLE h = CreateFileA(argv[1], append ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES : GENERIC_WRITE | GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return refused();
    FILETIME written = {0, 0};
    if (back && !GetFileTime(h, NULL, NULL, &written))
        return refused();
    if (!append) {
        LARGE_INTEGER at;
        at.QuadPart = _strtoi64(argv[3], NULL, 10);
        if (!SetFilePointerEx(h, at, NULL, FILE_BEGIN))
            return refused();
    }
    DWORD put = 0;
    if (!WriteFile(h, bytes, (DWORD)strlen(bytes), &put, NULL) || put != strlen(bytes))
        return refused();
    if (back && !SetFileTime(h, NULL, NULL, &written))
        return refused();
    if (!CloseHandle(h))
        return refused();
    puts("wrote");
    return 0;
}
