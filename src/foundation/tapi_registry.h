// The settings store: an accessor on one key below \SYSTEM\CurrentControlSet\Services\ of the
// local-machine hive. Opening always asks for write access, so a user who cannot write the
// hive fails with "Error opening ..." even to read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/registry_hive.h"

namespace kavro {

class TAPIRegistry {
 public:
  static constexpr const char* kServicesKey = "\\SYSTEM\\CurrentControlSet\\Services\\";

  // Opens (with CanCreate, creates) the key of folder `carpeta`. The hive is RegistryHive::DefaultPath().
  static std::unique_ptr<TAPIRegistry> Create(const std::string& carpeta, bool CanCreate = true);

  // One open, one read or write, one close.
  static std::string GetString(const std::string& carpeta, const std::string& name);
  static void SetString(const std::string& carpeta, const std::string& name, const std::string& value);
  static bool GetBoolExcept(const std::string& carpeta, const std::string& name);
  static void SetBool(const std::string& carpeta, const std::string& name, bool value);
  // Backslash → two backslashes, then double quote → backslash + double quote; nothing else.
  static std::string AddJSONEscapeCodes(const std::string& Name);

  // The accessor's own reads and writes on the opened key.
  // Text: a missing value reads as "". Integer, boolean, date-time: a missing value fails with
  // "Failed to get data for '<name>'". Any kind: a value of another type fails with
  // "Invalid data type for '<name>'".
  std::string ReadString(const std::string& name);
  void WriteString(const std::string& name, const std::string& value);
  int32_t ReadInteger(const std::string& name);
  void WriteInteger(const std::string& name, int32_t value);
  bool ReadBool(const std::string& name);
  void WriteBool(const std::string& name, bool value);
  // Date-time: an 8-byte REG_BINARY double of days since 1899-12-30 in local time.
  SystemTime ReadDateTime(const std::string& name);
  void WriteDateTime(const std::string& name, SystemTime value);
  double ReadOleDateTime(const std::string& name);
  void WriteOleDateTime(const std::string& name, double value);

  bool ValueExists(const std::string& name);
  bool DeleteValue(const std::string& name);
  std::vector<std::string> GetValueNames();

  const std::string& KeyPath() const { return key_; }
  void CloseKey() {}

 private:
  TAPIRegistry(std::shared_ptr<RegistryHive> hive, std::string key)
      : hive_(std::move(hive)), key_(std::move(key)) {}
  RegValue ReadTyped(const std::string& name, RegType expected);

  std::shared_ptr<RegistryHive> hive_;
  std::string key_;
};

}  // namespace kavro
