// Checks of the sources that no other test can see fail:
// - every SQL statement is fixed text, its values bound as parameters: the SQL given to SQLite
//   (Statement, Exec, sqlite3_prepare/exec, the employee map's execute) is a string literal, a
//   constant made of literals, or the SQL parameter of one of those wrappers;
// - no program reaches a shell: no system(), popen() or wordexp(), no "sh -c", no shell program.
// Each scan is first shown to catch the faults it is for, on small snippets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "source_scan.h"
#include "test_support.h"

namespace kavro::test {
namespace {

// Where SQL text goes, and which argument of the call holds it.
struct Sink {
  std::regex call;  // ends at the "(" of the call
  size_t sql_arg;
};
const std::vector<Sink>& Sinks() {
  static const std::vector<Sink> sinks = {
      {std::regex(R"(\bStatement\s+\w+\s*\()"), 1},  // sqlite::Statement st(db, SQL)
      {std::regex(R"(\bStatement\s*\()"), 1},        // Statement(db, SQL)
      {std::regex(R"((\.|->)Exec\s*\()"), 0},        // db.Exec(SQL)
      {std::regex(R"(\bsqlite3_prepare(_v2|_v3|16|16_v2|16_v3)?\s*\()"), 1},
      {std::regex(R"(\bsqlite3_exec\s*\()"), 1},
      {std::regex(R"(\bexecute\s*\()"), 0},  // TdmDDBB::execute(SQL, raise, params)
  };
  return sinks;
}

// Wrappers that hand their own SQL parameter on; their callers are checked as sinks above.
bool IsForwardedParameter(const std::string& path, const std::string& name) {
  return (path == "src/platform/sqlite.cpp" && name == "sql") ||
         (path == "src/punch/tdm_ddbb.cpp" && name == "statement");
}

bool IsDeclaration(const std::string& arg) {  // "std::string_view sql", "const std::string& s"
  static const std::regex decl(R"(^(const\s+)?[\w:<>]+(\s*[&*]+\s*|\s+)\w+$)");
  return std::regex_match(arg, decl);
}

std::string Unwrap(std::string e) {
  static const std::regex accessor(R"(^(.*)\.(c_str|data)\(\)$)");
  static const std::regex conversion(R"(^(std::string|std::string_view)\s*\((.*)\)$)");
  for (std::smatch m;;) {
    e = Trim(e);
    if (std::regex_match(e, m, accessor))
      e = m[1];
    else if (std::regex_match(e, m, conversion))
      e = m[2];
    else
      return e;
  }
}

// "" when the SQL expression `expr` at `file` is fixed text; else why not.
std::string SqlProblem(const SourceFile& file, const std::string& expr_in, int depth = 0) {
  const std::string expr = Unwrap(expr_in);
  if (IsLiteralOnly(expr)) return "";
  // A choice between fixed texts: cond ? "A" : "B".
  static const std::regex choice(R"(^[\w\s.()!&|=<>-]*\?\s*""\s*:\s*""$)");
  if (std::regex_match(WithoutLiterals(expr), choice)) return "";
  static const std::regex identifier(R"(^[A-Za-z_]\w*$)");
  if (!std::regex_match(expr, identifier) || depth > 3)
    return "SQL built from \"" + expr + "\" (bind the values as parameters instead)";
  if (IsForwardedParameter(file.path.string(), expr)) return "";
  const std::regex appended("\\b" + expr + R"(\s*(\+=|<<|\.(append|insert|replace|push_back)\s*\())");
  if (std::regex_search(file.code, appended)) return "SQL text \"" + expr + "\" is added to";
  // A constant or a variable: every definition of that name, in this file or (for a constant) in
  // any source, must hold fixed text.
  const std::regex def("\\b" + expr + R"(\s*(\[\s*\])?\s*(=\s*([^;]*);|\(([^;]*)\)\s*;|\{([^;]*)\}\s*;))");
  std::vector<const SourceFile*> where = {&file};
  if (expr.size() > 1 && expr[0] == 'k' && std::isupper(static_cast<unsigned char>(expr[1])))
    for (const SourceFile& f : SourceFiles()) where.push_back(&f);
  bool found = false;
  for (const SourceFile* f : where) {
    for (auto it = std::sregex_iterator(f->code.begin(), f->code.end(), def); it != std::sregex_iterator();
         ++it) {
      const std::string value = (*it)[3].matched   ? (*it)[3].str()
                                : (*it)[4].matched ? (*it)[4].str()
                                                   : (*it)[5].str();
      if (IsDeclaration(Trim(value))) continue;
      found = true;
      const std::string problem = SqlProblem(*f, value, depth + 1);
      if (!problem.empty()) return problem + " (through \"" + expr + "\")";
    }
  }
  return found ? "" : "SQL from \"" + expr + "\", whose text cannot be traced to fixed text";
}

struct Finding {
  std::string where, what;
};

std::vector<Finding> SqlFindings(const SourceFile& file, int* sinks_seen = nullptr) {
  std::vector<Finding> out;
  std::set<size_t> seen;  // one call matched by two patterns counts once
  for (const Sink& sink : Sinks()) {
    for (auto it = std::sregex_iterator(file.code.begin(), file.code.end(), sink.call);
         it != std::sregex_iterator(); ++it) {
      const size_t open = static_cast<size_t>(it->position() + it->length() - 1);
      if (!seen.insert(open).second) continue;
      const std::vector<std::string> args = CallArguments(file.code, open);
      if (args.size() <= sink.sql_arg || IsDeclaration(args[sink.sql_arg])) continue;
      if (sinks_seen) ++*sinks_seen;
      const std::string problem = SqlProblem(file, args[sink.sql_arg]);
      if (!problem.empty()) out.push_back({file.Where(open), problem});
    }
  }
  return out;
}

std::vector<Finding> ShellFindings(const SourceFile& file) {
  static const std::regex calls(R"((^|[^\w])(system|popen|wordexp|startCommand)\s*\()");
  static const std::regex shells(R"(^(/usr)?(/bin/)?(ba|da|z|k|c|tc)?sh$)");
  std::vector<Finding> out;
  for (auto it = std::sregex_iterator(file.code.begin(), file.code.end(), calls);
       it != std::sregex_iterator(); ++it)
    out.push_back({file.Where(it->position()), (*it)[2].str() + "() runs a command line"});
  for (const std::string& text : StringLiterals(file.code)) {
    if (std::regex_match(text, shells) || text.find("sh -c") != std::string::npos || text == "-c")
      out.push_back({file.path.string(), "\"" + text + "\" names a shell"});
  }
  return out;
}

SourceFile Snippet(const std::string& code) {
  return {"src/snippet.cpp", BlankComments(code)};
}

std::string Describe(const std::vector<Finding>& findings) {
  std::string s;
  for (const auto& f : findings) s += "\n  " + f.where + ": " + f.what;
  return s;
}

TEST(SqlScan, CatchesValuesWrittenIntoStatements) {
  const char* faults[] = {
      R"(sqlite::Statement q(db, "SELECT id FROM users WHERE code = '" + code + "'");)",
      R"(db.Exec(std::string("DELETE FROM users WHERE id = ") + id);)",
      R"(const std::string sql = "SELECT 1 FROM t WHERE a = " + a; Statement st(db, sql);)",
      R"(auto s = std::format("UPDATE t SET a = {}", a); ddbb.execute(s, true);)",
      R"(sqlite3_exec(h, query.c_str(), nullptr, nullptr, nullptr);)",  // from nowhere known
      R"(std::string q; q += "x"; q += v; db_->Exec(q);)",
      R"(db.Exec(all ? "DELETE FROM t" : "DELETE FROM t WHERE id = " + id);)",
      R"(std::string q = "SELECT * FROM t ORDER BY "; q += column; sqlite::Statement st(db, q);)",
  };
  for (const char* code : faults) EXPECT_FALSE(SqlFindings(Snippet(code)).empty()) << code;

  const char* sound[] = {
      R"(sqlite::Statement st(*db_, "SELECT type, data FROM reg_values WHERE key = ? AND name = ?");)",
      "db_->Exec(\n  \"CREATE TABLE a(x);\"\n  \"CREATE TABLE b(y);\");",
      R"(constexpr const char* kSql = "SELECT 1"; Statement q(Db(), kSql);)",
      R"(// db.Exec("DROP " + table);   a comment names no statement
         const std::string text = "+ is fine inside the literal"; db.Exec(text);)",
      R"(void Exec(std::string_view sql);)",
      R"(db.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");)",
  };
  for (const char* code : sound)
    EXPECT_THAT(SqlFindings(Snippet(code)), ::testing::IsEmpty())
        << code << Describe(SqlFindings(Snippet(code)));
}

TEST(SqlScan, EveryStatementOfTheSourcesBindsItsValues) {
  std::vector<Finding> findings;
  int sinks = 0;
  for (const SourceFile& f : SourceFiles()) {
    auto found = SqlFindings(f, &sinks);
    findings.insert(findings.end(), found.begin(), found.end());
  }
  EXPECT_THAT(findings, ::testing::IsEmpty()) << Describe(findings);
  EXPECT_GE(sinks, 10) << "the scan no longer finds the statements of the hive and the employee map";
}

TEST(ShellScan, CatchesCommandLinesAndShells) {
  const char* faults[] = {
      R"(std::system(("kavro-sc create " + name).c_str());)",
      R"(FILE* p = popen(cmd.c_str(), "r");)",
      R"(execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);)",
      R"(RunCommand({"bash", "-c", "systemctl start " + unit});)",
      R"(process.startCommand("kavro-sc start " + name);)",
      R"(const char* argv[] = {"/usr/bin/env", "sh -c 'x'", nullptr};)",
  };
  for (const char* code : faults) EXPECT_FALSE(ShellFindings(Snippet(code)).empty()) << code;
  const char* sound[] = {
      R"(namespace fs = std::filesystem; fs::path p = std::filesystem::current_path();)",
      R"(// never through system() or popen(), never "sh -c"
         RunCommand({"systemctl", "start", "--no-block", UnitName(name)});)",
      R"(process.start(path, QStringList{"create", name, "binPath=", image});)",
      R"(std::string shell = "shell"; std::string c = "-cx";)",
  };
  for (const char* code : sound)
    EXPECT_THAT(ShellFindings(Snippet(code)), ::testing::IsEmpty())
        << code << Describe(ShellFindings(Snippet(code)));
}

TEST(ShellScan, NoProgramRunsACommandThroughAShell) {
  std::vector<Finding> findings;
  for (const SourceFile& f : SourceFiles()) {
    auto found = ShellFindings(f);
    findings.insert(findings.end(), found.begin(), found.end());
  }
  EXPECT_THAT(findings, ::testing::IsEmpty()) << Describe(findings);
  EXPECT_GT(SourceFiles().size(), 30u) << "the sources were not found below " << SourceDir();
}

}  // namespace
}  // namespace kavro::test
