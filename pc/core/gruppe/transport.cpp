#include "core/gruppe/transport.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <thread>

#include "core/basis/ipv4.h"
#include "core/system/netz.h"

namespace tarnello {
namespace {

[[noreturn]] void wirf(const std::string& was, const sys::Netzfehler& fehler) {
  throw TransportFehler(was + ": " + fehler.text());
}

template <class T>
void pruefe(const sys::Ergebnis<T>& r, const std::string& was) {
  if (!r) wirf(was, *r.fehler);
}

std::uint32_t lies_ipv4(const std::string& text, const char* wofuer) {
  const std::optional<std::uint32_t> a = ipv4::lies(text);
  if (!a) throw TransportFehler(std::string(wofuer) + " ist keine IPv4-Adresse");
  return *a;
}

void schlafe_wirklich(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

struct UdpTransport::Sockets {
  sys::Socket empfang;
  sys::Socket senden;
};

UdpTransport::UdpTransport(int port, std::string schnittstelle, const std::vector<std::string>& partner)
    : schlafe(schlafe_wirklich), port_(port) {
  if (port < 0 || port > 65535) throw TransportFehler("Port ausserhalb 0 bis 65535");
  const std::uint32_t wo = lies_ipv4(schnittstelle, "Schnittstelle");
  const std::uint32_t gruppe = lies_ipv4(std::string(GRUPPE_IP), "Gruppenadresse");
  auto s = std::make_shared<Sockets>();

  // Receive socket: address reuse lets the desktop client and the setup
  // program's listener share the port on one PC. Non-blocking, so that a
  // datagram dropped between the wait and the read cannot hold the thread.
  sys::Ergebnis<sys::Socket> empfang = sys::Socket::udp(sys::Modus::nicht_blockierend);
  pruefe(empfang, "Empfangssocket");
  s->empfang = std::move(empfang.wert);
  pruefe(s->empfang.adresse_wiederverwenden(), "SO_REUSEADDR");
  pruefe(s->empfang.binde(sys::Adresse::v4(sys::IPV4_ALLE, static_cast<std::uint16_t>(port))),
         "UDP-Port " + std::to_string(port) + " nicht nutzbar");
  pruefe(s->empfang.tritt_bei(gruppe, wo), "Beitritt zur Multicast-Gruppe");

  // Send socket, unbound: receivers use only the source address. TTL 1 keeps
  // packets in the local network; loop lets a listener on this PC hear them.
  sys::Ergebnis<sys::Socket> senden = sys::Socket::udp();
  pruefe(senden, "Sendesocket");
  s->senden = std::move(senden.wert);
  pruefe(s->senden.multicast_ttl(1), "IP_MULTICAST_TTL");
  pruefe(s->senden.multicast_schleife(true), "IP_MULTICAST_LOOP");
  if (wo != sys::IPV4_ALLE) pruefe(s->senden.multicast_schnittstelle(wo), "IP_MULTICAST_IF");

  sockets_ = std::move(s);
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
    std::lock_guard<std::mutex> g(lock_);
    if (!sockets_) return;
    s = sockets_;
    kopie.assign(partner_.begin(), partner_.end());
  }
  auto schicke = [&](std::uint32_t a) {
    // Errors (network down, partner unreachable) are dropped per destination.
    (void)s->senden.sende_an(paket.data(), paket.size(), sys::Adresse::v4(a, static_cast<std::uint16_t>(port_)));
  };
  if (const auto gruppe = ipv4::lies(std::string(GRUPPE_IP))) schicke(*gruppe);
  for (const auto& p : kopie)
    if (const auto a = ipv4::lies(p)) schicke(*a);
}

std::optional<Datagramm> UdpTransport::empfange(double timeout) {
  auto s = sockets();
  if (!s) return std::nullopt;
  const double t = std::isfinite(timeout) && timeout > 0 ? timeout : 0;
  auto fehler = [&]() -> std::optional<Datagramm> {
    // A lasting error must not spin the receive loop; after a close there
    // is nothing to wait for.
    if (offen()) schlafe(std::min(t, 0.1));
    return std::nullopt;
  };
  sys::Posten p(s->empfang, true);
  const sys::Ergebnis<int> r = sys::warte(std::span(&p, 1), t);
  if (r && r.wert == 0) return std::nullopt;
  if (!r || !p.lesbar) return fehler();
  Bytes puffer(65536);
  const sys::Ergebnis<sys::Empfangen> n = s->empfang.empfange_von(puffer.data(), 65535);
  if (!n) {
    if (n.fehler->art == sys::Fehlerart::blockiert) return std::nullopt;
    return fehler();
  }
  if (!offen()) return std::nullopt;
  if (n.wert.von.familie != sys::Adresse::Familie::v4) return fehler();
  puffer.resize(n.wert.laenge);
  return Datagramm{std::move(puffer), ipv4::text(n.wert.von.ipv4)};
}

void UdpTransport::merke(const std::string& absender) {
  const std::optional<std::uint32_t> a = ipv4::lies(absender);
  if (!a) return;
  const std::string text = ipv4::text(*a);
  std::lock_guard<std::mutex> g(lock_);
  if (partner_.size() < MAX_PARTNER) partner_.insert(text);
}

void UdpTransport::schliesse() {
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard<std::mutex> g(lock_);
    s.swap(sockets_);
  }
  if (!s) return;
  // Wakes a receive thread that is still waiting; the descriptors close
  // when the last user lets go, so no reused number is read by mistake.
  (void)s->empfang.beende(sys::Richtung::beide);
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
