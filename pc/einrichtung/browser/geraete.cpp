/*
 * Finds TV devices on the local network and sets them up, as work that reports through an emit
 * callback. A search derives targets from the PC's addresses, probes them from several threads and
 * then reads the passive listener's state once. Install and update check the request first and
 * throw a FehlerAntwort; only then do they return a closure, which holds a pointer to the
 * Einrichtung and must not outlive it. Both closures end in the same installation routine, which
 * claims the IP, runs the stick setup, stores the device and reports the outcome.
 */
#include "einrichtung/browser/geraete.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/basis/faden.h"
#include "core/basis/json_text.h"
#include "core/basis/log.h"
#include "core/kamera/netzadressen.h"
#include "core/konfig/geraeteregeln.h"
#include "einrichtung/browser/pc_api.h"
#include "einrichtung/werkzeuge/stick_einrichtung.h"
#include "einrichtung/werkzeuge/tv_app.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";

std::optional<uint32_t> als_zahl(std::string_view ip) {
  if (!ist_ipv4(json(std::string(ip)))) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string als_text(uint32_t w) {
  in_addr a{};
  a.s_addr = htonl(w);
  char t[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

// One connection attempt: true when the port accepted within the time.
// Nothing is sent; the connection is closed at once.
bool nimmt_an(uint32_t ziel, int port, double timeout_s) {
  // Non-blocking, so that connect returns at once and the wait below is bounded by the timeout
  // instead of the system's own.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(ziel);
  bool offen = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    offen = true;
  } else if (errno == EINPROGRESS) {
    using Uhr = std::chrono::steady_clock;
    const auto ende = Uhr::now() + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(timeout_s));
    while (true) {
      // Recomputed on each pass, so a poll interrupted by a signal resumes with the time left and
      // not with the full timeout.
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
      if (rest <= 0) break;
      pollfd p{s, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(rest));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        int fehler = 0;
        socklen_t l = sizeof fehler;
        // A refused connection also wakes poll; only SO_ERROR being 0 tells an accepted connection
        // from a failed one.
        offen = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &fehler, &l) == 0 && fehler == 0;
      }
      break;
    }
  }
  ::close(s);
  return offen;
}

// Treats a missing field, a null field and a body that is no object alike. The pointer refers into
// `objekt` and is valid only as long as that is.
const json* gegeben(const json& objekt, const char* feld) {
  if (!objekt.is_object()) return nullptr;
  const auto it = objekt.find(feld);
  return it == objekt.end() || it->is_null() ? nullptr : &*it;
}

FehlerAntwort ungueltig(std::string meldung) { return FehlerAntwort{400, std::move(meldung), ojson::object()}; }

void braucht_pc(const Einrichtung& e) {
  if (!e.konfig())
    throw FehlerAntwort{409, "Bitte zuerst diesen PC einrichten.", ojson{{"code", "kein_pc"}}};
}

// Goes through text because the two json types store objects differently. The replace handler
// keeps dump from throwing on strings that are not valid UTF-8.
ojson als_ojson(const json& j) { return ojson::parse(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

// What one installation is to do.
struct Auftrag {
  std::string ip;
  std::string name;
  long long rang = 0;
  // Stays an empty object when an update names no placement.
  ojson platzierung = ojson::object();
  // When true, no new PIN is generated and the setup is told to keep the one on the device.
  bool pin_behalten = false;
};

// The known devices' IPs except this one, then this PC's partners not yet listed.
std::vector<std::string> partner_fuer(const Einrichtung& e, const std::string& ip) {
  // Order matters for the result, duplicates do not get in. With known devices .20 and .21,
  // partners .21 and .30 and `ip` .20, the list is .21, .30.
  std::vector<std::string> partner;
  auto dazu = [&](const std::string& p) {
    if (p != ip && ist_ipv4(json(p)) && std::find(partner.begin(), partner.end(), p) == partner.end())
      partner.push_back(p);
  };
  const ojson bekannt = e.bekannte();
  for (const auto& [p, eintrag] : bekannt.items()) dazu(p);
  if (const auto k = e.konfig())
    for (const auto& p : k->partner_ips) dazu(p);
  return partner;
}

void installation(Einrichtung& e, const Auftrag& a, const Emit& emit) {
  // Claims the IP. The guard that releases it is created only after the claim succeeds, so a
  // refused second run cannot release the claim of the first.
  if (!e.installation_beginnt(a.ip)) {
    emit("schritt", ojson{{"schritt", "fehler"}, {"meldung", "Für dieses Gerät läuft bereits eine Einrichtung."}});
    return;
  }
  struct Ende {
    Einrichtung& e;
    const std::string& ip;
    ~Ende() { e.installation_endet(ip); }
  } ende{e, a.ip};

  std::optional<std::string> pin;
  if (!a.pin_behalten) {
    pin = neue_pin();
    // Registered before the setup starts, so that e.sauber can remove the PIN from any failure
    // text further down.
    e.pin_merken(*pin);
  }
  // Takes the PIN out of the redaction set exactly once: jetzt() clears its copy, so the
  // destructor does nothing after an explicit call and still covers an early exit by exception.
  struct PinWeg {
    Einrichtung& e;
    std::optional<std::string> pin;
    void jetzt() {
      if (pin) e.pin_vergessen(*pin);
      pin.reset();
    }
    ~PinWeg() { jetzt(); }
  } pin_weg{e, pin};

  // Declared outside the try because the setup fills it through a pointer; what it wrote before
  // throwing is still readable afterwards.
  std::map<std::string, std::string> ergebnis;
  std::vector<std::string> status;
  std::optional<std::string> meldung;
  try {
    StickArgs args;
    args.ip = a.ip;
    args.name = a.name;
    args.rang = a.rang;
    args.partner = partner_fuer(e, a.ip);
    args.apk = e.apk();
    args.platzierung = als_platzierungsangabe(a.platzierung);
    args.pin = pin;
    args.pin_behalten = a.pin_behalten;
    StickUmgebung u;
    u.konfig_pfad = e.konfig_pfad();
    u.http = e.http();
    u.ausgabe = [](const std::string&) {};
    u.schlafe = e.schlafe();
    u.uhr = e.uhr();
    u.eigene_ip = e.eigene_ip();
    u.fortschritt = [&emit](const std::string& s) { emit("schritt", ojson{{"schritt", s}}); };
    u.ergebnis = &ergebnis;
    // Created inside the try, so a factory that throws a standard exception ends as a reported
    // failure like one in the setup itself.
    u.adb_objekt = e.adb_fabrik()(a.ip);
    status = richte_stick_ein(args, std::move(u));
  } catch (const EinrichtungsFehler& f) {
    // The setup's own errors carry a text for the user; for other exceptions only what art(x)
    // returns is shown, not their what().
    meldung = f.what();
  } catch (const std::exception& x) {
    meldung = "Einrichtung fehlgeschlagen (" + art(x) + ")";
  }
  // Redacted while the new PIN is still in the redaction set.
  if (meldung) meldung = e.sauber(*meldung);
  pin_weg.jetzt();
  // Only a device whose setup succeeded is remembered. If storing it fails, the run is reported as
  // failed although the device itself is set up.
  if (!meldung) {
    try {
      e.merke_geraet(a.ip, a.name, a.rang, a.platzierung);
    } catch (const std::exception& x) {
      meldung = "Einrichtung fehlgeschlagen (" + art(x) + ")";
    }
  }
  const auto neue = ergebnis.find("pin");
  if (meldung) {
    ojson d{{"schritt", "fehler"}, {"meldung", *meldung}};
    // The device took the new PIN before the failure: it is in force there.
    if (neue != ergebnis.end()) d["pin"] = neue->second;
    emit("schritt", d);
    return;
  }
  emit("schritt", ojson{{"schritt", "fertig"},
                        {"status", status},
                        {"pin", neue != ergebnis.end() ? ojson(neue->second) : ojson(nullptr)}});
}

// The device's own name from its status page, else `ersatz`.
std::string name_vom_geraet(const Einrichtung& e, const std::string& ip, const std::string& ersatz) {
  // The update does not depend on this request: a timeout, a status other than 200, an empty body
  // or an unusable name all lead to `ersatz`.
  try {
    const HttpErgebnis a = e.http()("GET", "http://" + ip + ":" + std::to_string(HTTP_PORT) + "/status",
                                    std::nullopt, STATUS_NAME_TIMEOUT_S);
    if (a.status != 200 || a.text.empty()) return ersatz;
    return detail::name_aus_status(a.text).value_or(ersatz);
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, L, "Gerätestatus nicht lesbar");
    return ersatz;
  }
}

bool leerzeichen(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, not a copy; text made of blanks alone gives an
// empty view.
std::string_view trimme(std::string_view s) {
  while (!s.empty() && leerzeichen(s.front())) s.remove_prefix(1);
  while (!s.empty() && leerzeichen(s.back())) s.remove_suffix(1);
  return s;
}

// "Geraet: {id} ({name}), Rang {n}": the name, or absent when the line is not of that form.
std::optional<std::string_view> pc_name(std::string_view zeile) {
  constexpr std::string_view ANFANG = "Geraet: ", RANG = "), Rang ";
  if (zeile.substr(0, ANFANG.size()) != ANFANG) return std::nullopt;
  std::string_view rest = zeile.substr(ANFANG.size());
  std::size_t id = 0;
  while (id < rest.size() && !leerzeichen(rest[id])) ++id;
  if (id == 0 || rest.substr(id, 2) != " (") return std::nullopt;
  rest.remove_prefix(id + 2);
  // The name runs up to the last "), Rang " that a number and blanks alone follow.
  for (std::size_t p = rest.rfind(RANG); p != std::string_view::npos; p = p == 0 ? std::string_view::npos : rest.rfind(RANG, p - 1)) {
    std::string_view hinten = rest.substr(p + RANG.size());
    std::size_t ziffern = 0;
    while (ziffern < hinten.size() && hinten[ziffern] >= '0' && hinten[ziffern] <= '9') ++ziffern;
    if (ziffern == 0) continue;
    if (std::all_of(hinten.begin() + static_cast<std::ptrdiff_t>(ziffern), hinten.end(), leerzeichen))
      return rest.substr(0, p);
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- scan

namespace detail {

std::vector<std::string> scan_ziele(const std::vector<std::string>& lokale_ips) {
  std::set<uint32_t> eigene, gelistet;
  for (const auto& ip : lokale_ips)
    if (auto w = als_zahl(ip)) eigene.insert(*w);
  std::vector<std::string> ziele;
  for (const auto& ip : lokale_ips) {
    const auto w = als_zahl(ip);
    if (!w) continue;
    const uint32_t netz = *w & 0xFFFFFF00u;
    for (uint32_t host = 1; host <= 254; ++host) {
      const uint32_t ziel = netz | host;
      // Every own address is left out, not only the one whose network this is.
      if (eigene.count(ziel) || !gelistet.insert(ziel).second) continue;
      ziele.push_back(als_text(ziel));
    }
  }
  return ziele;
}

// Text that is not an IPv4 address yields false, the same answer as for a global address.
bool nicht_global(std::string_view ip) {
  const auto w = als_zahl(ip);
  if (!w) return false;
  struct Block {
    uint32_t netz;
    int laenge;
  };
  auto n = [](unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; };
  // The IANA special-purpose blocks that are not globally reachable, without
  // the shared address space 100.64.0.0/10.
  const Block bloecke[] = {
      {n(0, 0, 0, 0), 8},      {n(10, 0, 0, 0), 8},     {n(127, 0, 0, 0), 8},    {n(169, 254, 0, 0), 16},
      {n(172, 16, 0, 0), 12},  {n(192, 0, 0, 0), 24},   {n(192, 0, 2, 0), 24},   {n(192, 168, 0, 0), 16},
      {n(198, 18, 0, 0), 15},  {n(198, 51, 100, 0), 24}, {n(203, 0, 113, 0), 24}, {n(240, 0, 0, 0), 4},
  };
  // Globally reachable inside 192.0.0.0/24.
  if (*w == n(192, 0, 0, 9) || *w == n(192, 0, 0, 10)) return false;
  for (const auto& b : bloecke) {
    const uint32_t maske = b.laenge == 0 ? 0 : ~uint32_t{0} << (32 - b.laenge);
    if ((*w & maske) == b.netz) return true;
  }
  return false;  // 255.255.255.255 lies in 240.0.0.0/4
}

std::optional<std::string> name_aus_status(std::string_view text) {
  std::optional<std::string_view> pc;
  // Stops at the first line of the PC form. If the name in it fails name_gueltig, later PC lines
  // are not tried; status_name gets the whole text instead.
  for (std::string_view rest = text; !rest.empty() && !pc;) {
    const std::size_t nl = rest.find('\n');
    pc = pc_name(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (pc) {
    const std::string_view name = trimme(*pc);
    if (name_gueltig(name)) return std::string(name);
  }
  if (auto name = status_name(text)) {
    const std::string_view n = trimme(*name);
    if (name_gueltig(n)) return std::string(n);
  }
  return std::nullopt;
}

}  // namespace detail

void tcp_scan(const std::vector<std::string>& lokale_ips, const MeldeFund& melde_fund, const Stoppsignal& halt,
              int port, int parallel, double timeout_s) {
  const std::vector<std::string> ziele = detail::scan_ziele(lokale_ips);
  std::vector<uint32_t> zahlen;
  // The dereference holds because scan_ziele produced these texts from numbers. `zahlen` and
  // `ziele` share their indices.
  for (const auto& z : ziele) zahlen.push_back(*als_zahl(z));
  std::atomic<std::size_t> naechstes{0};
  auto arbeiter = [&] {
    setze_fadenname("geraete-scan");
    // fetch_add hands each index to exactly one worker, so no target is probed twice and the
    // vectors can be read without a lock.
    for (std::size_t i; (i = naechstes.fetch_add(1)) < zahlen.size();) {
      if (halt.gesetzt()) continue;  // the page went away: the rest is skipped
      if (!nimmt_an(zahlen[i], port, timeout_s)) continue;
      // An exception leaving a thread function would terminate the process, so a failing callback
      // costs only this one report. The callback runs on the worker threads, possibly several at
      // once.
      try {
        melde_fund(ziele[i]);
      } catch (...) {
        log::verschluckt(log::Stufe::warnung, L, "Fund nicht gemeldet");
      }
    }
  };
  // At least one worker even for a `parallel` of 0 or less, but never more than there are targets;
  // no targets means no threads.
  const std::size_t anzahl = std::min<std::size_t>(static_cast<std::size_t>(std::max(parallel, 1)), zahlen.size());
  std::vector<std::thread> faeden;
  faeden.reserve(anzahl);
  try {
    for (std::size_t i = 0; i < anzahl; ++i) faeden.emplace_back(arbeiter);
  } catch (...) {
    // Threads that did start finish the targets; the scan still counts as broken off.
    for (auto& f : faeden) f.join();
    throw;
  }
  for (auto& f : faeden) f.join();
}

std::vector<std::string> eigene_netze(const LokaleIps& lokale_ips) {
  std::vector<std::string> alle = lokale_ips ? lokale_ips() : lokale_ipv4();
  std::vector<std::string> r;
  for (const auto& ip : alle) {
    const auto w = als_zahl(ip);
    if (!w) continue;
    const unsigned erstes = *w >> 24;
    // These ranges also count as not globally reachable below, so they must be dropped first; a
    // passed-in `lokale_ips` may contain them.
    if (erstes == 0 || erstes == 127 || (*w >> 16) == ((169u << 8) | 254u)) continue;
    if (detail::nicht_global(ip) && std::find(r.begin(), r.end(), ip) == r.end()) r.push_back(ip);
  }
  return r;
}

std::shared_ptr<AdbZugang> standard_adb_fabrik(const std::string& ip) {
  return standard_adb_objekt(ip, standard_adb());
}

// ---------------------------------------------------------------- search

void geraete_suche(Einrichtung& e, const LauscherQuelle& lauscher, const Emit& emit, Stoppsignal& halt) {
  const double start = e.jetzt();
  // A snapshot taken before the scan; the workers only read it, which needs no lock.
  const ojson bekannt = e.bekannte();
  std::mutex lock;  // the workers report in parallel
  std::set<std::string> gemeldet;
  const MeldeFund melde = [&](const std::string& ip) {
    {
      // The lock covers only the duplicate check. The event is built and emitted after its
      // release, so a slow emit does not hold up the other workers' checks.
      std::lock_guard<std::mutex> g(lock);
      if (!gemeldet.insert(ip).second) return;
    }
    ojson name = nullptr;
    const auto it = bekannt.find(ip);
    if (it != bekannt.end() && it->is_object())
      if (const auto n = it->find("name"); n != it->end() && n->is_string()) name = *n;
    emit("fund", ojson{{"ip", ip}, {"quelle", "adb"}, {"name", name}, {"bekannt", it != bekannt.end()}});
  };
  try {
    e.adb_scan()(e.lokale_ips()(), melde, halt);
  } catch (const std::exception& x) {
    // A broken-off scan is only a warning: the devices already found stay reported and the
    // listener part still runs.
    emit("warnung", ojson{{"meldung", "Netzsuche unvollständig (" + art(x) + ")"}});
  }

  const std::shared_ptr<Lauscher> l = lauscher ? lauscher() : nullptr;
  if (!l) return;
  // Listen until lausch_s after the start; a closed page ends the wait.
  while (!halt.gesetzt() && !e.halt().gesetzt()) {
    // Counted from the start of the search, so scan time is included: with lausch_s at 5 and a
    // scan of 3 seconds, 2 seconds remain.
    const double rest = start + e.lausch_s() - e.jetzt();
    if (rest <= 0) break;
    // Short steps, because halt.warte knows only the page's signal; the application's halt is
    // looked at between steps.
    const double schritt = std::min(rest, 0.25);
    if (e.schlafe())
      e.schlafe()(schritt);
    else
      halt.warte(schritt);
  }
  const json z = l->zustand();
  const auto geraete = z.find("geraete");
  if (geraete == z.end() || !geraete->is_object()) return;
  for (const auto& eintrag : geraete->items()) {
    const std::string& id = eintrag.key();
    const json& d = eintrag.value();
    // Entries without a "weg" field count as present.
    if (!d.is_object() || d.value("weg", false)) continue;
    auto feld = [&d](const char* name) { return d.contains(name) ? als_ojson(d.at(name)) : ojson(nullptr); };
    emit("tarnello", ojson{{"geraet", id},
                           {"name", feld("name")},
                           {"rang", feld("rang")},
                           {"plattform", feld("plattform")},
                           {"version", feld("version")}});
  }
}

// ---------------------------------------------------------------- installation

StromArbeit geraet_installieren(Einrichtung& e, const json& koerper) {
  Auftrag a;
  const json* ip = gegeben(koerper, "ip");
  if (!ip || !ist_ipv4(*ip)) throw ungueltig("Bitte eine gültige IPv4-Adresse angeben.");
  a.ip = ip->get<std::string>();
  {
    const json* n = gegeben(koerper, "name");
    const auto falsch = [] {
      return ungueltig("Bitte einen Namen für das Gerät angeben (höchstens 60 Zeichen, keine Steuerzeichen).");
    };
    if (!n || !n->is_string()) throw falsch();
    try {
      a.name = detail::pruefe_geraetename(n->get_ref<const std::string&>());
    } catch (const EinrichtungsFehler&) {
      throw falsch();
    }
  }
  const json* r = gegeben(koerper, "rang");
  const std::optional<long long> rang = r ? ganzzahl(*r) : std::nullopt;
  if (!rang || *rang < 1 || *rang > 99) throw ungueltig("Der Rang muss eine Zahl von 1 bis 99 sein.");
  a.rang = *rang;
  const json* p = gegeben(koerper, "platzierung");
  // A missing placement is passed on as json null, leaving the decision to pruefe_api_platzierung.
  a.platzierung = pruefe_api_platzierung(p ? *p : json());
  braucht_pc(e);
  Einrichtung* ep = &e;
  // The checked job is copied into the closure, since neither `a` nor the request body need exist
  // when the stream runs.
  return [ep, a](const Emit& emit, Stoppsignal&) { installation(*ep, a, emit); };
}

StromArbeit geraet_aktualisieren(Einrichtung& e, const std::string& ip, const json& koerper) {
  if (!ist_ipv4(json(ip))) throw ungueltig("Ungültige IP-Adresse.");
  const ojson bekannt = e.bekannte();
  const auto eintrag = bekannt.find(ip);
  if (eintrag == bekannt.end())
    throw FehlerAntwort{404, "Dieses Gerät wurde mit diesem Programm noch nicht eingerichtet.", ojson::object()};
  braucht_pc(e);
  Auftrag a;
  a.ip = ip;
  if (const json* p = gegeben(koerper, "platzierung")) {
    a.platzierung = pruefe_api_platzierung(*p);
    // A partial placement is refused: each of the five fields must be there once a placement is
    // given at all.
    for (const char* feld : {"ecke", "groesse_prozent", "nachlauf_s", "mindestens_s", "hoechstens_s"})
      if (!a.platzierung.contains(feld))
        throw ungueltig("Platzierung beim Aktualisieren nur vollständig (alle fünf Felder).");
  }
  std::string bekannter_name;
  if (eintrag->is_object()) {
    if (const auto n = eintrag->find("name"); n != eintrag->end() && n->is_string()) bekannter_name = *n;
    // Reparsed as plain json for ganzzahl. A stored rank that yields no integer becomes 0, as does
    // a missing one.
    if (const auto r = eintrag->find("rang"); r != eintrag->end()) a.rang = ganzzahl(json::parse(r->dump())).value_or(0);
    // Only a stored JSON true keeps the PIN; with anything else the update sets a new one.
    if (const auto g = eintrag->find("pin_gesetzt"); g != eintrag->end()) a.pin_behalten = *g == true;
  }
  Einrichtung* ep = &e;
  return [ep, a, bekannter_name](const Emit& emit, Stoppsignal&) mutable {
    // Asked here and not before the return, so the request to the device runs as part of the
    // stream and cannot delay the checks.
    a.name = name_vom_geraet(*ep, a.ip, bekannter_name);
    installation(*ep, a, emit);
  };
}

ojson overlayrecht(Einrichtung& e, const std::string& ip) {
  if (!ist_ipv4(json(ip))) throw ungueltig("Ungültige IP-Adresse.");
  std::shared_ptr<AdbZugang> adb;
  // Does nothing when the factory threw before `adb` was set. It swallows its own errors so that a
  // failed close cannot replace the FehlerAntwort thrown after it.
  auto schliesse = [&adb] {
    if (!adb) return;
    try {
      adb->schliesse();
    } catch (...) {
      log::verschluckt(log::Stufe::debug, L, "ADB-Verbindung nicht geschlossen");
    }
  };
  try {
    adb = e.adb_fabrik()(ip);
    adb->verbinde({}, REPARATUR_FRIST_S);
    adb->shell(erlaubnis_befehl());
  } catch (const AdbFehler& f) {
    schliesse();
    throw FehlerAntwort{502, f.what(), ojson::object()};
  } catch (const std::exception& x) {
    schliesse();
    throw FehlerAntwort{502, "Recht konnte nicht gesetzt werden (" + art(x) + ")", ojson::object()};
  }
  schliesse();
  return ojson{{"ok", true}};
}

}  // namespace tarnello
