// A vendor client against the vendor double, with a temporary hive that points at it, a fake clock
// at 2025-09-16 10:20:30.123 and the local zone Europe/Madrid (two hours ahead of UTC then).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "test_support.h"
#include "vendor/tdm_api_corvane_keep_alive.h"
#include "vendor_double.h"

namespace kavro::test {

inline constexpr const char* kVendorPassword =
    "3f9a0c1d2e4b5a6978c0d1e2f3a4b5c6d7e8f90123456789abcdef0123456789";

// Sets TZ for the scope and makes the C library read it.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

class VendorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vendor.Start();
    Configure(vendor.host(), kVendorPassword, vendor.ca_file());
  }

  static void Configure(const std::string& host, const std::string& password, const std::string& ca_file) {
    auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
    reg->WriteString("vendor_host", host);
    reg->WriteString("vendor_password", password.empty() ? "" : TCrypt::Scramble(password));
    reg->WriteString("ssl_ca_file", ca_file);
  }

  // A set answer of `endpoint`, in place of the double's own.
  void Answer(const std::string& endpoint, int status, std::string body, int times = -1,
              std::string content_type = "application/json") {
    Failure f;
    f.path = VendorDouble::Path(endpoint);
    f.times = times;
    f.reply = Reply{status, std::move(body), std::move(content_type), {}};
    vendor.AddFailure(f);
  }

  std::string LastBody(const std::string& endpoint) const {
    auto r = vendor.RequestsTo(endpoint);
    return r.empty() ? "<none>" : r.back().body;
  }

  ScopedZone zone{"Europe/Madrid"};
  TempHive hive;
  FakeClock clock{LocalTime(2025, 9, 16, 10, 20, 30, 123)};
  VendorDouble vendor{kVendorPassword};
  TDM_apiCorvaneKeepAlive api{clock, std::chrono::seconds(5), std::chrono::seconds(5)};
};

}  // namespace kavro::test
