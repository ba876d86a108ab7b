/*
 * Converts between bytes, text and JSON, with no state kept between calls. The decoders throw
 * Error on malformed input instead of returning partial output. ParseJson limits nesting while the
 * parser runs, which bounds the recursion of later copies and of JsonCompact, on which JsonAsText
 * falls back for values other than strings and null. The two escape functions share
 * AppendControlEscape, so control characters come out the same in both.
 */
#include "platform/json_util.h"

#include <array>
#include <cstdio>

#include "platform/error.h"
#include "platform/unicode.h"

namespace kavro {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' and white space too, so Base64Decode must deal with those before it calls this.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char buf[8];
      (void)std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte left gives two symbols and "==", two bytes give three symbols and "=". For "M" (0x4D)
  // the indexes are 19 and 16, so the result is "TQ==".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  size_t symbols = 0, padding = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = Base64Value(c);
    // Once padding has been seen no further symbol is accepted, so two padded texts joined
    // together fail here.
    if (v < 0 || padding > 0)
      throw Error("Invalid Base64 text: unexpected character at position " + std::to_string(pos + 1));
    ++symbols;
    // At most 6 bits wait from earlier symbols, so 12 bits are in use after this step; the mask
    // only drops bits already written. "TQ" gives 19 << 6 | 16 = 1232, and 1232 >> 4 = 77 is "M".
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // A single symbol in the last group holds 6 bits, too few for a byte. Padding may be absent, but
  // if present it must complete the group of four.
  const size_t tail = symbols % 4;
  if (tail == 1 || padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0))
    throw Error("Invalid Base64 text: wrong length");
  // Bits left over after the last whole byte must be zero in a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw Error("Invalid Base64 text: bad final character");
  return out;
}

std::string URLDecode(std::string_view input) {
  std::string bytes;
  bytes.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%') {
      if (i + 1 < input.size() && input[i + 1] == '%') {
        bytes += '%';
        ++i;
        continue;
      }
      // Digits beyond the end count as -1, so a cut-off escape such as "%4" fails like a wrong
      // digit.
      const int hi = i + 1 < input.size() ? HexValue(input[i + 1]) : -1;
      const int lo = i + 2 < input.size() ? HexValue(input[i + 2]) : -1;
      if (hi < 0 || lo < 0) throw Error("Invalid URL encoding at position " + std::to_string(i + 1));
      bytes += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Checked only when all bytes are decoded, because one character may span several escapes, as in
  // "%C3%A9".
  if (!IsValidUtf8(bytes)) throw Error("Invalid URL encoding: the decoded bytes are not UTF-8");
  std::string out;
  out.reserve(bytes.size());
  // A second pass, so that an entity which was itself percent-encoded ("%26%2339%3B") is replaced
  // as well.
  for (size_t i = 0; i < bytes.size();) {
    if (bytes.compare(i, 5, "&#39;") == 0) {
      out += '\'';
      i += 5;
    } else {
      out += bytes[i++];
    }
  }
  return out;
}

ordered_json ParseJson(std::string_view text, bool allow_exceptions) {
  const ordered_json::parser_callback_t limit = [](int depth, ordered_json::parse_event_t event,
                                                   ordered_json&) {
    const bool opens = event == ordered_json::parse_event_t::object_start ||
                       event == ordered_json::parse_event_t::array_start;
    // The outermost container reports depth 0, so 256 levels pass and the 257th fails before it is
    // built.
    if (opens && depth >= kMaxJsonDepth)
      throw Error("JSON text nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return true;
  };
  try {
    return ordered_json::parse(text, limit, allow_exceptions);
  } catch (const Error&) {
    // The parser's flag does not cover an exception thrown by the callback, so it is turned into a
    // discarded value here.
    if (!allow_exceptions) return ordered_json(ordered_json::value_t::discarded);
    throw;
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

// The result points into root and is valid only while root lives unchanged. Every dot separates
// two steps, so a member whose name contains a dot cannot be reached.
const ordered_json* FindPath(const ordered_json& root, std::string_view path) {
  const ordered_json* node = &root;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string key(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

std::string JsonAsText(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return JsonCompact(value);
}

std::string JsonCompact(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast lets UTF-8 sequences through unchanged.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      AppendControlEscape(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string JsonEscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20)
      AppendControlEscape(out, u);
    else
      out += c;
  }
  return out;
}

}  // namespace kavro
