// The vendor double as a program, as the demo and the end-to-end tests run it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fstream>

#include "platform/error.h"
#include "vendor_fixture.h"

namespace kavro::test {
namespace {

// Starts `argv` with its standard output on a pipe; Stop sends SIGTERM and waits.
class Child {
 public:
  // Both pipe ends close on exec, but the copy that dup2 makes on descriptor 1 stays open, so the
  // program holds the pipe only as its output. The parent closes its own write end; otherwise
  // reading would never see the end of the output once the program is gone.
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // execv needs a null-terminated array of mutable pointers; they point into argv, which must
      // stay alive until the call.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    // Ends a program that the test left running, for example after a failed assertion, and skips
    // one that Stop has already collected.
    if (pid_ > 0) Stop();
    ::close(out_);
  }
  // The first line of standard output, waiting up to `timeout`.
  std::string FirstLine(std::chrono::milliseconds timeout) {
    std::string line;
    // One deadline for the whole line: the time left is worked out again for each byte, so output
    // that trickles in cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      // A result of 0 means that the program closed its output; the loop then ends with what has
      // arrived so far.
      if (::read(out_, &c, 1) != 1) break;
      line += c;
    }
    // Without a line break find returns npos, and substr gives back the whole partial text.
    return line.substr(0, line.find('\n'));
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the process as collected, so the destructor does not signal a number the system may
    // have reused.
    pid_ = -1;
    // Death by a signal is reported as 128 plus its number, 143 for SIGTERM, which differs from
    // the 0 of an orderly exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(VendorDoubleProgram, ServesRecordsAndStopsOnSigterm) {
  ScopedZone zone("UTC");
  TempHive hive;
  TempDir dir;
  // The line break at the end must not count as part of the password, or the client's login below
  // would fail.
  WriteFile(dir / "pw", std::string(kVendorPassword) + "\n");
  WriteFile(dir / "peticions.json", R"({"[LOG]ops@example.com":"log_x.log"})");
  Child child({Program("vendor-double"), "--password-file", (dir / "pw").string(), "--ca-file",
               (dir / "ca.pem").string(), "--port-file", (dir / "port").string(), "--record",
               (dir / "requests.jsonl").string(), "--peticions", (dir / "peticions.json").string(),
               "--refuse", "/socket_connected"});
  // The port is known only once the program prints it, so the client's settings have to be written
  // after this line.
  const std::string port = child.FirstLine(std::chrono::seconds(20));
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(ReadFile(dir / "port"), port + "\n");

  auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
  reg->WriteString("vendor_host", "127.0.0.1:" + port);
  reg->WriteString("vendor_password", TCrypt::Scramble(kVendorPassword));
  reg->WriteString("ssl_ca_file", (dir / "ca.pem").string());
  FakeClock clock;
  TDM_apiCorvaneKeepAlive api(clock);
  EXPECT_EQ(api.KeepAlive("C-1", "VELTRANO", "V.2.0.2", clock.Now()), R"({"result":true,"message":"OK"})");
  fs::create_directories(dir / "logs");
  WriteFile(dir / "logs" / "log_x.log", "hello");
  api.GestionarPeticions("C-1", "VELTRANO", (dir / "logs").string() + "/");
  // Refused because of the --refuse option; the request is still expected in the record below.
  EXPECT_THROW(api.SocketConnected("C-1", "VELTRANO"), Error);

  // Stopped before the record is read, so the program can no longer add to the file.
  EXPECT_EQ(child.Stop(), 0);
  std::ifstream in(dir / "requests.jsonl");
  std::vector<std::string> paths;
  std::string email_body;
  // The record holds one JSON object per line. Its "body" is the request text as a string, so the
  // mail has to be parsed a second time.
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::ordered_json::parse(line);
    paths.push_back(j["path"]);
    if (paths.back() == VendorDouble::Path("/send_email"))
      email_body = nlohmann::json::parse(j["body"].get<std::string>())["body"];
  }
  EXPECT_THAT(paths, testing::ElementsAre(VendorDouble::Path("/aplicacio_client/keep_alive_i_versio_2"),
                                          VendorDouble::Path("/gestionar_peticions"),
                                          VendorDouble::Path("/send_email"),
                                          VendorDouble::Path("/socket_connected")));
  EXPECT_EQ(email_body, "<p>hello<br></p>");
}

TEST(VendorDoubleProgram, HelpAndBadOptions) {
  auto help = RunProcess({Program("vendor-double"), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, testing::HasSubstr("--password-file"));
  // A password is supplied through the environment, so the unknown option is what the program has
  // to complain about.
  auto bad = RunProcess({Program("vendor-double"), "--bogus"}, {{"KAVRO_VENDOR_DOUBLE_PASSWORD", "x"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, testing::HasSubstr("unknown option --bogus"));
}

}  // namespace
}  // namespace kavro::test
