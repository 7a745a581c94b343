// The platform seam: unbuffered files, their identity, and the replacement
// of a file by a new one. Declared once here; sys_posix.cpp and
// sys_windows.cpp define it. The batch loop sees only namespace sys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#ifdef _WIN32
#include <cwchar>
#else
#include <fcntl.h>
#include <signal.h>
#endif

namespace sys {

// What a file is known by: on POSIX its device and inode, on Windows its
// volume serial number and file index; and how many names it has. On POSIX
// it also carries what a file made to replace it takes over: the
// permission bits, set-ID bits included, and the owner and group.
struct file_id {
    std::uint64_t volume = 0, index = 0;
    bool regular = false;
    std::uint32_t links = 0;
    std::uint32_t mode = 0, owner = 0, group = 0;
};

// Whether two names lead to one regular file, by a hard link or a symlink.
inline bool same_file(const file_id& a, const file_id& b)
{
    return a.regular && b.regular && a.volume == b.volume && a.index == b.index;
}

// The error of a file that a name led to when it was read, and no longer
// leads to: another process has replaced it meanwhile.
inline constexpr int changed = -1;

// SIGPIPE and SIGXFSZ are ignored, so that a broken pipe or the file-size
// limit fails a write, to be reported, instead of ending the run.
void ignore_write_signals();

// The input, for reading; -1 with errno set if it cannot be opened.
int open_input(const char* name);

// Whether an input that failed to open with this error is simply not there.
bool absent(int error, const char* name);

// The output, for writing: created if missing, and neither followed past
// nor truncated unless said.
int open_output(const char* name, bool truncate);

// The output of a token read from the file `from`, opened and truncated,
// when it cannot be that file: no symlink, for an input with no other name.
// nullopt when that cannot be told this way; -1 with errno for a failure.
std::optional<int> open_unshared(const char* name, const file_id& from);

long read(int fd, char* buf, std::size_t n);
long write(int fd, const char* buf, std::size_t n);
// 0, or -1 with errno set. A descriptor is released even when its close fails.
int close(int fd);
[[nodiscard]] bool truncate(int fd);

[[nodiscard]] bool identify(int fd, file_id& id);
// The file that a name leads to, through any symlinks.
[[nodiscard]] bool identify(const char* name, file_id& id);

// A new file that takes the place of an existing one whole, or not at all.
// It is made in the directory of the file that a name leads to, checked
// there against the file that was read, and renamed over that file on
// commit(); until then, and whatever fails, the original is untouched.
class replacement {
public:
    replacement() = default;
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;
    ~replacement() { (void)discard(); }

    // The new file, open for writing.
    int fd() const { return fd_; }

    // Makes the new file for the file that `name` leads to, which must be
    // `like`, the file that was read; errno is `changed` when it is not.
    [[nodiscard]] bool create(const char* name, const file_id& like);

    // Takes over and closes `original`, the open file being replaced. Gives
    // the new file what the original has (owner, group, permission bits,
    // extended attributes and ACL; on Windows, ReplaceFileW carries them),
    // flushes it to disk, checks once more that the name still leads to
    // the original, and renames it into place.
    [[nodiscard]] bool commit(int original);

    // Drops the new file, unless it has been committed. False if a named
    // new file could not be removed; temp_name() then says what is left.
    [[nodiscard]] bool discard();

    // The name of the new file in the original's directory, while it has one.
    const char* temp_name() const { return shown_; }

private:
    int fd_ = -1;
    bool named_ = false; // whether the new file has a name to remove
    file_id like_{};
    char shown_[32] = ""; // the new file's name, as it is reported
#ifdef _WIN32
    static constexpr std::size_t longest = 32768; // any path Windows gives, in UTF-16 units
    wchar_t target_[longest] = L"";               // the original, with every link resolved
    wchar_t temp_[longest] = L"";                 // the new file, beside it
    wchar_t old_[longest] = L"";                  // where the original goes while it is replaced
#else
    bool held_ = false;    // whether the stop signals are being held
    sigset_t mask_{};      // the signal mask to restore then
    int dir_ = AT_FDCWD;   // the original's directory: the working one, or a handle
    char leaf_[256] = "";  // the original's name in dir_, never a symlink
    bool locate(const char* name);
    bool still_there() const;
    bool name_new(int attempt);
    bool hold_signals();
    void release_signals();
    bool carry(int original);
#endif
};

} // namespace sys
