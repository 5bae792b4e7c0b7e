#include "desktop/start.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <CLI/CLI.hpp>

#include "core/web/einstellungen.h"
#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/konfig/pfade.h"
#include "core/web/webhook.h"
#include "core/basis/uhr.h"
#include "core/system/signale.h"
#include "core/system/datei.h"
#include "core/system/pfade.h"
#include "core/system/sperre.h"
#include "desktop/betrieb.h"
#include "desktop/standbild.h"
#include "desktop/status_server.h"
#include "overlay/fenster.h"
#include "overlay/video.h"
#include "overlay/zeitplan.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> ausgabe_offen{true};
std::atomic<bool> fehlerausgabe_offen{true};

bool gesetzt(const Umgebung& umgebung, const std::string& name, std::string& wert) {
  auto v = umgebung(name);
  if (!v || v->empty()) return false;
  wert = *v;
  return true;
}


// One line in log.txt with a single append, outside the log sinks: used when
// the sinks are not (and must not be) set up. Errors are ignored.
void haenge_zeile_an(const Umgebung& umgebung, std::string_view text, const log::Wanduhr& uhr) {
  try {
    fs::path ordner = log_ordner(PLATTFORM, umgebung);
    std::error_code ec;
    fs::create_directories(ordner, ec);
    sys::Anhangdatei datei(ordner / LOG_DATEI, 0644);
    if (!datei.offen()) return;
    std::string zeile = log::ortszeit(uhr ? uhr() : wand_jetzt(), LOG_ZEIT);
    zeile += ' ';
    zeile += LOGGER;
    zeile += ' ';
    zeile += text;
    zeile += '\n';
    // one write: lines of the running instance and ours mix only line by line
    (void)datei.schreibe(zeile);
  } catch (...) {
  }
}

void melde_start_fehler(const std::string& text) {
  log::fehler_nur_datei(LOGGER, text);
  schreibe_fehlerausgabe(text);
}

}  // namespace

// ---------------------------------------------------------------- paths

std::string_view plattform_name(std::string_view plattform) {
  return plattform == "windows" ? "windows" : "linux";
}

std::string_view overlay_modul_name(std::string_view plattform) {
  return plattform == "windows" ? "fenster_windows" : "fenster_x11";
}


// ---------------------------------------------------------------- single instance

bool sperre_nehmen(const fs::path& pfad) {
  const sys::Einzelinstanz e = sys::nimm_einzelinstanz(pfad, MUTEX);
  using S = sys::Einzelinstanz::Stand;
  switch (e.stand) {
    case S::gehalten:
      return true;
    case S::vergeben:
      return false;
    case S::ordner_fehlt:
      throw StartFehler("Ordner der Sperrdatei " + pfad.parent_path().string() +
                        " kann nicht angelegt werden (" + e.grund.message() + ")");
    case S::verweis:
      throw StartFehler("Sperrdatei " + pfad.string() +
                        " ist ein symbolischer Verweis und wird nicht benutzt");
    case S::nicht_offen:
      throw StartFehler("Sperrdatei " + pfad.string() + " kann nicht geoeffnet werden (" +
                        std::strerror(e.grund.value()) + ")");
    case S::fremd:
      break;
    case S::nicht_sperrbar:
      throw StartFehler("Sperrdatei " + pfad.string() + " kann nicht gesperrt werden (" +
                        std::strerror(e.grund.value()) + ")");
  }
  throw StartFehler("Sperrdatei " + pfad.string() +
                    " ist keine eigene Datei dieses Benutzers und wird nicht benutzt");
}

// The lock file's path; on Windows the named mutex alone (sys::nimm_einzelinstanz).
bool nur_einmal(const Umgebung& umgebung) { return sperre_nehmen(sperrdatei_pfad(umgebung)); }

// ---------------------------------------------------------------- log

fs::path richte_log_ein(const Umgebung& umgebung) {
  static std::mutex lock;
  static bool eingerichtet = false;
  fs::path ordner = log_ordner(PLATTFORM, umgebung);
  std::error_code ec;
  fs::create_directories(ordner, ec);
  if (ec)
    throw StartFehler("Log-Ordner " + ordner.string() + " kann nicht angelegt werden (" +
                      ec.message() + ")");
  // The facade's loggers already pass information and above and drop debug.
  std::lock_guard<std::mutex> g(lock);
  if (eingerichtet) return ordner;
  eingerichtet = true;
  log::haenge_an(std::make_shared<log::DateiSenke>(ordner / LOG_DATEI));
  if (detail::hat_konsole()) log::haenge_an(std::make_shared<log::KonsolenSenke>());
  return ordner;
}

void schreibe_fehlerausgabe(std::string_view text) {
  if (!detail::hat_fehlerausgabe()) return;
  std::string s(text);
  s += '\n';
  sys::schreibe_alles(sys::FEHLERAUSGABE, s);
}

void melde_zweite_instanz(const Umgebung& umgebung, const log::Wanduhr& uhr) {
  haenge_zeile_an(umgebung, ZWEITE_INSTANZ_LOG, uhr);
  schreibe_fehlerausgabe(ZWEITE_INSTANZ_TEXT);
}

// ---------------------------------------------------------------- configuration

std::string einrichtungs_hinweis(std::string_view plattform, bool gebuendelt,
                                 const Umgebung& umgebung) {
  if (!gebuendelt)
    return "im Quellbaum 'scripts/build release', dann build/release/pc/einrichtung/browser/tarnello-einrichtung";
  if (plattform == "windows") return "Tarnello-Einrichtung.exe im Programmordner";
  std::string bild;
  if (gesetzt(umgebung, "APPIMAGE", bild)) return fs::path(bild).filename().string() + " einrichtung";
  return "tarnello-einrichtung im Programmordner (oder Menue 'Tarnello einrichten')";
}

std::string einrichtungs_hinweis() {
  return einrichtungs_hinweis(PLATTFORM, gebuendelt(), system_umgebung());
}

std::optional<Konfig> lade_konfig(const std::optional<fs::path>& pfad, const Umgebung& umgebung) {
  fs::path ziel = pfad ? *pfad : standard_pfad();
  std::string text;
  try {
    return Konfig::lade(ziel);
  } catch (const KonfigFehlt&) {
    text = "Keine Konfiguration gefunden: " + ziel.string() +
           ". Bitte zuerst die Einrichtung starten: " +
           einrichtungs_hinweis(PLATTFORM, gebuendelt(), umgebung);
  } catch (const std::exception& e) {
    text = "Konfiguration " + ziel.string() + " ist nicht lesbar (" + art(e) +
           "). Bitte die Einrichtung erneut starten: " +
           einrichtungs_hinweis(PLATTFORM, gebuendelt(), umgebung);
  }
  melde_start_fehler(text);
  return std::nullopt;
}

// ---------------------------------------------------------------- command line

Befehlszeile lies_befehlszeile(const std::vector<std::string>& argumente) {
  Befehlszeile b;
  std::string name = argumente.empty() ? "tarnello_desktop" : fs::path(argumente[0]).filename().string();
  CLI::App app{"Tarnello Desktop", name};
  auto format = std::make_shared<CLI::Formatter>();
  format->label("Usage", "Aufruf");
  format->label("OPTIONS", "OPTIONEN");
  format->label("Options", "Optionen");
  app.formatter(format);
  app.option_defaults()->group("Optionen");
  app.set_help_flag("-h,--help", "diese Hilfe zeigen und beenden");

  Aufruf a;
  std::string konfig;
  double laufzeit = 0;
  const CLI::Validator sekunden(
      [](std::string& s) -> std::string {
        char* ende = nullptr;
        errno = 0;
        double d = std::strtod(s.c_str(), &ende);
        if (s.empty() || ende != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d) || d < 0)
          return "keine Sekundenzahl: " + s;
        return {};
      },
      "");
  app.add_flag("--test", a.test, "Overlay 3 s nach Start fuer 20 s zeigen (ohne Knoten)");
  auto* konfig_option =
      app.add_option("--konfig", konfig,
                     sys::WINDOWS ? "Konfigurationsdatei (Standard: %APPDATA%\\Tarnello\\konfig.json)"
                                  : "Konfigurationsdatei (Standard: ~/.config/tarnello/konfig.json)")
          ->type_name("DATEI");
  app.add_option("--port", a.port, "UDP-Port der Geraeteabsprache")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535).description(""))
      ->capture_default_str();
  app.add_option("--status-port", a.status_port, "TCP-Port der Statusseite und des Webhooks")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535).description(""))
      ->capture_default_str();
  auto* laufzeit_option =
      app.add_option("--laufzeit", laufzeit, "nach so vielen Sekunden beenden (Pruefung)")
          ->type_name("SEKUNDEN")
          ->check(sekunden);

  std::vector<std::string> rest(argumente.rbegin(), argumente.rend());
  if (!rest.empty()) rest.pop_back();  // CLI11 takes the arguments in reverse order
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    b.ausgabe = app.help();
    b.code = 0;
    return b;
  } catch (const CLI::ParseError& e) {
    b.fehlerausgabe = format->make_usage(&app, name) + name + ": Fehler: " + e.what();
    b.code = 2;
    return b;
  }
  if (konfig_option->count() > 0) a.konfig = fs::path(konfig);
  if (laufzeit_option->count() > 0 && laufzeit > 0) a.laufzeit = laufzeit;
  b.aufruf = a;
  return b;
}

// ---------------------------------------------------------------- throttle

FehlerDrossel::FehlerDrossel(Uhr uhr) : uhr_(uhr ? std::move(uhr) : Uhr(monoton_jetzt)) {}

std::optional<long long> FehlerDrossel::pruefe(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  double jetzt = uhr_();
  auto it = staende_.find(text);
  if (it != staende_.end() && jetzt - it->second.zuletzt < DROSSEL_S) {
    ++it->second.unterdrueckt;
    return std::nullopt;
  }
  Stand& s = staende_[text];
  s.zuletzt = jetzt;
  if (staende_.size() > DROSSEL_TEXTE) {
    // a text reported just now is never stale, so `s` survives
    for (auto i = staende_.begin(); i != staende_.end();) {
      if (jetzt - i->second.zuletzt >= DROSSEL_S)
        i = staende_.erase(i);
      else
        ++i;
    }
  }
  Stand& bleibt = staende_[text];
  long long vorher = bleibt.unterdrueckt;
  bleibt.unterdrueckt = 0;
  return vorher;
}

std::size_t FehlerDrossel::gemerkt() const {
  std::lock_guard<std::mutex> g(lock_);
  return staende_.size();
}

void melde_taktfehler(FehlerDrossel& drossel, const std::exception& e) {
  auto vorher = drossel.pruefe(art(e) + ": " + e.what());
  if (!vorher) return;
  std::string text = "Fehler im Anzeigetakt";
  if (*vorher != 0) text += " (weitere " + std::to_string(*vorher) + " unterdrueckt)";
  log::fehler(LOGGER, text, e);
}

void fuehre_takt_aus(FehlerDrossel& drossel, const std::function<void()>& arbeit) {
  try {
    arbeit();
  } catch (const std::exception& e) {
    melde_taktfehler(drossel, e);
  } catch (...) {
    melde_taktfehler(drossel, Fehler("unbekannter Fehler"));
  }
}

// ---------------------------------------------------------------- clean-up

void aufraeumen(const Aufraeumen& a) {
  std::exception_ptr erster;
  auto schritt = [&](const std::function<void()>& f) {
    if (!f) return;
    try {
      f();
    } catch (const std::exception& e) {
      if (erster)
        log::warnung(LOGGER, "Weiterer Fehler beim Aufraeumen (" + art(e) + ")", e);
      else
        erster = std::current_exception();
    } catch (...) {
      if (!erster) erster = std::current_exception();
    }
  };
  schritt(a.einblendung_stoppen);
  schritt(a.knoten_stoppen);
  schritt(a.server_stoppen);
  if (a.letzter_fehler) schritt([&] { log::haenge_ab(a.letzter_fehler); });
  if (erster) std::rethrow_exception(erster);
}

// ---------------------------------------------------------------- start-up

std::optional<Startdaten> lies_startdaten(const Aufruf& aufruf, const Umgebung& umgebung,
                                          const SchluesselbundZugang& zugang) {
  auto konfig = lade_konfig(aufruf.konfig, umgebung);
  if (!konfig) return std::nullopt;
  // The window module made the process DPI-aware as it loaded, before any
  // window; only Windows has that step to report.
  if (sys::WINDOWS)
    log::info(LOGGER, std::string("DPI-Awareness (Per-Monitor v2) gesetzt: ") + (DPI_ERGEBNIS ? "ja" : "nein"));
  if (konfig->kameras.empty()) {
    log::fehler(LOGGER, "Keine Kamera konfiguriert");
    return std::nullopt;
  }
  // Also in test mode: a broken installation shows at once, not at the
  // first motion report.
  Profile profile;
  try {
    profile = lade();
  } catch (const ProfilFehler& e) {
    // Its message names the file and the key, never a value from it.
    melde_start_fehler(std::string("Kameraprofile nicht lesbar: ") + e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    melde_start_fehler("Kameraprofile nicht lesbar (" + art(e) + ")");
    return std::nullopt;
  }
  auto kamera = konfig->anzeige_kamera();
  if (!kamera) {
    log::fehler(LOGGER, "Keine Kamera konfiguriert");
    return std::nullopt;
  }
  if (konfig->kameras.size() > 1)
    log::info(LOGGER, "Mehrere Kameras konfiguriert, Overlay zeigt nur " + kamera->id);

  Startdaten s;
  s.aufruf = aufruf;
  s.kamera = *kamera;
  s.profile = std::move(profile);
  if (!aufruf.test) {
    const auto hole = zugang.hole ? zugang.hole : [](const std::string& n) { return hole_geheimnis(n); };
    const auto schlafe = zugang.schlafe ? zugang.schlafe : [](double sekunden) {
      std::this_thread::sleep_for(std::chrono::duration<double>(sekunden));
    };
    bool wartet = false;
    for (;;) {
      try {
        auto passwort = hole(kamera_eintrag(kamera->id));
        if (!passwort) {
          log::fehler(LOGGER, "Kein Kamera-Passwort im Schluesselbund");
          return std::nullopt;
        }
        auto schluessel = hole(std::string(GRUPPE_EINTRAG));
        if (!schluessel || schluessel->empty()) {
          log::fehler(LOGGER, "Kein Gruppenschluessel im Schluesselbund");
          return std::nullopt;
        }
        s.passwort = std::move(*passwort);
        s.gruppenschluessel = std::move(*schluessel);
        break;
      } catch (const SchluesselbundGesperrt&) {
        // The household's screens stay empty until then, so the client keeps
        // waiting rather than ending until the next log-in.
        if (!wartet) log::warnung(LOGGER, std::string(SCHLUESSELBUND_WARTET));
        wartet = true;
        schlafe(SCHLUESSELBUND_PRUEFEN_S);
      } catch (const std::exception& e) {
        // only the kind: the key ring's own text is not ours to pass on
        melde_start_fehler("Schluesselbund nicht erreichbar (" + art(e) + ")");
        return std::nullopt;
      }
    }
    if (wartet) log::info(LOGGER, "Schluesselbund entsperrt");
  }
  s.konfig = std::make_shared<Konfig>(std::move(*konfig));
  return s;
}

namespace {

// The controller's view of the video pipe: one Video per showing.
class VideoUeberFfmpeg final : public VideoQuelle {
 public:
  VideoUeberFfmpeg(const std::string& url, int breite, int hoehe, BildEmpfaenger bei_bild)
      : video_([&] {
          VideoOptionen o;
          o.rtsp_url = url;
          o.breite = breite;
          o.hoehe = hoehe;
          o.bei_bild = std::move(bei_bild);
          return o;
        }()) {}
  void starte() override { video_.starte(); }
  void stoppe() override { video_.stoppe(); }
  std::string zustand() const override { return video_.zustand(); }

 private:
  Video video_;
};

}  // namespace

VideoFabrik standard_videofabrik() {
  return [](const std::string& url, int breite, int hoehe,
            BildEmpfaenger bei_bild) -> std::shared_ptr<VideoQuelle> {
    return std::make_shared<VideoUeberFfmpeg>(url, breite, hoehe, std::move(bei_bild));
  };
}

namespace {

// The main loop and what its timers reach; lives on betrieb's stack for the
// whole loop. The loop removes every timer and drops every wake-up when it
// goes, also when the operation phase leaves by a failure.
struct Lauf {
  Schleife schleife;
  Einblendung* einblendung = nullptr;
  FehlerDrossel* drossel = nullptr;
  std::function<void()> vor_tick;
  Schleife::Kennung takt_zeitgeber = 0;
  // Normal mode only: the tick rests while nothing is shown and no state
  // waits in `wartet`.
  std::shared_ptr<Taktruhe> ruhe;
  std::function<bool()> wartet;

  Lauf() = default;
  Lauf(const Lauf&) = delete;
  Lauf& operator=(const Lauf&) = delete;
  ~Lauf() {
    if (ruhe) ruhe->beende();
  }
};

void takt(Lauf& l) {
  fuehre_takt_aus(*l.drossel, [&] {
    if (l.vor_tick) l.vor_tick();
    l.einblendung->tick();
  });
}

void bei_takt(Lauf& l) {
  takt(l);
  bool ruhen = !l.schleife.laeuft();
  if (!ruhen && l.ruhe) {
    try {
      ruhen = l.einblendung->ruht() && l.ruhe->ruhe(l.wartet);
    } catch (...) {
      ruhen = false;  // keep ticking: a failure here must not stop the display
    }
  }
  if (!ruhen) return;
  l.schleife.entferne(l.takt_zeitgeber);
  l.takt_zeitgeber = 0;
}

void starte_takt(Lauf& l) {
  if (l.takt_zeitgeber) return;
  l.takt_zeitgeber = l.schleife.alle(static_cast<unsigned>(TAKT_S * 1000), [&l] { bei_takt(l); });
}

// Any thread: gets the restart onto the toolkit's thread, where one tick
// runs at once (the state that woke it is shown without waiting for the
// next step), then the 40 ms steps. The loop drops it once it is gone.
std::function<void()> weckruf(Lauf& l) {
  return [bote = l.schleife.bote(), &l] {
    bote([&l] {
      if (!l.schleife.laeuft()) return;
      starte_takt(l);
      takt(l);
    });
  };
}

// A timer of the test sequence, the run time or the wake check, once or
// repeated; never lets a failure into the loop.
template <class F>
void zeitgeber(Lauf& l, unsigned ms, bool wiederholt, F f) {
  auto auftrag = [&l, f = std::move(f)] {
    try {
      f(l);
    } catch (const std::exception& e) {
      log::fehler(LOGGER, "Fehler im Zeitgeber", e);
    } catch (...) {
      log::fehler(LOGGER, "Fehler im Zeitgeber");
    }
  };
  if (wiederholt)
    l.schleife.alle(ms, std::move(auftrag));
  else
    l.schleife.einmal(ms, std::move(auftrag));
}

template <class F>
void einmal(Lauf& l, unsigned ms, F f) {
  zeitgeber(l, ms, false, std::move(f));
}

einstellungen::Einstellungen einstellungen_aus(const Konfig& k) {
  einstellungen::Einstellungen e;
  e.name = k.name;
  e.platzierung = k.platzierung;
  return e;
}

// The group node, its supervision and the device server, in the order the
// start-up needs: the node is built first, the server joins before the start
// line, and the node starts only after it.
void normalbetrieb(Lauf& l, Startdaten& start, Einblendung& einblendung, Aufraeumen& aufr) {
  const auto sperre = start.konfig_sperre;
  const auto konfig = start.konfig;
  const auto schnappschuss = [sperre, konfig] {
    std::lock_guard<std::mutex> g(*sperre);
    return *konfig;
  };

  BetriebDaten d;
  d.konfig = schnappschuss;
  d.kamera = start.kamera;
  d.passwort = start.passwort;
  d.gruppenschluessel = start.gruppenschluessel;
  d.profile = start.profile;
  d.port = start.aufruf.port;
  d.status_port = start.aufruf.status_port;
  d.version = start.version;
  d.plattform = std::string(plattform_name());
  Normalbetrieb nb = bereite_betrieb_vor(std::move(d));
  aufr.knoten_stoppen = [b = nb.betrieb] { b->knoten_stoppen(); };
  // The holder lets go of the server after its shutdown: the server's
  // handlers reach back into the holder, and the program end frees both.
  aufr.server_stoppen = [b = nb.betrieb, h = nb.halter] {
    b->server_stoppen();
    h->setze_status(nullptr);
  };

  WebOberflaeche w;
  w.lies = [schnappschuss] { return einstellungen_aus(schnappschuss()); };
  w.anwenden = [sperre, konfig, pfad = start.aufruf.konfig,
                &einblendung](const einstellungen::Einstellungen& neu) {
    // The file is written under the same lock, so a node built meanwhile
    // sees the old or the new values, never a mixture.
    std::lock_guard<std::mutex> g(*sperre);
    einstellungen_anwenden(*konfig, neu, pfad, einblendung);
  };
  w.bei_namensaenderung = [b = std::weak_ptr<Betrieb>(nb.betrieb)] {
    auto betrieb = b.lock();
    if (!betrieb) throw Fehler("Betrieb beendet");
    betrieb->name_neu_anmelden();
  };

  StatusQuellen q;
  q.version = start.version;
  q.knoten = [kh = nb.knoten_halter] { return kh->stand(); };
  q.letzter_fehler = [lf = start.letzter_fehler]() -> std::string {
    return lf ? lf->text() : std::string("keiner");
  };
  q.video = [&einblendung]() -> std::optional<std::string> {
    if (auto v = einblendung.video()) return v->zustand();
    return std::nullopt;
  };

  auto auftrag = std::make_shared<Probeauftrag>();
  StatusServerOptionen so;
  so.port = start.aufruf.status_port;
  so.einstellungen = baue_weboberflaeche(std::move(w));
  try {
    // The node's stream-only trigger; no node (between restarts) answers 503.
    webhook::Webhook::Zeige zeige = [kh = nb.knoten_halter](const std::string& kamera,
                                                            int dauer_s) -> std::optional<bool> {
      if (auto k = kh->knoten()) return k->zeige(kamera, dauer_s);
      return std::nullopt;
    };
    so.webhook = baue_webhook(start.gruppenschluessel, std::move(zeige));
    // The test show stays on this PC: the group hears nothing of it. Like
    // the node's states it waits for the toolkit's thread.
    webhook::Probe::Zeige probe = [kh = nb.knoten_halter, auftrag](int dauer_s) -> std::optional<bool> {
      if (!kh->knoten()) return std::nullopt;
      auftrag->lege_ab(dauer_s);
      return true;
    };
    so.probe = baue_probe(start.gruppenschluessel, so.webhook->zaehler(), std::move(probe));
  } catch (const TokenFehler&) {
    // A malformed stored key: the node's build fails as well and its retry
    // plan reports it; without a token there is no webhook.
  }
  nb.halter->setze_status(starte_status_server(std::move(q), std::move(so)));

  const Konfig jetzt = schnappschuss();
  log::info(LOGGER, start_zeile(start.version, jetzt.geraet_id, jetzt.panel));
  nb.betrieb->starte_ersten();

  zeitgeber(l, static_cast<unsigned>(WACHE_S * 1000), true,
            [b = nb.betrieb](Lauf&) { b->wache(); });

  l.ruhe = std::make_shared<Taktruhe>(weckruf(l));
  l.wartet = [lagen = nb.lagen, auftrag] { return lagen->groesse() > 0 || auftrag->wartet(); };
  nb.lagen->setze_wecker([ruhe = l.ruhe] { ruhe->wecke(); });
  auftrag->setze_wecker([ruhe = l.ruhe] { ruhe->wecke(); });
  l.vor_tick = [lagen = nb.lagen, auftrag, kamera_id = start.kamera.id, &einblendung,
                danach = std::move(l.vor_tick)] {
    if (const auto dauer_s = auftrag->nimm()) einblendung.probe(*dauer_s);
    pumpe_lagen(*lagen, kamera_id,
                [&einblendung](bool an, const std::optional<std::string>& anlass) {
                  if (anlass)
                    einblendung.bewegung(an, std::string_view(*anlass));
                  else
                    einblendung.bewegung(an);
                });
    if (danach) danach();
  };
}

}  // namespace

void betrieb(Startdaten& start, Einblendung& einblendung, Aufraeumen& aufr,
             const std::function<void()>& vor_tick) {
  Lauf l;
  l.einblendung = &einblendung;
  l.drossel = start.drossel.get();
  l.vor_tick = vor_tick;
  auto ende = [](Lauf& l) { l.schleife.beende(); };
  // An ordinary end of the session still runs the clean-up (ffmpeg ends,
  // the node says goodbye): the loop takes the system's end request from
  // its start, before the node exists, so one during the start-up ends the
  // loop at once instead of the process.

  if (start.aufruf.test) {
    // No node, no server, no network: a fixed motion sequence only, and
    // --laufzeit has no say.
    einmal(l, TEST_AN_MS, [](Lauf& l) { l.einblendung->bewegung(true, "bewegung"); });
    einmal(l, TEST_AUS_MS, [](Lauf& l) { l.einblendung->bewegung(false); });
    einmal(l, TEST_ENDE_MS, ende);
    log::info(LOGGER, "Tarnello " + start.version + " Testlauf: Kamera " + start.kamera.id);
  } else {
    normalbetrieb(l, start, einblendung, aufr);
    if (start.aufruf.laufzeit) {
      const double ms = std::floor(*start.aufruf.laufzeit * 1000.0);
      einmal(l, static_cast<unsigned>(std::min(ms, static_cast<double>(std::numeric_limits<unsigned>::max()))),
            ende);
    }
  }
  starte_takt(l);
  takt(l);
  l.schleife.laufe();
}

int desktop_main(const std::vector<std::string>& argumente, const Umgebung& umgebung) {
  bereite_kindumgebung_vor();
  // before any thread: a closed peer must give EPIPE, not end the program
  sys::ignoriere_sigpipe();
  // The overlay draws with cairo only. Left alone, GDK opens GLX to choose
  // its visuals, which maps the whole GL driver (with Mesa's software one,
  // LLVM: some 50 MB resident) into a program that never draws with GL.
  // Before any thread, as setenv is not safe beside a getenv; a value the
  // user set stays.
  sys::setze_umgebung("GDK_GL", "disable", false);
  detail::sichere_standardkanaele();
  const std::string version_text = version();

  Befehlszeile b = lies_befehlszeile(argumente);
  if (!b.aufruf) {
    if (!b.ausgabe.empty() && detail::hat_konsole()) sys::schreibe_alles(sys::AUSGABE, b.ausgabe);
    if (!b.fehlerausgabe.empty()) schreibe_fehlerausgabe(b.fehlerausgabe);
    return b.code;
  }
  const Aufruf& aufruf = *b.aufruf;

  if (!aufruf.test) {
    try {
      if (!nur_einmal(umgebung)) {
        melde_zweite_instanz(umgebung);
        return 0;
      }
    } catch (const StartFehler& e) {
      // not a second instance: this start cannot be guarded, so it stops
      haenge_zeile_an(umgebung, e.what(), wand_jetzt);
      schreibe_fehlerausgabe(e.what());
      return 2;
    }
  }
  try {
    richte_log_ein(umgebung);
  } catch (const StartFehler& e) {
    schreibe_fehlerausgabe(e.what());
    return 2;
  }

  auto start = lies_startdaten(aufruf, umgebung);
  if (!start) return 2;
  start->version = version_text;

  // The toolkit's root (no window of its own is shown), the schedule and
  // the overlay controller.
  std::optional<Wurzel> root;
  try {
    root.emplace();
  } catch (const FensterFehler& e) {
    melde_start_fehler(e.what());
    return 2;
  }
  const Konfig& k = *start->konfig;
  Einblendung::Teile teile;
  teile.video = standard_videofabrik();
  // Cameras with ONVIF have a still picture for the moments before the
  // live one; stream-only cameras show as before.
  if (!aufruf.test && !start->kamera.ohne_ereignisse && !start->kamera.stream_uri.empty()) {
    auto holer = std::make_shared<Standbildholer>(start->kamera, start->passwort);
    // Now, off this thread, so the first showing need not wait for it.
    holer->lerne_adresse();
    teile.standbild = std::move(holer);
  }
  Einblendung einblendung(&*root, start->kamera.name,
                          rtsp_url_fuer(aufruf.test, start->kamera, [&] { return start->passwort; }),
                          zeitplan_aus_konfig(k), k.panel, k.platzierung, std::move(teile));

  start->letzter_fehler = std::make_shared<log::LetzterFehler>();
  log::haenge_an(start->letzter_fehler);
  start->drossel = std::make_shared<FehlerDrossel>();

  Aufraeumen aufr;
  aufr.einblendung_stoppen = [&] { einblendung.stoppe(); };
  aufr.letzter_fehler = start->letzter_fehler;
  std::exception_ptr fehler;
  try {
    betrieb(*start, einblendung, aufr);
  } catch (...) {
    fehler = std::current_exception();
  }
  try {
    aufraeumen(aufr);
  } catch (...) {
    if (!fehler) fehler = std::current_exception();
  }
  if (fehler) std::rethrow_exception(fehler);
  return 0;
}

namespace detail {

void sichere_standardkanaele() {
  const sys::Standardkanaele offen = sys::sichere_standardkanaele();
  setze_kanaele(offen.ausgabe, offen.fehlerausgabe);
}

bool hat_konsole() { return ausgabe_offen.load(); }
bool hat_fehlerausgabe() { return fehlerausgabe_offen.load(); }
void setze_kanaele(bool ausgabe, bool fehler) {
  ausgabe_offen.store(ausgabe);
  fehlerausgabe_offen.store(fehler);
}

}  // namespace detail

}  // namespace tarnello
