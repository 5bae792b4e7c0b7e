#pragma once
// The HTTP server frame of both servers of the system (the device server and
// the local setup server): one thread per connection, a bounded number of
// connections in all and per client address, an inactivity limit on every
// read and write, a deadline for the request head from the moment the
// connection is taken and one for the body from the end of the head, one
// request per connection answered as HTTP/1.0 with "Connection: close", no
// access log.
//
// It is written on plain sockets because the endpoints judge the request
// themselves: every header line reaches the handler as sent, also a
// Content-Length that is malformed, oversized or given twice. The body
// length rule is one (inhaltslaenge), used by the frame to read a body and
// by the endpoints to judge it, so a request an endpoint lets through is
// one the frame can read. The frame's own answers are only for a head that
// cannot be read as HTTP/1.x or names its Host twice (400, 431, 505), for a
// body length it cannot read (400, when the handler gave no answer for that)
// and for a failing handler (500).
//
// When all places are taken, a new connection displaces the oldest one
// that is still sending its head: a few slow clients cannot lock others
// out, and a request that is being answered is never cut.
//
// The handler sees the request head first (raw target, every header line in
// order) and decides: answer at once without reading any body byte, read the
// body within an overall deadline and then answer, or answer with a stream of
// server-sent events.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/basis/antwort.h"
#include "core/basis/fehler.h"

namespace tarnello::http {

// The listening socket could not be opened (address, port busy, not permitted)
// or the accept thread could not be started. The message is the user's:
// "Port 8766 ist bereits belegt", or the port with the system's reason.
TARNELLO_FEHLERART(ServerFehler, Fehler);

using Kopfzeilen = std::vector<std::pair<std::string, std::string>>;

struct Anfrage {
  std::string methode;
  std::string ziel;     // the request target exactly as sent, not percent-decoded
  std::string version;  // "HTTP/1.1", ...
  Kopfzeilen kopf;      // every header line in order, duplicates included
  std::string adresse;  // the client's address as text; "" when unreadable

  // The path: the target up to the first "?".
  std::string_view pfad() const;
  // The value of the first header of that name (letter case ignored).
  std::optional<std::string> wert(std::string_view name) const;
  // How many header lines carry that name.
  std::size_t anzahl(std::string_view name) const;
};

// Server-sent events. The frame calls the source again and again: it returns
// the next bytes to send (sent and flushed at once), "" when nothing came
// within warte_s (the frame checks for its own stop and calls again), or
// absent to end the stream. It should send a comment line now and then, so
// that a client that went away is noticed by the failing write.
// The source is called again only after the bytes it returned last were
// written and the client had not closed its side meanwhile.
using Ereignisquelle = std::function<std::optional<std::string>(double warte_s)>;

struct Strom {
  int status = 200;
  std::string typ = "text/event-stream; charset=utf-8";
  Kopfzeilen kopf;
  Ereignisquelle quelle;
  // Called once on the connection's thread when the server stops during the
  // stream: the source is to come to its end. The frame then goes on
  // writing what the source returns, for a short while, until it returns
  // absent, so that a closing event reaches the client. Absent: the stream
  // is cut at the stop.
  std::function<void()> beim_stopp;
};

using Ergebnis = std::variant<Antwort, Strom>;

// The handler's decision after the head.
struct Schritt {
  std::optional<Ergebnis> sofort;                       // answer now, read no body byte
  std::function<Ergebnis(std::string rumpf)> nach_rumpf;  // else: read the body, then this
  std::size_t max_rumpf = 4096;  // a longer body closes the connection unanswered
  // The answer when the body does not come complete within the deadline, the
  // client stops sending or its length cannot be read; absent: the
  // connection is closed unanswered.
  std::optional<Antwort> bei_abbruch;

  static Schritt antworte(Ergebnis e);
  static Schritt lies_rumpf(std::size_t max, std::function<Ergebnis(std::string rumpf)> danach,
                            std::optional<Antwort> bei_abbruch = std::nullopt);
};

// Called on the connection's thread; an exception gives 500.
using Behandler = std::function<Schritt(const Anfrage&)>;

// The body length of a request by the one rule of the frame:
//   keine      no Content-Length and no Transfer-Encoding;
//   zahl       every Content-Length line is one run of ASCII digits (blanks
//              around it aside) and all give the same value: a repeated
//              identical value says nothing new (RFC 9110 lets a recipient
//              take it as one), while a sign, a list or a second value
//              could be read another way by another parser;
//   ungueltig  anything else, and any Transfer-Encoding: the frame reads no
//              chunked bodies, and a length beside a transfer encoding is
//              the classic way to smuggle a second request.
// wert saturates at `grenze` + 1: a longer digit run is too large, however long.
struct Inhaltslaenge {
  enum class Art { keine, zahl, ungueltig };
  Art art = Art::keine;
  std::uint64_t wert = 0;
};
Inhaltslaenge inhaltslaenge(const Kopfzeilen& kopf,
                            std::uint64_t grenze = std::numeric_limits<std::uint32_t>::max());
// One Content-Length value by that rule; absent when it is not one.
std::optional<std::uint64_t> laengenwert(std::string_view wert,
                                         std::uint64_t grenze = std::numeric_limits<std::uint32_t>::max());

struct Optionen {
  std::string adresse = "0.0.0.0";  // IPv4 address text
  int port = 0;                     // 0: any free port (see Server::port)
  unsigned max_verbindungen = 16;   // one more is closed at once, unanswered
  unsigned max_pro_adresse = 8;
  unsigned timeout_s = 10;          // inactivity limit of every read and write
  double kopf_frist_s = 10.0;       // overall deadline of the request head, from the accept
  double rumpf_frist_s = 10.0;      // overall body deadline, from the end of the head
  std::function<double()> uhr;      // monotonic seconds; default steady clock
  // Longest real wait, in seconds, before the deadlines are checked against
  // uhr again; 0: wait exactly until the next deadline (right for the steady
  // clock; a test clock that jumps needs a short beat).
  double pruef_takt_s = 0.0;
  // When set, every answer of the frame starts with "Server: {server}" and a
  // Date line, before its Content-Type.
  std::optional<std::string> server;
  // The frame's own answers (400, 431, 505) as the endpoint words them, with
  // its fixed headers; absent: a short plain text.
  std::function<Antwort(int status)> eigene_antwort;
  std::string name = "http";        // thread name of the accept thread
  std::string logger = "tarnello.http";
};

class Server {
 public:
  // Opens the listening socket (address reuse on) and starts serving.
  // ServerFehler when that fails.
  Server(Optionen optionen, Behandler behandler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when 0 was asked for).
  int port() const;
  // Stops accepting, ends running event streams and waits for the
  // connection threads. Idempotent.
  void stoppe();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A plain-text answer with "X-Content-Type-Options: nosniff".
Antwort text_antwort(int status, std::string text);

namespace detail {

// Where the head in `text` ends (just after its empty line), searching from
// `ab` on; absent while it has not ended. Lines end with CRLF or LF.
std::optional<std::size_t> kopf_ende(std::string_view text, std::size_t ab = 0);
// Reads a head (up to its empty line) into method, target, version and
// header lines: 0, or the status (400, 505) of the answer a head gets that
// is not HTTP/1.x. Empty lines before the request line are skipped; folded
// header lines are refused.
int zerlege_kopf(std::string_view kopf, Anfrage& a);

}  // namespace detail

}  // namespace tarnello::http
