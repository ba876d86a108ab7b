// An HTTP(S) client over one reused libcurl easy handle, so connections and TLS sessions are
// kept between requests of one module. TLS peer and host verification are always on; a CA
// bundle file can replace the system's trust store (private CAs, test doubles).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RestResponse {
  long status = 0;        // HTTP status code
  std::string reason;     // reason text of the status line ("Unauthorized"); may be empty (HTTP/2)
  std::string body;       // raw body bytes
  HeaderList headers;     // answer headers in order
};

class RestClient {
 public:
  struct Options {
    long connect_timeout_ms = 60000;
    long read_timeout_ms = 60000;  // longest wait for data from the peer
    std::string user_agent;        // empty: none sent
    std::string ca_file;           // empty: the system's trust store
    size_t max_body_bytes = 64u << 20;  // a larger answer fails the request
  };

  explicit RestClient(Options options);
  RestClient();
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  void set_ca_file(std::string ca_file);
  void set_timeouts(long connect_timeout_ms, long read_timeout_ms);

  // Authenticators, attached until cleared: HTTP Basic, or "Authorization: Bearer <token>".
  void SetBasicAuth(std::string user, std::string password);
  void SetBearer(std::string token);
  void ClearAuth();

  // One request. Headers are sent in the order given. A body is sent when non-empty or when the
  // method is POST or PUT. Every HTTP status is returned; transport failures (refused, DNS,
  // time-out, TLS, reset, oversized answer) throw kavro::Error with a readable message that
  // never contains credentials.
  RestResponse Execute(const std::string& method, const std::string& url, const HeaderList& headers,
                       const std::string& body);

  // New connections made so far (each one a TCP connect, and a TLS handshake for https).
  long connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro
