// A loopback double of the vendor service: HTTPS (certificate made at start), HTTP Basic
// authentication checked against "admin" and a set password, every request recorded. It answers
// the keep-alive forms, "/gestionar_peticions" with a configurable request set (handed out once),
// "/afegir_peticions", both e-mail relays, the variables, "/socket_connected" and "/ultima_versio".
// Refusals ("result" false with "status" and "message"), error statuses and hangs are set with the
// failures of HttpsDouble (Refuse, Failure::Status, Failure::Delay), on a path from Path().
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "https_double.h"

namespace kavro::test {

class VendorDouble : public HttpsDouble {
 public:
  static constexpr const char* kBasePath = "/api_services/license_corvane/src/public";

  struct Email {
    std::string endpoint;  // "/send_email" or "/send_email_to_aplicacio_client"
    nlohmann::ordered_json body;
  };

  explicit VendorDouble(std::string password, Scheme scheme = Scheme::Https);
  ~VendorDouble() override;

  // The full request path of an endpoint ("/send_email" -> kBasePath + "/send_email").
  static std::string Path(const std::string& endpoint);
  // A refusal of the endpoint: {"result":false,"status":status,"message":message}.
  static Failure Refuse(const std::string& endpoint, std::string status, std::string message, int times = -1);

  // The "host:port" to store in "vendor_host".
  std::string host() const;

  // The request set handed out by the next "/gestionar_peticions" (then emptied). As an object it
  // is sent as Base64 of its JSON text; SetPeticionsText sends the given text as it is.
  void SetPeticions(const nlohmann::ordered_json& set);
  void SetPeticionsText(std::string text);
  // Members added to every successful answer (e.g. {"result":"1"} replaces "result").
  void SetAnswerExtra(const std::string& endpoint, const nlohmann::ordered_json& members);

  void SetVariable(const std::string& name, const nlohmann::ordered_json& value);
  std::optional<nlohmann::ordered_json> Variable(const std::string& name) const;
  void SetUltimaVersio(std::string actualitzacio);

  std::vector<Email> emails() const;
  // Bodies of the requests to one endpoint, in order.
  std::vector<RecordedRequest> RequestsTo(const std::string& endpoint) const;

 protected:
  Reply Handle(const RecordedRequest& request) override;

 private:
  std::string password_;
  mutable std::mutex vm_;
  std::optional<std::string> peticions_;
  std::map<std::string, nlohmann::ordered_json> extra_;
  std::map<std::string, nlohmann::ordered_json> variables_;
  std::string actualitzacio_;
  std::vector<Email> emails_;
};

}  // namespace kavro::test
