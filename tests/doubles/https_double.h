// A loopback HTTP(S) server for tests and the demo, on cpp-httplib: listens on 127.0.0.1 on a
// port chosen by the OS, records every request, answers through a handler (a subclass's Handle,
// or a function set with SetHandler), and can be told to fail in set ways: another status and
// body, a delay, a dropped connection, a non-JSON body, and any of these for the next N requests
// only ("401 once, then accept").
//
// HTTPS uses a certificate made at start: a private CA (ca_file(), the file a client trusts
// through "ssl_ca_file") and a server certificate for 127.0.0.1 and localhost signed by it.
//
// Requests whose path begins with kControlPrefix ("/_double/") are a double's own control
// requests: they are neither recorded nor failed.
//
// Subclasses whose Handle uses their own members must call Stop() first in their destructor,
// so that no request reaches a half-destroyed object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro::test {

using DoubleHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, not decoded ("//a" stays "//a")
  std::string query;  // the raw text after "?", "" when none
  DoubleHeaders headers;
  std::string body;

  // Header lookup without regard to case; "" / false when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // A query parameter (percent-decoded); "" when absent.
  std::string Param(const std::string& name) const;
  // The body parsed as JSON; discarded (is_discarded()) when it is not JSON.
  nlohmann::ordered_json Json() const;
  // {"method","path","query","headers":[[name,value],...],"body"}
  nlohmann::ordered_json ToJson() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  DoubleHeaders headers;

  static Reply Json(int status, const nlohmann::ordered_json& j);
};

// A set failure. The first failure whose path matches answers the request in its place.
struct Failure {
  std::string path;                    // requests whose path begins with this; "" all
  std::string method;                  // "" any method
  int times = -1;                      // requests it applies to; -1 until ClearFailures
  std::chrono::milliseconds delay{0};  // wait before answering (cut short by Stop)
  bool drop = false;                   // close the connection without any answer
  std::optional<Reply> reply;          // answer with this; nullopt: answer normally after the delay

  static Failure Status(int status, std::string body = "{}", int times = -1);
  static Failure NonJson(std::string text = "<html>Service Unavailable</html>", int status = 200,
                         int times = -1);
  static Failure Delay(std::chrono::milliseconds delay, int times = -1);
  static Failure Drop(int times = -1);
  Failure& On(std::string path_prefix, std::string http_method = "");
  // {"path","method","times","delay_ms","drop","status","body","content_type"}: a reply when
  // "status" is given. Fails with kavro::Error on members of the wrong type.
  static Failure FromJson(const nlohmann::ordered_json& j);
};

// The CA and server certificate files of an HTTPS double, made in `dir`.
struct TestTls {
  std::filesystem::path ca_file, cert_file, key_file;
};
// Makes a new CA (common name `ca_name`) and a server certificate for 127.0.0.1 and localhost.
TestTls MakeTestTls(const std::filesystem::path& dir, const std::string& ca_name = "KAVRO test CA");

class HttpsDouble {
 public:
  enum class Scheme { Http, Https };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  static constexpr const char* kControlPrefix = "/_double/";

  explicit HttpsDouble(Scheme scheme = Scheme::Https);
  virtual ~HttpsDouble();
  HttpsDouble(const HttpsDouble&) = delete;
  HttpsDouble& operator=(const HttpsDouble&) = delete;

  // Binds 127.0.0.1 on `port` (0: chosen by the OS) and serves on a thread of its own. Fails
  // with kavro::Error when it cannot bind.
  void Start(int port = 0);
  void Stop();

  int port() const { return port_; }
  Scheme scheme() const { return scheme_; }
  std::string base_url() const;  // "https://127.0.0.1:PORT" (no trailing slash)
  // The CA file that signs the server certificate ("" for HTTP).
  std::string ca_file() const;

  // The handler used when Handle is not overridden; without one every request gets 404.
  void SetHandler(Handler handler);

  void AddFailure(Failure failure);
  void ClearFailures();

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  void ClearRequests();
  // Appends every request as one JSON line (RecordedRequest::ToJson) to `file`.
  void SetRecordFile(std::filesystem::path file);

 protected:
  virtual Reply Handle(const RecordedRequest& request);

 private:
  struct Server;
  // Decides the answer of one request; returns false when the connection is to be dropped.
  bool Serve(const RecordedRequest& request, Reply& reply);
  bool Wait(std::chrono::milliseconds delay);  // false when stopped meanwhile

  Scheme scheme_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::optional<TestTls> tls_;
  std::filesystem::path tls_dir_;

  mutable std::mutex m_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<Failure> failures_;
  std::vector<RecordedRequest> requests_;
  std::filesystem::path record_file_;
};

// A plain-HTTP listener on 127.0.0.1 that takes requests as raw bytes, for what the parsed
// requests of HttpsDouble cannot show: header order, and headers with an empty value (which
// cpp-httplib drops). Each accepted connection gets one request read and one fixed answer.
class RawHttpCapture {
 public:
  explicit RawHttpCapture(std::string answer_body = "{}", int status = 200);
  ~RawHttpCapture();
  RawHttpCapture(const RawHttpCapture&) = delete;
  RawHttpCapture& operator=(const RawHttpCapture&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The raw requests so far (request line, header lines, blank line, body), oldest first.
  std::vector<std::string> requests() const;
  // The header lines of request `i` in the order sent ("Name: value" / "Name:").
  std::vector<std::string> HeaderLines(size_t i) const;

 private:
  void Run();
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::string answer_;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
};

}  // namespace kavro::test
