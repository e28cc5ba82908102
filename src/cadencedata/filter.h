// The user's cadence and release filters of an Orvane 4 order (options
// "cadence" and "release"): exact equality, where an empty filter string, like
// an absent filter, filters nothing out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace depotsync::cadencedata {

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::string filter_str) : filterStr_(std::move(filter_str)) {}

  bool IsZero() const { return filterStr_.empty(); }
  // Exact, case-sensitive equality; an empty filter matches everything.
  bool MatchString(std::string_view s) const { return filterStr_.empty() || s == filterStr_; }
  // MatchString of "<name>-<version>"; the cadence matcher builds on it.
  bool MatchNameVersion(std::string_view name, std::string_view version) const;
  const std::string& String() const { return filterStr_; }

 private:
  std::string filterStr_;
};

Filter NewFilter(std::string filter_str);

// An absent filter (nullopt) is zero and matches everything.
bool IsZero(const std::optional<Filter>& filter);
bool MatchString(const std::optional<Filter>& filter, std::string_view s);

}  // namespace depotsync::cadencedata
