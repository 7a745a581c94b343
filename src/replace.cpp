// The rewrite of a file in place, for every platform: an output that is
// its own input gets a new file, which takes the original's place whole or
// not at all, or where the directory takes no new file, one cut.
//
// The states of one index, and what holds in each. "The original" is the
// file that was read; `leaf` is its name in its directory (every symlink
// followed once), `temp` the new file's (".tokstrip-<pid>").
//
//   found      The original is open (for writing, as the output was
//              opened). Nothing else is held or named. A kill or a power
//              loss leaves every name as it was.
//   held       Writers are kept out of the original where the platform can
//              (a Linux lease, a Windows share mode): `excluded_`. Else
//              every look from here on compares the change time too.
//              Checked: `leaf` leads to the original, unchanged since it
//              was read (`checked_`). Nothing is named.
//   made       The new file is open for writing: unnamed (it goes with its
//              last descriptor), or named `temp` and marked for deletion
//              (it goes as it is closed, or the run dies), or named `temp`
//              alone, with the stops held (a kill that cannot be held,
//              or a power loss, leaves it, holding what of the token was
//              written). The token is copied in.
//   carried    The new file carries what the original carries, as a status
//              taken after the carry shows it, and is flushed. An unnamed
//              file has its name `temp` now, the stops held from before.
//              `temp` holds the token whole (`named_`, `holds_` token).
//   unmarked   (Where new files are marked.) The mark is off, the stops
//              held: a kill that cannot be held leaves `temp`, whole.
//   exchanged  (Where two names can trade.) `leaf` holds the token, `temp`
//              the original. Checked there, unchanged, with its exclusion
//              whole, it is removed: `placed_`. Anything else is traded
//              back, once: `leaf` holds what it held, and `temp` what came
//              back, which is removed only if it is the new file, unchanged
//              and unopened; else it is left, and named (`left_`). A kill
//              here leaves the original, whole, under `temp`.
//   placed     `leaf` holds the token, on disk once its directory (or on
//              Windows the file) is flushed; `temp` holds nothing. The
//              original is removed from its last name: a writer that its
//              exclusion held back writes there, and the run says so.
//   cut        (Where the directory takes no new file.) The original, open
//              for writing, is cut to the token in one step, once a status
//              taken under the cut's own exclusion shows it unchanged.
//
// Nothing is ever removed that the run does not hold open and has not just
// checked; whatever else has a name the run gave is left, and named, with
// what it holds.

#include "replace.hpp"

#include <cerrno>
#include <cstdio>

namespace replace {

using sys::same_file;
using sys::same_node;
using sys::unchanged;

// Whether the original, as `now` shows it, is still as `then` saw it: the
// same file, unwritten, and where writers have not been kept out since,
// with the same change time, which a write whose times were put back still
// moves.
outcome machine::check(const file_id& then, const file_id& now) const
{
    if (!same_file(now, like_))
        return outcome::replaced;
    if (!unchanged(then, now) || (!since_checked_ && now.changed != then.changed))
        return outcome::changed;
    return outcome::done;
}

// Whether the exclusion is still whole, where writers are kept out.
outcome machine::kept() { return excluded_ ? s_.kept() : outcome::done; }

// Once the original has lost its name: an open that had found it by that
// name, and that the exclusion held back, writes into a file that is gone,
// and the run says so.
outcome machine::kept_to_the_end()
{
    const outcome kept_now = kept();
    return kept_now == outcome::opened ? outcome::late : kept_now;
}

// What the original carries, as the last look saw it, carried again where
// it is no longer what was carried.
outcome machine::carried()
{
    const int still = s_.carried_still();
    return still > 0 ? outcome::done : still == 0 ? carry_again() : outcome::failed;
}

bool machine::hold()
{
    if (!stops_)
        stops_ = s_.hold_stops();
    return stops_;
}

void machine::release()
{
    if (stops_)
        s_.release_stops();
    stops_ = false;
}

void machine::leave(leftover what)
{
    const int error = errno;
    std::snprintf(left_, sizeof left_, "%s", s_.shown());
    holds_ = what;
    named_ = false;
    errno = error;
}

outcome machine::create(const char* output, const file_id& like, int original)
{
    active_ = true;
    excluded_ = since_checked_ = wanted_ = named_ = marked_ = placed_ = false;
    holds_ = leftover::token;
    like_ = checked_ = like;
    made_ = {};
    left_[0] = '\0';

    file_id seen{};
    bool told = false;
    if (!s_.find(output, original, seen, told))
        return outcome::failed;
    if (told && !same_file(seen, like_))
        return outcome::replaced;
    switch (s_.exclude()) {
    case exclusion::busy: return outcome::busy;
    case exclusion::failed: return outcome::failed;
    case exclusion::held: excluded_ = true; break;
    case exclusion::none: break;
    }
    // The look covers what came between the read and the exclusion, and
    // stands for the exclusion where none can be had.
    if (!told) {
        file_id now{};
        if (!s_.look(name::original, now))
            return errno == ENOENT ? outcome::replaced : outcome::failed;
        if (const outcome there = check(like_, now); there != outcome::done)
            return there;
        checked_ = now;
        since_checked_ = excluded_;
    }
    return make();
}

// The new file: unnamed where the file system makes one; else named from
// the start, with the stops held from before it has its name, and marked
// for deletion where the volume takes a mark, so that no stop leaves it.
outcome machine::make()
{
    const step unnamed = s_.make_unnamed();
    if (unnamed == step::done) {
        born_ = birth::unnamed;
        return outcome::done;
    }
    if (unnamed == step::failed)
        return outcome::failed;
    if (!hold())
        return outcome::failed;
    for (int attempt = 0; attempt < sys::new_file_tries; ++attempt) {
        const outcome made = s_.make(attempt, born_);
        if (made == outcome::failed && errno == EEXIST)
            continue;
        if (made != outcome::done) {
            release();
            return made;
        }
        named_ = true;
        marked_ = born_ == birth::marked;
        if (!marked_ && s_.here().marks) {
            // A kill between the birth and the mark leaves the file, empty.
            if (!s_.mark(true))
                return outcome::failed;
            marked_ = true;
        }
        if (marked_)
            release();
        else
            s_.watch_fresh();
        return outcome::done;
    }
    release();
    errno = EEXIST;
    return outcome::failed;
}

bool machine::stopped() const { return stops_ && s_.stopped(); }

bool machine::wanted()
{
    wanted_ = wanted_ || kept() == outcome::opened;
    return wanted_;
}

// The new file carries what the original carries as it is now, not as it
// was read, and again if that changes while the new file is flushed, which
// is the long part of a large rewrite: a chmod or an ACL set meanwhile is
// kept. Each carry is checked against the status before it; where writers
// are not kept out, a change of status may be a write whose times were put
// back, and counts as one.
outcome machine::carry_all()
{
    for (int n = 0;; ++n) {
        file_id seen{};
        if (!s_.carry(seen))
            return outcome::failed;
        if (const outcome there = check(checked_, seen); there != outcome::done)
            return there;
        checked_ = seen;
        since_checked_ = excluded_;
        if (!s_.flush())
            return outcome::failed;
        if (born_ == birth::unnamed && !named_) {
            // From here to its place the new file has a name, and stops
            // wait; it is watched from before, so that an open of it shows.
            if (!hold())
                return outcome::failed;
            s_.watch_fresh();
            for (int attempt = 0; !named_; ++attempt) {
                if (attempt == sys::new_file_tries) {
                    errno = EEXIST;
                    return outcome::failed;
                }
                if (s_.name_fresh(attempt))
                    named_ = true;
                else if (errno != EEXIST)
                    return outcome::failed;
            }
            holds_ = leftover::token;
        }
        file_id now{};
        if (!s_.status(now))
            return outcome::failed;
        if (const outcome there = check(checked_, now); there != outcome::done)
            return there;
        if (now.changed == checked_.changed)
            break;
        if (s_.here().carries != 0 && n == s_.here().carries)
            return outcome::changed;
    }
    return kept();
}

// A change of status that came after the last carry, which the exclusion
// lets through, is carried too. What the carry finds under the name is
// told as it is: another file there is `replaced`, a write `changed`.
outcome machine::carry_again()
{
    file_id seen{};
    if (!s_.carry(seen) || !s_.flush())
        return outcome::failed;
    if (const outcome there = check(checked_, seen); there != outcome::done)
        return there;
    checked_ = seen;
    return outcome::done;
}

// The last look before a rename over the original's name: it leads to the
// original, as it was last checked, its exclusion whole, and what it
// carries carried.
outcome machine::last_look()
{
    file_id now{};
    if (!s_.look(name::original, now))
        return errno == ENOENT ? outcome::replaced : outcome::failed;
    if (const outcome there = check(checked_, now); there != outcome::done)
        return there;
    if (!excluded_)
        return outcome::done;
    if (const outcome kept_now = s_.kept(); kept_now != outcome::done)
        return kept_now;
    return carried();
}

outcome machine::commit()
{
    // A writer that the copy gave way to waits no longer than it must.
    if (wanted_)
        return outcome::opened;
    if (!s_.identify_fresh(made_))
        return outcome::failed;
    if (const outcome carried = carry_all(); carried != outcome::done)
        return carried;
    holds_ = leftover::token;
    return after_placed(s_.here().exchange ? exchange() : rename());
}

// The two names trade their files, and what then has `temp` is looked at:
// the original, unchanged since it was checked, its exclusion whole, is
// removed; anything else goes back.
outcome machine::exchange()
{
    const step traded = s_.exchange();
    if (traded == step::failed)
        return errno == ENOENT ? outcome::replaced : outcome::failed;
    if (traded != step::done)
        return rename();
    file_id out{};
    if (!s_.look(name::fresh, out)) {
        if (errno == ENOENT) {
            // Another process removed what came out, unseen: it may have
            // been a file saved over the original, and the token in place
            // stale. Nothing is left to remove, and the run says so.
            named_ = false;
            placed_ = true;
            return outcome::replaced;
        }
        // What came out cannot be told: it goes back, and the look's error
        // is what is reported.
        return trade_back(outcome::failed, errno);
    }
    // The trade itself moves the change time; the write time does not.
    if (!same_node(out, like_) || !unchanged(checked_, out))
        return trade_back(same_node(out, like_) ? outcome::changed : outcome::replaced, 0);
    // A writer that opened the original as the names were traded gets it
    // back; what it carries, changed then, is carried again.
    if (const outcome kept_now = kept(); kept_now != outcome::done)
        return trade_back(kept_now, errno);
    if (const outcome carried_now = carried(); carried_now != outcome::done)
        return trade_back(carried_now, errno);
    // A removal that fails leaves the original whole under `temp`, and
    // discard() tries again, once it has looked again.
    named_ = true;
    holds_ = leftover::original;
    placed_ = true;
    if (s_.remove() == step::done)
        named_ = false;
    return kept_to_the_end();
}

// What came out under `temp` was not the original as it was checked: it
// goes back, once, and `news` says what was found. The new file then comes
// out, and is removed if it is unchanged; anything else there is left, and
// named. With `news` failed, `error` is the failure to report.
outcome machine::trade_back(outcome news, int error)
{
    named_ = false;
    if (s_.exchange() != step::done) {
        leave(leftover::unknown);
        return outcome::failed;
    }
    named_ = true;
    holds_ = leftover::token;
    if (!remove_checked(made_) && holds_ == leftover::unknown)
        return outcome::failed;
    errno = error;
    return news;
}

// A rename over the original's name, which replaces whatever has the name
// then: the last look comes right before it. Where the volume renames only
// over a name that nobody holds open, the original is let go first. Where
// new files are marked, the mark comes off last, with the stops held.
outcome machine::rename()
{
    if (!s_.here().rename_holds && excluded_) {
        s_.let_go();
        excluded_ = since_checked_ = false;
    }
    if (const outcome there = last_look(); there != outcome::done)
        return there;
    if (s_.here().marks) {
        if (!hold())
            return outcome::failed;
        if (!s_.mark(false)) {
            release();
            return outcome::failed;
        }
        marked_ = false;
        // A file system that takes the mark off in word only would delete
        // the file under the original's name.
        if (s_.mark_stays()) {
            errno = ENOTSUP;
            return unrenamed(outcome::failed);
        }
    }
    for (int refused = 0;;) {
        const step renamed = s_.rename();
        if (renamed == step::done)
            break;
        outcome there = outcome::failed;
        if (renamed == step::refused) {
            // The volume takes only the rename that needs the original let
            // go, from now on: it is, and is looked at once more.
            s_.let_go();
            excluded_ = since_checked_ = false;
            there = last_look();
        } else if (renamed == step::passing && s_.wait(++refused)) {
            there = last_look();
        }
        if (there != outcome::done)
            return unrenamed(there);
    }
    named_ = false;
    placed_ = true;
    return kept_to_the_end();
}

// Ends a rename that was not made: marked again, the new file goes when it
// is closed; if not, discard() removes it by name, and the stops wait.
outcome machine::unrenamed(outcome ended)
{
    const int error = errno;
    if (s_.here().marks && s_.mark(true)) {
        marked_ = true;
        release();
    }
    errno = error;
    return ended;
}

// Once the new file has its place, the rename is to reach the disk, even
// where what came after it is reported. Where a mark kept by the file
// system would delete it as it is closed, it is closed, and the name looked
// at once: where it leads nowhere, the old bytes and the token are gone.
outcome machine::after_placed(outcome ended)
{
    if (!placed_)
        return ended;
    const bool look = s_.here().looks_after;
    if (look) {
        s_.let_go();
        excluded_ = false;
    }
    s_.placed();
    if (!look)
        return ended;
    s_.close_fresh();
    file_id now{};
    if (!s_.look(name::original, now)) {
        if (errno != ENOENT)
            return ended; // no word either way
        s_.mark_stayed();
        return outcome::lost;
    }
    return same_file(now, made_) ? ended : outcome::replaced;
}

// Removes the run's own file named `temp`, once it is checked to be `own`,
// unchanged, and (for the new file) unopened: anything else is left, and
// named.
bool machine::remove_checked(const file_id& own)
{
    file_id now{};
    if (!s_.look(name::fresh, now)) {
        if (errno == ENOENT) {
            named_ = false; // another process removed it
            return true;
        }
        leave(leftover::unknown);
        return false;
    }
    const outcome fresh = holds_ == leftover::token ? s_.untouched() : outcome::done;
    if (!unchanged(own, now) || fresh == outcome::opened) {
        leave(same_node(own, now) ? leftover::written : leftover::theirs);
        return false;
    }
    if (fresh == outcome::failed) {
        leave(leftover::unknown);
        return false;
    }
    if (s_.remove() != step::done) {
        leave(holds_);
        return false;
    }
    named_ = false;
    return true;
}

// The one cut leaves the token where nothing can stop it half way; the
// file must still hold what was read right before it, its status too.
outcome machine::cut(std::uint64_t size)
{
    const exclusion taken = s_.take_for_cut();
    if (taken == exclusion::busy)
        return outcome::busy;
    if (taken == exclusion::failed)
        return outcome::failed;
    file_id now{};
    if (!s_.status(now))
        return outcome::failed;
    if (!unchanged(like_, now) || now.changed != like_.changed)
        return outcome::changed;
    if (const outcome kept = taken == exclusion::held ? s_.kept() : outcome::done; kept != outcome::done)
        return kept;
    return s_.cut(size) ? outcome::done : outcome::failed;
}

// Drops the new file unless it has its place. The original is let go
// first, so that a writer that waits goes on before a large new file's
// pages are freed; what `temp` names is removed while both are still open,
// so that neither's number can pass to a file that would then pass the
// look. A stop held for a file that is left waits until the next call, so
// that what is left is reported first.
bool machine::discard()
{
    if (!active_) {
        release();
        return true;
    }
    active_ = false;
    const int error = errno;
    const bool alone = s_.here().fresh_alone;
    if (named_ && !marked_ && !alone) {
        file_id own = holds_ == leftover::original ? checked_ : made_;
        if (own.index == 0 && !s_.identify_fresh(own))
            leave(leftover::unknown);
        else
            (void)remove_checked(own);
    }
    s_.let_go();
    s_.close_fresh();
    if (named_ && !marked_ && alone) {
        if (s_.remove() == step::done)
            named_ = false;
        else
            leave(holds_);
    }
    excluded_ = false;
    s_.end();
    errno = error;
    return left_[0] == '\0';
}

} // namespace replace
