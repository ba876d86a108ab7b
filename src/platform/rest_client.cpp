// The REST client over libcurl. One easy handle lives as long as the client: libcurl keeps its
// connection cache and TLS session cache in it, so consecutive requests to the same host reuse
// the connection. The handle is reset before every request (which keeps those caches) and set
// up from scratch, so no option of one request leaks into the next.
//
// Time-outs: the connect time-out covers the TCP connect and the TLS handshake. The read
// time-out is the longest time the transfer may go without moving a byte once the connection is
// up (checked in the progress callback, which libcurl calls at least once a second while idle,
// so the check fires at most about a second late). A slow answer that keeps arriving never
// times out.
#include "platform/rest_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "platform/error.h"

namespace kavro {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

bool EqualsNoCaseAscii(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == 0;
}

// "scheme://host[:port]" of a URL, for failure texts: no user info, path or query, so that
// nothing secret a URL might carry reaches a message.
std::string Origin(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "(invalid URL)";
  size_t host_begin = scheme_end + 3;
  size_t host_end = url.find_first_of("/?#", host_begin);
  if (host_end == std::string::npos) host_end = url.size();
  const size_t at = url.rfind('@', host_end);
  if (at != std::string::npos && at >= host_begin) host_begin = at + 1;
  return url.substr(0, scheme_end + 3) + url.substr(host_begin, host_end - host_begin);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct RestClient::Impl {
  Options options;
  CURL* easy = nullptr;
  long connections = 0;

  enum class Auth { None, Basic, Bearer } auth = Auth::None;
  std::string user, password, bearer;

  // Per-request transfer state, reached from the callbacks.
  RestResponse* response = nullptr;
  bool body_too_large = false;
  bool read_timed_out = false;
  curl_off_t last_dl = -1, last_ul = -1;
  std::chrono::steady_clock::time_point last_activity;

  static size_t OnBody(char* data, size_t size, size_t count, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    const size_t n = size * count;
    if (self->response->body.size() + n > self->options.max_body_bytes) {
      self->body_too_large = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    self->response->body.append(data, n);
    return n;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    const size_t n = size * count;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after "100 Continue", or of a later answer): start afresh.
      self->response->headers.clear();
      self->response->reason.clear();
      const std::string status_line = Trim(line);
      const size_t sp1 = status_line.find(' ');
      if (sp1 != std::string::npos) {
        const size_t sp2 = status_line.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) self->response->reason = status_line.substr(sp2 + 1);
      }
      return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      self->response->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return n;
  }

  static int OnProgress(void* user_data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Impl*>(user_data);
    const auto now = std::chrono::steady_clock::now();
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(self->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0 || dlnow != self->last_dl || ulnow != self->last_ul) {
      // Still connecting (the connect time-out applies), or bytes moved.
      self->last_dl = dlnow;
      self->last_ul = ulnow;
      self->last_activity = now;
      return 0;
    }
    if (now - self->last_activity >= std::chrono::milliseconds(self->options.read_timeout_ms)) {
      self->read_timed_out = true;
      return 1;  // aborts the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
  }
};

RestClient::RestClient(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->easy = curl_easy_init();
  if (!impl_->easy) throw Error("Cannot create the HTTP client (libcurl)");
}

RestClient::RestClient() : RestClient(Options{}) {}

RestClient::~RestClient() {
  if (impl_ && impl_->easy) curl_easy_cleanup(impl_->easy);
}

void RestClient::set_ca_file(std::string ca_file) {
  impl_->options.ca_file = std::move(ca_file);
}

void RestClient::set_timeouts(long connect_timeout_ms, long read_timeout_ms) {
  impl_->options.connect_timeout_ms = connect_timeout_ms;
  impl_->options.read_timeout_ms = read_timeout_ms;
}

void RestClient::SetBasicAuth(std::string user, std::string password) {
  impl_->auth = Impl::Auth::Basic;
  impl_->user = std::move(user);
  impl_->password = std::move(password);
  impl_->bearer.clear();
}

void RestClient::SetBearer(std::string token) {
  impl_->auth = Impl::Auth::Bearer;
  impl_->bearer = std::move(token);
  impl_->user.clear();
  impl_->password.clear();
}

void RestClient::ClearAuth() {
  impl_->auth = Impl::Auth::None;
  impl_->user.clear();
  impl_->password.clear();
  impl_->bearer.clear();
}

long RestClient::connections_opened() const {
  return impl_->connections;
}

RestResponse RestClient::Execute(const std::string& method, const std::string& url, const HeaderList& headers,
                                 const std::string& body) {
  Impl& d = *impl_;
  CURL* h = d.easy;
  const std::string origin = Origin(url);
  curl_easy_reset(h);

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw Error("Out of memory building the request headers");
    (void)list.release();  // the new head `next` carries the old list
    list.reset(next);
  };
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (name.empty() || HasLineBreak(name) || name.find(':') != std::string::npos) {
      throw Error("Invalid request header name '" + (HasLineBreak(name) ? std::string("?") : name) + "'");
    }
    if (HasLineBreak(value)) throw Error("The value of request header '" + name + "' holds a line break");
    if (EqualsNoCaseAscii(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (d.auth == Impl::Auth::Bearer) {
    if (HasLineBreak(d.bearer)) throw Error("The bearer token holds a line break");
    add_header("Authorization: Bearer " + d.bearer);
  }
  if (!has_content_type) add_header("Content-Type:");  // no libcurl default form type
  add_header("Expect:");                               // no 100-continue round trip

  RestResponse response;
  d.response = &response;
  d.body_too_large = false;
  d.read_timed_out = false;
  d.last_dl = d.last_ul = -1;
  d.last_activity = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 keeps the reason text of the status line ("Unauthorized"), which error texts show.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!d.options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, d.options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // only the given bundle is trusted
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, d.options.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &d);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(d.options.max_body_bytes));
  if (!d.options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, d.options.user_agent.c_str());
  if (d.auth == Impl::Auth::Basic) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, d.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, d.password.c_str());
  }

  const bool send_body = !body.empty() || method == "POST" || method == "PUT";
  if (method == "GET" && !send_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !send_body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (send_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl_easy_perform(h);
  long new_connections = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK)
    d.connections += new_connections;
  // The handle must not keep pointers into this call's locals.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  d.response = nullptr;

  if (rc != CURLE_OK) {
    if (d.read_timed_out) {
      throw Error("Read time-out: no data from " + origin + " for " +
                  std::to_string(d.options.read_timeout_ms) + " ms");
    }
    if (d.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      throw Error("The answer of " + origin + " is larger than " + std::to_string(d.options.max_body_bytes) +
                  " bytes");
    }
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw Error("Connect time-out (" + std::to_string(d.options.connect_timeout_ms) + " ms) to " + origin +
                  ": " + detail);
    }
    throw Error("Request to " + origin + " failed: " + detail);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace kavro
