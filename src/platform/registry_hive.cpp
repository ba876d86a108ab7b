/*
 * Keeps registry keys and typed values in two tables of a SQLite file. The key and value methods
 * normalize the path, then run their SQL through Locked, which holds the object's mutex, wraps
 * writes in a transaction and repeats the work when another process has the database locked. Open
 * shares one connection per path within a process, and the constructor prepares the file, the WAL
 * mode and the tables before other methods can run. Keys are compared without regard to ASCII
 * case, by NOCASE in the tables and by tolower in SubKeys.
 */
#include "platform/registry_hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/error.h"
#include "platform/sqlite.h"

namespace kavro {

namespace fs = std::filesystem;

const char* RegTypeName(RegType type) {
  switch (type) {
    case RegType::Sz:
      return "REG_SZ";
    case RegType::Binary:
      return "REG_BINARY";
    case RegType::Dword:
      return "REG_DWORD";
  }
  return "REG_UNKNOWN";
}

RegValue RegValue::String(std::string_view text) {
  return {RegType::Sz, std::vector<uint8_t>(text.begin(), text.end())};
}

// Stores the number in little-endian order whatever the machine: 1000 (0x3E8) becomes E8 03 00 00.
// AsDword reads the same order.
RegValue RegValue::Dword(int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  return {RegType::Dword,
          {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
           static_cast<uint8_t>(u >> 24)}};
}

RegValue RegValue::Binary(std::vector<uint8_t> bytes) {
  return {RegType::Binary, std::move(bytes)};
}

std::string RegValue::AsString() const {
  return std::string(data.begin(), data.end());
}

int32_t RegValue::AsDword() const {
  uint32_t u = 0;
  // Missing high bytes count as zero and bytes after the fourth are ignored, so the data E8 03
  // alone also reads as 1000. The type is not checked.
  for (size_t i = 0; i < 4 && i < data.size(); ++i) u |= static_cast<uint32_t>(data[i]) << (8 * i);
  return static_cast<int32_t>(u);
}

std::string RegistryHive::DefaultPath() {
  const char* env = std::getenv("KAVRO_REGISTRY");
  if (env && *env) return env;
  return "/var/lib/kavro/registry.db";
}

// Drops leading, repeated and trailing separators and turns "/" into "\": "/A//b/" becomes "A\b".
// Letter case stays. An empty result stands for the root.
std::string RegistryHive::NormalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '\\' || c == '/') {
      if (!out.empty() && out.back() != '\\') out += '\\';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

namespace {

constexpr int kBusyTimeoutMs = 30000;

bool IsBusy(const std::string& msg) {
  // Error carries only its text, so lock conflicts are recognised by SQLite's wording ("database
  // is locked"). Changing how those messages are built affects both retry loops.
  return msg.find("locked") != std::string::npos || msg.find("busy") != std::string::npos;
}

// Runs f, retrying while another process holds a lock SQLite did not wait for itself
// (opening, schema creation, WAL switch).
template <class F>
void RetryBusy(F&& f) {
  for (int attempt = 0;; ++attempt) {
    try {
      f();
      return;
    } catch (const Error& e) {
      // Attempts 0 to 2000 may pause, which adds up to about 10 seconds of sleep besides any
      // waiting inside SQLite. Since f can run many times, it must be repeatable.
      if (!IsBusy(e.what()) || attempt > 2000) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

RegistryHive::RegistryHive(std::string path) : path_(std::move(path)) {
  const fs::path p(path_);
  // A folder that already exists keeps its rights; only the direct parent of the file, when
  // created here, is set to 0700.
  if (p.has_parent_path() && !fs::exists(p.parent_path())) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) throw Error("cannot create the folder of " + path_ + ": " + ec.message());
    ::chmod(p.parent_path().c_str(), 0700);
  }
  // Create the file ourselves so that it never exists with wider rights than 0600.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot open " + path_ + " for writing: " + std::strerror(errno));
  struct stat st {};
  ::fstat(fd, &st);
  // Open compares these two numbers with the file on disk to notice that it was deleted or
  // replaced.
  inode_ = st.st_ino;
  device_ = st.st_dev;
  ::close(fd);

  db_ = std::make_unique<sqlite::Database>(path_, SQLITE_OPEN_READWRITE);
  if (db_->ReadOnly()) throw Error(path_ + " is not writable");
  sqlite3_busy_timeout(db_->handle(), kBusyTimeoutMs);
  RetryBusy([&] {
    // The mode is read first so that a database already in WAL needs no switch. The inner block
    // ends the query before the switch, which SQLite refuses while another statement is reading.
    std::string current;
    {
      sqlite::Statement mode(*db_, "PRAGMA journal_mode");
      if (mode.Step()) current = mode.Text(0);
    }
    if (current != "wal") db_->Exec("PRAGMA journal_mode=WAL");
  });
  // With WAL, NORMAL keeps the database consistent after a power failure, though the latest
  // commits may be lost.
  db_->Exec("PRAGMA synchronous=NORMAL");
  RetryBusy([&] {
    db_->Exec(
        "CREATE TABLE IF NOT EXISTS keys(path TEXT PRIMARY KEY COLLATE NOCASE) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS reg_values(key TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE "
        "NOCASE,"
        " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name)) WITHOUT ROWID;");
  });
}

RegistryHive::~RegistryHive() = default;

std::shared_ptr<RegistryHive> RegistryHive::Open(const std::string& path) {
  static std::mutex cache_mutex;
  static std::map<std::string, std::shared_ptr<RegistryHive>> cache;
  // Held until the new hive is in the cache, so two threads asking for the same path cannot both
  // open it.
  std::lock_guard lock(cache_mutex);
  // A connection inherited through fork() belongs to the parent: never use or close it here.
  static pid_t owner = ::getpid();
  if (owner != ::getpid()) {
    // Each pointer moves into a heap object that is never freed, so the hive's destructor does not
    // run in the child. The clear() below then removes only emptied pointers.
    for (auto& [p, h] : cache) new std::shared_ptr<RegistryHive>(std::move(h));  // deliberately leaked
    cache.clear();
    owner = ::getpid();
  }
  auto it = cache.find(path);
  if (it != cache.end()) {
    // Reuse the connection while it still points at the file on disk (and that file is writable).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_ino == it->second->inode_ &&
        st.st_dev == it->second->device_ && ::access(path.c_str(), W_OK) == 0)
      return it->second;
    // Callers that still hold the old hive keep it alive; it is destroyed with its last owner.
    cache.erase(it);
  }
  auto hive = std::shared_ptr<RegistryHive>(new RegistryHive(path));
  // Reached only when construction succeeded, so after a failure the next call tries again.
  cache[path] = hive;
  return hive;
}

namespace {

// Resets a cached statement when its use ends, so that it keeps no read snapshot open.
struct ResetOnExit {
  sqlite::Statement& statement;
  ~ResetOnExit() { statement.Reset(); }
};

}  // namespace

// The statement is shared by all calls with this SQL, so callers use it inside Locked, where the
// mutex keeps other threads away until they are done.
sqlite::Statement& RegistryHive::Cached(const char* sql) {
  auto& slot = statements_[sql];
  if (!slot) slot = std::make_unique<sqlite::Statement>(*db_, sql);
  slot->Reset();
  return *slot;
}

// Writes run in an immediate transaction; a read is one statement, which is a transaction of its
// own.
template <class F>
auto RegistryHive::Locked(bool write, F&& f) {
  std::lock_guard lock(mutex_);
  using R = decltype(f());
  // The body may run several times, so f must build its result from scratch. SubKeys and Values
  // therefore declare their lists inside the lambda; outside it, a retry would add rows twice.
  for (int attempt = 0;; ++attempt) {
    try {
      if (!write) return f();
      sqlite::Transaction tx(*db_, true);
      if constexpr (std::is_void_v<R>) {
        f();
        tx.Commit();
        return;
      } else {
        // The result is taken before Commit because the commit itself can meet a lock, and then
        // the whole body runs again.
        R result = f();
        tx.Commit();
        return result;
      }
    } catch (const Error& e) {
      if (!IsBusy(e.what()) || attempt > 2000) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

bool RegistryHive::KeyExists(std::string_view key) {
  const std::string k = NormalizeKey(key);
  // The root counts as existing without needing a row.
  if (k.empty()) return true;
  return Locked(false, [&] {
    sqlite::Statement& st = Cached("SELECT 1 FROM keys WHERE path = ?");
    const ResetOnExit reset{st};
    st.Bind(1, k);
    return st.Step();
  });
}

// Adds the key and its ancestors: for "A\B\C" it inserts "A", "A\B" and "A\B\C". Rows already
// there keep their spelling. Call it inside a write transaction with a normalized path; the search
// starts at index 1 because such a path has no leading separator.
void RegistryHive::CreateKeyLocked(const std::string& k) {
  sqlite::Statement st(*db_, "INSERT OR IGNORE INTO keys(path) VALUES (?)");
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = k.find('\\', pos + 1);
    st.Bind(1, pos == std::string::npos ? k : k.substr(0, pos));
    st.Run();
    st.Reset();
  }
}

void RegistryHive::CreateKey(std::string_view key) {
  const std::string k = NormalizeKey(key);
  if (k.empty()) return;
  // Spares existing keys the write lock. If another process creates the key after this check,
  // INSERT OR IGNORE makes the second insert harmless.
  if (KeyExists(k)) return;
  Locked(true, [&] { CreateKeyLocked(k); });
}

bool RegistryHive::DeleteKey(std::string_view key) {
  const std::string k = NormalizeKey(key);
  if (k.empty()) return false;
  return Locked(true, [&] {
    sqlite::Statement dv(*db_, "DELETE FROM reg_values WHERE key = ?1 OR key LIKE ?2 ESCAPE '!'");
    // Escape LIKE wildcards in the key itself.
    std::string esc;
    for (char c : k) {
      if (c == '%' || c == '_' || c == '!') esc += '!';
      esc += c;
    }
    // The separator before "%" limits the match to descendants: "a_b" gives "a!_b\%", which
    // matches "a_b\c" but not "a_bc". "!" is the escape character because the backslash is part of
    // the paths.
    dv.Bind(1, k).Bind(2, esc + "\\%");
    dv.Run();
    sqlite::Statement dk(*db_, "DELETE FROM keys WHERE path = ?1 OR path LIKE ?2 ESCAPE '!'");
    dk.Bind(1, k).Bind(2, esc + "\\%");
    dk.Run();
    // Counts rows of the last DELETE, the one on keys, which is why that statement runs second.
    return db_->Changes() > 0;
  });
}

std::vector<std::string> RegistryHive::SubKeys(std::string_view key) {
  const std::string k = NormalizeKey(key);
  return Locked(false, [&] {
    std::vector<std::string> out;
    sqlite::Statement st(*db_, "SELECT path FROM keys ORDER BY path");
    const std::string prefix = k.empty() ? "" : k + "\\";
    while (st.Step()) {
      const std::string p = st.Text(0);
      // Skips the key itself and, when listing the root, the empty path that SetValue stores for
      // values of the root.
      if (p.size() <= prefix.size()) continue;
      bool match = true;
      for (size_t i = 0; i < prefix.size() && match; ++i)
        match = std::tolower(static_cast<unsigned char>(p[i])) ==
                std::tolower(static_cast<unsigned char>(prefix[i]));
      // A further separator means a deeper level: below "A", the path "A\B" yields "B" while
      // "A\B\C" is left out. Names are returned in their stored spelling.
      if (match && p.find('\\', prefix.size()) == std::string::npos) out.push_back(p.substr(prefix.size()));
    }
    return out;
  });
}

std::optional<RegValue> RegistryHive::GetValue(std::string_view key, std::string_view name) {
  const std::string k = NormalizeKey(key);
  return Locked(false, [&]() -> std::optional<RegValue> {
    sqlite::Statement& st = Cached("SELECT type, data FROM reg_values WHERE key = ? AND name = ?");
    const ResetOnExit reset{st};
    st.Bind(1, k).Bind(2, name);
    if (!st.Step()) return std::nullopt;
    // The value is built from the row before the guard resets the statement on leaving.
    return RegValue{static_cast<RegType>(st.Int(0)), st.Blob(1)};
  });
}

void RegistryHive::SetValue(std::string_view key, std::string_view name, const RegValue& value) {
  const std::string k = NormalizeKey(key);
  Locked(true, [&] {
    // Done in the same transaction as the value, so a value is never committed without its key.
    CreateKeyLocked(k);
    // Keep the spelling of an existing name, as the registry does.
    sqlite::Statement up(*db_, "UPDATE reg_values SET type = ?3, data = ?4 WHERE key = ?1 AND name = ?2");
    up.Bind(1, k).Bind(2, name).Bind(3, static_cast<int64_t>(value.type)).BindBlob(4, value.data);
    up.Run();
    // No row changed means the name is new. The write lock is held since the transaction began, so
    // no other process can insert it between the two statements.
    if (db_->Changes() == 0) {
      sqlite::Statement ins(*db_, "INSERT INTO reg_values(key, name, type, data) VALUES (?1, ?2, ?3, ?4)");
      ins.Bind(1, k).Bind(2, name).Bind(3, static_cast<int64_t>(value.type)).BindBlob(4, value.data);
      ins.Run();
    }
  });
}

// Returns whether a value was removed; the key stays, even when this was its last value.
bool RegistryHive::DeleteValue(std::string_view key, std::string_view name) {
  const std::string k = NormalizeKey(key);
  return Locked(true, [&] {
    sqlite::Statement st(*db_, "DELETE FROM reg_values WHERE key = ? AND name = ?");
    st.Bind(1, k).Bind(2, name);
    st.Run();
    return db_->Changes() > 0;
  });
}

// A key that does not exist gives an empty list, just like a key without values; KeyExists tells
// them apart.
std::vector<std::pair<std::string, RegValue>> RegistryHive::Values(std::string_view key) {
  const std::string k = NormalizeKey(key);
  return Locked(false, [&] {
    std::vector<std::pair<std::string, RegValue>> out;
    sqlite::Statement st(*db_, "SELECT name, type, data FROM reg_values WHERE key = ? ORDER BY name");
    st.Bind(1, k);
    while (st.Step()) out.emplace_back(st.Text(0), RegValue{static_cast<RegType>(st.Int(1)), st.Blob(2)});
    return out;
  });
}

}  // namespace kavro
