/*
 * Carries group packets over two IPv4 UDP sockets, or from queue to queue within one process. In
 * the UDP half the constructor finishes both sockets before publishing them in sockets_; sende and
 * empfange then work on their own shared copy taken under lock_, so schliesse can drop the member
 * while they are still running. In the in-memory half anschluss gives each transport a closure
 * over the common network state; sende passes the packet through it, and lege_ab queues it at the
 * receiver and wakes a waiting empfange.
 */
#include "core/gruppe/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

namespace tarnello {
namespace {

[[noreturn]] void wirf(const std::string& was, int fehler) {
  throw TransportFehler(was + ": " + std::strerror(fehler));
}

// inet_pton takes only four dotted decimal parts, so host names and empty text end in the
// exception; wofuer says which value was refused.
in_addr ipv4(const std::string& text, const char* wofuer) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1)
    throw TransportFehler(std::string(wofuer) + " ist keine IPv4-Adresse");
  return a;
}

// The address already is in network byte order and only the port is converted. The narrowing loses
// nothing because the constructor has checked the range.
sockaddr_in ziel(in_addr a, int port) {
  sockaddr_in z{};
  z.sin_family = AF_INET;
  z.sin_port = htons(static_cast<std::uint16_t>(port));
  z.sin_addr = a;
  return z;
}

void schlafe_wirklich(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

// -1 marks a descriptor not opened yet, so the destructor closes just those that exist when setup
// stops halfway.
struct UdpTransport::Sockets {
  int empfang = -1;
  int senden = -1;
  ~Sockets() {
    if (empfang >= 0) ::close(empfang);
    if (senden >= 0) ::close(senden);
  }
};

UdpTransport::UdpTransport(int port, std::string schnittstelle, const std::vector<std::string>& partner)
    : schlafe(schlafe_wirklich), port_(port) {
  // Has to precede the 16-bit cast in ziel, where 65536 would wrap to 0.
  if (port < 0 || port > 65535) throw TransportFehler("Port ausserhalb 0 bis 65535");
  const in_addr wo = ipv4(schnittstelle, "Schnittstelle");
  const in_addr gruppe = ipv4(std::string(GRUPPE_IP), "Gruppenadresse");
  // Held locally until setup is complete: a throw below releases it and closes what was opened,
  // although ~UdpTransport does not run for a failed constructor.
  auto s = std::make_shared<Sockets>();

  // Receive socket: address reuse lets the desktop client and the setup
  // program's listener share the port on one PC.
  s->empfang = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s->empfang < 0) wirf("Empfangssocket", errno);
  int eins = 1;
  if (setsockopt(s->empfang, SOL_SOCKET, SO_REUSEADDR, &eins, sizeof eins) != 0)
    wirf("SO_REUSEADDR", errno);
  // The wildcard address lets multicast packets and unicast copies both arrive here; on Linux a
  // socket bound to the interface's own address would miss the multicast ones.
  sockaddr_in alle = ziel(in_addr{htonl(INADDR_ANY)}, port);
  if (::bind(s->empfang, reinterpret_cast<sockaddr*>(&alle), sizeof alle) != 0)
    wirf("UDP-Port " + std::to_string(port) + " nicht nutzbar", errno);
  ip_mreq m{};
  m.imr_multiaddr = gruppe;
  m.imr_interface = wo;
  if (setsockopt(s->empfang, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    wirf("Beitritt zur Multicast-Gruppe", errno);

  // Send socket, unbound: receivers use only the source address. TTL 1 keeps
  // packets in the local network; loop lets a listener on this PC hear them.
  s->senden = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s->senden < 0) wirf("Sendesocket", errno);
  unsigned char ttl = 1, schleife = 1;
  if (setsockopt(s->senden, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    wirf("IP_MULTICAST_TTL", errno);
  if (setsockopt(s->senden, IPPROTO_IP, IP_MULTICAST_LOOP, &schleife, sizeof schleife) != 0)
    wirf("IP_MULTICAST_LOOP", errno);
  if (wo.s_addr != htonl(INADDR_ANY) &&
      setsockopt(s->senden, IPPROTO_IP, IP_MULTICAST_IF, &wo, sizeof wo) != 0)
    wirf("IP_MULTICAST_IF", errno);

  sockets_ = std::move(s);
  // Configured partners pass the same filter as those heard later, so invalid text is skipped
  // without an error.
  for (const auto& p : partner) merke(p);
}

UdpTransport::~UdpTransport() { schliesse(); }

std::shared_ptr<UdpTransport::Sockets> UdpTransport::sockets() const {
  std::lock_guard<std::mutex> g(lock_);
  return sockets_;
}

bool UdpTransport::offen() const { return sockets() != nullptr; }

std::vector<std::string> UdpTransport::partner() const {
  std::lock_guard<std::mutex> g(lock_);
  return {partner_.begin(), partner_.end()};
}

void UdpTransport::sende(const Bytes& paket) {
  std::shared_ptr<Sockets> s;
  std::vector<std::string> kopie;
  {
    // Sockets and addresses are copied so that sending happens without the lock and holds up
    // neither merke nor schliesse. With three partners, four datagrams go out: one to the group
    // and one to each partner.
    std::lock_guard<std::mutex> g(lock_);
    if (!sockets_) return;
    s = sockets_;
    kopie.assign(partner_.begin(), partner_.end());
  }
  auto schicke = [&](in_addr a) {
    sockaddr_in z = ziel(a, port_);
    // Errors (network down, partner unreachable) are dropped per destination.
    (void)::sendto(s->senden, paket.data(), paket.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&z), sizeof z);
  };
  in_addr gruppe{};
  inet_pton(AF_INET, std::string(GRUPPE_IP).c_str(), &gruppe);
  schicke(gruppe);
  for (const auto& p : kopie) {
    in_addr a{};
    if (inet_pton(AF_INET, p.c_str(), &a) == 1) schicke(a);
  }
}

std::optional<Datagramm> UdpTransport::empfange(double timeout) {
  auto s = sockets();
  if (!s) return std::nullopt;
  // NaN, infinite and negative timeouts become 0, a check without waiting; poll would take a
  // negative value as "wait forever".
  const double t = std::isfinite(timeout) && timeout > 0 ? timeout : 0;
  // Rounded up so that a short wait does not turn into a busy check: 0.0004 s gives 1 ms, not 0.
  // The comparison comes first because casting a double beyond the int range is undefined.
  const int ms = t * 1000.0 >= INT_MAX ? INT_MAX : static_cast<int>(std::ceil(t * 1000.0));
  auto fehler = [&]() -> std::optional<Datagramm> {
    // A lasting error must not spin the receive loop; after a close there
    // is nothing to wait for.
    if (offen()) schlafe(std::min(t, 0.1));
    return std::nullopt;
  };
  pollfd p{s->empfang, POLLIN, 0};
  int r = ::poll(&p, 1, ms);
  if (r == 0) return std::nullopt;
  if (r < 0 || !(p.revents & POLLIN)) return fehler();
  // More than the largest IPv4 UDP payload of 65507 bytes, so no packet is cut off.
  Bytes puffer(65536);
  sockaddr_in von{};
  socklen_t vl = sizeof von;
  // Readiness from poll is no guarantee, since the kernel may still discard a damaged datagram;
  // MSG_DONTWAIT keeps the call from blocking past the timeout.
  ssize_t n = ::recvfrom(s->empfang, puffer.data(), 65535, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&von), &vl);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return fehler();
  }
  // The transport may have been closed during the wait; a packet read after that is discarded.
  if (!offen()) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (vl < sizeof von || von.sin_family != AF_INET ||
      !inet_ntop(AF_INET, &von.sin_addr, text, sizeof text))
    return fehler();
  puffer.resize(static_cast<std::size_t>(n));
  return Datagramm{std::move(puffer), text};
}

void UdpTransport::merke(const std::string& absender) {
  in_addr a{};
  if (inet_pton(AF_INET, absender.c_str(), &a) != 1) return;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return;
  std::lock_guard<std::mutex> g(lock_);
  if (partner_.size() < MAX_PARTNER) partner_.insert(text);
}

// The swap makes offen false before shutdown wakes the receiver, which would otherwise take the
// wake-up for a lasting error and pause. A second call finds nothing to do, so the destructor may
// follow an explicit close.
void UdpTransport::schliesse() {
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard<std::mutex> g(lock_);
    s.swap(sockets_);
  }
  if (!s) return;
  // Wakes a receive thread that is still waiting; the descriptors close
  // when the last user lets go, so no reused number is read by mistake.
  ::shutdown(s->empfang, SHUT_RDWR);
}

// ---- in-memory network ----

struct SpeicherNetz::Zustand {
  std::mutex lock;  // guards angeschlossen and zahl
  std::vector<std::weak_ptr<SpeicherTransport>> angeschlossen;
  int zahl = 0;
};

SpeicherNetz::SpeicherNetz() : zustand_(std::make_shared<Zustand>()) {}

std::shared_ptr<SpeicherTransport> SpeicherNetz::anschluss() {
  auto z = zustand_;
  std::lock_guard<std::mutex> g(z->lock);
  const std::string adresse = "10.0.0." + std::to_string(++z->zahl);
  // The transport keeps the network's state alive, the network holds the
  // transports weakly: no cycle, and either may go first.
  auto verteiler = [z](const SpeicherTransport& von, const Bytes& paket) {
    std::vector<std::shared_ptr<SpeicherTransport>> ziele;
    {
      // Strong references are collected under the network lock and served after its release: no
      // target can vanish during delivery, and copying packets does not hold up anschluss.
      std::lock_guard<std::mutex> g2(z->lock);
      for (auto& w : z->angeschlossen)
        if (auto t = w.lock(); t && t.get() != &von && t->offen()) ziele.push_back(std::move(t));
    }
    for (auto& t : ziele) t->lege_ab(paket, von.adresse);
  };
  // make_shared cannot reach the private constructor; this friend class can.
  std::shared_ptr<SpeicherTransport> t(new SpeicherTransport(adresse, verteiler));
  z->angeschlossen.push_back(t);
  return t;
}

void SpeicherNetz::verteile(const SpeicherTransport& von, const Bytes& paket) { von.netz_(von, paket); }

SpeicherTransport::SpeicherTransport(std::string a,
                                     std::function<void(const SpeicherTransport&, const Bytes&)> netz)
    : adresse(std::move(a)), netz_(std::move(netz)) {}

bool SpeicherTransport::offen() const {
  std::lock_guard<std::mutex> g(lock_);
  return offen_;
}

void SpeicherTransport::sende(const Bytes& paket) {
  // offen gives up lock_ before netz_ takes the network lock. Keeping it would reverse the
  // distributor's order, network first and then target, and two senders could block each other.
  if (offen()) netz_(*this, paket);
}

void SpeicherTransport::lege_ab(const Bytes& paket, const std::string& von) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Checked again because the transport may have closed since the distributor looked.
    if (!offen_) return;
    eingang_.push_back(Datagramm{paket, von});
  }
  da_.notify_one();
}

std::optional<Datagramm> SpeicherTransport::empfange(double timeout) {
  std::unique_lock<std::mutex> g(lock_);
  // The cap keeps the conversion to clock ticks inside wait_for from overflowing.
  const double t = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 1.0e6) : 0;
  da_.wait_for(g, std::chrono::duration<double>(t), [this] { return !eingang_.empty() || !offen_; });
  if (eingang_.empty()) return std::nullopt;
  Datagramm d = std::move(eingang_.front());
  eingang_.pop_front();
  return d;
}

void SpeicherTransport::schliesse() {
  {
    std::lock_guard<std::mutex> g(lock_);
    offen_ = false;
  }
  // A close concerns every waiting thread, whereas one packet serves only one.
  da_.notify_all();
}

}  // namespace tarnello
