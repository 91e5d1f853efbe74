#pragma once

#include <string>
#include <vector>

namespace korvanectl {

/// The name in `names` nearest to `word` by edit distance (insertions, deletions,
/// substitutions and swaps of neighbours), or "" when none is close enough to be a slip.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names);

}  // namespace korvanectl
