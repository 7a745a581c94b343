// The platform seam: unbuffered files, file identity, and the replacement of
// a file by a new one, for POSIX and for Windows. The batch loop sees only
// what is declared in namespace sys.
#pragma once

#include <cstdint>

namespace sys {

// What a file is known by: on POSIX its device and inode, on Windows its
// volume serial number and file index. On POSIX it also carries what a file
// made to replace it takes over: the permission bits and the owner.
struct file_id {
    std::uint64_t volume = 0, index = 0;
    bool regular = false;
    std::uint32_t mode = 0, owner = 0, group = 0;
};

// Whether two names lead to one regular file, by a hard link or a symlink.
inline bool same_file(const file_id& a, const file_id& b)
{
    return a.regular && b.regular && a.volume == b.volume && a.index == b.index;
}

} // namespace sys

#ifdef _WIN32
#include "sys_windows.hpp"
#else
#include "sys_posix.hpp"
#endif
