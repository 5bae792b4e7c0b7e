#pragma once
// A raw TCP client for the server tests: every byte on the wire is the
// test's own. Connects to 127.0.0.1 only.
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarnello::test {

// A raw TCP client; every read waits at most 5 s so that a fault fails the
// test instead of hanging it.
class Klient {
 public:
  Klient(int port, const char* von = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (von) {
      sockaddr_in quelle{};
      quelle.sin_family = AF_INET;
      inet_pton(AF_INET, von, &quelle.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&quelle), sizeof quelle), 0);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    verbunden_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Klient() { schliesse(); }
  void schliesse() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool verbunden() const { return verbunden_; }
  void sende(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  // Everything up to the server's close. zu: whether the server closed
  // (false: the read limit ran out first).
  std::string lies_alles(bool* zu = nullptr) {
    std::string r;
    char puffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, puffer, sizeof puffer, 0);
      if (n > 0) {
        r.append(puffer, static_cast<std::size_t>(n));
        continue;
      }
      if (zu) *zu = (n == 0 || errno == ECONNRESET);
      return r;
    }
  }
  // Reads until the text holds `bis`; what was read.
  std::string lies_bis(std::string_view bis) {
    char puffer[4096];
    while (puffer_.find(bis) == std::string::npos) {
      const ssize_t n = ::recv(fd_, puffer, sizeof puffer, 0);
      if (n <= 0) break;
      puffer_.append(puffer, static_cast<std::size_t>(n));
    }
    const auto p = puffer_.find(bis);
    if (p == std::string::npos) return std::exchange(puffer_, {});
    std::string r = puffer_.substr(0, p + bis.size());
    puffer_.erase(0, p + bis.size());
    return r;
  }

 private:
  int fd_ = -1;
  bool verbunden_ = false;
  std::string puffer_;
};


}  // namespace tarnello::test
