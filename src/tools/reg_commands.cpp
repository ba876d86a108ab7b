/*
 * Turns typed settings values into text and text into typed values for the command line and for
 * JSON setup files. Import reads a file and passes its text to ImportText, which sends most
 * members through Store, the place where a type name selects the parser and the write call.
 * FormatValue goes the other way and picks the form from the stored type.
 */
#include "tools/reg_commands.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/tcrypt.h"
#include "platform/datetime.h"

namespace kavro::regtool {

std::string FormatValue(const RegValue& v, bool unscramble) {
  switch (v.type) {
    case RegType::Sz:
      return unscramble ? TCrypt::Unscramble(v.AsString()) : v.AsString();
    case RegType::Dword:
      return std::to_string(v.AsDword());
    case RegType::Binary: {
      // A binary value of exactly 8 bytes is read as an OLE date, a double counting days, which
      // matches what Store writes for "datetime". Other lengths are printed as hex, two digits a
      // byte.
      if (v.data.size() == 8) {
        double d;
        std::memcpy(&d, v.data.data(), 8);
        return FormatDateTimeMs(OleDateToLocal(d));
      }
      std::string hex;
      char buf[4];
      for (uint8_t b : v.data) {
        (void)std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
      }
      return hex;
    }
  }
  return "";
}

namespace {

// Accepts the signed and the unsigned 32-bit range, -2147483648 to 4294967295, and keeps the bit
// pattern: "4294967295" is stored as -1.
int32_t ParseDword(const std::string& text) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used, 10);
    // The used count refuses trailing text: "0xFF" stops after "0", so used is 1 and not 4. The
    // thrown 0 only leads to the handler below, which words every failure alike.
    if (used != text.size() || v < INT32_MIN || v > UINT32_MAX) throw 0;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  } catch (...) {
    throw UsageError("not a 32-bit integer: '" + text + "'");
  }
}

bool ParseBool(const std::string& text) {
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  throw UsageError("not a boolean (1, 0, true or false): '" + text + "'");
}

}  // namespace

void Store(TAPIRegistry& reg, const std::string& name, const std::string& type, const std::string& value,
           bool scramble) {
  if (scramble && type != "sz") throw UsageError("--scramble applies to text values only");
  if (type == "sz") {
    reg.WriteString(name, scramble ? TCrypt::Scramble(value) : value);
  } else if (type == "dword") {
    reg.WriteInteger(name, ParseDword(value));
  } else if (type == "bool") {
    reg.WriteBool(name, ParseBool(value));
  } else if (type == "datetime") {
    LocalDateTime local;
    if (!ParseDateTimeMs(value, local))
      throw UsageError("not a date-time (YYYY-MM-DD hh:mm:ss.zzz): '" + value + "'");
    reg.WriteOleDateTime(name, ToOleDate(local));
  } else {
    throw UsageError("unknown type '" + type + "' (sz, dword, bool or datetime)");
  }
}

void Import(TAPIRegistry& reg, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("cannot read " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  ImportText(reg, ss.str(), file);
}

// Stores members in document order as it goes, so those ahead of a failing member are already
// written when the error is thrown.
void ImportText(TAPIRegistry& reg, const std::string& json_text, const std::string& file) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json_text);
  } catch (const std::exception& e) {
    throw Error(file + ": not valid JSON: " + e.what());
  }
  if (!doc.is_object()) throw Error(file + ": expected a JSON object of name -> value");
  for (auto& [name, v] : doc.items()) {
    try {
      if (v.is_string()) {
        Store(reg, name, "sz", v.get<std::string>(), false);
      } else if (v.is_boolean()) {
        reg.WriteBool(name, v.get<bool>());
      } else if (v.is_number_integer()) {
        Store(reg, name, "dword", std::to_string(v.get<long long>()), false);
      } else if (v.is_object()) {
        const std::string type = v.value("type", "sz");
        const bool scramble = v.value("scramble", false);
        // Checked first because operator[] on a non-const object would add a null member instead
        // of failing.
        if (!v.contains("value")) throw UsageError("missing \"value\"");
        const auto& val = v["value"];
        // The value is turned back into text so that Store applies the same checks as on the
        // command line: true with type "dword" becomes "1" and is stored as 1.
        std::string text;
        if (val.is_string())
          text = val.get<std::string>();
        else if (val.is_boolean())
          text = val.get<bool>() ? "1" : "0";
        else if (val.is_number_integer())
          text = std::to_string(val.get<long long>());
        else
          throw UsageError("\"value\" must be a string, an integer or a boolean");
        Store(reg, name, type, text, scramble);
      } else {
        throw UsageError("unsupported value (use a string, an integer, a boolean or an object)");
      }
    } catch (const std::exception& e) {
      // Adds the file and member name to whatever went wrong, including a "type" that is not a
      // string.
      throw Error(file + ": value '" + name + "': " + e.what());
    }
  }
}

}  // namespace kavro::regtool
