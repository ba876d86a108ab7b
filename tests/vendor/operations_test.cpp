// Variables, e-mail relay, socket check and version check: bodies, results and every error text.
#include <gmock/gmock.h>

#include "platform/error.h"
#include "vendor_fixture.h"

namespace kavro::test {
namespace {

// Covers the client calls other than keep-alive through tables of closures: each closure makes one
// call, then the test compares the body the double recorded, the values handed back or the text of
// the Error. This helper supplies that text, or a fixed marker when the call ends normally. The
// double keeps variables, e-mails and set answers between calls, so a read must follow the write
// it depends on, and set answers are cleared before the next case.
std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST_F(VendorTest, OperationsPostTheirMembersInOrder) {
  std::string text;
  // The two SendEmail forms treat their text differently. The one with customer and application
  // puts the subject into the JSON as given, so the caller passes it already escaped; the one with
  // a recipient list escapes by itself, turning a real CR LF into \r\n.
  struct Case {
    std::function<void()> call;
    std::string endpoint, body;
  } cases[] = {
      {[&] { EXPECT_TRUE(api.SendEmail("C-1", "VELTRANO", "Sub \\\"j\\\"", "<p>x</p>")); },
       "/send_email_to_aplicacio_client",
       R"({"id_license":"C-1","aplicacio":"VELTRANO","subject":"Sub \"j\"","body":"<p>x</p>"})"},
      {[&] { EXPECT_TRUE(api.SendEmail("a@x.com;b@x.com", "S", "B\r\n")); }, "/send_email",
       R"({"to":"a@x.com;b@x.com","subject":"S","body":"B\r\n"})"},
      {[&] { EXPECT_TRUE(api.SocketConnected("C-1", "VELTRANO")); }, "/socket_connected",
       R"({"id_license":"C-1","aplicacio":"VELTRANO"})"},
      {[&] { api.VariableWrite("C-1", "VELTRANO", "max", "12"); }, "/aplicacio_client/variable_write",
       R"({"id_license":"C-1","aplicacio":"VELTRANO","variable":"max","valor":"12"})"},
      {[&] { api.VariableRead("C-1", "VELTRANO", "max", text); }, "/aplicacio_client/variable_read",
       R"({"id_license":"C-1","aplicacio":"VELTRANO","variable":"max"})"},
      {[&] {
         std::string v, a;
         api.UltimaVersio("VELTRANO", v, a);
       },
       "/ultima_versio", R"({"aplicacio":"VELTRANO"})"},
  };
  for (const Case& c : cases) {
    c.call();
    EXPECT_EQ(LastBody(c.endpoint), c.body) << c.endpoint;
  }
  // Filled by the read case, which finds the value that the write case before it in the table
  // stored.
  EXPECT_EQ(text, "12");
  EXPECT_EQ(vendor.emails().size(), 2u);
}

TEST_F(VendorTest, EveryOperationWrapsARefusalInItsOwnMessage) {
  std::string s;
  // Selects the integer form of VariableRead; its empty default means that there is nothing to
  // fall back to, so the refusal must surface.
  int n = 0;
  const SystemTime t = clock.Now();
  // The variable calls name only the variable and drop the service's reason, while the others end
  // with "E: no". The prefix is not always the endpoint: send_email_to_aplicacio_client reports
  // itself as send_email_to_aplicacio.
  struct Case {
    std::string endpoint;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"/aplicacio_client/keep_alive", [&] { api.KeepAlive("C", "A", t); },
       "ERROR POST-> apiCorvaneKeepAlive./aplicacio_client/keep_alive:E: no"},
      {"/aplicacio_client/keep_alive_i_versio_2", [&] { api.KeepAlive("C", "A", "V", t); },
       "ERROR POST-> apiCorvaneKeepAlive./aplicacio_client/keep_alive_i_versio_2:E: no"},
      {"/aplicacio_client/upgrade_info", [&] { api.KeepAliveAplicacio("C", "A", "i"); },
       "ERROR POST-> apiCorvaneKeepAlive./aplicacio_client/upgrade_info:E: no"},
      {"/gestionar_peticions", [&] { api.GestionarPeticions("C", "A", "/tmp/"); },
       "ERROR on \"Gestionar Peticions\"=E: no"},
      {"/afegir_peticions", [&] { api.AfegirPeticions("C", "A", "{}"); },
       "ERROR on \"Afegir Peticions\"=E: no"},
      {"/aplicacio_client/variable_read", [&] { api.VariableRead("C", "A", "v1", s); },
       "ERROR on reading Variable \"v1\""},
      {"/aplicacio_client/variable_read", [&] { api.VariableRead("C", "A", "v2", n, ""); },
       "ERROR on reading Variable \"v2\""},
      {"/aplicacio_client/variable_write", [&] { api.VariableWrite("C", "A", "v3", "x"); },
       "ERROR on writing Variable \"v3\""},
      {"/send_email_to_aplicacio_client", [&] { api.SendEmail("C", "A", "s", "b"); },
       "ERROR POST-> apiCorvaneKeepAlive.send_email_to_aplicacio:E: no"},
      {"/send_email", [&] { api.SendEmail("a@x", "s", "b"); },
       "ERROR POST-> apiCorvaneKeepAlive.send_email:E: no"},
      {"/socket_connected", [&] { api.SocketConnected("C", "A"); },
       "ERROR POST-> apiCorvaneKeepAlive.socket_connected:E: no"},
      {"/ultima_versio", [&] { api.UltimaVersio("A", s, s); },
       "ERROR POST-> apiCorvaneKeepAlive.ultima_versio:E: no"},
  };
  for (const Case& c : cases) {
    vendor.ClearFailures();
    vendor.AddFailure(VendorDouble::Refuse(c.endpoint, "E", "no"));
    EXPECT_EQ(Failure(c.call), c.message) << c.endpoint;
  }
}

TEST_F(VendorTest, IntegerVariableFallsBackToItsDefault) {
  // Stored once as a JSON number and once as text, since the integer read must accept both.
  vendor.SetVariable("n12", 12);
  vendor.SetVariable("s12", "12");
  vendor.SetVariable("word", "twelve");
  // 99999999999 is above 2147483647, the largest 32-bit int, so it counts as unreadable and the
  // default is used.
  vendor.SetVariable("big", "99999999999");
  // An unreadable or missing value gives the default, and an empty default means an error. A
  // default that is no number itself, such as "five", is reported as such, without the text about
  // reading the variable.
  struct Case {
    std::string name, fallback;
    int value;            // expected when no failure
    std::string failure;  // expected failure, "" for none
  } cases[] = {
      {"n12", "", 12, ""},
      {"s12", "5", 12, ""},
      {"word", "5", 5, ""},
      {"big", "-1", -1, ""},
      {"missing", "7", 7, ""},
      {"word", "", 0, "ERROR on reading Variable \"word\""},
      {"missing", "", 0, "ERROR on reading Variable \"missing\""},
      {"word", "five", 0, "'five' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    // A value that no case expects, so a call that succeeds without setting the result is noticed.
    int value = -999;
    const std::string failure =
        Failure([&] { api.VariableRead("C-1", "VELTRANO", c.name, value, c.fallback); });
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "<no failure>") << c.name;
      EXPECT_EQ(value, c.value) << c.name << " / " << c.fallback;
    } else {
      EXPECT_EQ(failure, c.failure) << c.name << " / " << c.fallback;
    }
  }
}

TEST_F(VendorTest, VariablesAreWrittenAndReadBack) {
  api.VariableWrite("C-1", "VELTRANO", "greeting", "hola");
  EXPECT_EQ(vendor.Variable("greeting"), nlohmann::ordered_json("hola"));
  std::string value;
  // The return value is the whole answer as sent; the variable's own text comes back through the
  // last argument.
  EXPECT_EQ(api.VariableRead("C-1", "VELTRANO", "greeting", value), R"({"result":true,"valor":"hola"})");
  EXPECT_EQ(value, "hola");

  // An answer that reports success but has no "valor" is still a failed read.
  Answer("/aplicacio_client/variable_read", 200, R"({"result":true})");
  EXPECT_EQ(Failure([&] { api.VariableRead("C-1", "VELTRANO", "greeting", value); }),
            "ERROR on reading Variable \"greeting\"");
}

TEST_F(VendorTest, UltimaVersioGivesTheOfferedVersionAndTheUpdateText) {
  // The version handed back is the one stored here, whereas the update text comes from the
  // service's answer.
  TAPIRegistry::SetString(AppIdentity().ConfigFolder, "version", "V.2.1.0");
  vendor.SetUltimaVersio("[ENG]Version+%s+is+out%0D%0A[https://example.com/get]");
  std::string version, update;
  EXPECT_TRUE(api.UltimaVersio("VELTRANO", version, update));
  EXPECT_EQ(version, "V.2.1.0");
  // The text is passed on undecoded: the plus signs, %s and %0D%0A arrive as the service sent
  // them.
  EXPECT_EQ(update, "[ENG]Version+%s+is+out%0D%0A[https://example.com/get]");

  // Three ways to lack the text: no "rows", empty "rows", and a first row without the member. They
  // share one message, which ends with the answer itself.
  for (const char* answer :
       {R"({"result":true})", R"({"result":true,"rows":[]})", R"({"result":true,"rows":[{}]})"}) {
    vendor.ClearFailures();
    Answer("/ultima_versio", 200, answer);
    EXPECT_EQ(Failure([&] { api.UltimaVersio("VELTRANO", version, update); }),
              std::string("ERROR POST-> apiCorvaneKeepAlive.ultima_versio:The answer has no \"rows\" holding "
                          "\"actualitzacio\": ") +
                  answer);
  }
}

}  // namespace
}  // namespace kavro::test
