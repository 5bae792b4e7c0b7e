#pragma once
// A raw TCP client for the server tests: every byte on the wire is the
// test's own. Connects to 127.0.0.1 only. On the system's sockets behind
// core/system/netz.h, so the same tests run on Windows.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/basis/ipv4.h"
#include "core/system/netz.h"

namespace tarnello::test {

// A raw TCP client; every read waits at most 5 s so that a fault fails the
// test instead of hanging it.
class Klient {
 public:
  Klient(int port, const char* von = nullptr) {
    auto s = sys::Socket::tcp();
    if (!s) return;
    socket_ = std::move(s.wert);
    if (von) {
      const auto quelle = ipv4::lies(von);
      EXPECT_TRUE(quelle) << von;
      if (quelle) {
        EXPECT_TRUE(socket_.binde(sys::Adresse::v4(*quelle)));
      }
    }
    verbunden_ = static_cast<bool>(socket_.verbinde(sys::Adresse::v4(sys::IPV4_LOOPBACK, static_cast<std::uint16_t>(port))));
  }
  ~Klient() { schliesse(); }
  void schliesse() { socket_.schliesse(); }
  bool verbunden() const { return verbunden_; }
  // What the system takes at once, as one send call: a test that sends to a
  // server that has closed sees the failure in what it reads afterwards.
  void sende(const std::string& s) { (void)socket_.sende(s.data(), s.size()); }

  // Everything up to the server's close. zu: whether the server closed
  // (false: the read limit ran out first).
  std::string lies_alles(bool* zu = nullptr) {
    std::string r;
    std::array<char, 4096> puffer;
    while (true) {
      const Stueck n = lies(puffer.data(), puffer.size());
      if (n.laenge > 0) {
        r.append(puffer.data(), n.laenge);
        continue;
      }
      if (zu) *zu = n.zu;
      return r;
    }
  }
  // Reads until the text holds `bis`; what was read.
  std::string lies_bis(std::string_view bis) {
    std::array<char, 4096> puffer;
    while (puffer_.find(bis) == std::string::npos) {
      const Stueck n = lies(puffer.data(), puffer.size());
      if (n.laenge == 0) break;
      puffer_.append(puffer.data(), n.laenge);
    }
    const auto p = puffer_.find(bis);
    if (p == std::string::npos) return std::exchange(puffer_, {});
    std::string r = puffer_.substr(0, p + bis.size());
    puffer_.erase(0, p + bis.size());
    return r;
  }

 private:
  struct Stueck {
    std::size_t laenge = 0;
    bool zu = false;  // the server closed or reset the connection
  };
  // One read after at most 5 s of waiting.
  Stueck lies(char* ziel, std::size_t max) {
    if (!socket_.gueltig()) return {0, true};
    sys::Posten p[] = {sys::Posten(socket_, true)};
    const auto bereit = sys::warte(p, 5.0);
    if (!bereit || bereit.wert == 0) return {};
    const auto n = socket_.empfange(ziel, max);
    if (!n) return {0, n.fehler->art == sys::Fehlerart::abgebrochen};
    return {n.wert, n.wert == 0};
  }

  sys::Socket socket_;
  bool verbunden_ = false;
  std::string puffer_;
};

}  // namespace tarnello::test
