/*
 * Accepts loopback connections on a background thread and misbehaves on each in the way the mode
 * sets. Run handles connections one after another, so while Serve is busy the next one waits in
 * the listen queue; silent connections are just kept open. A pipe carries the stop signal: the
 * destructor writes one byte that is never read, so it stays visible to both Run and WaitStop.
 */
#include "fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kavro::test {

namespace {

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reports.
int Listen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// send may take just a part, so it loops. MSG_NOSIGNAL turns a closed peer into a false result
// instead of SIGPIPE.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one request: the head, and a body of the length it announces. Gives up after 2 s.
void ReadRequest(int fd) {
  std::string data;
  size_t need = std::string::npos;
  char buf[4096];
  while (need == std::string::npos || data.size() < need) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    const size_t end = data.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      std::string head = data.substr(0, end);
      // Header names ignore case, so the head is lowered before the search.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t cl = head.find("\r\ncontent-length:");
      // 17 is the length of the searched text. A head ending at 100 with a content length of 20
      // needs 100 + 4 + 20 = 124 bytes.
      need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17)));
    }
  }
}

}  // namespace

// The port was free a moment ago, but nothing reserves it once the socket is closed.
int ClosedPort() {
  int port = 0;
  ::close(Listen(&port));
  return port;
}

FaultServer::FaultServer(Mode mode, std::chrono::milliseconds gap) : mode_(mode), gap_(gap) {
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = Listen(&port_);
  if (::pipe(wake_) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe failed");
  }
  thread_ = std::thread([this] { Run(); });
}

FaultServer::~FaultServer() {
  const char c = 0;
  if (::write(wake_[1], &c, 1) < 0) {
  }
  // The descriptors are closed after the join, as the thread uses them until then.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool FaultServer::WaitStop(std::chrono::milliseconds d) {
  pollfd p{wake_[0], POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
}

void FaultServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a waiting connection cannot delay the stop.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (mode_ == Mode::kSilent) {
      std::lock_guard lock(m_);
      held_.push_back(fd);
      continue;
    }
    Serve(fd);
    ::close(fd);
  }
}

void FaultServer::Serve(int fd) {
  ReadRequest(fd);
  switch (mode_) {
    case Mode::kSilent:
      return;
    case Mode::kResetMidAnswer: {
      const std::string part =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
          "1000\r\n\r\n{\"id\":1,\"pad\":\"";
      SendAll(fd, part.data(), part.size());
      // The part of the body sent above is 15 bytes long.
      sent_ += 15;
      // Takes effect when Run closes the socket after the return.
      linger reset{1, 0};  // close with a reset, not an orderly end
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }
    case Mode::kDrip: {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
      if (!SendAll(fd, head.data(), head.size())) return;
      // The first byte goes out at once and the other 99 after a gap each: at 50 ms, about 5 s in
      // all. A stop cuts the wait short.
      for (int i = 0; i < 100 && !WaitStop(i == 0 ? std::chrono::milliseconds(0) : gap_); ++i) {
        if (!SendAll(fd, " ", 1)) return;
        ++sent_;
      }
      return;
    }
    case Mode::kEndless: {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
      if (!SendAll(fd, head.data(), head.size())) return;
      // 4096 chunks of 64 KiB reach kEndlessBytes. sent_ counts over every connection, so the
      // limit is shared.
      static const std::string chunk(64 * 1024, ' ');
      while (sent_ < kEndlessBytes && SendAll(fd, chunk.data(), chunk.size())) sent_ += chunk.size();
      return;
    }
  }
}

}  // namespace kavro::test
