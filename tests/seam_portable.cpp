// The POSIX seam as a POSIX system without Linux's extras builds it: no
// unnamed files (O_TMPFILE), no O_PATH, no extended attributes. Compiled
// with the program, and never linked, so that a guard that slips shows.
#include <fcntl.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#undef O_TMPFILE
#undef O_PATH
#undef __linux__
#include "sys_posix.cpp"
