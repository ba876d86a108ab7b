/*
 * Runs real loopback servers inside the test process. HttpsDouble.Start makes a throwaway CA and
 * server certificate when the scheme is HTTPS, binds, and lets httplib serve on its own thread;
 * httplib's workers turn an incoming request into a RecordedRequest and pass it to Serve, which
 * records it, applies a matching failure or asks Handle for the answer. The mutex m_ guards the
 * handler, failures, recorded requests and stop flag, which tests and workers share. Stop must
 * wake delayed answers and close connections before it can join. RawHttpCapture uses plain sockets
 * instead and keeps the bytes as they came.
 */
#include "https_double.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>

#include "platform/error.h"

namespace kavro::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Requests and failures

namespace {

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Decodes form style, so "+" becomes a space. A "%" without two hex digits after it is kept as it
// is: "a%20b+c%4" gives "a b c%4", since the last "%" has only one character behind it.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// With several headers of the same name the first in the list wins. A header with an empty value
// looks the same as a missing one here; HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (EqualsNoCase(h.first, name)) return true;
  }
  return false;
}

// Splits the raw query at "&" and "=" before decoding, so that an encoded "%26" or "%3D" inside a
// value does not cut it. The first match wins: for "page=2&page=3" the answer to "page" is "2". A
// name without "=" gives "", as does a missing one.
std::string RecordedRequest::Param(const std::string& name) const {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (PercentDecode(item.substr(0, eq)) == name) {
      return eq == std::string::npos ? "" : PercentDecode(item.substr(eq + 1));
    }
    pos = end + 1;
  }
  return "";
}

nlohmann::ordered_json RecordedRequest::Json() const {
  // The third argument turns exceptions off, so a malformed body yields a discarded value instead
  // of throwing inside a server worker.
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

nlohmann::ordered_json RecordedRequest::ToJson() const {
  nlohmann::ordered_json j;
  j["method"] = method;
  j["path"] = path;
  j["query"] = query;
  j["headers"] = nlohmann::ordered_json::array();
  for (const auto& [n, v] : headers) j["headers"].push_back({n, v});
  j["body"] = body;
  return j;
}

Reply Reply::Json(int status, const nlohmann::ordered_json& j) {
  Reply r;
  r.status = status;
  // Compact output; invalid UTF-8 in a string is written as the replacement character, where the
  // default handler would throw.
  r.body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

Failure Failure::Status(int status, std::string body, int times) {
  Failure f;
  f.times = times;
  Reply r;
  r.status = status;
  r.body = std::move(body);
  f.reply = std::move(r);
  return f;
}

Failure Failure::NonJson(std::string text, int status, int times) {
  Failure f = Status(status, std::move(text), times);
  f.reply->content_type = "text/html";
  return f;
}

Failure Failure::Delay(std::chrono::milliseconds delay, int times) {
  Failure f;
  f.times = times;
  f.delay = delay;
  return f;
}

Failure Failure::Drop(int times) {
  Failure f;
  f.times = times;
  f.drop = true;
  return f;
}

// Changes this failure in place and returns it, so it can be chained onto a factory:
// Failure::Drop(1).On("/oauth", "POST") drops one POST whose path begins with "/oauth". The method
// is compared exactly, so it must be in upper case like the one in the request line.
Failure& Failure::On(std::string path_prefix, std::string http_method) {
  path = std::move(path_prefix);
  method = std::move(http_method);
  return *this;
}

// Absent members fall back to the defaults given here, so "{}" is a failure that matches every
// request and changes nothing. The JSON library's exceptions are turned into Error, so callers
// have one type to catch.
Failure Failure::FromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) throw Error("A failure is a JSON object");
  try {
    Failure f;
    f.path = j.value("path", "");
    f.method = j.value("method", "");
    f.times = j.value("times", -1);
    f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    f.drop = j.value("drop", false);
    // Without "status" no reply is set, and "body" and "content_type" are then ignored.
    if (j.contains("status")) {
      Reply r;
      r.status = j.at("status").get<int>();
      r.body = j.value("body", "{}");
      r.content_type = j.value("content_type", "application/json");
      f.reply = std::move(r);
    }
    return f;
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("Invalid failure: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Certificates

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw Error(std::string("Cannot make the test certificate: ") + what);
}

// X509_add_ext stores a copy, so the extension made here is still ours to free.
void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  Check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes and signs one certificate. A null issuer means self-signed: the subject name doubles as
// the issuer name and `key` signs. Otherwise `issuer` must already carry its subject key
// identifier, because the authority key identifier below is taken from it; so the CA has to be
// made first.
CertPtr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // X.509 versions count from zero: 2 means v3, which extensions need.
  X509_set_version(cert.get(), 2);
  // Issuer and serial together should identify a certificate, and the default CA name is the same
  // in each run. Random bits therefore tell runs apart and the counter tells certificates within a
  // process apart; the shift by 8 leaves the low bits to the counter.
  static std::atomic<long> serial{1};
  std::random_device rd;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), (static_cast<long>(rd() & 0x7fffff) << 8) + serial++);
  // Valid from an hour ago, so a small clock difference does not make it "not yet valid", and for
  // 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KAVRO tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The context tells the extension code whose keys to use: "hash" is computed from the subject's
  // public key, which must be set by now, and "keyid" comes from the issuer.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (ca) {
    AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    // Clients check the host against these names, so a URL with another name for this machine
    // fails verification.
    AddExt(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above. X509_sign returns the signature's length, and 0 on failure.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Writes the certificate if there is one, otherwise the private key, unencrypted so that the
// server can load it without a passphrase.
void WritePem(const fs::path& file, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(file.c_str(), "w");
  Check(f != nullptr, file.c_str());
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered data may fail to reach the disk only at fclose, so its result counts too. It stands
  // first in the condition so that the file is closed even after a failed write.
  ok = std::fclose(f) == 0 && ok;
  Check(ok, file.c_str());
}

}  // namespace

// The CA's private key is never written out and is freed on return, so nothing more can be signed
// by this CA afterwards. `dir` is created if needed, and files of the same names in it are
// overwritten.
TestTls MakeTestTls(const fs::path& dir, const std::string& ca_name) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  Check(ca_key && server_key, "EVP_EC_gen");
  CertPtr ca = MakeCert(ca_key.get(), ca_name, nullptr, nullptr, true);
  CertPtr server = MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  fs::create_directories(dir);
  TestTls tls{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  WritePem(tls.ca_file, ca.get(), nullptr);
  WritePem(tls.cert_file, server.get(), nullptr);
  WritePem(tls.key_file, nullptr, server_key.get());
  return tls;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

// Every open TCP socket of this process whose local end is 127.0.0.1:port and that is connected
// (the server's side of its connections), optionally only the one whose peer has `peer_port`.
template <class F>
void ForEachServerSocket(int port, int peer_port, F&& f) {
  std::error_code ec;
  // Each test below filters one kind of descriptor: getsockname fails for what is not a socket,
  // the port check skips clients living in this same process, and getpeername fails for the
  // listening socket.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
      continue;
    if (ntohs(local.sin_port) != port) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer_port >= 0 && ntohs(peer.sin_port) != peer_port) continue;
    f(fd);
  }
}

}  // namespace

// Defined here so that includers of the header do not need httplib. The base pointer can hold an
// SSLServer as well, since httplib::Server has a virtual destructor.
struct HttpsDouble::Server {
  std::unique_ptr<httplib::Server> http;
};

HttpsDouble::HttpsDouble(Scheme scheme) : scheme_(scheme) {
  // A dropped connection must not kill the process that writes to it afterwards.
  signal(SIGPIPE, SIG_IGN);
}

HttpsDouble::~HttpsDouble() {
  Stop();
}

std::string HttpsDouble::base_url() const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The files exist only while tls_ is set, so for HTTPS too this is empty before Start and after
// Stop.
std::string HttpsDouble::ca_file() const {
  return tls_ ? tls_->ca_file.string() : std::string();
}

void HttpsDouble::Start(int port) {
  if (server_) throw Error("The test server is already running");
  server_ = std::make_unique<Server>();
  if (scheme_ == Scheme::Https) {
    // Still set when an earlier Start failed to bind; the same certificate then serves the next
    // try.
    if (!tls_) {
      std::random_device rd;
      tls_dir_ = fs::temp_directory_path() / ("kavro-tls-" + std::to_string(getpid()) + "-" +
                                              std::to_string(rd()) + std::to_string(rd()));
      tls_ = MakeTestTls(tls_dir_);
    }
    server_->http = std::make_unique<httplib::SSLServer>(tls_->cert_file.c_str(), tls_->key_file.c_str());
  } else {
    server_->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *server_->http;
  if (!s.is_valid()) throw Error("The test server cannot load its certificate");
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(30);
  // 64 MiB.
  s.set_payload_max_length(64u << 20);
  // An answer goes out in several writes; without TCP_NODELAY each request waits for a delayed
  // ACK (40 ms). httplib's set_tcp_nodelay covers only its client sockets, so the listening socket
  // gets it here, and every accepted connection inherits it.
  s.set_tcp_nodelay(true);
  // Setting a callback replaces httplib's default one, so the defaults are applied by hand first.
  s.set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    // The target is split by hand, since req.path is already decoded and tests want the path as
    // sent.
    const size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [n, v] : req.headers) {
      // httplib adds these four itself; the client did not send them.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      r.headers.emplace_back(n, v);
    }
    r.body = req.body;
    Reply reply;
    if (!Serve(r, reply)) {
      // Close the connection under httplib's feet: the client gets no answer at all.
      if (req.ssl) {
        shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      } else {
        ForEachServerSocket(port_, req.remote_port, [](int fd) { shutdown(fd, SHUT_RDWR); });
      }
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    res.set_content(reply.body, reply.content_type);
  };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);

  // Binding happens on the caller's thread, so port_ is known when Start returns and a port
  // already in use shows up as an exception here. Both branches report failure as a port of 0 or
  // less.
  if (port == 0) {
    port_ = s.bind_to_any_port("127.0.0.1");
  } else {
    port_ = s.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) {
    server_.reset();
    throw Error("The test server cannot listen on 127.0.0.1" +
                (port ? ":" + std::to_string(port) : std::string()));
  }
  {
    // Clears the flag left by an earlier Stop before any request can be served; otherwise Wait
    // would return at once and delayed answers would be dropped.
    std::lock_guard lock(m_);
    stopping_ = false;
  }
  // The thread refers into *server_, so server_ may only be reset after the join.
  thread_ = std::thread([&s] { s.listen_after_bind(); });
  // stop() only works once the accept loop runs.
  for (int i = 0; i < 5000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Does nothing when not running, so a subclass destructor and the base destructor can both call
// it. The lock is released before the join, since workers need m_ to finish their requests.
void HttpsDouble::Stop() {
  if (!server_) return;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->http->stop();
  // Idle keep-alive connections would hold the workers for their whole time-out.
  ForEachServerSocket(port_, -1, [](int fd) { shutdown(fd, SHUT_RDWR); });
  if (thread_.joinable()) thread_.join();
  server_.reset();
  // The certificate goes with the server: the next Start makes a new CA, so clients must read
  // ca_file() again after a restart.
  if (!tls_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(tls_dir_, ec);
    tls_dir_.clear();
    tls_.reset();
  }
}

void HttpsDouble::SetHandler(Handler handler) {
  std::lock_guard lock(m_);
  handler_ = std::move(handler);
}

void HttpsDouble::AddFailure(Failure failure) {
  std::lock_guard lock(m_);
  failures_.push_back(std::move(failure));
}

void HttpsDouble::ClearFailures() {
  std::lock_guard lock(m_);
  failures_.clear();
}

std::vector<RecordedRequest> HttpsDouble::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

size_t HttpsDouble::request_count() const {
  std::lock_guard lock(m_);
  return requests_.size();
}

void HttpsDouble::ClearRequests() {
  std::lock_guard lock(m_);
  requests_.clear();
}

void HttpsDouble::SetRecordFile(fs::path file) {
  std::lock_guard lock(m_);
  record_file_ = std::move(file);
}

Reply HttpsDouble::Handle(const RecordedRequest& request) {
  // The handler is copied and called without the lock. It may therefore call requests() or
  // AddFailure without a deadlock, but may also run on several workers at once.
  Handler h;
  {
    std::lock_guard lock(m_);
    h = handler_;
  }
  if (h) return h(request);
  return Reply::Json(404, {{"error", "not found"}});
}

// Sleeps on the condition variable, which releases m_ meanwhile, so other requests go on during a
// delay.
bool HttpsDouble::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(m_);
  return !stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

bool HttpsDouble::Serve(const RecordedRequest& request, Reply& reply) {
  std::optional<Failure> failure;
  if (request.path.rfind(kControlPrefix, 0) == 0) {
    reply = Handle(request);
    return true;
  }
  {
    std::lock_guard lock(m_);
    // Recorded before any failure applies, so dropped and failed requests count as well, and a
    // client that has its answer finds its request in the list.
    requests_.push_back(request);
    if (!record_file_.empty()) {
      std::ofstream out(record_file_, std::ios::app | std::ios::binary);
      out << request.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    }
    // The first match in the order added wins. With Status(401, "{}", 2) added before Status(503),
    // requests 1 and 2 get 401, the count falls from 2 to 0 and the entry is erased, and from
    // request 3 on the answer is 503. In the other order the 401 would never show.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (request.path.rfind(it->path, 0) != 0) continue;
      if (!it->method.empty() && it->method != request.method) continue;
      failure = *it;
      // Only positive counts run down; others stay until ClearFailures. The copy above is taken
      // first because erase invalidates the iterator, and the loop is left right after.
      if (it->times > 0 && --it->times == 0) failures_.erase(it);
      break;
    }
  }
  if (failure) {
    // The delay comes before the drop or the reply. A failure with neither falls through to Handle
    // below, so the answer is late but normal.
    if (failure->delay.count() > 0 && !Wait(failure->delay)) return false;
    if (failure->drop) return false;
    if (failure->reply) {
      reply = *failure->reply;
      return true;
    }
  }
  reply = Handle(request);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Raw capture

RawHttpCapture::RawHttpCapture(std::string answer_body, int status) {
  signal(SIGPIPE, SIG_IGN);
  answer_ =
      "HTTP/1.1 " + std::to_string(status) +
      " Answer\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer_body.size()) +
      "\r\nConnection: close\r\n\r\n" + answer_body;
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the OS choose; getsockname below then reads back which port it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe(wake_) != 0) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw Error("The raw capture server cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because Run uses the sockets, the pipe and the answer set up above.
  thread_ = std::thread([this] { Run(); });
}

RawHttpCapture::~RawHttpCapture() {
  // Run never reads this byte, so the pipe stays readable: it first ends a read in progress, then
  // the outer loop. The descriptors are closed only after the join, when Run no longer polls them.
  const char c = 0;
  if (write(wake_[1], &c, 1) < 0) {
  }
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

// Serves one connection at a time; a second client waits in the listen backlog until the first has
// its answer.
void RawHttpCapture::Run() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int c = accept(listen_fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string data;
    size_t need = std::string::npos;
    char buf[4096];
    // Reads until the head and the announced body are complete. Ten seconds of silence, a closed
    // connection or the wake byte end it early; what has arrived by then is still recorded, so an
    // entry may be incomplete.
    while (need == std::string::npos || data.size() < need) {
      pollfd p[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, 10000) <= 0 || p[1].revents) break;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      const size_t end = data.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        std::string head = data.substr(0, end);
        // Only this copy is lowered for the search; `data` keeps the case the client sent.
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 18));
        // The 4 is the blank-line separator: a head of 100 bytes with a body of 5 needs 109 bytes
        // in all. No Content-Length counts as no body.
        need = end + 4 + length;
      }
    }
    {
      // Stored before the answer is sent, so a client that has its answer can rely on its request
      // being in requests().
      std::lock_guard lock(m_);
      requests_.push_back(data);
    }
    if (send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) {
    }
    close(c);
  }
}

std::vector<std::string> RawHttpCapture::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

// Walks from line break to line break, starting at the one that ends the request line. For "GET /
// HTTP/1.1\r\nA: 1\r\nB:\r\n\r\n" the breaks are at 14, 20 and 24; 24 is also where the blank line
// begins, so the loop stops with "A: 1" and "B:". An index past the last request gives an empty
// list.
std::vector<std::string> RawHttpCapture::HeaderLines(size_t i) const {
  const std::vector<std::string> all = requests();
  std::vector<std::string> lines;
  if (i >= all.size()) return lines;
  const std::string& r = all[i];
  const size_t end = r.find("\r\n\r\n");
  size_t pos = r.find("\r\n");
  while (pos != std::string::npos && pos < end) {
    const size_t next = r.find("\r\n", pos + 2);
    lines.push_back(r.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return lines;
}

}  // namespace kavro::test
