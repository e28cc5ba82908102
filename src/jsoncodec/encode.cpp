/*
 * Turns a JSON value into compact text by walking it recursively and appending to one output
 * string. Both Encode overloads share the EncodeValue template, so sorted and ordered documents
 * differ only in the key order they iterate in. Numbers go through FormatNumber as doubles; keys
 * and string values go through EncodeString, which checks UTF-8 as it copies.
 */
#include <charconv>
#include <cmath>

#include "errors/error.h"
#include "jsoncodec/jsoncodec.h"

namespace depotsync::jsoncodec {
namespace {

// The shortest digits that read back as `value`: plain notation from 1e-6 up
// to 1e21, scientific outside it with the exponent written without leading
// zeros (1e-7, 1e+21).
std::string FormatShortest(double value) {
  char buf[64];
  const double abs = std::fabs(value);
  // Zero is kept out of this branch, since it is below 1e-6 but is written plainly.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, res.ptr);
    // e-07 becomes e-7; positive exponents keep two digits.
    const std::size_t n = text.size();
    // to_chars writes at least two exponent digits. In 1e-07 the 0 before the last digit is
    // removed, giving 1e-7; 1e-10 has a 1 there and stays.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    return text;
  }
  // Shortest digits from the scientific form, laid out in plain notation.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    // Only the significant digits are kept; the position of the point is worked out from the
    // exponent below.
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is skipped and a minus is left for
  // it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // Zero has no digits to lay out; negative zero has its sign in out already and becomes -0.
  if (digits == "0") return out + "0";
  // For 1234.5 the digits are 12345 and exp10 is 3, so point is 4 and the last branch writes
  // 1234.5. For 0.00012 the digits are 12 and point is -3, which puts three zeros after "0.". For
  // 1500 the digits are 15 and point is 4, which adds two zeros at the end.
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is invalid.
std::size_t ValidUtf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned min;
  unsigned cp;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only code points past
  // U+10FFFF, so neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach. Surrogates are rejected as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

template <class J>
void EncodeValue(const J& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      // Integers pass through double too, so beyond 2^53 they may round: 9007199254740993 is
      // written as 9007199254740992.
      out += FormatNumber(v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      EncodeString(v.template get_ref<const std::string&>(), out);
      return;
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        EncodeValue(item, out);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        EncodeString(it.key(), out);
        out += ':';
        EncodeValue(it.value(), out);
      }
      out += '}';
      return;
    }
    default:
      // Reached by kinds that JSON text cannot express, such as binary values.
      throw Error(std::string("json: unsupported value of type ") + v.type_name());
  }
}

}  // namespace

std::string Encode(const OrderedJson& value) {
  std::string out;
  EncodeValue(value, out);
  return out;
}

std::string Encode(const nlohmann::json& value) {
  std::string out;
  EncodeValue(value, out);
  return out;
}

void EncodeString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = ValidUtf8(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string FormatNumber(double value) { return FormatShortest(value); }

}  // namespace depotsync::jsoncodec
