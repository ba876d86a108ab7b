// TLS verification cannot be switched off by any setting: with every value name that the sources
// name set to values that could mean "off", both clients still refuse a server whose certificate
// they cannot verify, and reach it once "ssl_ca_file" names the CA that signed it. And no source
// turns libcurl's or Qt's verification off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "factorial/tdm_api_factorial.h"
#include "factorial_double.h"
#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "platform/error.h"
#include "source_scan.h"
#include "test_support.h"
#include "vendor/tdm_api_corvane_keep_alive.h"
#include "vendor_double.h"

namespace kavro::test {
namespace {

using ::testing::HasSubstr;

// Every text in the sources shaped like a value name: lower case words joined by "-" or "_" (a
// trailing "-" takes the account number), or a control name ("CB_...", "E_..."). A superset of
// the names the programs read; writing the others does no harm.
std::set<std::string> ValueNamesInSources() {
  static const std::regex setting(R"(^[a-z][a-z0-9]*([_-][a-z0-9]+)*-?$)");
  static const std::regex control(R"(^(Btn|E|CB|L|LBI|TI)_[A-Za-z0-9_]+$)");
  std::set<std::string> names;
  for (const SourceFile& f : SourceFiles())
    for (const std::string& text : StringLiterals(f.code))
      if (text.size() <= 64 && (std::regex_match(text, setting) || std::regex_match(text, control)))
        names.insert(text.back() == '-' ? text + "1" : text);
  return names;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factorial.AddApiKey("key-1");
    factorial.Start();
    vendor.Start();
  }

  // Writes every value name of the sources as `value`, then what reaches the doubles.
  void SetEverything(const std::function<void(TAPIRegistry&, const std::string&)>& write) {
    auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
    for (const std::string& name : names) write(*reg, name);
    reg->WriteString("factorial-api-url-1", factorial.base_url());
    reg->WriteString("factorial-api-key-1", TCrypt::Scramble("key-1"));
    reg->WriteString("vendor_host", vendor.host());
    reg->WriteString("vendor_password", TCrypt::Scramble(kPassword));
  }

  // The failure of a request of each client ("" when it succeeded) and whether it arrived.
  struct Outcome {
    std::string factorial_error, vendor_error;
    bool factorial_reached = false, vendor_reached = false;
  };
  Outcome Try(const std::string& ca_file) {
    TAPIRegistry::SetString(AppIdentity().ConfigFolder, "ssl_ca_file", ca_file);
    const size_t f0 = factorial.request_count(), v0 = vendor.request_count();
    Outcome o;
    try {
      TDM_apiFACTORIAL api(clock, 5000, 5000);
      api.Get(1, factorial.paths().employees, false);
    } catch (const Error& e) {
      o.factorial_error = e.what();
    }
    try {
      TDM_apiCorvaneKeepAlive api(clock, std::chrono::seconds(5), std::chrono::seconds(5));
      api.KeepAlive("C-1", "VELTRANO", clock.Now());
    } catch (const Error& e) {
      o.vendor_error = e.what();
    }
    o.factorial_reached = factorial.request_count() > f0;
    o.vendor_reached = vendor.request_count() > v0;
    return o;
  }

  static constexpr const char* kPassword = "vendor-pw-1";
  TempHive hive;
  TempDir dir;
  FakeClock clock{LocalTime(2025, 9, 16, 10, 20, 30)};
  FactorialDouble factorial;
  VendorDouble vendor{kPassword};
  std::set<std::string> names = ValueNamesInSources();
};

TEST_F(TlsTest, NoSettingTurnsVerificationOff) {
  ASSERT_TRUE(names.count("ssl_ca_file") && names.count("factorial-api-url-1") && names.count("vendor_host"))
      << "the scan of value names found too little";
  names.erase("ssl_ca_file");
  const TestTls unrelated = MakeTestTls(dir.path(), "Unrelated CA");

  struct Round {
    std::string what;
    std::function<void(TAPIRegistry&, const std::string&)> write;
    std::vector<std::string> ca_files;  // "ssl_ca_file" values that must fail as well
  };
  std::vector<Round> rounds;
  for (const char* v : {"", "0", "1", "false", "true", "no", "off", "none", "insecure"})
    rounds.push_back({std::string("text \"") + v + "\"",
                      [v](TAPIRegistry& r, const std::string& n) { r.WriteString(n, v); },
                      {"", unrelated.ca_file.string(), v}});
  for (int v : {0, 1})
    rounds.push_back({"integer " + std::to_string(v),
                      [v](TAPIRegistry& r, const std::string& n) { r.WriteInteger(n, v); },
                      {"", unrelated.ca_file.string()}});

  for (const auto& [what, write, ca_files] : rounds) {
    SCOPED_TRACE("every value name set to " + what);
    SetEverything(write);
    for (const std::string& ca : ca_files) {
      SCOPED_TRACE("ssl_ca_file \"" + ca + "\"");
      const Outcome o = Try(ca);
      EXPECT_FALSE(o.factorial_reached) << o.factorial_error;
      EXPECT_FALSE(o.vendor_reached) << o.vendor_error;
      EXPECT_THAT(o.factorial_error, HasSubstr("failed"));
      EXPECT_THAT(o.vendor_error, HasSubstr("failed"));
    }
    // The same settings with the right CA do reach both doubles: the refusals above were TLS.
    Outcome trusted = Try(factorial.ca_file());
    EXPECT_TRUE(trusted.factorial_reached) << trusted.factorial_error;
    trusted = Try(vendor.ca_file());
    EXPECT_TRUE(trusted.vendor_reached) << trusted.vendor_error;
  }
}

// Verification stays as libcurl starts it (peer and host checked) and as Qt does: no source
// sets a verification option to anything but on, nor tells Qt to ignore TLS errors.
TEST(TlsSources, NothingTurnsVerificationOff) {
  static const std::regex curl_verify(R"(CURLOPT_(PROXY_)?SSL_VERIFY(PEER|HOST)\s*,\s*([^)]*)\))");
  static const std::regex qt_off(R"(ignoreSslErrors|VerifyNone|QueryPeer)");
  static const std::regex curl_off(R"(CURLSSLOPT_(ALLOW_BEAST|NO_REVOKE))");
  int verify_on = 0;
  for (const SourceFile& f : SourceFiles()) {
    for (auto it = std::sregex_iterator(f.code.begin(), f.code.end(), curl_verify);
         it != std::sregex_iterator(); ++it) {
      const std::string value = Trim((*it)[3].str());
      const bool host = (*it)[2].str() == "HOST";
      EXPECT_TRUE(host ? value == "2L" || value == "2" : value == "1L" || value == "1")
          << f.Where(it->position()) << ": " << it->str();
      ++verify_on;
    }
    std::smatch m;
    EXPECT_FALSE(std::regex_search(f.code, m, qt_off)) << f.Where(m.position()) << ": " << m.str();
    EXPECT_FALSE(std::regex_search(f.code, m, curl_off)) << f.Where(m.position()) << ": " << m.str();
  }
  EXPECT_GE(verify_on, 2) << "the REST client no longer states that it verifies peer and host";
}

}  // namespace
}  // namespace kavro::test
