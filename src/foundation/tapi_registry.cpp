/*
 * Reads and writes typed values under one service key of a registry hive. Create opens the hive,
 * makes or checks the key and hands back an accessor bound to it; the static helpers build such an
 * accessor for a single call and then drop it. Integers, booleans and dates are read through
 * ReadTyped, which insists on presence and type, whereas text treats absence as empty. Booleans
 * are stored as integers and times as OLE dates, so each reader and its writer must change
 * together.
 */
#include "foundation/tapi_registry.h"

#include <cstring>

#include "platform/datetime.h"
#include "platform/error.h"

namespace kavro {

std::unique_ptr<TAPIRegistry> TAPIRegistry::Create(const std::string& carpeta, bool CanCreate) {
  const std::string key = std::string(kServicesKey) + carpeta;
  const std::string failure = "Error opening " + key;
  std::shared_ptr<RegistryHive> hive;
  try {
    hive = RegistryHive::Open(RegistryHive::DefaultPath());
    if (CanCreate)
      hive->CreateKey(key);
    else if (!hive->KeyExists(key))
      throw Error(failure);
  } catch (...) {
    // This also replaces the Error thrown just above, so callers see one message whether the hive
    // failed to open or the key is absent.
    throw Error(failure);
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<TAPIRegistry>(new TAPIRegistry(std::move(hive), RegistryHive::NormalizeKey(key)));
}

std::string TAPIRegistry::GetString(const std::string& carpeta, const std::string& name) {
  // Even a read creates a missing key, so the first read of a new folder gives "" instead of an
  // open error.
  return Create(carpeta, true)->ReadString(name);
}

void TAPIRegistry::SetString(const std::string& carpeta, const std::string& name, const std::string& value) {
  Create(carpeta, true)->WriteString(name, value);
}

bool TAPIRegistry::GetBoolExcept(const std::string& carpeta, const std::string& name) {
  // Unlike GetString, this throws for a value that was never stored.
  return Create(carpeta, true)->ReadBool(name);
}

void TAPIRegistry::SetBool(const std::string& carpeta, const std::string& name, bool value) {
  Create(carpeta, true)->WriteBool(name, value);
}

std::string TAPIRegistry::AddJSONEscapeCodes(const std::string& Name) {
  std::string out;
  out.reserve(Name.size() + 8);
  for (char c : Name) {
    // One pass puts the escape before the character, so an added backslash is not escaped again:
    // a\b" becomes a\\b\".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

RegValue TAPIRegistry::ReadTyped(const std::string& name, RegType expected) {
  auto v = hive_->GetValue(key_, name);
  if (!v) throw Error("Failed to get data for '" + name + "'");
  if (v->type != expected) throw Error("Invalid data type for '" + name + "'");
  return *v;
}

std::string TAPIRegistry::ReadString(const std::string& name) {
  auto v = hive_->GetValue(key_, name);
  if (!v) return "";
  if (v->type != RegType::Sz) throw Error("Invalid data type for '" + name + "'");
  return v->AsString();
}

void TAPIRegistry::WriteString(const std::string& name, const std::string& value) {
  hive_->SetValue(key_, name, RegValue::String(value));
}

int32_t TAPIRegistry::ReadInteger(const std::string& name) {
  const RegValue v = ReadTyped(name, RegType::Dword);
  // The type tag says nothing about the length, so the size is checked before the four bytes are
  // decoded.
  if (v.data.size() != 4) throw Error("Invalid data type for '" + name + "'");
  return v.AsDword();
}

void TAPIRegistry::WriteInteger(const std::string& name, int32_t value) {
  hive_->SetValue(key_, name, RegValue::Dword(value));
}

bool TAPIRegistry::ReadBool(const std::string& name) {
  return ReadInteger(name) != 0;
}

void TAPIRegistry::WriteBool(const std::string& name, bool value) {
  WriteInteger(name, value ? 1 : 0);
}

double TAPIRegistry::ReadOleDateTime(const std::string& name) {
  const RegValue v = ReadTyped(name, RegType::Binary);
  if (v.data.size() != sizeof(double)) throw Error("Invalid data type for '" + name + "'");
  uint64_t bits = 0;
  // The lowest byte comes first whatever the machine's byte order, matching WriteOleDateTime: 1.0
  // is stored as six zero bytes, then F0 and 3F.
  for (size_t i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(v.data[i]) << (8 * i);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void TAPIRegistry::WriteOleDateTime(const std::string& name, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::vector<uint8_t> bytes(8);
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  hive_->SetValue(key_, name, RegValue::Binary(std::move(bytes)));
}

SystemTime TAPIRegistry::ReadDateTime(const std::string& name) {
  return FromOleDate(ReadOleDateTime(name));
}

void TAPIRegistry::WriteDateTime(const std::string& name, SystemTime value) {
  WriteOleDateTime(name, ToOleDate(value));
}

bool TAPIRegistry::ValueExists(const std::string& name) {
  return hive_->GetValue(key_, name).has_value();
}

bool TAPIRegistry::DeleteValue(const std::string& name) {
  return hive_->DeleteValue(key_, name);
}

std::vector<std::string> TAPIRegistry::GetValueNames() {
  std::vector<std::string> names;
  for (auto& [n, v] : hive_->Values(key_)) names.push_back(n);
  return names;
}

}  // namespace kavro
