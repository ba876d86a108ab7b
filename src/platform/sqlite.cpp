/*
 * Turns SQLite failures into exceptions and ties each handle to the lifetime of a C++ object. A
 * Statement keeps a pointer to its Database and fetches error text through it, so the Database
 * must outlive the statements and transactions built on it. The usual order is prepare, bind, step
 * while rows come, read columns of the current row, then Reset before the next round.
 */
#include "platform/sqlite.h"

#include "platform/error.h"

namespace kavro::sqlite {

Database::Database(const std::string& path, int flags) {
  // NOMUTEX drops SQLite's own locking, so a connection and its statements may serve one thread at
  // a time.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that owns the message, so the text is copied
    // before closing. The destructor does not run after a throw here.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(msg);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
  // With unfinalized statements left, close_v2 postpones the real close until the last one is
  // finalized.
  sqlite3_close_v2(db_);
}

void Database::Exec(std::string_view sql) {
  char* err = nullptr;
  // The copy supplies the terminating NUL that a string_view may lack.
  const std::string s(sql);
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : ErrorMessage();
    sqlite3_free(err);
    throw Error(msg);
  }
}

std::string Database::ErrorMessage() const {
  return sqlite3_errmsg(db_);
}
bool Database::ReadOnly() const {
  return sqlite3_db_readonly(db_, "main") == 1;
}
int64_t Database::Changes() const {
  return sqlite3_changes64(db_);
}

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    throw Error(db.ErrorMessage());
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may die after this call.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    throw Error(db_->ErrorMessage());
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw Error(db_->ErrorMessage());
  return *this;
}

Statement& Statement::BindBlob(int index, const std::vector<uint8_t>& bytes) {
  // A null pointer would bind NULL; an empty value (an empty text) is a zero-length blob.
  static const uint8_t kNone = 0;
  if (sqlite3_bind_blob(stmt_, index, bytes.empty() ? &kNone : bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    throw Error(db_->ErrorMessage());
  return *this;
}

Statement& Statement::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw Error(db_->ErrorMessage());
  return *this;
}

int Statement::Index(const char* name) const {
  // An unknown name gives 0, which the Bind methods then reject as out of range.
  return sqlite3_bind_parameter_index(stmt_, name);
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Error(db_->ErrorMessage());
}

void Statement::Run() {
  while (Step()) {
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // Resetting alone would keep the old parameter values.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int Statement::ColumnType(int col) const {
  return sqlite3_column_type(stmt_, col);
}
int64_t Statement::Int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

std::string Statement::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length is asked after the text, so it counts UTF-8 bytes, embedded NULs included. NULL
  // reads as an empty string; IsNull tells the two apart.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::vector<uint8_t> Statement::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

Transaction::Transaction(Database& db, bool immediate) : db_(db) {
  db_.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  // Exec would throw on failure, which a destructor must not do.
  if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  // Reached after a successful COMMIT; if that throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace kavro::sqlite
