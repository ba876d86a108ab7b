// Conversions between the UTF-8 strings the code uses and the 16-bit characters of the
// system's stored formats. Invalid UTF-8 decodes as U+FFFD; lone surrogates encode as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, char32_t cp);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
bool IsValidUtf8(std::string_view text);
// Trims characters up to and including blank (as the Pascal Trim does: every control character and space).
std::string TrimControl(std::string_view text);
std::string ToLowerAscii(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace kavro
