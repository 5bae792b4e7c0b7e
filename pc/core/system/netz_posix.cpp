/*
 * Carries out the socket interface with Linux calls. Results pass through pruefe, menge,
 * als_adresse or gescheitert, which turn errno into a kind plus the code, so nothing that could
 * change errno may come between the system call and them. Socket addresses cross the border in
 * nach_system and aus_system, which swap host and network byte order. Waits use poll with a
 * timeout from millisekunden: warte for several handles, the verbinde with a deadline for its own
 * socket. A Wecker is an eventfd that takes part in warte like a socket.
 */
#include "core/system/netz.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

namespace tarnello::sys {

namespace {

// EINPROGRESS counts as blockiert because a non-blocking connect has merely started. A send that
// runs into the limit set by sendefrist ends with EAGAIN on Linux, so it comes out as blockiert
// too, not as zeit.
Fehlerart art_von(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Needs the guard: where both codes are the same number, as on Linux, a second equal case
    // label would not compile.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return Fehlerart::blockiert;
    case EINTR:
      return Fehlerart::unterbrochen;
    case ETIMEDOUT:
      return Fehlerart::zeit;
    case ECONNREFUSED:
      return Fehlerart::abgewiesen;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return Fehlerart::unerreichbar;
    case EADDRINUSE:
      return Fehlerart::belegt;
    case ECONNRESET:
    case ECONNABORTED:
    case EPROTO:  // from accept: the waiting connection failed before it was taken
    case EPIPE:
    case ENOTCONN:
      return Fehlerart::abgebrochen;
    default:
      return Fehlerart::anderer;
  }
}

Netzfehler fehler_aus(int e) { return Netzfehler{art_von(e), e}; }

// The value stays default-constructed, so a failed Ergebnis<Socket> holds an invalid socket that
// closes nothing.
template <class T = Leer>
Ergebnis<T> gescheitert(int e) {
  Ergebnis<T> r;
  r.fehler = fehler_aus(e);
  return r;
}

// For calls that return 0 on success. Hand it the call itself, because errno is read here.
Ergebnis<> pruefe(int rueckgabe) {
  if (rueckgabe == 0) return {};
  return gescheitert(errno);
}

int fd(std::intptr_t roh) { return static_cast<int>(roh); }

// An address as the system takes it; the length tells the family.
socklen_t nach_system(const Adresse& a, sockaddr_storage& s) {
  // Callers pass uninitialised storage; clearing it makes fields not set below, such as
  // sin6_flowinfo, reach the system as 0.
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

// The way back from nach_system: address bytes 7f 00 00 01 and port bytes 00 50 become 0x7f000001
// and 80. The length is checked before each cast, so a structure too short for its family gives no
// address, as does any other family.
std::optional<Adresse> aus_system(const sockaddr* s, socklen_t laenge) {
  if (!s) return std::nullopt;
  Adresse a;
  if (s->sa_family == AF_INET && laenge >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(s);
    a.ipv4 = ntohl(v4->sin_addr.s_addr);
    a.port = ntohs(v4->sin_port);
    return a;
  }
  if (s->sa_family == AF_INET6 && laenge >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(s);
    a.familie = Adresse::Familie::v6;
    std::memcpy(a.ipv6.data(), &v6->sin6_addr, a.ipv6.size());
    a.zone = v6->sin6_scope_id;
    a.port = ntohs(v6->sin6_port);
    return a;
  }
  return std::nullopt;
}

Ergebnis<Adresse> als_adresse(int rueckgabe, const sockaddr_storage& s, socklen_t laenge) {
  if (rueckgabe != 0) return gescheitert<Adresse>(errno);
  Ergebnis<Adresse> r;
  if (auto a = aus_system(reinterpret_cast<const sockaddr*>(&s), laenge)) {
    r.wert = *a;
  } else {
    r.fehler = fehler_aus(EAFNOSUPPORT);
  }
  return r;
}

// 0 is a success here: the end of a stream or an empty datagram. Only negative values are
// failures.
Ergebnis<std::size_t> menge(ssize_t n) {
  if (n < 0) return gescheitert<std::size_t>(errno);
  Ergebnis<std::size_t> r;
  r.wert = static_cast<std::size_t>(n);
  return r;
}

// Milliseconds for poll, rounded up so that a wait never ends before its
// deadline; -1 waits without one.
int millisekunden(double s) {
  // NaN, zero and negative times make poll look once without waiting. Tested before infinity, so
  // minus infinity ends here as well.
  if (std::isnan(s) || s <= 0) return 0;
  if (std::isinf(s)) return -1;
  // 0.0004 s is 0.4 ms and becomes 1; cut to 0, it would make a waiting loop spin.
  const double ms = std::ceil(s * 1000.0);
  // Compared as double, since casting a value beyond int's range is undefined. INT_MAX
  // milliseconds are just under 25 days.
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// The option's size comes from T, so the caller must pass exactly the type the option expects,
// such as timeval for SO_SNDTIMEO.
template <class T>
Ergebnis<> setze(int f, int ebene, int name, T wert) {
  return pruefe(::setsockopt(f, ebene, name, &wert, sizeof wert));
}

}  // namespace

std::string Netzfehler::text() const {
  // Resolver codes are numbered apart from errno, so the kind decides which table reads the code.
  if (art == Fehlerart::unaufloesbar) return ::gai_strerror(code);
  return std::strerror(code);
}

std::string Netzfehler::name() const {
  // With glibc, EAI_NONAME is -2 and reads "EAI-2".
  if (art == Fehlerart::unaufloesbar) return "EAI" + std::to_string(code);
  // Null for a number without a name; the number itself is then the name.
  const char* n = ::strerrorname_np(code);
  return n ? n : std::to_string(code);
}

// ---- address text ----

namespace {

// inet_pton wants all four decimal parts, so "10.1" is refused.
std::optional<std::uint32_t> lies_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(std::uint32_t ip) {
  in_addr a{};
  a.s_addr = htonl(ip);
  char puffer[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, puffer, sizeof puffer) ? puffer : "";
}

}  // namespace

std::optional<Adresse> lies_adresse(const std::string& text) {
  // Text that is not IPv4 falls through to IPv6. inet_pton knows no zone, so "fe80::1%2" as
  // written by adresse_text does not read back.
  if (const auto v4 = lies_ipv4(text)) return Adresse::v4(*v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  Adresse a;
  a.familie = Adresse::Familie::v6;
  std::memcpy(a.ipv6.data(), &v6, a.ipv6.size());
  return a;
}

std::string adresse_text(const Adresse& a) {
  if (a.familie == Adresse::Familie::v4) return ipv4_text(a.ipv4);
  in6_addr v6{};
  std::memcpy(&v6, a.ipv6.data(), a.ipv6.size());
  char puffer[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &v6, puffer, sizeof puffer)) return "";
  std::string s = puffer;
  if (a.zone != 0) s.append("%").append(std::to_string(a.zone));
  return s;
}

// ---- sockets ----

Socket::~Socket() { schliesse(); }

// The source is left UNGUELTIG, so its destructor does not close the handle that moved here.
Socket::Socket(Socket&& anderer) noexcept : roh_(std::exchange(anderer.roh_, UNGUELTIG)) {}

Socket& Socket::operator=(Socket&& anderer) noexcept {
  // Without this test, moving a socket onto itself would close the handle it should keep.
  if (this != &anderer) {
    schliesse();
    roh_ = std::exchange(anderer.roh_, UNGUELTIG);
  }
  return *this;
}

void Socket::schliesse() {
  // Makes a repeated call do nothing. Closing the same number twice could hit a file that another
  // thread has opened under it since.
  if (roh_ == UNGUELTIG) return;
  ::close(fd(roh_));
  roh_ = UNGUELTIG;
}

namespace {

int oeffne(int familie, int art, int protokoll, Modus modus) {
  // Both flags go into the socket call itself. Setting close-on-exec afterwards would leave a gap
  // in which another thread's fork and exec could pass the handle on.
  return ::socket(familie, art | SOCK_CLOEXEC | (modus == Modus::nicht_blockierend ? SOCK_NONBLOCK : 0),
                  protokoll);
}

}  // namespace

Ergebnis<Socket> Socket::tcp(Adresse::Familie familie, Modus modus) {
  const int f = oeffne(familie == Adresse::Familie::v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0, modus);
  if (f < 0) return gescheitert<Socket>(errno);
  Ergebnis<Socket> r;
  r.wert = Socket(f);
  return r;
}

Ergebnis<Socket> Socket::udp(Modus modus) {
  const int f = oeffne(AF_INET, SOCK_DGRAM, IPPROTO_UDP, modus);
  if (f < 0) return gescheitert<Socket>(errno);
  Ergebnis<Socket> r;
  r.wert = Socket(f);
  return r;
}

Ergebnis<> Socket::setze_modus(Modus modus) const {
  const int flags = ::fcntl(fd(roh_), F_GETFL);
  if (flags < 0) return gescheitert(errno);
  // Changes this one flag and keeps the others; when nothing changes, the second fcntl is skipped
  // and counts as success.
  const int neu = modus == Modus::nicht_blockierend ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return pruefe(neu == flags ? 0 : ::fcntl(fd(roh_), F_SETFL, neu));
}

Ergebnis<> Socket::adresse_wiederverwenden() const { return setze(fd(roh_), SOL_SOCKET, SO_REUSEADDR, 1); }

Ergebnis<> Socket::ohne_verzoegerung() const { return setze(fd(roh_), IPPROTO_TCP, TCP_NODELAY, 1); }

Ergebnis<> Socket::sendefrist(double s) const {
  timeval tv{};
  if (s > 0) {  // NaN stays without a limit
    // The cap, about 31 years, lets infinity and huge values fit time_t.
    const double begrenzt = std::min(s, 1e9);
    tv.tv_sec = static_cast<time_t>(begrenzt);
    // The fraction in microseconds: 2.5 s gives 2 and 500000. A limit of 0.0000001 s gives 0 and
    // 0, which the next line lifts to 1.
    tv.tv_usec = static_cast<suseconds_t>((begrenzt - static_cast<double>(tv.tv_sec)) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no limit
  }
  return setze(fd(roh_), SOL_SOCKET, SO_SNDTIMEO, tv);
}

// The interface is named by its own IPv4 address in host order; 0 leaves the choice to the system.
Ergebnis<> Socket::tritt_bei(std::uint32_t gruppe, std::uint32_t schnittstelle) const {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(gruppe);
  m.imr_interface.s_addr = htonl(schnittstelle);
  return setze(fd(roh_), IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

// The cast keeps the low eight bits, so 256 would turn into 0: callers must stay within 0..255.
Ergebnis<> Socket::multicast_ttl(int ttl) const {
  return setze(fd(roh_), IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(ttl));
}

Ergebnis<> Socket::multicast_schleife(bool an) const {
  return setze(fd(roh_), IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(an ? 1 : 0));
}

Ergebnis<> Socket::multicast_schnittstelle(std::uint32_t ip) const {
  in_addr a{};
  a.s_addr = htonl(ip);
  return setze(fd(roh_), IPPROTO_IP, IP_MULTICAST_IF, a);
}

Ergebnis<> Socket::binde(const Adresse& a) const {
  sockaddr_storage s;
  const socklen_t l = nach_system(a, s);
  return pruefe(::bind(fd(roh_), reinterpret_cast<const sockaddr*>(&s), l));
}

Ergebnis<> Socket::lausche(int warteschlange) const { return pruefe(::listen(fd(roh_), warteschlange)); }

Ergebnis<Angenommen> Socket::nimm_an(Modus modus) const {
  sockaddr_storage s{};
  socklen_t l = sizeof s;
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so the mode is
  // given here.
  const int f = ::accept4(fd(roh_), reinterpret_cast<sockaddr*>(&s), &l,
                          SOCK_CLOEXEC | (modus == Modus::nicht_blockierend ? SOCK_NONBLOCK : 0));
  if (f < 0) return gescheitert<Angenommen>(errno);
  Ergebnis<Angenommen> r;
  r.wert.socket = Socket(f);
  // A peer of a family the frame does not know still gets its connection.
  if (auto a = aus_system(reinterpret_cast<const sockaddr*>(&s), l)) r.wert.von = *a;
  return r;
}

Ergebnis<> Socket::verbinde(const Adresse& a) const {
  sockaddr_storage s;
  const socklen_t l = nach_system(a, s);
  return pruefe(::connect(fd(roh_), reinterpret_cast<const sockaddr*>(&s), l));
}

Ergebnis<> Socket::verbinde(const Adresse& a, double frist_s) const {
  if (auto r = setze_modus(Modus::nicht_blockierend); !r) return r;
  sockaddr_storage s;
  const socklen_t l = nach_system(a, s);
  // A connect may succeed at once even on a non-blocking socket; then there is nothing to wait
  // for.
  if (::connect(fd(roh_), reinterpret_cast<const sockaddr*>(&s), l) == 0) return {};
  if (errno != EINPROGRESS) return gescheitert(errno);
  using Uhr = std::chrono::steady_clock;
  // The end is fixed once, so a retry after a signal waits only for the rest: of 5 s, interrupted
  // after 2 s, poll gets about 3000 ms. Infinity and NaN count as 0 here, unlike infinity in
  // warte.
  const auto ende = Uhr::now() + std::chrono::duration_cast<Uhr::duration>(
                                     std::chrono::duration<double>(std::isfinite(frist_s) ? frist_s : 0));
  while (true) {
    const double rest = std::chrono::duration<double>(ende - Uhr::now()).count();
    pollfd p{fd(roh_), POLLOUT, 0};
    // With no time left, poll is skipped and the 0 leads to the timeout below.
    const int n = rest > 0 ? ::poll(&p, 1, millisekunden(rest)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return gescheitert(errno);
    if (n == 0) return gescheitert(ETIMEDOUT);
    // Ready does not mean connected: poll also returns for a refused connect, and the socket's own
    // error tells which it was.
    return verbindungsergebnis();
  }
}

// Ask only after a wait has found the socket ready, since a connect still under way shows no error
// either. Reading SO_ERROR clears it, so a second call would report success.
Ergebnis<> Socket::verbindungsergebnis() const {
  int e = 0;
  socklen_t el = sizeof e;
  if (::getsockopt(fd(roh_), SOL_SOCKET, SO_ERROR, &e, &el) != 0) return gescheitert(errno);
  return e == 0 ? Ergebnis<>{} : gescheitert(e);
}

Ergebnis<std::size_t> Socket::sende(const void* daten, std::size_t laenge) const {
  // MSG_NOSIGNAL turns a broken connection into EPIPE, reported as abgebrochen, instead of a
  // signal that by default ends the process.
  return menge(::send(fd(roh_), daten, laenge, MSG_NOSIGNAL));
}

Ergebnis<std::size_t> Socket::empfange(void* ziel, std::size_t max) const {
  return menge(::recv(fd(roh_), ziel, max, 0));
}

Ergebnis<std::size_t> Socket::sende_an(const void* daten, std::size_t laenge, const Adresse& an) const {
  sockaddr_storage s;
  const socklen_t l = nach_system(an, s);
  return menge(::sendto(fd(roh_), daten, laenge, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s), l));
}

Ergebnis<Empfangen> Socket::empfange_von(void* ziel, std::size_t max) const {
  sockaddr_storage s{};
  socklen_t l = sizeof s;
  // A datagram longer than max is cut to it and the rest is lost, without a sign in the result.
  const ssize_t n = ::recvfrom(fd(roh_), ziel, max, 0, reinterpret_cast<sockaddr*>(&s), &l);
  if (n < 0) return gescheitert<Empfangen>(errno);
  Ergebnis<Empfangen> r;
  r.wert.laenge = static_cast<std::size_t>(n);
  // The datagram has already left the queue, so laenge stays set even when the sender is unknown.
  // With n == 0 a missing sender is no failure.
  if (auto a = aus_system(reinterpret_cast<const sockaddr*>(&s), l)) {
    r.wert.von = *a;
  } else if (n > 0) {
    r.fehler = fehler_aus(EAFNOSUPPORT);  // a sender without an address this layer knows
  }
  return r;
}

// Unlike schliesse this keeps the handle open, so its number cannot be given to another file while
// a thread still waits on it.
Ergebnis<> Socket::beende(Richtung r) const {
  const int wie = r == Richtung::lesen ? SHUT_RD : r == Richtung::schreiben ? SHUT_WR : SHUT_RDWR;
  return pruefe(::shutdown(fd(roh_), wie));
}

Ergebnis<Adresse> Socket::lokale_adresse() const {
  sockaddr_storage s{};
  socklen_t l = sizeof s;
  return als_adresse(::getsockname(fd(roh_), reinterpret_cast<sockaddr*>(&s), &l), s, l);
}

Ergebnis<Adresse> Socket::gegenstelle() const {
  sockaddr_storage s{};
  socklen_t l = sizeof s;
  return als_adresse(::getpeername(fd(roh_), reinterpret_cast<sockaddr*>(&s), &l), s, l);
}

// ---- waking and waiting ----

Wecker::Wecker() {
  // Never read: once written it stays readable, which is the point.
  const int f = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // One eventfd serves for both writing and waiting, so gegenstueck_ stays unused here.
  if (f >= 0) roh_ = f;
}

Wecker::~Wecker() {
  if (gueltig()) ::close(fd(roh_));
}

void Wecker::wecke() const {
  // An eventfd takes eight bytes and adds them to its counter; any value above 0 makes it
  // readable.
  const std::uint64_t eins = 1;
  // Cannot fail on a valid eventfd short of the counter's limit, which a
  // handful of wake-ups never reach.
  [[maybe_unused]] const ssize_t n = ::write(fd(roh_), &eins, sizeof eins);
}

Ergebnis<int> warte(std::span<Posten> posten, double frist_s) {
  std::vector<pollfd> p(posten.size());
  for (std::size_t i = 0; i < posten.size(); ++i) {
    const Posten& w = posten[i];
    // poll skips negative handles, so an entry made from an invalid socket or Wecker simply does
    // not become ready.
    p[i].fd = fd(w.roh_);
    // Hang-ups and errors are reported even when neither direction was asked for.
    p[i].events = static_cast<short>((w.lesen_ ? POLLIN : 0) | (w.schreiben_ ? POLLOUT : 0));
  }
  const int n = ::poll(p.data(), p.size(), millisekunden(frist_s));
  if (n < 0) return gescheitert<int>(errno);
  // Runs at the deadline too, where every revents is 0, so results of an earlier wait are cleared
  // and entries can be reused. After a failed poll the old results remain.
  for (std::size_t i = 0; i < posten.size(); ++i) {
    Posten& w = posten[i];
    const short e = p[i].revents;
    w.lesbar = (e & POLLIN) != 0;
    w.schreibbar = (e & POLLOUT) != 0;
    w.aufgelegt = (e & POLLHUP) != 0;
    // POLLNVAL marks a handle that is not open; counting it as an error lets the caller notice.
    w.fehler = (e & (POLLERR | POLLNVAL)) != 0;
  }
  Ergebnis<int> r;
  r.wert = n;
  return r;
}

// ---- names ----

Ergebnis<std::vector<Adresse>> loese_auf(const std::string& host, std::uint16_t port) {
  addrinfo hinweis{};
  hinweis.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hinweis.ai_socktype = SOCK_STREAM;
  hinweis.ai_flags = AI_NUMERICSERV;
  addrinfo* liste = nullptr;
  Ergebnis<std::vector<Adresse>> r;
  const int e = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hinweis, &liste);
  if (e != 0) {
    // EAI_SYSTEM means the real cause is in errno, so the failure gets errno's kind and code.
    r.fehler = e == EAI_SYSTEM ? fehler_aus(errno) : Netzfehler{Fehlerart::unaufloesbar, e};
    return r;
  }
  for (const addrinfo* a = liste; a; a = a->ai_next)
    if (auto ad = aus_system(a->ai_addr, a->ai_addrlen)) r.wert.push_back(*ad);
  ::freeaddrinfo(liste);
  // A list with no usable address counts as an unknown name, so a success holds at least one
  // address.
  if (r.wert.empty()) r.fehler = Netzfehler{Fehlerart::unaufloesbar, EAI_NONAME};
  return r;
}

// The bare handle belongs to the caller, as no Socket object closes it.
std::intptr_t roher_socket(int familie, int art, int protokoll) {
  const int f = ::socket(familie, art | SOCK_CLOEXEC, protokoll);
  return f < 0 ? Socket::UNGUELTIG : f;
}

}  // namespace tarnello::sys
