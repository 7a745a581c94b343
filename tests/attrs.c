// A Windows program that shows or sets what a file carries beside its bytes:
// its attributes and its DACL, in the security descriptor string format.
//   attrs show FILE            prints "ATTRIBUTES DACL", ATTRIBUTES in hex
//   attrs set FILE ATTRIBUTES DACL
#include <windows.h>

#include <sddl.h>
#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && wcscmp(argv[1], L"show") == 0) {
        const DWORD attributes = GetFileAttributesW(argv[2]);
        PSECURITY_DESCRIPTOR sd = NULL;
        PACL dacl = NULL;
        DWORD size = 0;
        static unsigned char buf[65536];
        LPWSTR text = NULL;
        HANDLE h = CreateFileW(argv[2], READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        (void)dacl;
        if (attributes == INVALID_FILE_ATTRIBUTES || h == INVALID_HANDLE_VALUE ||
            !GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, buf, sizeof buf, &size))
            return 1;
        sd = buf;
        if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                  &text, NULL))
            return 1;
        wprintf(L"%lx %ls\n", (unsigned long)attributes, text);
        return 0;
    }
    if (argc == 5 && wcscmp(argv[1], L"set") == 0) {
        PSECURITY_DESCRIPTOR sd = NULL;
        HANDLE h;
        if (!SetFileAttributesW(argv[2], wcstoul(argv[3], NULL, 16)))
            return 1;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(argv[4], SDDL_REVISION_1, &sd, NULL))
            return 1;
        h = CreateFileW(argv[2], WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (h == INVALID_HANDLE_VALUE || !SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd))
            return 1;
        CloseHandle(h);
        return 0;
    }
    return 2;
}
