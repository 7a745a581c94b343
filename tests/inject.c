// Runs a Windows program with a DLL loaded into it before its first
// instruction: the process is made suspended, a thread of its own loads the
// DLL, and then it runs. Exits with the program's exit code. With
// INJECT_CTRL_C=ignored the program starts ignoring Ctrl-C, in a process
// group of its own, as cmd's "start /b" starts one.
//   inject DLL PROGRAM [ARGUMENTS...]
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    // The program's command line: this one's, from the program on.
    const wchar_t* line = GetCommandLineW();
    for (int skip = 0; skip < 2; ++skip) {
        int quoted = 0;
        while (*line && (quoted || (*line != L' ' && *line != L'\t'))) {
            if (*line == L'"')
                quoted = !quoted;
            ++line;
        }
        while (*line == L' ' || *line == L'\t')
            ++line;
    }
    static wchar_t command[32768];
    wcsncpy(command, line, 32767);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    const wchar_t* ctrl_c = _wgetenv(L"INJECT_CTRL_C");
    const DWORD group = ctrl_c && wcscmp(ctrl_c, L"ignored") == 0 ? CREATE_NEW_PROCESS_GROUP : 0;
    if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, CREATE_SUSPENDED | group, NULL, NULL, &si, &pi)) {
        fwprintf(stderr, L"inject: cannot start %ls: error %lu\n", argv[2], GetLastError());
        return 127;
    }
    const size_t size = (wcslen(argv[1]) + 1) * sizeof(wchar_t);
    void* remote = VirtualAllocEx(pi.hProcess, NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    LPTHREAD_START_ROUTINE load =
        (LPTHREAD_START_ROUTINE)(void*)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW");
    HANDLE t = remote && WriteProcessMemory(pi.hProcess, remote, argv[1], size, NULL)
                   ? CreateRemoteThread(pi.hProcess, NULL, 0, load, remote, 0, NULL)
                   : NULL;
    DWORD loaded = 0;
    if (!t || WaitForSingleObject(t, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeThread(t, &loaded) || !loaded) {
        fwprintf(stderr, L"inject: cannot load %ls: error %lu\n", argv[1], GetLastError());
        // By the handle of the process made above: no other can be named.
        TerminateProcess(pi.hProcess, 127);
        return 127;
    }
    CloseHandle(t);
    ResumeThread(pi.hThread);
    DWORD code = 1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}
