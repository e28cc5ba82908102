// Ordering of Debian version strings as apt repositories need it.
#pragma once

#include <string_view>

namespace depotsync::repository::apt {

// −1, 0 or 1 as version `a` is older than, equal to or newer than `b`. The
// epoch before the first ":" decides first (0 when absent or not a number); the
// rest, revision included, is compared as alternating runs of non-digits (a
// tilde sorts before everything, even the end of the run; letters before other
// characters) and digits (numerically, leading zeros ignored).
int DebVerCmp(std::string_view a, std::string_view b);

}  // namespace depotsync::repository::apt
