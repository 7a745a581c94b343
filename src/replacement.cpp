// sys::replacement, which the batch loop uses, run by the one rewrite in
// place (replace.cpp) over this platform's steps. The tests' explorer runs
// the same machine over its models instead, without this file.
#include "replace.hpp"

namespace sys {
namespace {

// At namespace scope, where a static in a function would be guarded by the
// C++ runtime library, which the program does without.
replace::machine rewrite(replace::platform());

replace::machine& the_machine() { return rewrite; }

} // namespace

outcome replacement::create(const char* name, const file_id& like, int original)
{
    active_ = true;
    return the_machine().create(name, like, original);
}

int replacement::fd() const { return the_machine().fd(); }
bool replacement::stopped() const { return the_machine().stopped(); }
bool replacement::wanted() const { return the_machine().wanted(); }
outcome replacement::commit() { return the_machine().commit(); }
outcome replacement::cut(std::uint64_t size) { return the_machine().cut(size); }

bool replacement::discard()
{
    const bool clean = the_machine().discard();
    if (active_)
        holds_ = the_machine().holds();
    active_ = false;
    return clean;
}

const char* replacement::left() const { return the_machine().left(); }

} // namespace sys
