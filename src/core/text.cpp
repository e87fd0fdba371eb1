/*
 * Decodes, repairs and reshapes UTF-8 text for messages and comparisons. utf8_decode is the one
 * strict decoder, and utf8_invalid_length decides how many bytes a broken sequence uses up.
 * utf8_next, to_valid_utf8 and clean_error_text combine the two, so one bad run becomes one U+FFFD
 * everywhere. The case, quoting, shortening and trimming helpers build on the same decoder, and
 * each picks its own handling for bytes that do not decode.
 */
#include "core/text.h"

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <locale.h>

namespace core {

namespace {

// Created once on the first call and then shared. If newlocale fails, the locale is null and
// unicode_lower leaves non-ASCII characters unchanged.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

// The caller must pass i < s.size(). The lead byte picks the length and its payload bits, and each
// continuation byte adds six more bits. For example, "\xC3\xA9" gives 0x03, then (0x03 << 6) |
// 0x29 = 0xE9, with length 2. Lead bytes 0xC0 and 0xC1 are refused at once, since they only begin
// overlong two-byte forms. The three- and four-byte overlong, surrogate and range checks run after
// decoding.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
    len = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = utf8_decode(text, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Stops at the first byte that could no longer complete a valid sequence. "\xE2\x82" at the end of
// the text counts 2 bytes. "\xE0\x80" counts 1, because 0x80 is below the 0xA0 that 0xE0 needs. A
// stray continuation byte, or a lead byte from 0x80–0xC1 or 0xF5–0xFF, counts 1.
std::size_t utf8_invalid_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0) return 1;
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      // Overlong forms, surrogates and values past U+10FFFF are refused at the second byte.
      if (c == 0xE0) lo = 0xA0;
      else if (c == 0xED) hi = 0x9F;
      else if (c == 0xF0) lo = 0x90;
      else if (c == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
  }
  return k;
}

char32_t utf8_next(std::string_view s, std::size_t& i) {
  char32_t cp;
  if (std::size_t len = utf8_decode(s, i, &cp)) {
    i += len;
    return cp;
  }
  // Always steps at least one byte, so a caller's loop keeps moving.
  i += utf8_invalid_length(s, i);
  return 0xFFFD;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void encode(char32_t v, std::string& out) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (v < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void append_utf8(char32_t code_point, std::string& out) { encode(code_point, out); }

// Valid sequences are copied byte for byte rather than re-encoded.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp;
    if (std::size_t len = utf8_decode(in, i, &cp)) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += utf8_invalid_length(in, i);
    }
  }
  return out;
}

std::string clean_error_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  // kept counts only characters written, so dropped control characters do not use up the max_chars
  // budget.
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    char32_t cp = utf8_next(text, i);
    // U+FFFD is outside both ranges, so broken input still shows in the message.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    encode(cp, out);
    ++kept;
  }
  return out;
}

// Empty text gives one empty line, and "a\r\nb\n" gives "a", "b", "". The views point into text,
// which must outlive the result.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    pos = nl + 1;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // Differing sizes can never match, because the folding keeps every byte's position.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Invalid bytes are copied one at a time, so a valid sequence after them is still lowered. ASCII
// is mapped directly, without the locale.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = utf8_decode(s, i, &cp);
    if (len == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x130) {
      // Capital I with dot lower-cases to two code points.
      out += "i\xCC\x87";
    } else {
      // towlower_l maps one code point to one code point. That is why U+0130, whose lower case
      // needs two code points, is handled above.
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      encode(lower, out);
    }
    i += len;
  }
  return out;
}

namespace {

// The byte length of the first `max_chars` characters of the text (a byte that is not UTF-8
// counts as one character).
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < max_chars && i < text.size(); ++chars) {
    char32_t cp;
    std::size_t len = utf8_decode(text, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return i;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

}  // namespace

// The ellipsis is added only when something was cut. A text of exactly max_chars characters comes
// back whole.
std::string shortened(std::string_view text, std::size_t max_chars) {
  std::size_t n = prefix_bytes(text, max_chars);
  std::string out(text.substr(0, n));
  if (n < text.size()) out += kEllipsis;
  return out;
}

std::string quoted(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The check runs before each character, so a text of exactly max_chars characters closes
    // without an ellipsis. With max_chars 0, a non-empty text gives "" followed by the ellipsis.
    if (chars == max_chars) return out + "\"" + std::string(kEllipsis);
    ++chars;
    char32_t cp;
    std::size_t len = utf8_decode(text, i, &cp);
    // A multibyte sequence is copied as it is. A single byte, whether valid ASCII or a byte that
    // does not decode, is handled below and counts as one character.
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t len = utf8_decode(s, start, &cp);
    // Leading trimming stops at the first character that is not whitespace, or at the first byte
    // that does not decode.
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t len = utf8_decode(s, k, &cp);
    // k + len != end means the bytes from k did not form one sequence ending exactly at end, so
    // trimming stops there instead of splitting them.
    if (len == 0 || k + len != end || !is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace core
