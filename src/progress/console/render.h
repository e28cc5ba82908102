// The text of one bar line, in the order of the bar template: prefix, counters
// (done / total in byte units, or plain numbers for a bar of items), the bar "[===>....]",
// percentage, transfer rate and estimated remaining time. Kept apart from the drawing so it can be
// tested.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace depotsync::progress::console {

// "512 B", "1.50 KiB", "3.25 MiB", ...
std::string FormatBytes(std::int64_t n);
// "1,234,567"; a negative count keeps its sign ("-1,234").
std::string GroupedCount(std::uint64_t n);
std::string GroupedCount(std::int64_t n);
// "5s", "2m03s", "1h02m03s".
std::string FormatDuration(std::chrono::seconds d);

struct Snapshot {
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::chrono::duration<double> elapsed{0};
  std::string prefix;
  bool items = false;  // counts of things, drawn as plain numbers, not byte sizes
};

// A line of at most `width` characters (the bar shrinks first, then goes).
std::string RenderLine(const Snapshot& s, int width);

}  // namespace depotsync::progress::console
