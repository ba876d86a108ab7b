/*
 * Keeps the user table in SQLite through one owned connection, null while closed. Upserts run
 * through execute; the lookup prepares its own statement because it reads a row. PageTransaction
 * works on the same connection by reference, so the map must outlive it.
 */
#include "punch/tdm_ddbb.h"

#include "platform/error.h"
#include "platform/sqlite.h"

namespace kavro {

TdmDDBB::TdmDDBB(int busy_timeout_ms) : busy_timeout_ms_(busy_timeout_ms) {}

TdmDDBB::~TdmDDBB() = default;

sqlite::Database& TdmDDBB::Db() {
  if (!db_) throw Error("Database is not connected");
  return *db_;
}

void TdmDDBB::connectar(const std::string& bbdd) {
  try {
    desconnectar();
    db_ = std::make_unique<sqlite::Database>(bbdd, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Set before the table statement, which may itself have to wait for a lock.
    sqlite3_busy_timeout(db_->handle(), busy_timeout_ms_);
    execute(kCreateTable, true);
  } catch (...) {
    db_.reset();
    throw Error(CurrentExceptionMessage());
  }
}

void TdmDDBB::desconnectar() {
  db_.reset();
}

void TdmDDBB::execute(const std::string& statement, bool raise, const std::vector<std::string>& params) {
  try {
    sqlite::Statement q(Db(), statement);
    // SQLite numbers parameters from 1, so for kUpsert params[0] is :user_id and params[1] is
    // :company_identifier.
    for (size_t i = 0; i < params.size(); ++i) q.Bind(static_cast<int>(i + 1), params[i]);
    q.Run();
  } catch (...) {
    // This also covers the error Db() throws when not connected.
    if (raise) throw Error("ERROR on \"ddbb.execute\": " + statement);
  }
}

void TdmDDBB::Insert_or_Update_User(const std::string& _user_id, const std::string& _company_identifier) {
  WithPrefix("Insert company_identifier ERROR: ", [&] {
    execute(kUpsert, true, {_user_id, _company_identifier});
  });
}

std::string TdmDDBB::GetUserId(const std::string& _company_identifier) {
  return WithPrefix("Changed_User ERROR: ", [&] {
    sqlite::Statement q(Db(), kSelectUserId);
    q.Bind(q.Index(":company_identifier"), _company_identifier);
    return q.Step() ? q.Text(0) : std::string();
  });
}

TdmDDBB::PageTransaction::PageTransaction(TdmDDBB& ddbb) : ddbb_(ddbb) {
  ddbb_.Db().Exec("BEGIN");
}

TdmDDBB::PageTransaction::~PageTransaction() {
  if (!open_ || !ddbb_.db_) return;
  sqlite3* h = ddbb_.db_->handle();
  if (sqlite3_get_autocommit(h)) return;  // SQLite ended it already (a severe error)
  // A failed COMMIT can leave the transaction open, so it is rolled back; results are dropped
  // because a destructor must not throw.
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
}

void TdmDDBB::PageTransaction::Commit() {
  open_ = false;
  // COMMIT without an open transaction is an SQLite error, so an already ended one is skipped.
  if (!ddbb_.db_ || sqlite3_get_autocommit(ddbb_.db_->handle())) return;
  ddbb_.Db().Exec("COMMIT");
}

}  // namespace kavro
