// JSON and text-encoding helpers shared by the clients of remote services: Base64 (RFC 4648),
// URL decoding, path lookup on parsed answers, reading a member "as text", and writing JSON
// string contents.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kavro {

using ordered_json = nlohmann::ordered_json;

// How deep JSON text may nest. Copying and writing a value recurse once per level, so text nested
// much deeper (a few hundred kilobytes of "[") would exhaust the stack; no answer comes near this.
constexpr int kMaxJsonDepth = 256;

// Parses JSON text nested at most kMaxJsonDepth levels. Text that is not JSON or nests deeper fails
// with Error, or gives a discarded value when `allow_exceptions` is false (as nlohmann's parse).
ordered_json ParseJson(std::string_view text, bool allow_exceptions = true);

// Standard Base64 with padding and without line breaks.
std::string Base64Encode(std::string_view bytes);
// Standard Base64; padding is optional and white space (line breaks) is skipped. Anything else
// outside the alphabet, or a length that cannot be Base64, fails with Error.
std::string Base64Decode(std::string_view text);

// "%" and two hexadecimal digits stand for one byte, "%%" for a percent sign, "+" for a space;
// the bytes are read as UTF-8. Then every "&#39;" becomes an apostrophe. A malformed escape or
// bytes that are not UTF-8 fail with Error.
std::string URLDecode(std::string_view input);

// The value at a dotted path ("meta.has_next_page") of nested objects; nullptr when any step is
// missing or not an object.
const ordered_json* FindPath(const ordered_json& root, std::string_view path);

// A value read as text: a string's own characters, numbers and booleans as their JSON text,
// null as "", objects and arrays as compact JSON.
std::string JsonAsText(const ordered_json& value);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string JsonCompact(const ordered_json& value);

// The contents of a JSON string for any text: quote, backslash and control characters escaped.
std::string JsonEscape(std::string_view text);
// Only the control characters escaped (as \uXXXX or the short forms); quotes and backslashes are
// left to the caller, who has escaped them already.
std::string JsonEscapeControls(std::string_view text);

}  // namespace kavro
