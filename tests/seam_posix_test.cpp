// The POSIX seam's decisions, for this system and for those it is not: a
// plain POSIX system, FreeBSD's and NetBSD's answer to an open that must
// not follow a symlink, and macOS's flush. Plain C++, a table per decision.
#include "sys_posix_rules.hpp"

#include "seam_check.hpp"

#include <string>

namespace {

using seam_check::expect;

using sys::rules::system;

// FreeBSD's EMLINK and NetBSD's EFTYPE, as those systems number them.
constexpr int freebsd_emlink = 31, netbsd_eftype = 79;
constexpr system linux_system{ELOOP, true, true, true, false};
constexpr system freebsd{freebsd_emlink, false, false, false, false};
constexpr system netbsd{netbsd_eftype, false, false, false, false};
constexpr system macos{ELOOP, false, false, false, true};

// Only the system's own answer to O_NOFOLLOW is a symlink: on FreeBSD an
// ELOOP is a real loop, and on Linux an EMLINK is too many links.
void symlinks()
{
    struct row {
        const char* what;
        system s;
        int error;
        bool symlink;
    };
    for (const row& r : {row{"Linux, ELOOP", linux_system, ELOOP, true},
                         row{"Linux, EMLINK", linux_system, EMLINK, false},
                         row{"Linux, ENOENT", linux_system, ENOENT, false},
                         row{"POSIX, ELOOP", sys::rules::posix, ELOOP, true},
                         row{"FreeBSD, EMLINK", freebsd, freebsd_emlink, true},
                         row{"FreeBSD, ELOOP", freebsd, ELOOP, false},
                         row{"NetBSD, EFTYPE", netbsd, netbsd_eftype, true},
                         row{"NetBSD, ELOOP", netbsd, ELOOP, false},
                         row{"macOS, ELOOP", macos, ELOOP, true}})
        expect(sys::rules::met_symlink(r.s, r.error) == r.symlink, std::string("met_symlink: ") + r.what);
}

// A refusal that a plainer way answers sends the seam there; any other
// error, a full disk or a lost device, is a failure to report.
void refusals()
{
    struct row {
        int error;
        bool exchange, unnamed, attributes, lease;
    };
    // A lease that cannot be had sends the run to its looks; EAGAIN, another
    // process's open, never does.
    for (const row& r : {row{EINVAL, true, true, false, true}, row{ENOSYS, true, false, false, true},
                         row{EOPNOTSUPP, false, true, true, false}, row{EISDIR, false, true, false, false},
                         row{ENOENT, false, false, false, false}, row{EIO, false, false, false, false},
                         row{ENOSPC, false, false, false, false}, row{EACCES, false, false, false, true},
                         row{ENOLCK, false, false, false, true}, row{EAGAIN, false, false, false, false},
                         row{EWOULDBLOCK, false, false, false, false}, row{EBADF, false, false, false, false},
                         row{EXDEV, false, false, false, false}, row{0, false, false, false, false}}) {
        const std::string e = std::to_string(r.error);
        expect(sys::rules::exchange_refused(r.error) == r.exchange, "exchange_refused: " + e);
        expect(sys::rules::unnamed_refused(r.error) == r.unnamed, "unnamed_refused: " + e);
        expect(sys::rules::keeps_no_attributes(r.error) == r.attributes, "keeps_no_attributes: " + e);
        expect(sys::rules::lease_unavailable(r.error) == r.lease, "lease_unavailable: " + e);
    }
    expect(sys::rules::keeps_no_attributes(ENOTSUP), "keeps_no_attributes: ENOTSUP");
}

// A plain POSIX system has none of Linux's calls, and flushes with fsync.
void systems()
{
    constexpr system p = sys::rules::posix;
    expect(p.symlink_refusal == ELOOP && !p.exchange && !p.unnamed_files && !p.attributes && !p.full_flush,
           "POSIX has POSIX's calls alone");
#ifdef __linux__
    constexpr system h = sys::rules::here;
    expect(h.symlink_refusal == ELOOP && h.attributes && !h.full_flush, "Linux: ELOOP, attributes, fsync");
#ifdef RENAME_EXCHANGE
    expect(h.exchange, "Linux: the exchange");
#endif
#ifdef O_TMPFILE
    expect(h.unnamed_files, "Linux: unnamed files");
#endif
#endif
}

} // namespace

int main()
{
    symlinks();
    refusals();
    systems();
    return seam_check::tally();
}
