// The value handling behind kavro-reg: parsing typed values, formatting them, and importing a
// JSON setup file into a folder of the hive.
#pragma once

#include <string>

#include "foundation/tapi_registry.h"
#include "platform/error.h"
#include "platform/registry_hive.h"

namespace kavro::regtool {

// A mistake in the command line or in a setup file's value (exit status 2 with a hint).
struct UsageError : Error {
  using Error::Error;
};

std::string FormatValue(const RegValue& v, bool unscramble);
// type: sz, dword, bool or datetime.
void Store(TAPIRegistry& reg, const std::string& name, const std::string& type, const std::string& value,
           bool scramble);
// Stores every member of a JSON object; fails naming the file and the value.
void ImportText(TAPIRegistry& reg, const std::string& json_text, const std::string& file_label);
void Import(TAPIRegistry& reg, const std::string& file);

}  // namespace kavro::regtool
