// A small RAII layer over the SQLite C API: a connection, prepared statements with bound
// parameters, and a transaction guard. Failures raise kavro::Error with SQLite's message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::sqlite {

class Database;

class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;

  // Parameters count from 1, as in SQLite; named ones through Index(":name").
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, int64_t value);
  Statement& BindBlob(int index, const std::vector<uint8_t>& bytes);
  Statement& BindNull(int index);
  int Index(const char* name) const;

  // Advances to the next row; false when done.
  bool Step();
  // Runs to completion (for statements that return no rows).
  void Run();
  void Reset();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::vector<uint8_t> Blob(int col) const;
  int ColumnType(int col) const;

 private:
  Database* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // flags as sqlite3_open_v2; throws Error on failure.
  Database(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Exec(std::string_view sql);
  sqlite3* handle() const { return db_; }
  std::string ErrorMessage() const;
  bool ReadOnly() const;
  int64_t Changes() const;

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN (IMMEDIATE when writing) at construction, ROLLBACK at destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db, bool immediate = false);
  ~Transaction();
  void Commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace kavro::sqlite
