// The JSON helpers on answers of any shape. Input: a path, a line break, then the answer text.
// - FindPath follows exactly the dotted steps: a value placed at the path is found there;
// - JsonAsText and JsonCompact never throw, and compact text parses back to the same value;
// - JsonEscape gives the contents of a JSON string that reads back as the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/json_util.h"
#include "platform/unicode.h"

using kavro::ordered_json;
using kavro::fuzz::Check;

namespace {

bool AllFinite(const ordered_json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& v : j)
      if (!AllFinite(v)) return false;
  return true;
}

std::vector<std::string> Steps(std::string_view path) {
  std::vector<std::string> steps;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string_view::npos; start = dot + 1)
    steps.emplace_back(path.substr(start, dot - start));
  steps.emplace_back(path.substr(start));
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view path = in.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const ordered_json root = kavro::ParseJson(text, false);
  if (!root.is_discarded()) {
    if (const ordered_json* found = kavro::FindPath(root, path)) {
      const std::string as_text = kavro::JsonAsText(*found);
      if (found->is_string()) Check(as_text == found->get<std::string>(), "a string reads as itself");
    }
    if (AllFinite(root))
      Check(ordered_json::parse(kavro::JsonCompact(root)) == root, "compact text parses back");
  }

  // A value placed at the path is found there, whatever the steps hold.
  const std::vector<std::string> steps = Steps(path);
  ordered_json built = "leaf";
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    ordered_json parent = ordered_json::object();
    parent[*it] = std::move(built);
    built = std::move(parent);
  }
  const ordered_json* leaf = kavro::FindPath(built, path);
  Check(leaf && *leaf == "leaf", "a value placed at a path is found there");
  if (!steps.empty())
    Check(kavro::FindPath(built, std::string(path) + ".x") == nullptr, "no step past a leaf");

  // Any bytes: compact text is valid JSON (bad UTF-8 replaced); escaped UTF-8 reads back as itself.
  const std::string bytes(path);
  Check(ordered_json::parse(kavro::JsonCompact(ordered_json(bytes))).is_string(), "bad UTF-8 is replaced");
  if (kavro::IsValidUtf8(bytes)) {
    Check(ordered_json::parse("\"" + kavro::JsonEscape(bytes) + "\"") == bytes, "JsonEscape reads back");
    std::string quoted;
    for (char c : bytes) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    Check(kavro::JsonEscapeControls(quoted) == kavro::JsonEscape(bytes), "controls escaped alike");
  }
  return 0;
}
