#include "core/system/netz.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/system/breit_windows.h"

namespace tarnello::sys {

namespace {

// Winsock must be started once per process before any socket call; it stays
// up until the process ends (a WSACleanup would pull it from under threads
// that still close their sockets during exit).
void starte_netz() {
  static const bool gestartet = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)gestartet;
}

Fehlerart art_von(int e) {
  switch (e) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return Fehlerart::blockiert;
    case WSAEINTR:
      return Fehlerart::unterbrochen;
    case WSAETIMEDOUT:
      return Fehlerart::zeit;
    case WSAECONNREFUSED:
      return Fehlerart::abgewiesen;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
      return Fehlerart::unerreichbar;
    case WSAEADDRINUSE:
      return Fehlerart::belegt;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
      return Fehlerart::abgebrochen;
    default:
      return Fehlerart::anderer;
  }
}

Netzfehler fehler_aus(int e) { return Netzfehler{art_von(e), e}; }

template <class T = Leer>
Ergebnis<T> gescheitert(int e) {
  Ergebnis<T> r;
  r.fehler = fehler_aus(e);
  return r;
}

Ergebnis<> pruefe(int rueckgabe) {
  if (rueckgabe == 0) return {};
  return gescheitert(WSAGetLastError());
}

SOCKET sk(std::intptr_t roh) { return static_cast<SOCKET>(roh); }
std::intptr_t roh_von(SOCKET s) { return static_cast<std::intptr_t>(s); }

int nach_system(const Adresse& a, sockaddr_storage& s) {
  s = {};
  if (a.familie == Adresse::Familie::v4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port);
    v4->sin_addr.s_addr = htonl(a.ipv4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(a.port);
  std::memcpy(&v6->sin6_addr, a.ipv6.data(), a.ipv6.size());
  v6->sin6_scope_id = a.zone;
  return sizeof(sockaddr_in6);
}

std::optional<Adresse> aus_system(const sockaddr* s, int laenge) {
  if (!s) return std::nullopt;
  Adresse a;
  if (s->sa_family == AF_INET && laenge >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(s);
    a.ipv4 = ntohl(v4->sin_addr.s_addr);
    a.port = ntohs(v4->sin_port);
    return a;
  }
  if (s->sa_family == AF_INET6 && laenge >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(s);
    a.familie = Adresse::Familie::v6;
    std::memcpy(a.ipv6.data(), &v6->sin6_addr, a.ipv6.size());
    a.zone = v6->sin6_scope_id;
    a.port = ntohs(v6->sin6_port);
    return a;
  }
  return std::nullopt;
}

Ergebnis<Adresse> als_adresse(int rueckgabe, const sockaddr_storage& s, int laenge) {
  if (rueckgabe != 0) return gescheitert<Adresse>(WSAGetLastError());
  Ergebnis<Adresse> r;
  if (auto a = aus_system(reinterpret_cast<const sockaddr*>(&s), laenge)) {
    r.wert = *a;
  } else {
    r.fehler = fehler_aus(WSAEAFNOSUPPORT);
  }
  return r;
}

Ergebnis<std::size_t> menge(int n) {
  if (n == SOCKET_ERROR) return gescheitert<std::size_t>(WSAGetLastError());
  Ergebnis<std::size_t> r;
  r.wert = static_cast<std::size_t>(n);
  return r;
}

// Winsock counts buffer lengths in int; a longer buffer is taken in part,
// which callers of sende/empfange handle anyway.
int kappe(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

int millisekunden(double s) {
  if (std::isnan(s) || s <= 0) return 0;
  if (std::isinf(s)) return -1;
  const double ms = std::ceil(s * 1000.0);
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

template <class T>
Ergebnis<> setze(SOCKET f, int ebene, int name, T wert) {
  return pruefe(::setsockopt(f, ebene, name, reinterpret_cast<const char*>(&wert), sizeof wert));
}

// Sockets are made without inheritance from the start, so a child started
// between the call and any later fix-up cannot take one along.
SOCKET oeffne(int familie, int art, int protokoll) {
  starte_netz();
  return ::WSASocketW(familie, art, protokoll, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int modus_setzen(SOCKET s, Modus modus) {
  u_long an = modus == Modus::nicht_blockierend ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &an);
}

// Windows reports an ICMP "port unreachable" for an earlier datagram as a
// reset on the next receive; POSIX UDP sockets that are not connected never
// see it, and a listener must not stop over a peer that went away.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
void ohne_udp_reset(SOCKET s) {
  BOOL aus = FALSE;
  DWORD n = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &aus, sizeof aus, nullptr, 0, &n, nullptr, nullptr);
}

}  // namespace

std::string Netzfehler::text() const { return detail::systemtext(static_cast<DWORD>(code)); }

std::string Netzfehler::name() const {
  if (art == Fehlerart::unaufloesbar) return "EAI" + std::to_string(code);
  // The POSIX names, so that log lines read the same on both systems.
  switch (code) {
#define NAME(n) \
  case WSA##n:  \
    return #n;
    NAME(EWOULDBLOCK) NAME(EINPROGRESS) NAME(EALREADY) NAME(EINTR) NAME(ETIMEDOUT) NAME(ECONNREFUSED)
    NAME(ENETUNREACH) NAME(EHOSTUNREACH) NAME(ENETDOWN) NAME(EADDRINUSE) NAME(ECONNRESET) NAME(ECONNABORTED)
    NAME(ENETRESET) NAME(ENOTCONN) NAME(ESHUTDOWN) NAME(EADDRNOTAVAIL) NAME(EAFNOSUPPORT) NAME(EINVAL)
    NAME(ENOTSOCK) NAME(EMSGSIZE) NAME(EACCES) NAME(EMFILE) NAME(ENOBUFS) NAME(EBADF) NAME(EFAULT)
#undef NAME
    default:
      return "WSA" + std::to_string(code);
  }
}

// ---- address text ----

std::optional<Adresse> lies_adresse(const std::string& text) {
  starte_netz();
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return Adresse::v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  Adresse a;
  a.familie = Adresse::Familie::v6;
  std::memcpy(a.ipv6.data(), &v6, a.ipv6.size());
  return a;
}

std::string adresse_text(const Adresse& a) {
  starte_netz();
  char puffer[INET6_ADDRSTRLEN] = {};
  if (a.familie == Adresse::Familie::v4) {
    in_addr v4{};
    v4.s_addr = htonl(a.ipv4);
    return ::inet_ntop(AF_INET, &v4, puffer, sizeof puffer) ? puffer : "";
  }
  in6_addr v6{};
  std::memcpy(&v6, a.ipv6.data(), a.ipv6.size());
  if (!::inet_ntop(AF_INET6, &v6, puffer, sizeof puffer)) return "";
  std::string s = puffer;
  if (a.zone != 0) s.append("%").append(std::to_string(a.zone));
  return s;
}

// ---- sockets ----

Socket::~Socket() { schliesse(); }

Socket::Socket(Socket&& anderer) noexcept : roh_(std::exchange(anderer.roh_, UNGUELTIG)) {}

Socket& Socket::operator=(Socket&& anderer) noexcept {
  if (this != &anderer) {
    schliesse();
    roh_ = std::exchange(anderer.roh_, UNGUELTIG);
  }
  return *this;
}

void Socket::schliesse() {
  if (roh_ == UNGUELTIG) return;
  ::closesocket(sk(roh_));
  roh_ = UNGUELTIG;
}

Ergebnis<Socket> Socket::tcp(Adresse::Familie familie, Modus modus) {
  const SOCKET s = oeffne(familie == Adresse::Familie::v4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return gescheitert<Socket>(WSAGetLastError());
  Ergebnis<Socket> r;
  r.wert = Socket(roh_von(s));
  if (modus_setzen(s, modus) != 0) return gescheitert<Socket>(WSAGetLastError());
  return r;
}

Ergebnis<Socket> Socket::udp(Modus modus) {
  const SOCKET s = oeffne(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return gescheitert<Socket>(WSAGetLastError());
  Ergebnis<Socket> r;
  r.wert = Socket(roh_von(s));
  ohne_udp_reset(s);
  if (modus_setzen(s, modus) != 0) return gescheitert<Socket>(WSAGetLastError());
  return r;
}

Ergebnis<> Socket::setze_modus(Modus modus) const { return pruefe(modus_setzen(sk(roh_), modus)); }

// POSIX SO_REUSEADDR lets a listener rebind past connections in TIME_WAIT and
// lets UDP receivers share a port. Windows needs nothing for the first, and
// its SO_REUSEADDR on a TCP socket would let any later program take over a
// port in use: TCP sockets get SO_EXCLUSIVEADDRUSE instead, so a second
// listener fails with belegt as it does on POSIX; UDP sockets share.
Ergebnis<> Socket::adresse_wiederverwenden() const {
  int typ = 0;
  int l = sizeof typ;
  if (::getsockopt(sk(roh_), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&typ), &l) != 0)
    return gescheitert(WSAGetLastError());
  if (typ == SOCK_STREAM) return setze(sk(roh_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, BOOL{TRUE});
  return setze(sk(roh_), SOL_SOCKET, SO_REUSEADDR, BOOL{TRUE});
}

Ergebnis<> Socket::ohne_verzoegerung() const { return setze(sk(roh_), IPPROTO_TCP, TCP_NODELAY, BOOL{TRUE}); }

// Windows counts the limit in milliseconds (0: none) and ends a send that
// runs over it with WSAETIMEDOUT (zeit).
Ergebnis<> Socket::sendefrist(double s) const {
  DWORD ms = 0;
  if (s > 0) {  // NaN stays without a limit
    const double m = std::ceil(std::min(s, 1e6) * 1000.0);
    ms = std::max<DWORD>(1, static_cast<DWORD>(m));
  }
  return setze(sk(roh_), SOL_SOCKET, SO_SNDTIMEO, ms);
}

Ergebnis<> Socket::tritt_bei(std::uint32_t gruppe, std::uint32_t schnittstelle) const {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(gruppe);
  m.imr_interface.s_addr = htonl(schnittstelle);
  return setze(sk(roh_), IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

// Winsock takes these three as DWORDs, not as the bytes Linux takes.
Ergebnis<> Socket::multicast_ttl(int ttl) const {
  return setze(sk(roh_), IPPROTO_IP, IP_MULTICAST_TTL, static_cast<DWORD>(ttl));
}

// Linux applies loop on the sending socket, Windows on the receiving one; the
// sender's setting still decides here because every receiver of this program
// keeps the default (on).
Ergebnis<> Socket::multicast_schleife(bool an) const {
  return setze(sk(roh_), IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<DWORD>(an ? 1 : 0));
}

Ergebnis<> Socket::multicast_schnittstelle(std::uint32_t ip) const {
  return setze(sk(roh_), IPPROTO_IP, IP_MULTICAST_IF, static_cast<DWORD>(htonl(ip)));
}

Ergebnis<> Socket::binde(const Adresse& a) const {
  sockaddr_storage s;
  const int l = nach_system(a, s);
  return pruefe(::bind(sk(roh_), reinterpret_cast<const sockaddr*>(&s), l));
}

Ergebnis<> Socket::lausche(int warteschlange) const { return pruefe(::listen(sk(roh_), warteschlange)); }

Ergebnis<Angenommen> Socket::nimm_an(Modus modus) const {
  sockaddr_storage s{};
  int l = sizeof s;
  const SOCKET f = ::accept(sk(roh_), reinterpret_cast<sockaddr*>(&s), &l);
  if (f == INVALID_SOCKET) return gescheitert<Angenommen>(WSAGetLastError());
  Ergebnis<Angenommen> r;
  r.wert.socket = Socket(roh_von(f));
  // An accepted socket takes the listener's blocking mode and need not take
  // its inheritance flag: both are set here as asked.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(f), HANDLE_FLAG_INHERIT, 0);
  if (modus_setzen(f, modus) != 0) return gescheitert<Angenommen>(WSAGetLastError());
  if (auto a = aus_system(reinterpret_cast<const sockaddr*>(&s), l)) r.wert.von = *a;
  return r;
}

Ergebnis<> Socket::verbinde(const Adresse& a) const {
  sockaddr_storage s;
  const int l = nach_system(a, s);
  return pruefe(::connect(sk(roh_), reinterpret_cast<const sockaddr*>(&s), l));
}

Ergebnis<> Socket::verbinde(const Adresse& a, double frist_s) const {
  if (auto r = setze_modus(Modus::nicht_blockierend); !r) return r;
  sockaddr_storage s;
  const int l = nach_system(a, s);
  if (::connect(sk(roh_), reinterpret_cast<const sockaddr*>(&s), l) == 0) return {};
  const int e = WSAGetLastError();
  if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) return gescheitert(e);
  using Uhr = std::chrono::steady_clock;
  const auto ende = Uhr::now() + std::chrono::duration_cast<Uhr::duration>(
                                     std::chrono::duration<double>(std::isfinite(frist_s) ? frist_s : 0));
  while (true) {
    const double rest = std::chrono::duration<double>(ende - Uhr::now()).count();
    WSAPOLLFD p{sk(roh_), POLLWRNORM, 0};
    const int n = rest > 0 ? ::WSAPoll(&p, 1, millisekunden(rest)) : 0;
    if (n == SOCKET_ERROR) return gescheitert(WSAGetLastError());
    if (n == 0) {
      if (rest > 0 && Uhr::now() < ende) continue;  // woke a little early
      return gescheitert(WSAETIMEDOUT);
    }
    return verbindungsergebnis();
  }
}

Ergebnis<> Socket::verbindungsergebnis() const {
  int e = 0;
  int el = sizeof e;
  if (::getsockopt(sk(roh_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &el) != 0)
    return gescheitert(WSAGetLastError());
  return e == 0 ? Ergebnis<>{} : gescheitert(e);
}

// Windows has no SIGPIPE: a send to a closed peer just fails.
Ergebnis<std::size_t> Socket::sende(const void* daten, std::size_t laenge) const {
  return menge(::send(sk(roh_), static_cast<const char*>(daten), kappe(laenge), 0));
}

Ergebnis<std::size_t> Socket::empfange(void* ziel, std::size_t max) const {
  return menge(::recv(sk(roh_), static_cast<char*>(ziel), kappe(max), 0));
}

Ergebnis<std::size_t> Socket::sende_an(const void* daten, std::size_t laenge, const Adresse& an) const {
  sockaddr_storage s;
  const int l = nach_system(an, s);
  return menge(::sendto(sk(roh_), static_cast<const char*>(daten), kappe(laenge), 0,
                        reinterpret_cast<const sockaddr*>(&s), l));
}

Ergebnis<Empfangen> Socket::empfange_von(void* ziel, std::size_t max) const {
  sockaddr_storage s{};
  int l = sizeof s;
  int n = ::recvfrom(sk(roh_), static_cast<char*>(ziel), kappe(max), 0, reinterpret_cast<sockaddr*>(&s), &l);
  if (n == SOCKET_ERROR) {
    const int e = WSAGetLastError();
    // A datagram longer than the buffer: POSIX hands over its cut front
    // without complaint, and so does this layer.
    if (e != WSAEMSGSIZE) return gescheitert<Empfangen>(e);
    n = kappe(max);
  }
  Ergebnis<Empfangen> r;
  r.wert.laenge = static_cast<std::size_t>(n);
  if (auto a = aus_system(reinterpret_cast<const sockaddr*>(&s), l)) {
    r.wert.von = *a;
  } else if (n > 0) {
    r.fehler = fehler_aus(WSAEAFNOSUPPORT);
  }
  return r;
}

Ergebnis<> Socket::beende(Richtung r) const {
  const int wie = r == Richtung::lesen ? SD_RECEIVE : r == Richtung::schreiben ? SD_SEND : SD_BOTH;
  return pruefe(::shutdown(sk(roh_), wie));
}

Ergebnis<Adresse> Socket::lokale_adresse() const {
  sockaddr_storage s{};
  int l = sizeof s;
  return als_adresse(::getsockname(sk(roh_), reinterpret_cast<sockaddr*>(&s), &l), s, l);
}

Ergebnis<Adresse> Socket::gegenstelle() const {
  sockaddr_storage s{};
  int l = sizeof s;
  return als_adresse(::getpeername(sk(roh_), reinterpret_cast<sockaddr*>(&s), &l), s, l);
}

// ---- waking and waiting ----

namespace {

struct Roh {  // a socket that closes unless handed on
  SOCKET s = INVALID_SOCKET;
  ~Roh() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  SOCKET gib() { return std::exchange(s, INVALID_SOCKET); }
};

std::optional<sockaddr_in> name_von(SOCKET s, bool gegenseite) {
  sockaddr_in a{};
  int l = sizeof a;
  const int r = gegenseite ? ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &l)
                           : ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  if (r != 0 || a.sin_family != AF_INET) return std::nullopt;
  return a;
}

}  // namespace

// Windows has no eventfd and WSAPoll waits on sockets only: a connected
// loopback TCP pair, whose reading end turns readable with the first byte and
// stays so because nobody reads it. The accepted end is checked to be our own
// connecting socket, so another local program cannot slip in as the pair.
Wecker::Wecker() {
  Roh lausch{oeffne(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (lausch.s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(IPV4_LOOPBACK);
  if (::bind(lausch.s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(lausch.s, 1) != 0) return;
  const auto wo = name_von(lausch.s, false);
  if (!wo) return;
  Roh schreib{oeffne(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (schreib.s == INVALID_SOCKET ||
      ::connect(schreib.s, reinterpret_cast<const sockaddr*>(&*wo), sizeof *wo) != 0)
    return;
  Roh lese{::accept(lausch.s, nullptr, nullptr)};
  if (lese.s == INVALID_SOCKET) return;
  const auto von = name_von(schreib.s, false);
  const auto gegen = name_von(lese.s, true);
  if (!von || !gegen || von->sin_addr.s_addr != gegen->sin_addr.s_addr || von->sin_port != gegen->sin_port)
    return;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(lese.s), HANDLE_FLAG_INHERIT, 0);
  if (modus_setzen(lese.s, Modus::nicht_blockierend) != 0 ||
      modus_setzen(schreib.s, Modus::nicht_blockierend) != 0)
    return;
  roh_ = roh_von(lese.gib());
  gegenstueck_ = roh_von(schreib.gib());
}

Wecker::~Wecker() {
  if (roh_ != Socket::UNGUELTIG) ::closesocket(sk(roh_));
  if (gegenstueck_ != Socket::UNGUELTIG) ::closesocket(sk(gegenstueck_));
}

void Wecker::wecke() const {
  if (gegenstueck_ == Socket::UNGUELTIG) return;
  // One byte is enough; a full buffer after many wake-ups means it is
  // readable already, so a failed send loses nothing.
  const char eins = 1;
  (void)::send(sk(gegenstueck_), &eins, 1, 0);
}

Ergebnis<int> warte(std::span<Posten> posten, double frist_s) {
  // WSAPoll refuses invalid handles and an empty list, where POSIX poll
  // skips the first and just sleeps on the second.
  std::vector<WSAPOLLFD> p;
  std::vector<std::size_t> wo;
  p.reserve(posten.size());
  for (std::size_t i = 0; i < posten.size(); ++i) {
    Posten& w = posten[i];
    w.lesbar = w.schreibbar = w.aufgelegt = w.fehler = false;
    if (w.roh_ == Socket::UNGUELTIG) continue;
    p.push_back(WSAPOLLFD{sk(w.roh_), static_cast<SHORT>((w.lesen_ ? POLLRDNORM : 0) | (w.schreiben_ ? POLLWRNORM : 0)), 0});
    wo.push_back(i);
  }
  const int ms = millisekunden(frist_s);
  Ergebnis<int> r;
  if (p.empty()) {
    ::Sleep(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    return r;
  }
  const int n = ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), ms);
  if (n == SOCKET_ERROR) return gescheitert<int>(WSAGetLastError());
  for (std::size_t j = 0; j < p.size(); ++j) {
    Posten& w = posten[wo[j]];
    const SHORT e = p[j].revents;
    w.lesbar = (e & (POLLRDNORM | POLLRDBAND)) != 0;
    w.schreibbar = (e & POLLWRNORM) != 0;
    w.aufgelegt = (e & POLLHUP) != 0;
    w.fehler = (e & (POLLERR | POLLNVAL)) != 0;
  }
  r.wert = n;
  return r;
}

// ---- names ----

Ergebnis<std::vector<Adresse>> loese_auf(const std::string& host, std::uint16_t port) {
  starte_netz();
  ADDRINFOW hinweis{};
  hinweis.ai_family = AF_UNSPEC;
  hinweis.ai_socktype = SOCK_STREAM;
  hinweis.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* liste = nullptr;
  Ergebnis<std::vector<Adresse>> r;
  // Wide, so that a host name outside ASCII is read as UTF-8, not in the
  // local code page.
  const int e = ::GetAddrInfoW(detail::breit(host).c_str(), std::to_wstring(port).c_str(), &hinweis, &liste);
  if (e != 0) {
    r.fehler = Netzfehler{Fehlerart::unaufloesbar, e};
    return r;
  }
  for (const ADDRINFOW* a = liste; a; a = a->ai_next)
    if (auto ad = aus_system(a->ai_addr, static_cast<int>(a->ai_addrlen))) r.wert.push_back(*ad);
  ::FreeAddrInfoW(liste);
  if (r.wert.empty()) r.fehler = Netzfehler{Fehlerart::unaufloesbar, WSAHOST_NOT_FOUND};
  return r;
}

std::intptr_t roher_socket(int familie, int art, int protokoll) {
  const SOCKET s = oeffne(familie, art, protokoll);
  return s == INVALID_SOCKET ? Socket::UNGUELTIG : roh_von(s);
}

}  // namespace tarnello::sys
