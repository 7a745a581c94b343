// The files that the in-place tests rewrite: a token whose output is its
// own input, behind leading whitespace. A long one fills the buffer and
// more; a short one does not.
#pragma once

#include "harness.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>

namespace suite::in_place {

inline const std::string long_token = pattern(over_two_buffers);
inline const std::string long_old = big(4096, '\n') + long_token + " tail\n";
inline const std::string short_token = "short";
inline const std::string short_old = "  short\n tail\n";

// Runs the program as an ordinary user, who owns the scratch directory and
// what is in it: as nobody when the suite is root, whom permission bits do
// not stop. Empty when that cannot be done.
inline std::optional<std::vector<std::string>> as_owner(const Scratch& scratch)
{
    if (geteuid() != 0)
        return std::vector<std::string>{};
    const struct passwd* nobody = getpwnam("nobody");
    if (!nobody || access("/usr/bin/setpriv", X_OK) != 0)
        return std::nullopt;
    fs::permissions(scratch.root(), fs::perms(0755));
    if (chown(scratch.work().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return std::nullopt;
    for (const auto& e : fs::recursive_directory_iterator(scratch.work()))
        if (lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            return std::nullopt;
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                    "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
}

} // namespace suite::in_place
