#pragma once
// The system's sockets behind one interface: TCP and UDP sockets, waiting on
// several of them at once, a wake-up for such a wait, name resolution and
// address text. Nothing here logs or throws: every call that can fail says
// so in its result, with a kind the caller can act on and the system's own
// code and message, so that each caller keeps its own wording.
//
// Every socket is close-on-exec (a child process such as ffmpeg must not
// inherit a camera connection or a listening port), and sending never raises
// SIGPIPE. The first call that needs the network stack starts it (Winsock
// needs that once per process; POSIX does not).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnello::sys {

enum class Fehlerart {
  blockiert,     // nothing to do now on a non-blocking socket: wait and try again
  unterbrochen,  // a signal came first: try again
  zeit,          // a deadline passed
  abgewiesen,    // the other side refused the connection
  unerreichbar,  // no route to the network or host
  belegt,        // address or port already in use
  abgebrochen,   // the connection was reset, aborted or is broken
  unaufloesbar,  // the name could not be resolved
  anderer,
};

struct Netzfehler {
  Fehlerart art = Fehlerart::anderer;
  // errno (WSAGetLastError on Windows); for unaufloesbar the resolver's code.
  int code = 0;
  // The system's message for the code, as strerror gives it.
  std::string text() const;
  // The code's symbolic name ("ECONNREFUSED"): the same in every locale.
  std::string name() const;
};

struct Leer {};

// A value or the failure that prevented it.
template <class T = Leer>
struct Ergebnis {
  T wert{};
  std::optional<Netzfehler> fehler;
  explicit operator bool() const { return !fehler; }
};

// An IPv4 or IPv6 address with a port. IPv4 addresses are host-order numbers
// (127.0.0.1 is 0x7f000001), IPv6 addresses the 16 bytes in network order.
struct Adresse {
  enum class Familie { v4, v6 };
  Familie familie = Familie::v4;
  std::uint32_t ipv4 = 0;
  std::array<std::uint8_t, 16> ipv6{};
  std::uint32_t zone = 0;  // the scope id of a link-local IPv6 address; 0: none
  std::uint16_t port = 0;

  static Adresse v4(std::uint32_t ip, std::uint16_t port = 0) {
    Adresse a;
    a.ipv4 = ip;
    a.port = port;
    return a;
  }
};

inline constexpr std::uint32_t IPV4_ALLE = 0;  // any local address
inline constexpr std::uint32_t IPV4_LOOPBACK = 0x7f000001;

// IPv4 or IPv6 text without port or zone, as the system reads it; port and
// zone of the result are 0. IPv4 text from outside is read by basis/ipv4.h,
// the one rule for it; this is for the HTTP server's IPv6 listen addresses.
std::optional<Adresse> lies_adresse(const std::string& text);
// The address without its port; an IPv6 address with a zone as "fe80::1%2".
std::string adresse_text(const Adresse& a);

enum class Modus { blockierend, nicht_blockierend };
enum class Richtung { lesen, schreiben, beide };

struct Angenommen;
struct Empfangen;

// An owning socket handle: moved, never copied, closed once (at the latest by
// the destructor). The calls are const and may run on several threads at
// once (one thread waits on it while another shuts it down), but closing or
// moving must wait until no other thread uses it.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& anderer) noexcept;
  Socket& operator=(Socket&& anderer) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static Ergebnis<Socket> tcp(Adresse::Familie familie = Adresse::Familie::v4,
                              Modus modus = Modus::blockierend);
  static Ergebnis<Socket> udp(Modus modus = Modus::blockierend);  // IPv4

  bool gueltig() const { return roh_ != UNGUELTIG; }
  // The system's handle, for a library that drives the socket itself
  // (OpenSSL); it stays owned by this object.
  std::intptr_t roh() const { return roh_; }
  void schliesse();

  Ergebnis<> setze_modus(Modus modus) const;
  Ergebnis<> adresse_wiederverwenden() const;  // SO_REUSEADDR
  Ergebnis<> ohne_verzoegerung() const;        // TCP_NODELAY
  // A blocking send that cannot go on for `s` seconds fails (blockiert, or
  // zeit where the system says so); 0 or less: no limit.
  Ergebnis<> sendefrist(double s) const;
  Ergebnis<> tritt_bei(std::uint32_t gruppe, std::uint32_t schnittstelle) const;  // IPv4 multicast
  Ergebnis<> multicast_ttl(int ttl) const;
  Ergebnis<> multicast_schleife(bool an) const;
  Ergebnis<> multicast_schnittstelle(std::uint32_t ip) const;

  Ergebnis<> binde(const Adresse& a) const;
  Ergebnis<> lausche(int warteschlange) const;
  // The next waiting connection, close-on-exec, in the given mode.
  Ergebnis<Angenommen> nimm_an(Modus modus) const;
  // Waits as long as the system lets a connect take.
  Ergebnis<> verbinde(const Adresse& a) const;
  // At most `frist_s` seconds (zeit after them); the socket is non-blocking afterwards.
  Ergebnis<> verbinde(const Adresse& a, double frist_s) const;
  // How a non-blocking connect ended once a wait found the socket ready, for
  // a caller that waits on it itself to stop early for reasons of its own.
  Ergebnis<> verbindungsergebnis() const;

  // The bytes taken (perhaps fewer than given).
  Ergebnis<std::size_t> sende(const void* daten, std::size_t laenge) const;
  // The bytes read; 0 at the end of the stream.
  Ergebnis<std::size_t> empfange(void* ziel, std::size_t max) const;
  Ergebnis<std::size_t> sende_an(const void* daten, std::size_t laenge, const Adresse& an) const;
  Ergebnis<Empfangen> empfange_von(void* ziel, std::size_t max) const;

  Ergebnis<> beende(Richtung r) const;  // shutdown; wakes a thread waiting on it
  Ergebnis<Adresse> lokale_adresse() const;
  Ergebnis<Adresse> gegenstelle() const;

  static constexpr std::intptr_t UNGUELTIG = -1;

 private:
  explicit Socket(std::intptr_t roh) : roh_(roh) {}
  std::intptr_t roh_ = UNGUELTIG;
};

struct Angenommen {
  Socket socket;
  Adresse von;
};

struct Empfangen {
  std::size_t laenge = 0;
  Adresse von;
};

// Wakes every present and later wait that includes it, for good: one thread
// stops the waits of others. An eventfd here, a socket pair on Windows.
class Wecker {
 public:
  Wecker();  // not gueltig() when the system gave no handle
  ~Wecker();
  Wecker(const Wecker&) = delete;
  Wecker& operator=(const Wecker&) = delete;

  bool gueltig() const { return roh_ != Socket::UNGUELTIG; }
  void wecke() const;

 private:
  friend struct Posten;
  std::intptr_t roh_ = Socket::UNGUELTIG;
  std::intptr_t gegenstueck_ = Socket::UNGUELTIG;  // the writing end where the system needs one
};

// One handle in a wait and, after it, what it is ready for. A hang-up or an
// error counts as ready: the following call on the socket tells which.
struct Posten {
  Posten(const Socket& s, bool lesen, bool schreiben = false)
      : roh_(s.roh()), lesen_(lesen), schreiben_(schreiben) {}
  explicit Posten(const Wecker& w) : roh_(w.roh_), lesen_(true), schreiben_(false) {}

  bool lesbar = false;
  bool schreibbar = false;
  bool aufgelegt = false;
  bool fehler = false;
  bool bereit() const { return lesbar || schreibbar || aufgelegt || fehler; }

 private:
  friend Ergebnis<int> warte(std::span<Posten> posten, double frist_s);
  std::intptr_t roh_;
  bool lesen_;
  bool schreiben_;
};

// Waits until one of the handles is ready or `frist_s` seconds have passed
// (rounded up to milliseconds; infinity: no deadline). The number of ready
// handles, 0 at the deadline; unterbrochen when a signal came first.
Ergebnis<int> warte(std::span<Posten> posten, double frist_s);

// The TCP addresses of a host name or address text, in the resolver's order
// (IPv4 and IPv6), each with `port`.
Ergebnis<std::vector<Adresse>> loese_auf(const std::string& host, std::uint16_t port);

// A socket opened on behalf of a library that asks for one with the system's
// own family, type and protocol numbers (libcurl's open-socket callback),
// close-on-exec like every other; UNGUELTIG when the system refuses.
std::intptr_t roher_socket(int familie, int art, int protokoll);

}  // namespace tarnello::sys
