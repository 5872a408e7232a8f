// Unmatched reasons: the int that key matching raises for a key that a set
// does not include, telling how much of the key's neighbourhood the sets
// tried can never include. The real-time miss cache records a miss by it, so
// a reason must never claim more than holds for every key it covers.
//
//  -1  nothing raised (no set consulted, or no entry said anything)
//   0  the key lies below no set's search base
//   1  a failed include pattern can match nothing in or below the key's
//      directory: the whole directory
//   2  a failed include pattern can match no name of the key's extension in
//      its directory (also: the key is below a search base whose expression
//      rejects it): names with the key's extension
//   3  a failed include pattern cannot match the key's name: the name only
//   4, 5, 6  an include pattern matched the key, and an exclude, a feature
//      or another pattern rejected it: the name only. (4 tells that the
//      pattern's name was "*" and the key lies in a subdirectory, 5 that it
//      was "*" with the key's extension, 6 that it named the key; none of
//      them makes the key's neighbours misses.)
//
// Combining (SetUnmatchedReason): the sets and entries tried all failed, so
// only what none of them can include is a miss; the narrower scope wins, and
// between two codes of one scope the larger. Header only, no state; any
// thread.
#pragma once

namespace OrvPluginIm {

// What a miss recorded for a reason covers, from narrowest to widest.
enum class EMissScope
{
    ExactName,
    Extension,
    WholeDirectory
};

inline EMissScope MissScopeOfReason(int reason)
{
    switch (reason) {
        case 3:
        case 4:
        case 5:
        case 6:
            return EMissScope::ExactName;
        case 2:
            return EMissScope::Extension;
        default:
            return EMissScope::WholeDirectory;
    }
}

}  // namespace OrvPluginIm
