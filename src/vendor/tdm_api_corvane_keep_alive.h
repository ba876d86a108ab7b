// The client of the vendor service: an HTTPS API reached with HTTP Basic authentication that takes
// a compact JSON body with every POST and answers with a JSON object whose "result" tells whether
// the request was accepted. It carries the keep-alive, the remote log requests, the e-mail relay,
// the per-customer variables and the version check.
//
// Configuration (text values of the configuration folder, read at every request):
//   "vendor_host"      host or host:port; empty means the installation has no vendor service
//   "vendor_password"  scrambled (TCrypt); the user name is always "admin"
//   "ssl_ca_file"      optional CA bundle replacing the system's trust store
#pragma once

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/json_util.h"
#include "platform/rest_client.h"

namespace kavro {

class TDM_apiCorvaneKeepAlive {
 public:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kBasePath = "/api_services/license_corvane/src/public";

  explicit TDM_apiCorvaneKeepAlive(Clock& clock = RealClock(),
                                   Millis connect_timeout = std::chrono::seconds(60),
                                   Millis read_timeout = std::chrono::seconds(60));
  ~TDM_apiCorvaneKeepAlive();
  TDM_apiCorvaneKeepAlive(const TDM_apiCorvaneKeepAlive&) = delete;
  TDM_apiCorvaneKeepAlive& operator=(const TDM_apiCorvaneKeepAlive&) = delete;

  // False while "vendor_host" is empty. Fails with the store's message when it cannot be read.
  bool VendorConfigured();

  // Attaches the Basic authenticator with the stored credentials; "ERROR BasicAuth:" + reason.
  // Every request calls it, so a changed password applies without a restart.
  void BasicAuth();

  // POSTs (or `method`s) `body` to the service address + `endpoint`; the parsed answer when its
  // "result" reads as true. Fails with "HTTPProtocolError = " + answer for a status of 300 or more,
  // with status + ": " + message when "result" is false. The value stays valid until the next request.
  const ordered_json& SendVendorRequest(const std::string& method, const std::string& endpoint,
                                        const std::string& body);

  // Keep-alive. Each returns the whole answer as compact JSON text.
  std::string KeepAlive(const std::string& _id_license, const std::string& _aplicacio, SystemTime _next_dh);
  std::string KeepAlive(const std::string& _id_license, const std::string& _aplicacio,
                        const std::string& _versio, const std::string& _send_email_if_service_not_working,
                        SystemTime _next_dh, const std::string& _info);
  std::string KeepAlive(const std::string& _id_license, const std::string& _aplicacio,
                        const std::string& _versio, SystemTime _next_dh);
  std::string KeepAliveAplicacio(const std::string& _id_license, const std::string& _aplicacio,
                                 const std::string& _info);

  // Fetches waiting remote requests and carries out the log requests among them: each named file
  // of `_path_logs` is e-mailed to the recipients of the request. Returns the answer text.
  std::string GestionarPeticions(const std::string& _id_license, const std::string& _aplicacio,
                                 const std::string& _path_logs);
  // Queues `_peticions` (sent as Base64 of UTF-8); returns the answer's "peticions" decoded.
  std::string AfegirPeticions(const std::string& _id_client, const std::string& _aplicacio,
                              const std::string& _peticions);

  // Variables kept by the vendor service per customer and application. Values are sent as given:
  // callers escape quotes and backslashes.
  std::string VariableRead(const std::string& _id_license, const std::string& _aplicacio,
                           const std::string& _name, std::string& _value);
  // `_value` becomes the integer of "valor"; when the request or the conversion fails, the integer
  // of `resultat_si_error`, or, with an empty default, the operation fails.
  std::string VariableRead(const std::string& _id_license, const std::string& _aplicacio,
                           const std::string& _name, int& _value, const std::string& resultat_si_error);
  std::string VariableWrite(const std::string& _id_license, const std::string& _aplicacio,
                            const std::string& _name, const std::string& _value);

  // E-mail relay; true when the vendor service accepted it. Subject and body are sent as given.
  bool SendEmail(const std::string& _id_license, const std::string& _aplicacio, const std::string& _subject,
                 const std::string& _body);
  bool SendEmail(const std::string& _emails, const std::string& _subject, const std::string& _body);

  bool SocketConnected(const std::string& _id_license, const std::string& _aplicacio);

  // The offered version (setting "version") and the update text of the application.
  bool UltimaVersio(const std::string& _aplicacio, std::string& _version, std::string& _actualitzacio);

 private:
  void SendLogFile(const std::string& _id_license, const std::string& recipients,
                   const std::string& path_logs, const std::string& file_name);

  Clock& clock_;
  RestClient client_;
  ordered_json answer_;
};

}  // namespace kavro
