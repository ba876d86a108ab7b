// Remote log requests: which files are read, what each e-mail carries, what stays out of reach,
// and how a bad request set or a refused e-mail stops the handling.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/json_util.h"
#include "vendor/log_file.h"
#include "vendor_fixture.h"

namespace kavro::test {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Has the client fetch a set of requests from the double and, for each log request in it, read
// files from a temporary log folder and mail their text back through the double. The set travels
// as Base64 of a JSON object whose keys name the recipient after "[LOG]" and whose values are one
// file name or a list of them. Handle runs one such round, and the tests then look at the e-mails
// and requests the double recorded. The object's order decides the order of the mails, so the sets
// are built with ordered_json.
class PeticionsTest : public VendorTest {
 protected:
  void SetUp() override {
    // Runs first because it starts the double and writes the settings that the client needs.
    VendorTest::SetUp();
    fs::create_directories(logs_dir);
    // Holds what is awkward in HTML or JSON text: CR LF, quotes, a backslash and a tab.
    WriteFile(logs_dir / "log_a.log", "line 1\r\nsay \"hi\" C:\\dir\tend\r\n");
    // Has no final line break, yet its text must still come out as a complete line ending in <br>.
    WriteFile(logs_dir / "log_b.log", "b only");
  }

  std::string Handle() { return api.GestionarPeticions("C-1", "VELTRANO", logs); }
  std::string NotFound(const std::string& name) {
    return "<p>File \"" + logs + name + "\" not found<br></p>";
  }
  std::vector<std::string> EmailBodies() {
    std::vector<std::string> out;
    for (auto& e : vendor.emails()) out.push_back(e.body["body"].get<std::string>());
    return out;
  }

  // Members are initialised in the order of declaration: logs_dir is built from root, and logs
  // from logs_dir, so these three must keep their order.
  TempDir root;
  fs::path logs_dir = root / "logs";
  // The closing slash is needed: the folder text is followed directly by the file name in the
  // subjects and in the not-found lines.
  std::string logs = logs_dir.string() + "/";
};

TEST_F(PeticionsTest, LogRequestsSendOneEmailPerFileInOrder) {
  // Gives four mails: two for the list, none for "restart", one each for the last two. A key that
  // starts with "[LOG" but has no closing bracket is still a log request, with the whole key as
  // its recipient.
  vendor.SetPeticions(ordered_json{{"[LOG]ops@example.com", {"log_a.log", "log_b.log"}},
                                   {"restart", "log_a.log"},
                                   {"[LOG no bracket", "log_b.log"},
                                   {"[LOG]x@example.com;y@example.com", "missing.log"}});
  const std::string answer = Handle();
  EXPECT_THAT(answer, testing::StartsWith(R"({"result":true,"peticions":")"));

  auto sent = vendor.RequestsTo("/send_email");
  // The checks below index up to the fourth request, so a wrong count has to end the test here.
  ASSERT_EQ(sent.size(), 4u);
  // The body as sent: quote and backslash of the log line escaped, the tab as a JSON escape.
  EXPECT_EQ(sent[0].body,
            "{\"to\":\"ops@example.com\",\"subject\":\"C-1 (Logfile= " + logs +
                "log_a.log)\",\"body\":\"<p>line 1<br>say \\\"hi\\\" C:\\\\dir\\tend<br></p>\"}");
  std::vector<std::pair<std::string, std::string>> to_subject;
  for (auto& r : sent) to_subject.emplace_back(r.Json()["to"], r.Json()["subject"]);
  EXPECT_THAT(
      to_subject,
      ElementsAre(
          std::pair<std::string, std::string>{"ops@example.com", "C-1 (Logfile= " + logs + "log_a.log)"},
          std::pair<std::string, std::string>{"ops@example.com", "C-1 (Logfile= " + logs + "log_b.log)"},
          std::pair<std::string, std::string>{"[LOG no bracket", "C-1 (Logfile= " + logs + "log_b.log)"},
          std::pair<std::string, std::string>{"x@example.com;y@example.com",
                                              "C-1 (Logfile= " + logs + "missing.log)"}));
  EXPECT_THAT(EmailBodies(), ElementsAre("<p>line 1<br>say \"hi\" C:\\dir\tend<br></p>", "<p>b only<br></p>",
                                         "<p>b only<br></p>", NotFound("missing.log")));
  // The not-found line's quotes reach the JSON text escaped.
  EXPECT_THAT(sent[3].body, HasSubstr("<p>File \\\"" + logs + "missing.log\\\" not found<br></p>"));
}

TEST_F(PeticionsTest, RecipientsAndNamesThatJsonCannotHoldRawStillGiveValidBodies) {
  vendor.SetPeticions(
      ordered_json{{"[LOG]\"Ops\\Team\" <ops@example.com>", {"log_a.log", "no\tsuch\".log"}}});
  Handle();  // the double answers 400 to a body that is not JSON
  const auto emails = vendor.emails();
  // A missing file does not end the round: its not-found text is mailed like a log.
  ASSERT_EQ(emails.size(), 2u);
  EXPECT_EQ(emails[0].body["to"], "\"Ops\\Team\" <ops@example.com>");
  EXPECT_EQ(emails[1].body["body"], NotFound("no\tsuch\".log"));
}

// A name that is refused gets the same not-found mail as an absent file, so the answer does not
// tell whether something exists there.
TEST_F(PeticionsTest, NamesThatLeadOutOfTheLogFolderAreNotRead) {
  TempDir outside;
  WriteFile(outside / "secret.log", "TOP SECRET");
  fs::create_directories(logs_dir / "sub");
  // Lies inside the log folder but in a subfolder; names with a separator are refused even then.
  WriteFile(logs_dir / "sub" / "x.log", "TOP SECRET");
  fs::create_symlink(outside / "secret.log", logs_dir / "link_out.log");
  fs::create_symlink(outside.path(), logs_dir / "dir_out");
  fs::create_symlink(logs_dir / "log_b.log", logs_dir / "link_in.log");
  // Opening a named pipe for reading normally waits until something opens it for writing, so a
  // client that opened it like a file would hang here.
  ASSERT_EQ(::mkfifo((logs_dir / "pipe.log").c_str(), 0600), 0);
  const std::string up = "../" + fs::relative(outside / "secret.log", logs_dir).string();

  const std::vector<std::string> refused = {up,
                                            (outside / "secret.log").string(),
                                            "sub/x.log",
                                            "sub\\x.log",
                                            "C:secret.log",
                                            "..",
                                            ".",
                                            "",
                                            "link_out.log",
                                            "dir_out",
                                            "sub",
                                            "pipe.log"};
  ordered_json names = refused;
  names.push_back("link_in.log");  // a link that stays inside is an ordinary log file
  vendor.SetPeticions(ordered_json{{"[LOG]sec@example.com", names}});
  Handle();

  const auto bodies = EmailBodies();
  // One mail for each refused name plus one for link_in.log, in the order of the list, which lets
  // the loop match mails to names by index.
  ASSERT_EQ(bodies.size(), refused.size() + 1);
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(bodies[i], NotFound(refused[i])) << refused[i];
    EXPECT_THAT(bodies[i], Not(HasSubstr("TOP SECRET")));
  }
  EXPECT_EQ(bodies.back(), "<p>b only<br></p>");
}

TEST_F(PeticionsTest, RefusedEmailStopsTheRequestsAfterIt) {
  vendor.SetPeticions(ordered_json{{"[LOG]a@example.com", "log_a.log"}, {"[LOG]b@example.com", "log_b.log"}});
  vendor.AddFailure(VendorDouble::Refuse("/send_email", "550", "Mailbox unavailable", 1));
  try {
    Handle();
    FAIL() << "no failure";
  } catch (const Error& e) {
    // Each level puts its own prefix before the message it received, so the text reads from the
    // outer call inwards to the service's reason.
    EXPECT_STREQ(e.what(),
                 "ERROR on \"Gestionar Peticions\"=ERROR on \"Get Log File and Send eMail\"="
                 "ERROR POST-> apiCorvaneKeepAlive.send_email:550: Mailbox unavailable");
  }
  // The second request's mail was never posted.
  EXPECT_EQ(vendor.RequestsTo("/send_email").size(), 1u);
}

TEST_F(PeticionsTest, BadRequestSetFailsClearlyBeforeAnythingIsSent) {
  // The set is checked as a whole before the first mail: in the fourth case "[LOG]a@x" is valid,
  // but the 42 after it stops both. The last case nests 200000 arrays, far past the limit of 256
  // levels, and must end in an ordinary Error.
  struct Case {
    std::string peticions, failure;
  } cases[] = {
      {"not base64!", "\"peticions\" is not Base64 of a JSON object (Invalid Base64 text"},
      {Base64Encode("not json"), "\"peticions\" is not Base64 of a JSON object ([json.exception.parse_error"},
      {Base64Encode("[\"log_a.log\"]"), "\"peticions\" is not Base64 of a JSON object (array)"},
      {Base64Encode(R"({"[LOG]a@x":"log_a.log","[LOG]b@x":42})"),
       "The log request \"[LOG]b@x\" names no file: 42"},
      {Base64Encode(R"({"[LOG]a@x":["log_a.log",null]})"),
       "The log request \"[LOG]a@x\" names a file that is not text: null"},
      {Base64Encode(R"({"[LOG]a@x":)" + std::string(200000, '[') + std::string(200000, ']') + "}"),
       "\"peticions\" is not Base64 of a JSON object (JSON text nested deeper than 256 levels)"},
  };
  for (const Case& c : cases) {
    vendor.SetPeticionsText(c.peticions);
    try {
      Handle();
      ADD_FAILURE() << "no failure for " << c.peticions;
    } catch (const Error& e) {
      // Compares only the beginning, because some messages go on with details from the parser.
      EXPECT_THAT(e.what(), testing::StartsWith("ERROR on \"Gestionar Peticions\"=" + c.failure));
    }
  }
  EXPECT_EQ(vendor.RequestsTo("/send_email").size(), 0u);
}

TEST_F(PeticionsTest, NothingToDoSendsNoEmailAndReturnsTheAnswer) {
  EXPECT_EQ(Handle(), R"({"result":true})");  // no "peticions"
  // An empty text counts as no requests, not as a malformed set.
  vendor.SetPeticionsText("");
  EXPECT_EQ(Handle(), R"({"result":true,"peticions":""})");
  vendor.SetPeticions(ordered_json{{"reboot", "now"}});
  // The "e" is the start of the Base64 text: the top six bits of "{" (7B) are 30, which is written
  // as "e".
  EXPECT_THAT(Handle(), testing::StartsWith(R"({"result":true,"peticions":"e)"));
  vendor.SetPeticions(ordered_json{{"[LOG]a@x", "log_a.log"}});
  // Without a log folder even a valid log request is left alone, and the call still returns the
  // answer.
  EXPECT_THAT(api.GestionarPeticions("C-1", "VELTRANO", ""),
              testing::StartsWith(R"({"result":true,"peticions":"e)"));
  EXPECT_TRUE(vendor.emails().empty());
  // The request body: the customer and the application.
  EXPECT_EQ(LastBody("/gestionar_peticions"), R"({"id_license":"C-1","aplicacio":"VELTRANO"})");
}

TEST_F(PeticionsTest, AddedRequestsComeBackAndAreCarriedOut) {
  // The client encodes the set for sending and gives back the decoded "peticions" of the answer,
  // so the caller sees plain JSON both ways.
  EXPECT_EQ(api.AfegirPeticions("C-1", "VELTRANO", R"({"[LOG]ops@example.com":"log_b.log"})"),
            R"({"[LOG]ops@example.com":"log_b.log"})");
  // This endpoint calls the customer "id_client", where the other bodies use "id_license".
  EXPECT_EQ(LastBody("/afegir_peticions"), R"({"id_client":"C-1","aplicacio":"VELTRANO","peticions":")" +
                                               Base64Encode(R"({"[LOG]ops@example.com":"log_b.log"})") +
                                               "\"}");
  Handle();
  EXPECT_THAT(EmailBodies(), ElementsAre("<p>b only<br></p>"));

  Answer("/afegir_peticions", 200, R"({"result":true})");
  try {
    api.AfegirPeticions("C-1", "VELTRANO", "{}");
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 R"(ERROR on "Afegir Peticions"=The answer has no "peticions" member: {"result":true})");
  }
}

TEST(LogFileText, DecodesTheEncodingsAndLineBreaksOfLogFiles) {
  struct Case {
    // A byte order mark selects UTF-8 or UTF-16 in either byte order; the unmarked bytes here are
    // read as CP1252, so E9 becomes "é" and 80 the euro sign. An invalid UTF-8 byte turns into
    // U+FFFD. The UTF-16 samples state their length because they contain zero bytes, and some
    // literals are split so that a hex escape does not swallow the letters after it.
    std::string bytes;
    // CR LF, a lone CR and a lone LF each end one line, and a final break adds no empty line:
    // "a\r\n\r\nb\rc\n" gives four lines. Empty input gives none.
    std::vector<std::string> lines;
  } cases[] = {
      {"caf\xE9 \x80\r\nnext", {"caf\xC3\xA9 \xE2\x82\xAC", "next"}},  // ANSI (CP1252)
      {"\xEF\xBB\xBFna\xC3\xAFve\n", {"na\xC3\xAFve"}},
      {"\xEF\xBB\xBF"
       "bad \xFF",
       {"bad \xEF\xBF\xBD"}},  // never invalid UTF-8 in a JSON body
      {std::string("\xFF\xFE"
                   "a\0\r\0\n\0b\0",
                   10),
       {"a", "b"}},
      {std::string("\xFE\xFF\0a\0\r\0b", 8), {"a", "b"}},
      {"a\r\n\r\nb\rc\n", {"a", "", "b", "c"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeTextLines(c.bytes), c.lines);

  // The code page is looked up at decoding time, so setting it after the calls above still has an
  // effect. A4 is the euro sign in ISO-8859-15 but not in CP1252.
  ScopedEnv cp("KAVRO_ANSI_CODEPAGE", "ISO-8859-15");
  EXPECT_EQ(DecodeTextLines("\xA4"), std::vector<std::string>{"\xE2\x82\xAC"});
}

}  // namespace
}  // namespace kavro::test
