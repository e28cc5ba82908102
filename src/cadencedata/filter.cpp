/*
 * Compares user filters with text; the functions that take an optional filter handle the absent
 * case first, then delegate to the Filter member.
 */
#include "cadencedata/filter.h"

namespace depotsync::cadencedata {

bool Filter::MatchNameVersion(std::string_view name, std::string_view version) const {
  // Without this test an empty filter would match nothing, because the joined text holds at least
  // the "-".
  if (filterStr_.empty()) return true;
  std::string joined;
  joined.reserve(name.size() + 1 + version.size());
  joined.append(name).append("-").append(version);
  return joined == filterStr_;
}

Filter NewFilter(std::string filter_str) { return Filter(std::move(filter_str)); }

bool IsZero(const std::optional<Filter>& filter) { return !filter || filter->IsZero(); }

bool MatchString(const std::optional<Filter>& filter, std::string_view s) {
  return !filter || filter->MatchString(s);
}

}  // namespace depotsync::cadencedata
