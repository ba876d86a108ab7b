// The settings hive: the Linux stand-in of the Windows registry's HKEY_LOCAL_MACHINE.
// One SQLite file holds keys (paths below the root, "SYSTEM\CurrentControlSet\Services\X")
// and typed values. Key paths and value names compare without regard to case. Every read or
// write is its own short transaction on a WAL database with a busy time-out, so several
// processes use the hive at once and the last writer wins.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro {

namespace sqlite {
class Database;
class Statement;
}  // namespace sqlite

enum class RegType : int { Sz = 1, Binary = 3, Dword = 4 };

const char* RegTypeName(RegType type);  // "REG_SZ", "REG_BINARY", "REG_DWORD"

struct RegValue {
  RegType type = RegType::Sz;
  std::vector<uint8_t> data;  // REG_SZ: UTF-8 bytes; REG_DWORD: 4 bytes little-endian; REG_BINARY: as is

  static RegValue String(std::string_view text);
  static RegValue Dword(int32_t value);
  static RegValue Binary(std::vector<uint8_t> bytes);
  std::string AsString() const;
  int32_t AsDword() const;  // requires 4 bytes
};

class RegistryHive {
 public:
  // KAVRO_REGISTRY, or /var/lib/kavro/registry.db.
  static std::string DefaultPath();

  // The process's connection to the hive at path, created (folder 0700, file 0600) when missing.
  // Fails with Error when the file cannot be opened for writing.
  static std::shared_ptr<RegistryHive> Open(const std::string& path = DefaultPath());

  ~RegistryHive();
  RegistryHive(const RegistryHive&) = delete;
  RegistryHive& operator=(const RegistryHive&) = delete;

  const std::string& path() const { return path_; }

  // "\A\\B\" and "a\b" name the same key.
  static std::string NormalizeKey(std::string_view key);

  bool KeyExists(std::string_view key);
  void CreateKey(std::string_view key);  // and every missing parent
  bool DeleteKey(std::string_view key);  // with its values and subkeys
  std::vector<std::string> SubKeys(std::string_view key);

  std::optional<RegValue> GetValue(std::string_view key, std::string_view name);
  void SetValue(std::string_view key, std::string_view name, const RegValue& value);  // creates the key
  bool DeleteValue(std::string_view key, std::string_view name);
  std::vector<std::pair<std::string, RegValue>> Values(std::string_view key);

 private:
  explicit RegistryHive(std::string path);
  template <class F>
  auto Locked(bool write, F&& f);
  void CreateKeyLocked(const std::string& key);
  // The prepared statement of `sql` (a string literal), kept for reuse, ready to bind.
  sqlite::Statement& Cached(const char* sql);

  std::string path_;
  std::unique_ptr<sqlite::Database> db_;
  std::map<const char*, std::unique_ptr<sqlite::Statement>> statements_;  // finalized before db_ closes
  std::mutex mutex_;
  uint64_t inode_ = 0, device_ = 0;
};

}  // namespace kavro
