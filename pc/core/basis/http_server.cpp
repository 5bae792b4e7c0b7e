#include "core/basis/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/basis/log.h"
#include "core/basis/uhr.h"
#include "core/basis/faden.h"
#include "core/basis/ascii.h"

namespace tarnello::http {

namespace {

using ascii::gleich_ohne_fall;

std::string adresse_text(const sockaddr* sa) {
  if (!sa) return "";
  char puffer[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &v4->sin_addr, puffer, sizeof puffer)) return puffer;
  } else if (sa->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, puffer, sizeof puffer)) {
      std::string s = puffer;
      if (v6->sin6_scope_id != 0) s += "%" + std::to_string(v6->sin6_scope_id);
      return s;
    }
  }
  return "";
}

// Per connection (one request per connection): the raw target seen before
// libmicrohttpd splits it, and the state of the body being read.
struct Verbindung {
  std::string ziel;
  bool kopf_gesehen = false;
  bool beantwortet = false;
  double beginn = 0.0;
  std::function<Ergebnis(std::string)> nach_rumpf;
  std::size_t max_rumpf = 0;
  std::string rumpf;
};

}  // namespace

struct Server::Impl {
  Optionen opt;
  Behandler behandler;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  std::atomic<bool> stoppt{false};

  struct StromZustand {
    Impl* server;
    Ereignisquelle quelle;
    std::string rest;
  };

  static void bei_verbindung(void* cls, MHD_Connection* c, void** kontext,
                             MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      // Runs on the thread that accepts: give it the server's name. Nothing
      // may unwind through libmicrohttpd's C frames.
      try {
        setze_fadenname(self->opt.name);
      } catch (...) {
      }
      *kontext = new (std::nothrow) Verbindung();
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      delete static_cast<Verbindung*>(*kontext);
      *kontext = nullptr;
    }
  }

  static void* bei_ziel(void* cls, const char* uri, MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return nullptr;
    auto* v = static_cast<Verbindung*>(info->socket_context);
    *v = Verbindung();
    try {
      v->ziel = uri ? uri : "";
    } catch (...) {
      return nullptr;
    }
    return v;
  }

  // The endpoints do their own percent-decoding and need the target unchanged.
  static size_t unveraendert(void*, MHD_Connection*, char* s) { return std::strlen(s); }

  static MHD_Result sammle_kopf(void* cls, MHD_ValueKind, const char* schluessel, const char* wert) {
    auto* kopf = static_cast<Kopfzeilen*>(cls);
    try {
      kopf->emplace_back(schluessel ? schluessel : "", wert ? wert : "");
    } catch (...) {
      return MHD_NO;
    }
    return MHD_YES;
  }

  static ssize_t strom_lesen(void* cls, uint64_t, char* puffer, size_t max) {
    auto* z = static_cast<StromZustand*>(cls);
    try {
      while (z->rest.empty()) {
        if (z->server->stoppt.load()) return MHD_CONTENT_READER_END_OF_STREAM;
        std::optional<std::string> teil = z->quelle(0.25);
        if (!teil) return MHD_CONTENT_READER_END_OF_STREAM;
        z->rest = std::move(*teil);
      }
      const std::size_t n = std::min(max, z->rest.size());
      std::memcpy(puffer, z->rest.data(), n);
      z->rest.erase(0, n);
      return static_cast<ssize_t>(n);
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, z->server->opt.logger, "Ereignisstrom abgebrochen");
    }
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }

  static void strom_frei(void* cls) { delete static_cast<StromZustand*>(cls); }

  static bool setze_kopf(MHD_Response* r, const std::string& typ, const Kopfzeilen& kopf) {
    if (MHD_add_response_header(r, "Content-Type", typ.c_str()) != MHD_YES) return false;
    for (const auto& [name, wert] : kopf)
      if (MHD_add_response_header(r, name.c_str(), wert.c_str()) != MHD_YES) return false;
    MHD_set_response_options(
        r, static_cast<MHD_ResponseFlags>(MHD_RF_HTTP_VERSION_1_0_ONLY | MHD_RF_HTTP_VERSION_1_0_RESPONSE),
                             MHD_RO_END);
    return true;
  }

  MHD_Result sende_antwort(MHD_Connection* c, const Antwort& a) {
    MHD_Response* r = MHD_create_response_from_buffer(
        a.inhalt.size(), const_cast<char*>(a.inhalt.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    if (!setze_kopf(r, a.typ, a.kopf)) {
      MHD_destroy_response(r);
      log::warnung(opt.logger, "Antwort mit unzulaessiger Kopfzeile verworfen");
      return sende_antwort(c, text_antwort(500, "interner Fehler"));
    }
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(a.status), r);
    MHD_destroy_response(r);
    return ok;
  }

  MHD_Result sende_strom(MHD_Connection* c, Strom&& s) {
    if (!s.quelle) return sende_antwort(c, text_antwort(500, "interner Fehler"));
    auto* z = new (std::nothrow) StromZustand{this, std::move(s.quelle), {}};
    if (!z) return MHD_NO;
    // The block size bounds one write; every event is handed over as soon as
    // the source returns it.
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, strom_lesen, z,
                                                        strom_frei);
    if (!r) {
      delete z;
      return MHD_NO;
    }
    if (!setze_kopf(r, s.typ, s.kopf)) {
      MHD_destroy_response(r);
      log::warnung(opt.logger, "Antwort mit unzulaessiger Kopfzeile verworfen");
      return sende_antwort(c, text_antwort(500, "interner Fehler"));
    }
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(s.status), r);
    MHD_destroy_response(r);
    return ok;
  }

  MHD_Result sende(MHD_Connection* c, Verbindung* v, Ergebnis&& e) {
    v->beantwortet = true;
    if (auto* a = std::get_if<Antwort>(&e)) return sende_antwort(c, *a);
    return sende_strom(c, std::move(std::get<Strom>(e)));
  }

  MHD_Result kopf_behandeln(MHD_Connection* c, Verbindung* v, const char* methode,
                            const char* version) {
    v->kopf_gesehen = true;
    v->beginn = opt.uhr();
    setze_fadenname(opt.name + "-verb");
    Anfrage a;
    a.methode = methode ? methode : "";
    a.version = version ? version : "";
    a.ziel = v->ziel;
    MHD_get_connection_values(c, MHD_HEADER_KIND, sammle_kopf, &a.kopf);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    a.adresse = adresse_text(info ? info->client_addr : nullptr);
    Schritt s = behandler(a);
    if (s.sofort) return sende(c, v, std::move(*s.sofort));
    if (!s.nach_rumpf) return sende_antwort(c, text_antwort(500, "interner Fehler"));
    v->nach_rumpf = std::move(s.nach_rumpf);
    v->max_rumpf = s.max_rumpf;
    return MHD_YES;
  }

  MHD_Result rumpf_behandeln(MHD_Connection* c, Verbindung* v, const char* daten,
                             size_t* groesse) {
    // Checked on every piece: a client that trickles its body cannot hold the
    // connection past the deadline. libmicrohttpd cannot answer in the middle
    // of an upload, so a late body closes the connection unanswered.
    if (opt.uhr() - v->beginn > opt.rumpf_frist_s) return MHD_NO;
    if (*groesse > 0) {
      if (*groesse > v->max_rumpf - v->rumpf.size()) return MHD_NO;
      v->rumpf.append(daten, *groesse);
      *groesse = 0;
      return MHD_YES;
    }
    auto danach = std::move(v->nach_rumpf);
    return sende(c, v, danach(std::move(v->rumpf)));
  }

  static MHD_Result bei_anfrage(void* cls, MHD_Connection* c, const char* url, const char* methode,
                                const char* version, const char* daten, size_t* groesse,
                                void** anfrage_kontext) {
    auto* self = static_cast<Impl*>(cls);
    auto* v = static_cast<Verbindung*>(*anfrage_kontext);
    if (!v) return MHD_NO;
    try {
      if (v->beantwortet) {
        *groesse = 0;  // answered before the body: what still comes is dropped
        return MHD_YES;
      }
      if (!v->kopf_gesehen) return self->kopf_behandeln(c, v, methode, version);
      return self->rumpf_behandeln(c, v, daten, groesse);
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, self->opt.logger, "Anfrage nicht verarbeitbar");
    }
    if (v->beantwortet) return MHD_NO;
    try {
      return self->sende(c, v, text_antwort(500, "interner Fehler"));
    } catch (...) {
      return MHD_NO;
    }
  }
};

Schritt Schritt::antworte(Ergebnis e) {
  Schritt s;
  s.sofort = std::move(e);
  return s;
}

Schritt Schritt::lies_rumpf(std::size_t max, std::function<Ergebnis(std::string)> danach) {
  Schritt s;
  s.max_rumpf = max;
  s.nach_rumpf = std::move(danach);
  return s;
}

std::string_view Anfrage::pfad() const {
  std::string_view z = ziel;
  return z.substr(0, z.find('?'));
}

std::optional<std::string> Anfrage::wert(std::string_view name) const {
  for (const auto& [k, w] : kopf)
    if (gleich_ohne_fall(k, name)) return w;
  return std::nullopt;
}

std::size_t Anfrage::anzahl(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, w] : kopf)
    if (gleich_ohne_fall(k, name)) ++n;
  return n;
}

Antwort text_antwort(int status, std::string text) {
  return Antwort{status, "text/plain; charset=utf-8", std::move(text),
                 {{"X-Content-Type-Options", "nosniff"}}};
}

Server::Server(Optionen optionen, Behandler behandler) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(optionen);
  impl_->behandler = std::move(behandler);
  if (!impl_->opt.uhr) impl_->opt.uhr = monoton_jetzt;
  const Optionen& o = impl_->opt;
  if (o.port < 0 || o.port > 65535) throw ServerFehler("Port ungueltig");

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.adresse.c_str(), &sa.sin_addr) != 1)
    throw ServerFehler("Adresse ungueltig");

  // The socket is opened here rather than by the library, so that it is
  // close-on-exec (video children must not inherit it) and the bound port is known.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ServerFehler("Socket nicht erstellbar");
  const int ein = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &ein, sizeof ein);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw ServerFehler("Port nicht belegbar");
  }
  if (::listen(fd, 64) != 0) {
    ::close(fd);
    throw ServerFehler("Port nicht belegbar");
  }
  sockaddr_in gebunden{};
  socklen_t laenge = sizeof gebunden;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&gebunden), &laenge) != 0) {
    ::close(fd);
    throw ServerFehler("Port nicht lesbar");
  }
  impl_->port = ntohs(gebunden.sin_port);

  const unsigned flags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  impl_->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::bei_anfrage, impl_.get(),  //
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),        //
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(o.max_verbindungen),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(o.max_pro_adresse),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(o.timeout_s),
      MHD_OPTION_UNESCAPE_CALLBACK, &Impl::unveraendert, nullptr,           //
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::bei_ziel, nullptr,                //
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::bei_verbindung, impl_.get(),     //
      MHD_OPTION_END);
  if (!impl_->daemon) {
    ::close(fd);
    throw ServerFehler("Server nicht startbar");
  }
}

Server::~Server() { stoppe(); }

int Server::port() const { return impl_->port; }

void Server::stoppe() {
  if (!impl_->daemon) return;
  impl_->stoppt.store(true);
  MHD_stop_daemon(impl_->daemon);  // closes the listening socket, joins the threads
  impl_->daemon = nullptr;
}

}  // namespace tarnello::http
