/* The floor for a batch of small files: the system calls that tokstrip makes
 * for each index of 1.in ... 100.in with separate outputs, and nothing else.
 * A token must fit in one read. With -o, each output is opened without
 * O_TRUNC and examined first, and cut only when it holds bytes.
 *
 * Usage: same_calls [-o] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "buffer.hpp"

static char buf[TOKSTRIP_BUFFER_KIB * 1024];

static int white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int main(int argc, char** argv)
{
    const int examine = argc > 1 && strcmp(argv[1], "-o") == 0;
    char name[16];
    struct stat st;
    for (int i = 1; i <= 100; ++i) {
        snprintf(name, sizeof name, "%d.in", i);
        int fd = openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0)
            return 1;
        ssize_t got = read(fd, buf, sizeof buf);
        close(fd);
        if (got < 0)
            return 1;
        char* p = buf;
        char* end = buf + got;
        while (p != end && white(*p))
            ++p;
        char* start = p;
        while (p != end && !white(*p))
            ++p;
        snprintf(name, sizeof name, ".%d.in", i);
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (examine ? 0 : O_TRUNC);
        fd = openat(AT_FDCWD, name, flags, 0666);
        if (fd < 0)
            return 1;
        if (examine && (fstat(fd, &st) != 0 || (st.st_size != 0 && ftruncate(fd, 0) != 0)))
            return 1;
        if (write(fd, start, (size_t)(p - start)) != p - start || close(fd) != 0)
            return 1;
    }
    return 0;
}
