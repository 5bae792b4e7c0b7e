#include "einrichtung/werkzeuge/adb_protokoll.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/basis/ipv4.h"
#include "core/basis/uhr.h"
#include "core/system/netz.h"

namespace tarnello::adb {

namespace {

using Uhr = std::chrono::steady_clock;

void setze32(std::string& s, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t lies32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint32_t pruefsumme(std::string_view d) {
  std::uint32_t s = 0;
  for (unsigned char c : d) s += c;
  return s;
}

int restzeit_ms(Uhr::time_point ende) {
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
  return rest <= 0 ? 0 : static_cast<int>(std::min<long long>(rest, 1 << 30));
}
Uhr::time_point ende_nach(double frist_s) {
  return Uhr::now() + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(std::max(0.0, frist_s)));
}

bool ist(const std::optional<sys::Netzfehler>& f, sys::Fehlerart art) { return f && f->art == art; }

class TcpTransport : public Transport {
 public:
  // The socket is a member from its opening on, so a constructor that throws
  // (refused, timed out) leaves no descriptor behind.
  TcpTransport(const std::string& ip, int port, double frist_s) {
    const std::optional<std::uint32_t> ziel = ipv4::lies(ip);
    if (port <= 0 || port > 65535 || !ziel) throw AdbSocketFehler("Ungueltige Adresse");
    sys::Ergebnis<sys::Socket> neu = sys::Socket::tcp(sys::Adresse::Familie::v4, sys::Modus::nicht_blockierend);
    if (!neu) throw AdbSocketFehler("Socket");
    s_ = std::move(neu.wert);
    s_.ohne_verzoegerung();
    const sys::Ergebnis<> v = s_.verbinde(sys::Adresse::v4(*ziel, static_cast<std::uint16_t>(port)),
                                          std::max(0.0, frist_s));
    if (ist(v.fehler, sys::Fehlerart::zeit)) throw AdbZeitFehler("Zeitueberschreitung");
    if (!v) throw AdbSocketFehler("Verbindung abgelehnt");
  }
  ~TcpTransport() override { schliesse(); }

  void schreibe(std::string_view d, double frist_s) override {
    const auto ende = ende_nach(frist_s);
    while (!d.empty()) {
      if (!s_.gueltig()) throw AdbSocketFehler("Geschlossen");
      const sys::Ergebnis<std::size_t> n = s_.sende(d.data(), d.size());
      if (n && n.wert > 0) {
        d.remove_prefix(n.wert);
      } else if (ist(n.fehler, sys::Fehlerart::blockiert)) {
        warte(false, ende);
      } else if (ist(n.fehler, sys::Fehlerart::unterbrochen)) {
        continue;
      } else {
        throw AdbSocketFehler("Senden");
      }
    }
  }
  void lies(char* ziel, std::size_t n, double frist_s) override {
    const auto ende = ende_nach(frist_s);
    while (n > 0) {
      if (!s_.gueltig()) throw AdbSocketFehler("Geschlossen");
      const sys::Ergebnis<std::size_t> r = s_.empfange(ziel, n);
      if (r && r.wert > 0) {
        ziel += r.wert;
        n -= r.wert;
      } else if (r) {
        throw AdbSocketFehler("Gegenstelle hat geschlossen");
      } else if (ist(r.fehler, sys::Fehlerart::blockiert)) {
        warte(true, ende);
      } else if (!ist(r.fehler, sys::Fehlerart::unterbrochen)) {
        throw AdbSocketFehler("Empfangen");
      }
    }
  }
  void schliesse() override { s_.schliesse(); }

 private:
  void warte(bool lesen, Uhr::time_point ende) {
    for (;;) {
      sys::Posten p(s_, lesen, !lesen);
      const sys::Ergebnis<int> r = sys::warte(std::span(&p, 1), restzeit_ms(ende) / 1000.0);
      if (r && r.wert > 0) return;
      if (r) throw AdbZeitFehler("Zeitueberschreitung");
      if (!ist(r.fehler, sys::Fehlerart::unterbrochen)) throw AdbSocketFehler("poll");
    }
  }
  sys::Socket s_;
};

// The byte stream of a sync answer, assembled from the WRTE pieces of the
// stream; a FAIL message longer than the agreed maximum is refused unread.
class SyncAntwort {
 public:
  explicit SyncAntwort(std::uint32_t max) : max_(max) {}
  void haenge_an(std::string_view d) {
    if (puffer_.size() + d.size() > max_ + 8u) throw AdbProtokollFehler("Sync-Antwort zu lang");
    puffer_.append(d);
  }
  // True once a whole answer is there; throws for FAIL or anything unknown.
  bool fertig() const {
    if (puffer_.size() < 8) return false;
    const std::string_view id(puffer_.data(), 4);
    const std::uint32_t laenge = lies32(puffer_.data() + 4);
    if (id == "OKAY") return true;
    if (id != "FAIL") throw AdbProtokollFehler("Unbekannte Sync-Antwort");
    if (laenge > max_) throw AdbProtokollFehler("Sync-Antwort zu lang");
    if (puffer_.size() < 8 + static_cast<std::size_t>(laenge)) return false;
    // The device's own text is not passed on: it is outside input.
    throw AdbProtokollFehler("Geraet meldet Fehler beim Schreiben");
  }

 private:
  std::uint32_t max_;
  std::string puffer_;
};

std::string sync_paket(const char* id, std::uint32_t laenge) {
  std::string s(8, '\0');
  std::memcpy(s.data(), id, 4);
  setze32(s, 4, laenge);
  return s;
}

}  // namespace

std::string kodiere(const Nachricht& n) {
  std::string s(24, '\0');
  setze32(s, 0, n.befehl);
  setze32(s, 4, n.arg0);
  setze32(s, 8, n.arg1);
  setze32(s, 12, static_cast<std::uint32_t>(n.daten.size()));
  setze32(s, 16, pruefsumme(n.daten));
  setze32(s, 20, n.befehl ^ 0xffffffffu);
  s += n.daten;
  return s;
}

std::unique_ptr<Transport> tcp_transport(const std::string& ip, int port, double frist_s) {
  return std::make_unique<TcpTransport>(ip, port, frist_s);
}

Verbindung::Verbindung(std::unique_ptr<Transport> transport) : uhr(monoton_jetzt), transport_(std::move(transport)) {}
Verbindung::~Verbindung() { schliesse(); }

void Verbindung::schliesse() {
  if (transport_) transport_->schliesse();
  verbunden_ = false;
}

double Verbindung::rest(double ende) const { return std::max(0.0, ende - uhr()); }

void Verbindung::sende(std::uint32_t befehl, std::uint32_t arg0, std::uint32_t arg1, std::string_view daten,
                       double ende) {
  if (!transport_) throw AdbSocketFehler("Geschlossen");
  std::string kopf(24, '\0');
  setze32(kopf, 0, befehl);
  setze32(kopf, 4, arg0);
  setze32(kopf, 8, arg1);
  setze32(kopf, 12, static_cast<std::uint32_t>(daten.size()));
  setze32(kopf, 16, pruefsumme(daten));
  setze32(kopf, 20, befehl ^ 0xffffffffu);
  // One write per message: with TCP_NODELAY a separate header would go out
  // as a segment of its own.
  kopf.reserve(24 + daten.size());
  kopf.append(daten);
  transport_->schreibe(kopf, rest(ende));
}

Nachricht Verbindung::lies_nachricht(double frist_s) { return lies_bis(uhr() + frist_s); }

Nachricht Verbindung::lies_bis(double ende) {
  if (!transport_) throw AdbSocketFehler("Geschlossen");
  char kopf[24];
  transport_->lies(kopf, sizeof kopf, rest(ende));
  Nachricht n;
  n.befehl = lies32(kopf);
  n.arg0 = lies32(kopf + 4);
  n.arg1 = lies32(kopf + 8);
  const std::uint32_t laenge = lies32(kopf + 12);
  const std::uint32_t summe = lies32(kopf + 16);
  if (lies32(kopf + 20) != (n.befehl ^ 0xffffffffu)) throw AdbProtokollFehler("Falsche Kennung");
  switch (n.befehl) {
    case A_CNXN: case A_AUTH: case A_OPEN: case A_OKAY: case A_CLSE: case A_WRTE:
      break;
    default:
      throw AdbProtokollFehler("Unbekannter Befehl");
  }
  if (laenge > max_daten_) throw AdbProtokollFehler("Nachricht zu lang");
  n.daten.resize(laenge);
  if (laenge > 0) transport_->lies(n.daten.data(), laenge, rest(ende));
  // An old device sums its data, also in the CNXN that names its version.
  const bool alt = version_ < VERSION || (n.befehl == A_CNXN && n.arg0 < VERSION);
  if (alt && pruefsumme(n.daten) != summe) throw AdbProtokollFehler("Falsche Pruefsumme");
  return n;
}

void Verbindung::verbinde(const AdbSchluessel& schluessel, double transport_frist_s, double auth_frist_s,
                          const std::function<void()>& fragt_nutzer) {
  verbunden_ = false;
  max_daten_ = MAX_VOR_CNXN;
  // Until the device asks the user, the transport's time; from then on the
  // user's time, counted once from that first question.
  double ende = uhr() + transport_frist_s;
  sende(A_CNXN, VERSION, MAX_ANGEBOT, std::string_view("host::\0", 7), ende);
  bool signiert = false, oeffentlich_gesendet = false;
  for (;;) {
    Nachricht n;
    try {
      n = lies_bis(ende);
    } catch (const AdbSocketFehler&) {
      // A device that drops us after seeing our key has refused it.
      if (oeffentlich_gesendet) throw AdbSchluesselAbgelehnt("Schluessel abgelehnt");
      throw;
    }
    if (n.befehl == A_CNXN) {
      if (n.arg1 < MAX_MINDESTENS) throw AdbProtokollFehler("Nutzlast zu klein");
      version_ = std::min(n.arg0, VERSION);
      if (version_ < VERSION_MIT_PRUEFSUMME) throw AdbProtokollFehler("Alte Version");
      max_daten_ = std::min(n.arg1, MAX_ANGEBOT);
      verbunden_ = true;
      return;
    }
    if (n.befehl != A_AUTH) throw AdbProtokollFehler("Unerwartete Nachricht");
    if (n.arg0 != AUTH_TOKEN) throw AdbSchluesselAbgelehnt("Unerwartete Anmeldung");
    if (n.daten.size() != TOKEN_GROESSE) throw AdbProtokollFehler("Falsches Token");
    if (!signiert) {
      signiert = true;
      sende(A_AUTH, AUTH_SIGNATURE, 0, schluessel.signiere(n.daten), ende);
      continue;
    }
    // The device does not know our key: offer it; the TV now asks the user.
    std::string oeffentlich = schluessel.oeffentlich();
    oeffentlich.push_back('\0');
    if (!oeffentlich_gesendet) ende = uhr() + auth_frist_s;
    sende(A_AUTH, AUTH_RSAPUBLICKEY, 0, oeffentlich, ende);
    oeffentlich_gesendet = true;
    if (fragt_nutzer) fragt_nutzer();
  }
}

std::uint32_t Verbindung::oeffne(std::uint32_t lokal, const std::string& dienst, double ende) {
  std::string d = dienst;
  d.push_back('\0');
  if (d.size() > max_daten_) throw AdbProtokollFehler("Befehl zu lang");
  sende(A_OPEN, lokal, 0, d, ende);
  for (;;) {
    Nachricht n = lies_bis(ende);
    if (n.arg1 != lokal) {
      if (n.befehl == A_CNXN || n.befehl == A_AUTH) throw AdbProtokollFehler("Unerwartete Nachricht");
      continue;  // a stream we never opened (or closed already)
    }
    if (n.befehl == A_OKAY) {
      if (n.arg0 == 0) throw AdbProtokollFehler("Ungueltige Strom-Kennung");
      return n.arg0;
    }
    if (n.befehl == A_CLSE) throw AdbProtokollFehler("Dienst abgelehnt");
    throw AdbProtokollFehler("Daten vor OKAY");
  }
}

std::string Verbindung::shell(const std::string& befehl, double transport_frist_s, double lese_frist_s) {
  if (!verbunden_) throw AdbSocketFehler("Nicht verbunden");
  // The whole command ends by `ende`; opening its stream is the transport's part of it.
  const double start = uhr();
  const double ende = start + lese_frist_s;
  const std::uint32_t lokal = naechste_id_++;
  const std::uint32_t fern = oeffne(lokal, "shell:" + befehl, std::min(ende, start + transport_frist_s));
  std::string ausgabe;
  for (;;) {
    Nachricht n = lies_bis(ende);
    if (n.befehl == A_CNXN || n.befehl == A_AUTH) throw AdbProtokollFehler("Unerwartete Nachricht");
    if (n.arg1 != lokal) continue;
    if (n.arg0 != fern) throw AdbProtokollFehler("Fremde Strom-Kennung");
    if (n.befehl == A_WRTE) {
      if (ausgabe.size() + n.daten.size() > SHELL_AUSGABE_MAX) throw AdbProtokollFehler("Ausgabe zu lang");
      ausgabe += n.daten;
      sende(A_OKAY, lokal, fern, {}, ende);
    } else if (n.befehl == A_CLSE) {
      sende(A_CLSE, lokal, fern, {}, ende);
      return ausgabe;
    } else if (n.befehl == A_OPEN) {
      throw AdbProtokollFehler("Unerwartete Nachricht");
    }
    // OKAY: an acknowledgement we did not need.
  }
}

void Verbindung::push_strom(const std::function<std::string()>& quelle, const std::string& ziel,
                            std::uint32_t modus, std::uint32_t mtime, double transport_frist_s,
                            double lese_frist_s) {
  if (!verbunden_) throw AdbSocketFehler("Nicht verbunden");
  const std::string kopf = ziel + "," + std::to_string(modus);
  if (kopf.size() > 1024) throw AdbProtokollFehler("Pfad zu lang");
  // The whole transfer ends by `ende`, however steadily the device acknowledges.
  const double start = uhr();
  const double ende = start + lese_frist_s;
  const std::uint32_t lokal = naechste_id_++;
  const std::uint32_t fern = oeffne(lokal, "sync:", std::min(ende, start + transport_frist_s));
  SyncAntwort antwort(max_daten_);

  // Reads until the device acknowledges our last WRTE; answers that come
  // early (a FAIL in the middle of the transfer) end the push at once.
  auto warte_auf_okay = [&] {
    for (;;) {
      Nachricht n = lies_bis(ende);
      if (n.befehl == A_CNXN || n.befehl == A_AUTH || n.befehl == A_OPEN)
        throw AdbProtokollFehler("Unerwartete Nachricht");
      if (n.arg1 != lokal) continue;
      if (n.arg0 != fern) throw AdbProtokollFehler("Fremde Strom-Kennung");
      if (n.befehl == A_OKAY) return;
      if (n.befehl == A_CLSE) throw AdbProtokollFehler("Strom geschlossen");
      antwort.haenge_an(n.daten);
      sende(A_OKAY, lokal, fern, {}, ende);
      if (antwort.fertig()) throw AdbProtokollFehler("Vorzeitige Sync-Antwort");
    }
  };
  std::string puffer;
  puffer.reserve(max_daten_);
  auto schicke = [&](std::string_view d, bool alles) {
    while (!d.empty()) {
      const std::size_t passt = std::min<std::size_t>(d.size(), max_daten_ - puffer.size());
      puffer.append(d.substr(0, passt));
      d.remove_prefix(passt);
      if (puffer.size() == max_daten_) {
        sende(A_WRTE, lokal, fern, puffer, ende);
        puffer.clear();
        warte_auf_okay();
      }
    }
    if (alles && !puffer.empty()) {
      sende(A_WRTE, lokal, fern, puffer, ende);
      puffer.clear();
      warte_auf_okay();
    }
  };

  schicke(sync_paket("SEND", static_cast<std::uint32_t>(kopf.size())) + kopf, false);
  for (;;) {
    std::string stueck = quelle();
    if (stueck.empty()) break;
    for (std::size_t pos = 0; pos < stueck.size(); pos += SYNC_DATEN_MAX) {
      const std::size_t n = std::min<std::size_t>(SYNC_DATEN_MAX, stueck.size() - pos);
      schicke(sync_paket("DATA", static_cast<std::uint32_t>(n)), false);
      schicke(std::string_view(stueck).substr(pos, n), false);
    }
  }
  schicke(sync_paket("DONE", mtime), true);
  while (!antwort.fertig()) {
    Nachricht n = lies_bis(ende);
    if (n.befehl == A_CNXN || n.befehl == A_AUTH || n.befehl == A_OPEN)
      throw AdbProtokollFehler("Unerwartete Nachricht");
    if (n.arg1 != lokal) continue;
    if (n.arg0 != fern) throw AdbProtokollFehler("Fremde Strom-Kennung");
    if (n.befehl == A_CLSE) throw AdbProtokollFehler("Strom geschlossen");
    if (n.befehl != A_WRTE) continue;
    antwort.haenge_an(n.daten);
    sende(A_OKAY, lokal, fern, {}, ende);
  }
  // QUIT ends the sync session; the device's CLSE for it is skipped later.
  sende(A_WRTE, lokal, fern, sync_paket("QUIT", 0), ende);
  sende(A_CLSE, lokal, fern, {}, ende);
}

void Verbindung::push(const std::string& lokal, const std::string& ziel, double transport_frist_s,
                      double lese_frist_s) {
  std::ifstream datei(lokal, std::ios::binary);
  std::error_code f;
  const std::filesystem::file_time_type geaendert = std::filesystem::last_write_time(lokal, f);
  if (!datei || f) throw AdbProtokollFehler("Datei nicht lesbar");
  // The sync protocol's mtime: whole seconds since 1970, as the file system keeps them.
  const auto sekunden = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(geaendert));
  std::string stueck(SYNC_DATEN_MAX, '\0');
  auto quelle = [&]() -> std::string {
    datei.read(stueck.data(), static_cast<std::streamsize>(stueck.size()));
    const auto n = datei.gcount();
    if (n <= 0 && !datei.eof()) throw AdbProtokollFehler("Datei nicht lesbar");
    return stueck.substr(0, static_cast<std::size_t>(std::max<std::streamsize>(n, 0)));
  };
  push_strom(quelle, ziel, 0100644, static_cast<std::uint32_t>(sekunden.time_since_epoch().count()), transport_frist_s, lese_frist_s);
}

}  // namespace tarnello::adb
