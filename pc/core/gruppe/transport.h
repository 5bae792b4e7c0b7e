#pragma once
// How sealed group packets travel: UDP multicast in the local network with
// unicast copies to every device heard from (for networks that swallow
// multicast), or an in-memory network for several nodes in one process.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/basis/fehler.h"
#include "core/basis/krypto.h"

namespace tarnello {

inline constexpr std::string_view GRUPPE_IP = "239.255.42.42";
inline constexpr int PORT = 8766;
inline constexpr std::size_t MAX_PARTNER = 64;

TARNELLO_FEHLERART(TransportFehler, Fehler);

// One received datagram and the IPv4 address it came from, as text.
struct Datagramm {
  Bytes paket;
  std::string absender;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // To the whole group; never reports an error.
  virtual void sende(const Bytes& paket) = 0;
  // Waits at most `timeout` seconds for one packet.
  virtual std::optional<Datagramm> empfange(double timeout) = 0;
  // Remembers a device address for unicast copies.
  virtual void merke(const std::string& absender) = 0;
  // Afterwards sende does nothing and empfange returns absent.
  virtual void schliesse() = 0;
};

// sende and schliesse may run on any thread; empfange and merke belong to
// the owner's single receive thread (merke is nevertheless safe elsewhere).
class UdpTransport : public Transport {
 public:
  // Throws TransportFehler when a socket cannot be set up (port unusable,
  // no interface for the multicast membership, `schnittstelle` not an IPv4
  // address). `schnittstelle` "0.0.0.0" lets the system choose.
  explicit UdpTransport(int port = PORT, std::string schnittstelle = "0.0.0.0",
                        const std::vector<std::string>& partner = {});
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  void sende(const Bytes& paket) override;
  std::optional<Datagramm> empfange(double timeout) override;
  // Ignores text that is not a dotted IPv4 address, and everything beyond
  // MAX_PARTNER distinct addresses; addresses are never removed.
  void merke(const std::string& absender) override;
  void schliesse() override;

  int port() const { return port_; }
  std::vector<std::string> partner() const;
  bool offen() const;

  // Replaceable pause after a lasting receive error (seconds).
  std::function<void(double)> schlafe;

 private:
  struct Sockets;  // owns the two descriptors; closed after their last user
  std::shared_ptr<Sockets> sockets() const;

  const int port_;
  mutable std::mutex lock_;  // guards sockets_ and partner_
  std::shared_ptr<Sockets> sockets_;
  std::set<std::string> partner_;
};

class SpeicherTransport;

// An in-memory network: deterministic, lossless, no sockets. A packet never
// returns to its sender and there are no unicast copies.
class SpeicherNetz {
 public:
  SpeicherNetz();
  // Attaches a new transport with the address "10.0.0.<count so far + 1>".
  std::shared_ptr<SpeicherTransport> anschluss();
  // Delivers to every other open transport, with the sender's address.
  void verteile(const SpeicherTransport& von, const Bytes& paket);

 private:
  struct Zustand;
  std::shared_ptr<Zustand> zustand_;
};

class SpeicherTransport : public Transport {
 public:
  void sende(const Bytes& paket) override;
  // Yields what was queued before a close; then absent at once.
  std::optional<Datagramm> empfange(double timeout) override;
  void merke(const std::string&) override {}
  void schliesse() override;

  const std::string adresse;
  bool offen() const;

 private:
  friend class SpeicherNetz;
  SpeicherTransport(std::string adresse, std::function<void(const SpeicherTransport&, const Bytes&)> netz);
  void lege_ab(const Bytes& paket, const std::string& von);

  const std::function<void(const SpeicherTransport&, const Bytes&)> netz_;
  mutable std::mutex lock_;  // guards eingang_ and offen_
  std::condition_variable da_;
  std::deque<Datagramm> eingang_;
  bool offen_ = true;
};

}  // namespace tarnello
