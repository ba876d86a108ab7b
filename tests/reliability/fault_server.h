// A loopback TCP server that answers every connection in one broken way: the faults of a network or
// a server that an HTTP library does not make on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {

class FaultServer {
 public:
  enum class Mode {
    kSilent,          // accepts and never sends a byte (a TLS handshake or an answer that never comes)
    kResetMidAnswer,  // reads the request, sends the head and a part of the body, then resets
    kDrip,            // reads the request, sends the head, then one byte of the body every `gap`
    kEndless,         // reads the request, then a body without a length that does not end (256 MB)
  };
  static constexpr size_t kEndlessBytes = 256u << 20;

  explicit FaultServer(Mode mode, std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string https_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Bytes of the body sent so far, over every connection.
  size_t body_bytes_sent() const { return sent_; }

 private:
  void Run();
  void Serve(int fd);
  bool WaitStop(std::chrono::milliseconds d);  // true when stopping

  Mode mode_;
  std::chrono::milliseconds gap_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<size_t> sent_{0};
  std::mutex m_;
  std::vector<int> held_;  // silent connections, closed at the end
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: a connection is refused.
int ClosedPort();

}  // namespace kavro::test
