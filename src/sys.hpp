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

// A new file that takes the place of an existing one whole, or not at all.
// It is made beside the file that a name leads to, and renamed over that
// file only on commit(); until then, and whatever fails, the original is
// untouched. Each platform's header defines create, commit and discard.
class replacement {
public:
    replacement() = default;
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;
    ~replacement() { discard(); }

    int fd() const { return fd_; }

    // Makes the new file for the file that `name` leads to, with what
    // `like` says a replacement takes over.
    [[nodiscard]] bool create(const char* name, const file_id& like);

    // Flushes the new file to disk and puts it in the original's place.
    [[nodiscard]] bool commit();

    // Drops the new file, unless it has been committed.
    void discard();

private:
    static constexpr int longest = 4096; // room for any path either system gives
    char target_[longest] = "";          // the original, with every link resolved
    char temp_[longest + 32] = "";       // the new file's name before the rename
    int fd_ = -1;
    bool named_ = false; // whether temp_ names the new file
};

} // namespace sys

#ifdef _WIN32
#include "sys_windows.hpp"
#else
#include "sys_posix.hpp"
#endif
