// Reading a JSON document from outside within bounds, before it is decoded: a
// decoded document costs up to some 35 times its size (an array of empty
// objects), so both its bytes and its number of values are limited.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "io/io.h"
#include "verify/digest.h"

namespace depotsync::jsoncodec {

// The whole stream `in` as text, each byte read also fed to `hasher` when
// given. A stream longer than `max_bytes` throws a bounds::LimitError naming
// `subject`.
std::string ReadBounded(io::Reader& in, std::size_t max_bytes, std::string_view subject,
                        verify::Hasher* hasher = nullptr);

// Throws a bounds::LimitError naming `subject` when `text` holds more than
// `max_values` JSON values (object keys count as values). A text that is not
// JSON is left for the decoder to report.
void CheckJSONValues(std::string_view text, std::size_t max_values, std::string_view subject);

}  // namespace depotsync::jsoncodec
