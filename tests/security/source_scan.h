// Reading the sources of src/ for checks that a fault can be seen in: the code with its comments
// blanked (so that a comment naming a forbidden call does not count) and its string literals.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavro::test {

struct SourceFile {
  std::filesystem::path path;  // relative to the source tree ("src/platform/sqlite.cpp")
  std::string code;            // the text with every comment replaced by blanks; line breaks kept
  // "src/x.cpp:12", for the character at `pos` of `code`.
  std::string Where(size_t pos) const;
};

// The text with its comments blanked; string and character literals are kept as they are.
std::string BlankComments(const std::string& text);
// The contents of the string literals of `code` (escapes left as written), raw strings included.
std::vector<std::string> StringLiterals(const std::string& code);
// Every .cpp and .h below src/ of the source tree, in path order.
const std::vector<SourceFile>& SourceFiles();

// The arguments of the call whose "(" is at `open` in `code`, split at the commas of that level;
// empty when the parentheses do not close.
std::vector<std::string> CallArguments(const std::string& code, size_t open);
// `expr` with the contents of each string literal left out (each becomes "").
std::string WithoutLiterals(const std::string& expr);
// True when `expr` is nothing but string literals (adjacent ones join) and blanks.
bool IsLiteralOnly(const std::string& expr);

std::string Trim(const std::string& s);

}  // namespace kavro::test
