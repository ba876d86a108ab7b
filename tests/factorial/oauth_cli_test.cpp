// The first-token commands, run against the standalone factorial-double program (as the demo
// and the end-to-end tests run it).
#include "factorial/oauth_cli.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "platform/error.h"
#include "test_support.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// the environment of the test.
extern char** environ;

namespace kavro {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void Set(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(AppIdentity().ConfigFolder, name, value);
}
std::string Get(const std::string& name) {
  return TAPIRegistry::GetString(AppIdentity().ConfigFolder, name);
}

// factorial-double as a child process, stopped with SIGTERM at the end of the scope.
class DoubleProcess {
 public:
  // Starts the program and returns once its port is known, so base_url can be used straight away.
  explicit DoubleProcess(const test::TempDir& dir, std::vector<std::string> extra) : dir_(dir) {
    std::vector<std::string> args = {
        test::Program("factorial-double"), "--port-file", (dir / "port").string(),          "--ca-out",
        (dir / "ca.pem").string(),         "--record",    (dir / "requests.jsonl").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must be complete before this loop and
    // unchanged until the spawn. The null pointer ends the list, as posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir / "stdout").string();
    // Sends the child's standard output to a file, which keeps it out of the test's own output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly, so the result is checked and not errno.
    if (rc != 0) throw Error("cannot start factorial-double");
    // Waits for the program to publish its port (it writes the file whole, by renaming).
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The wait above ends after 1000 rounds of 10 ms, about 10 seconds, whether or not the file
    // has appeared.
    port_ = std::stoi(test::ReadFile(dir / "port"));
  }
  ~DoubleProcess() {
    if (pid_ > 0) Stop();
  }
  // Returns the exit code, or 128 plus the signal number as shells do: a child killed by SIGTERM
  // (15) gives 143. Waiting for the child also means that it has finished before the caller reads
  // its record file.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as gone, so the destructor does not stop it again. A second Stop would call
    // kill with -1, which addresses every process the user may signal.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Expects one JSON value per line; a line that does not parse throws and fails the test.
  std::vector<json> Recorded() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  // Only a reference, so the TempDir must be declared before this object and outlive it.
  const test::TempDir& dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Walks the whole first authorization: print the address to visit, exchange the code for a token,
// use the token, then try the same code again.
TEST(OAuthCommands, FirstTokenFlowAgainstTheDoubleProgram) {
  test::TempHive hive;
  test::TempDir dir;
  // The client id, secret and redirect address given here must equal the ones stored below, where
  // the first two are scrambled.
  DoubleProcess fd(
      dir, {"--client-id", "cid", "--client-secret", "csecret", "--redirect-uri", "https://admin.example/cb",
            "--auth-code", "the-code", "--created-at", "1700000000", "--employees", "2"});
  Set("factorial-api-url-1", fd.base_url());
  Set("ssl_ca_file", (dir / "ca.pem").string());
  Set("oauth2_client_id", TCrypt::Scramble("cid"));
  Set("oauth2_client_secret", TCrypt::Scramble("csecret"));
  Set("oauth2_redirect_uri", "https://admin.example/cb");

  std::ostringstream out, err;
  // The redirect address is expected exactly as configured, without percent-encoding.
  EXPECT_EQ(RunOAuthUrlCommand(out, err), 0);
  EXPECT_EQ(out.str(), fd.base_url() +
                           "/oauth/authorize?client_id=cid&redirect_uri=https://admin.example/cb"
                           "&response_type=code&resource_owner_type=company\n");

  out.str("");
  // The argument "-" makes the command read the code from this stream. The recorded body checked
  // further down shows that the line end is not sent along.
  std::istringstream in("the-code\n");
  TDM_apiFACTORIAL api;
  EXPECT_EQ(RunOAuthCodeCommand(api, "-", out, err, in), 0) << err.str();
  // 1700000000 seconds after the Unix epoch is 2023-11-14 22:13:20 in UTC. The token is masked in
  // the output, while the stored value, checked next, is the real one in scrambled form.
  EXPECT_THAT(out.str(), StartsWith("TOKEN CREATED AT 2023-11-14 22:13:20\r\n{\"access_token\":\"***\""));
  EXPECT_EQ(TCrypt::Unscramble(Get("factorial-api-access-token-1")), "access-1");

  // The stored token opens the account; the double recorded every request it got.
  EXPECT_THAT(api.Get(1, "/api/2026-04-01/resources/employees/employees?limit=100&page=1", false),
              HasSubstr("\"has_next_page\":false"));

  // Used once: the same code fails, with the reason on the error stream.
  err.str("");
  EXPECT_EQ(RunOAuthCodeCommand("the-code", out, err), 1);
  EXPECT_THAT(err.str(), StartsWith("ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: "
                                    "HTTPProtocolError = {\"error\":\"invalid_grant\""));

  EXPECT_EQ(fd.Stop(), 0);
  const std::vector<json> recorded = fd.Recorded();
  // The three are the token request, the employee page and the refused second exchange; a refused
  // request is recorded too.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0]["path"], "/oauth/token");
  // The record keeps the body as text, so it needs a second parse of its own.
  EXPECT_EQ(json::parse(recorded[0]["body"].get<std::string>())["code"], "the-code");
  EXPECT_EQ(recorded[1]["query"], "limit=100&page=1");
  err.str("");
  // A code of blanks only is refused with its own message. The double has already stopped, so this
  // answer cannot come from it.
  EXPECT_EQ(RunOAuthCodeCommand("  ", out, err), 1);
  EXPECT_THAT(err.str(), HasSubstr("needs the authorization code"));
}

TEST(FactorialSetupFile, ImportsAndNamesTheServedPaths) {
  test::TempHive hive;
  // The import runs in another process, yet Get reads its values here: the test and its child
  // processes share the temporary configuration.
  const auto imported = test::RunProcess(
      {test::Program("kavro-reg"), "import",
       (std::filesystem::path(KAVRO_FACTORIAL_SOURCE_DIR) / "examples" / "factorial-setup.json").string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(Get("factorial-api-url-1"), "https://api.factorialhr.com");
  EXPECT_EQ(Get("oauth2_grant_type"), "refresh_token");
  EXPECT_EQ(Get("Bearer"), "access_token");

  // Every endpoint, as imported, reaches the double's resource of the same name.
  test::TempDir dir;
  DoubleProcess fd(dir, {"--api-key", "k", "--employees", "1"});
  // The imported file names the public Factorial address. It is replaced before the first request,
  // so the calls below go to the local double.
  Set("factorial-api-url-1", fd.base_url());
  Set("ssl_ca_file", (dir / "ca.pem").string());
  Set("factorial-api-key-1", TCrypt::Scramble("k"));
  TDM_apiFACTORIAL api;
  EXPECT_THAT(api.Get(1, Get("endpoint_employees") + "?limit=100&page=1", false),
              StartsWith(R"({"data":[{"id":1,)"));
  const std::string body = R"({"now":"a","clock_time":"2024-01-01T08:00:00.000Z","employee_id":1})";
  // One body serves all five endpoints, and an answer that starts with an id shows that the
  // imported path led to a resource of the double.
  for (const char* endpoint : {"endpoint_clock_in", "endpoint_break_start", "endpoint_break_end",
                               "endpoint_clock_out", "endpoint_toggle"}) {
    EXPECT_THAT(api.Post(1, Get(endpoint), body), StartsWith("{\"id\":")) << endpoint;
  }
}

// Help succeeds with exit code 0 and text on standard output; an unknown option gives 2 and names
// itself on the error stream.
TEST(FactorialDoubleProgram, AnswersHelpAndRejectsUnknownOptions) {
  const auto help = test::RunProcess({test::Program("factorial-double"), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--port-file FILE"));
  const auto bad = test::RunProcess({test::Program("factorial-double"), "--bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("Unknown option --bogus"));
}

TEST(FactorialDoubleProgram, TakesFailuresThroughItsControlRequests) {
  test::TempHive hive;
  test::TempDir dir;
  DoubleProcess fd(dir, {"--api-key", "k", "--employees", "1"});
  Set("factorial-api-url-1", fd.base_url());
  Set("ssl_ca_file", (dir / "ca.pem").string());
  Set("factorial-api-key-1", TCrypt::Scramble("k"));
  TDM_apiFACTORIAL api;
  // Sets the failure over HTTP, because the double is a separate process whose objects the test
  // cannot reach. The "body" member is itself JSON written as a string, hence the escaped quotes.
  // "times":1 limits the failure to a single request.
  api.Post(1, "/_double/failure",
           R"({"path":"/api/2026-04-01/resources/attendance/shifts/clock_in","times":1,"status":409,)"
           R"("body":"{\"errors\":{\"exception\":\"busy\"}}"})");
  const std::string body = R"({"now":"a","clock_time":"2024-01-01T00:00:00.000Z","employee_id":1})";
  const std::string path = "/api/2026-04-01/resources/attendance/shifts/clock_in";
  // EXPECT_THROW checks only the type, so the inner catch checks the message and throws again. An
  // exception of another type passes that catch and fails the outer check.
  EXPECT_THROW(
      {
        try {
          api.Post(1, path, body);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "UNABLE_TO_CLOCK");
          throw;
        }
      },
      Error);
  // The single failure has been used up, so the identical call now succeeds.
  EXPECT_THAT(api.Post(1, path, body), StartsWith("{\"id\":"));
  EXPECT_EQ(fd.Stop(), 0);
  EXPECT_EQ(fd.Recorded().size(), 2u);  // control requests are not recorded
}

}  // namespace
}  // namespace kavro
