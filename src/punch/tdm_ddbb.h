// The employee map: a SQLite file with one table "users" that pairs each Factorial employee id
// ("user_id") with the company identifier that Hanvon terminals write. The employee refresh fills
// it, one transaction per page of employees; the Hanvon reader looks identifiers up in it.
// Every value reaches SQLite as a bound parameter.
//
// Each user opens the map with connectar and closes it with desconnectar; connectar first closes
// a connection that an interrupted user left open. One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kavro {

namespace sqlite {
class Database;
}

class TdmDDBB {
 public:
  static constexpr const char* kCreateTable =
      "CREATE TABLE IF NOT EXISTS \"users\" (\"user_id\" TEXT PRIMARY KEY NOT NULL,\"company_identifier\" "
      "TEXT NOT "
      "NULL);";
  static constexpr const char* kUpsert =
      "INSERT OR REPLACE INTO \"users\" (\"user_id\",\"company_identifier\") VALUES "
      "(:user_id,:company_identifier);";
  static constexpr const char* kSelectUserId =
      "select user_id from users where company_identifier=:company_identifier;";

  // busy_timeout_ms: how long a statement waits for a lock that another connection holds.
  explicit TdmDDBB(int busy_timeout_ms = 5000);
  ~TdmDDBB();
  TdmDDBB(const TdmDDBB&) = delete;
  TdmDDBB& operator=(const TdmDDBB&) = delete;

  // Opens (creating when missing) the database file `bbdd` and creates the table. Fails with
  // SQLite's message, or with the "ERROR on \"ddbb.execute\": " text of the table statement.
  void connectar(const std::string& bbdd);
  // Closes the connection if it is open.
  void desconnectar();
  bool connected() const { return db_ != nullptr; }

  // Stores the pair, replacing the row of the same user_id. Fails with
  // "Insert company_identifier ERROR: ERROR on \"ddbb.execute\": " + the statement.
  void Insert_or_Update_User(const std::string& _user_id, const std::string& _company_identifier);
  // The user_id stored for the identifier (the first row SQLite gives), or "" when none. Fails
  // with "Changed_User ERROR: " + SQLite's message.
  std::string GetUserId(const std::string& _company_identifier);

  // Runs one statement that returns no rows, with `params` bound to its parameters in order. A
  // failure raises "ERROR on \"ddbb.execute\": " + the statement when `raise`, else is ignored.
  void execute(const std::string& statement, bool raise, const std::vector<std::string>& params = {});

  // One transaction around a page of upserts, so that a page costs one commit. It commits at
  // Commit() or, when the page ends early by an error, at destruction: rows stored before the
  // error stay, as they would without the transaction.
  class PageTransaction {
   public:
    explicit PageTransaction(TdmDDBB& ddbb);  // fails when the map is not connected
    ~PageTransaction();
    PageTransaction(const PageTransaction&) = delete;
    PageTransaction& operator=(const PageTransaction&) = delete;
    void Commit();

   private:
    TdmDDBB& ddbb_;
    bool open_ = true;
  };

 private:
  sqlite::Database& Db();

  int busy_timeout_ms_;
  std::unique_ptr<sqlite::Database> db_;
};

}  // namespace kavro
