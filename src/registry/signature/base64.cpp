/*
 * Turns base64 text into bytes in one pass. A table built at compile time maps an input byte to
 * its six-bit value, four values fill a 24-bit quantum, and a full quantum yields one to three
 * bytes. Failures end in an exception with the offset into the raw text, where skipped line breaks
 * count too.
 */
#include "registry/signature/base64.h"

#include <array>
#include <cstdint>

#include "errors/error.h"

namespace depotsync::registry::signature {

namespace {

constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotInAlphabet);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kTable = makeTable();

[[noreturn]] void illegalAt(std::size_t offset) {
  throw Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  std::size_t filled = 0;   // places of the current quantum taken, padding included
  std::size_t padding = 0;  // "=" in the current quantum
  bool ended = false;       // a padded quantum ends the text
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) illegalAt(i);
    if (c == '=') {
      // Padding takes the third or fourth place of the final quantum only.
      if (filled < 2) illegalAt(i);
      ++padding;
    } else {
      const std::int8_t value = kTable[static_cast<unsigned char>(c)];
      if (value == kNotInAlphabet || padding > 0) illegalAt(i);
      // The first value lands in bits 23 to 18, the fourth in bits 5 to 0. For "TWE=" the values
      // 19, 22 and 4 give 0x4D6100; with one padding place the loop below writes 0x4D and 0x61,
      // "Ma".
      quantum |= static_cast<std::uint32_t>(value) << (6 * (3 - filled));
    }
    if (++filled < 4) continue;
    for (std::size_t b = 0; b < 3 - padding; ++b) {
      out.push_back(static_cast<char>((quantum >> (16 - 8 * b)) & 0xff));
    }
    ended = padding > 0;
    filled = 0;
    quantum = 0;
  }
  if (filled != 0) illegalAt(text.size());
  return out;
}

}  // namespace depotsync::registry::signature
