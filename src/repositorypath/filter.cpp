/*
 * Applies filters that may be absent: the test for nullopt comes first, so the filter is
 * dereferenced only when it exists.
 */
#include "repositorypath/filter.h"

#include <algorithm>

namespace depotsync::repositorypath {

Filter NewFilter(std::string filter_str) { return Filter(std::move(filter_str)); }

bool IsZero(const std::optional<Filter>& filter) { return !filter || filter->IsZero(); }

bool MatchString(const std::optional<Filter>& filter, std::string_view s) {
  return !filter || filter->MatchString(s);
}

bool MatchRepositoryPath(const std::optional<Filter>& filter, const RepositoryPath& rp) {
  return !filter || filter->MatchRepositoryPath(rp);
}

// One zero filter in the list makes it match every string.
bool FilterSlice::MatchString(std::string_view s) const {
  return std::any_of(begin(), end(), [s](const Filter& f) { return f.MatchString(s); });
}

}  // namespace depotsync::repositorypath
