/*
 * Runs TdmDDBB against real SQLite files, with a new temporary folder for each test. Lookups go
 * through the map's own connection, while row counts open a second one and therefore see committed
 * rows only. connectar has to succeed before a lookup, an insert or a page transaction, and each
 * of these three reports an error otherwise. ErrorOf turns a thrown Error into text so that the
 * wording itself can be compared.
 */
#include "punch/tdm_ddbb.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/sqlite.h"
#include "test_support.h"

namespace kavro {
namespace {

using test::TempDir;

// Catches Error only, so an exception of another type escapes and fails the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// count(*) yields one row even for an empty table, so a single Step is enough.
int64_t Rows(const std::string& db) {
  sqlite::Database d(db);
  sqlite::Statement q(d, "select count(*) from users");
  q.Step();
  return q.Int(0);
}

TEST(TdmDDBB, CreatesTheFileAndTableAndReconnects) {
  TempDir dir;
  const std::string db = (dir / "DDBB.db").string();
  TdmDDBB map;
  map.connectar(db);
  EXPECT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(Rows(db), 0);
  map.Insert_or_Update_User("12", "0042");
  map.connectar(db);  // twice in a row: reopens, rows stay
  EXPECT_EQ(map.GetUserId("0042"), "12");
  map.desconnectar();
  map.desconnectar();  // closing a closed map is no error
  EXPECT_EQ(Rows(db), 1);
}

TEST(TdmDDBB, UpsertReplacesByUserIdAndLookupIsExact) {
  TempDir dir;
  TdmDDBB map;
  map.connectar((dir / "m.db").string());
  map.Insert_or_Update_User("12", "0042");
  map.Insert_or_Update_User("12", "0043");
  // The second insert overwrote the code of user 12, so "0042" no longer leads anywhere; a miss is
  // an empty string, not an error.
  EXPECT_EQ(map.GetUserId("0042"), "");
  EXPECT_EQ(map.GetUserId("0043"), "12");
  EXPECT_EQ(map.GetUserId(" 0043"), "") << "no trimming, no number conversion";

  // The code is not unique: both rows stay, and which id comes back is left open.
  map.Insert_or_Update_User("13", "0050");
  map.Insert_or_Update_User("14", "0050");
  const std::string either = map.GetUserId("0050");
  EXPECT_TRUE(either == "13" || either == "14") << either;

  // Outside input stays data.
  const std::string odd = "a'b\";c); DROP TABLE users; --";
  map.Insert_or_Update_User("15", odd);
  EXPECT_EQ(map.GetUserId(odd), "15");
  EXPECT_EQ(map.GetUserId("0043"), "12");
}

TEST(TdmDDBB, FailureTexts) {
  TempDir dir;
  TdmDDBB map;
  EXPECT_EQ(ErrorOf([&] { map.connectar((dir / "no-such-folder" / "m.db").string()); }),
            "unable to open database file");
  // The failed open must leave the map closed, because the next two checks rely on that state.
  EXPECT_FALSE(map.connected());
  EXPECT_EQ(ErrorOf([&] { map.GetUserId("1"); }), "Changed_User ERROR: Database is not connected");
  EXPECT_EQ(ErrorOf([&] { map.Insert_or_Update_User("1", "2"); }),
            std::string("Insert company_identifier ERROR: ERROR on \"ddbb.execute\": ") + TdmDDBB::kUpsert);

  // A file that is not a database fails at the table statement.
  test::WriteFile(dir / "junk.db", std::string(4096, 'x'));
  EXPECT_EQ(ErrorOf([&] { map.connectar((dir / "junk.db").string()); }),
            std::string("ERROR on \"ddbb.execute\": ") + TdmDDBB::kCreateTable);

  // execute without raise swallows the failure; with raise it names the statement only.
  map.connectar((dir / "m.db").string());
  EXPECT_EQ(ErrorOf([&] { map.execute("INSERT INTO nope VALUES (1)", false); }), "(no error)");
  EXPECT_EQ(ErrorOf([&] { map.execute("INSERT INTO nope VALUES (1)", true); }),
            "ERROR on \"ddbb.execute\": INSERT INTO nope VALUES (1)");
}

TEST(TdmDDBB, PageTransactionCommitsWhatWasStoredEvenWhenThePageEndsEarly) {
  TempDir dir;
  const std::string db = (dir / "m.db").string();
  TdmDDBB map;
  map.connectar(db);
  {
    TdmDDBB::PageTransaction page(map);
    for (int i = 0; i < 100; ++i) map.Insert_or_Update_User(std::to_string(i), "E" + std::to_string(i));
    EXPECT_EQ(map.GetUserId("E7"), "7") << "visible inside the page";
    page.Commit();
  }
  EXPECT_EQ(Rows(db), 100);
  // The throw destroys the page before the handler runs, without Commit. User 200 must still be
  // stored: 100 + 1 = 101 rows.
  try {
    TdmDDBB::PageTransaction page(map);
    map.Insert_or_Update_User("200", "E200");
    throw Error("page failed");
  } catch (const Error&) {
  }
  EXPECT_EQ(Rows(db), 101);
  map.desconnectar();
  EXPECT_EQ(ErrorOf([&] { TdmDDBB::PageTransaction page(map); }), "Database is not connected");
}

}  // namespace
}  // namespace kavro
