// Equality filters with which the user limits a run to one platform or one
// repository type. An empty filter string, like an absent filter, filters
// nothing out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repositorypath/repositorypath.h"

namespace depotsync::repositorypath {

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::string filter_str) : filterStr_(std::move(filter_str)) {}

  bool IsZero() const { return filterStr_.empty(); }
  // Exact, case-sensitive equality; an empty filter matches everything.
  bool MatchString(std::string_view s) const { return filterStr_.empty() || s == filterStr_; }
  // The platform filter: compares the dash form PlatformID.
  bool MatchRepositoryPath(const RepositoryPath& rp) const { return MatchString(rp.PlatformID); }
  const std::string& String() const { return filterStr_; }

 private:
  std::string filterStr_;
};

Filter NewFilter(std::string filter_str);

// An absent filter (nullopt) is zero and matches everything.
bool IsZero(const std::optional<Filter>& filter);
bool MatchString(const std::optional<Filter>& filter, std::string_view s);
bool MatchRepositoryPath(const std::optional<Filter>& filter, const RepositoryPath& rp);

// Matches when at least one of its filters matches; an empty list matches nothing.
class FilterSlice : public std::vector<Filter> {
 public:
  using std::vector<Filter>::vector;
  bool MatchString(std::string_view s) const;
};

}  // namespace depotsync::repositorypath
