// The files that the in-place tests rewrite: a token whose output is its
// own input, behind leading whitespace. A long one fills the buffer and
// more; a short one does not.
#pragma once

#include "harness.hpp"

namespace suite::in_place {

inline const std::string long_token = pattern(over_two_buffers);
inline const std::string long_old = big(4096, '\n') + long_token + " tail\n";
inline const std::string short_token = "short";
inline const std::string short_old = "  short\n tail\n";

} // namespace suite::in_place
