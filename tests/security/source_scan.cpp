/*
 * Walks C++ text with index-based scanners instead of a parser. The scanners share one test for
 * where a literal starts and one for where it ends, so a quote, comma or bracket inside a string
 * is not taken for code. Comments have to be blanked first: the other scanners don't recognise
 * them, and an apostrophe in a comment would open a literal. The source list does this once while
 * loading and keeps the result for the process, so positions found in the code also fit the file
 * on disk.
 */
#include "source_scan.h"

#include <algorithm>

#include "test_support.h"

namespace kavro::test {

namespace {

// The end (one past the closing quote) of the literal that starts at `i` (a quote, or the R of a
// raw string), or the end of the text.
size_t LiteralEnd(const std::string& t, size_t i) {
  if (t[i] == 'R') {
    // For R"x(a)x" the search for "(" starts behind the opening quote, the delimiter is x and the
    // closing text is )x". Backslashes and line breaks have no meaning in here.
    const size_t open = t.find('(', i + 2);
    if (open == std::string::npos) return t.size();
    const std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
    const size_t end = t.find(close, open);
    return end == std::string::npos ? t.size() : end + close.size();
  }
  const char quote = t[i];
  for (size_t k = i + 1; k < t.size(); ++k) {
    if (t[k] == '\\') {
      // Steps over the escaped character, so \" does not end the literal.
      ++k;
    } else if (t[k] == quote || t[k] == '\n') {
      // A line break ends it too, so a stray quote swallows no more than the rest of its line.
      return k + 1;
    }
  }
  return t.size();
}

bool StartsRawString(const std::string& t, size_t i) {
  if (t[i] != 'R' || i + 1 >= t.size() || t[i + 1] != '"') return false;
  // R"( after an identifier character is part of a longer name (uR", u8R" are prefixes: fine).
  return i == 0 || !(std::isalnum(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '_') ||
         t[i - 1] == 'u' || t[i - 1] == 'U' || t[i - 1] == 'L' || t[i - 1] == '8';
}

// Hex digits count on both sides, as in 0xFF'FF; taken for an opening quote, the separator would
// hide the code behind it.
bool IsDigitSeparator(const std::string& t, size_t i) {  // 1'000'000
  return t[i] == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(t[i - 1])) && i + 1 < t.size() &&
         std::isxdigit(static_cast<unsigned char>(t[i + 1]));
}

}  // namespace

std::string SourceFile::Where(size_t pos) const {
  // A position past the end is clamped and gives the last line.
  const auto line =
      std::count(code.begin(), code.begin() + static_cast<long>(std::min(pos, code.size())), '\n');
  return path.string() + ":" + std::to_string(line + 1);
}

std::string BlankComments(const std::string& t) {
  std::string out = t;
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "//") == 0) {
      const size_t end = std::min(t.find('\n', i), t.size());
      std::fill(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(end), ' ');
      i = end;
    } else if (t.compare(i, 2, "/*") == 0) {
      const size_t close = t.find("*/", i + 2);
      const size_t end = close == std::string::npos ? t.size() : close + 2;
      for (size_t k = i; k < end; ++k)
        if (out[k] != '\n') out[k] = ' ';
      i = end;
    } else if (StartsRawString(t, i) || t[i] == '"' || (t[i] == '\'' && !IsDigitSeparator(t, i))) {
      i = LiteralEnd(t, i);
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<std::string> StringLiterals(const std::string& code) {
  std::vector<std::string> out;
  for (size_t i = 0; i < code.size();) {
    if (StartsRawString(code, i)) {
      const size_t end = LiteralEnd(code, i);
      const size_t open = code.find('(', i);
      const size_t delim = open - i - 2;
      if (open != std::string::npos && end >= open + delim + 3)
        out.push_back(code.substr(open + 1, end - open - 1 - delim - 2));
      i = end;
    } else if (code[i] == '"') {
      const size_t end = LiteralEnd(code, i);
      // Leaves out both quotes: "ab" at 0 ends at 4, giving length 2.
      out.push_back(code.substr(i + 1, end - i - 2));
      i = end;
    } else if (code[i] == '\'' && !IsDigitSeparator(code, i)) {
      // Skipped so that '"' does not open a string.
      i = LiteralEnd(code, i);
    } else {
      ++i;
    }
  }
  return out;
}

const std::vector<SourceFile>& SourceFiles() {
  static const std::vector<SourceFile> files = [] {
    std::vector<SourceFile> v;
    const fs::path root = SourceDir();
    for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      v.push_back({fs::relative(e.path(), root), BlankComments(ReadFile(e.path()))});
    }
    // Directory iteration has no specified order; sorting keeps reports stable.
    std::sort(v.begin(), v.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return v;
  }();
  return files;
}

std::vector<std::string> CallArguments(const std::string& code, size_t open) {
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  // Starts behind the "(", so depth 0 is the call's own level: f(a, g(b, c)) gives "a" and "g(b,
  // c)".
  for (size_t i = open + 1; i < code.size();) {
    const char c = code[i];
    if (StartsRawString(code, i) || c == '"' || (c == '\'' && !IsDigitSeparator(code, i))) {
      const size_t end = LiteralEnd(code, i);
      current += code.substr(i, end - i);
      i = end;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) {
        // f() gives no arguments, while f(a,) gives "a" and "".
        if (!Trim(current).empty() || !args.empty()) args.push_back(Trim(current));
        return args;
      }
      --depth;
    }
    if (c == ',' && depth == 0) {
      args.push_back(Trim(current));
      current.clear();
    } else {
      current += c;
    }
    ++i;
  }
  return {};
}

std::string WithoutLiterals(const std::string& expr) {
  std::string out;
  for (size_t i = 0; i < expr.size();) {
    if (StartsRawString(expr, i) || expr[i] == '"') {
      // Raw strings take the same form, so x ? "A" : R"(B)" becomes x ? "" : "".
      out += "\"\"";
      i = LiteralEnd(expr, i);
    } else {
      out += expr[i++];
    }
  }
  return out;
}

bool IsLiteralOnly(const std::string& expr) {
  // Stays false for empty or blank input, which therefore does not count as literal.
  bool any = false;
  for (size_t i = 0; i < expr.size();) {
    const char c = expr[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (StartsRawString(expr, i) || c == '"') {
      i = LiteralEnd(expr, i);
      any = true;
    } else if ((c == 'u' || c == 'U' || c == 'L') && i + 1 < expr.size() &&
               (expr[i + 1] == '"' || expr[i + 1] == 'R' || expr.compare(i + 1, 2, "8\"") == 0 ||
                expr.compare(i + 1, 3, "8R\"") == 0)) {
      // Only the prefix is passed; the next round must find the literal itself.
      i += expr[i + 1] == '8' ? 2 : 1;  // an encoding prefix
    } else {
      return false;
    }
  }
  return any;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace kavro::test
