#include "einrichtung/browser/anwendung.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>

#include "core/system/datei.h"
#include "core/system/pfade.h"
#include "core/system/plattform.h"
#include "core/basis/html.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "core/basis/log_senken.h"
#include "core/konfig/pfade.h"
#include "core/system/prozess.h"
#include "core/system/signale.h"
#include "einrichtung/browser/server.h"
#include "einrichtung/browser/zusammenbau.h"
#include "einrichtung/befehlszeile/cli_deutsch.h"

namespace tarnello {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view L = "tarnello.setup";

std::string programmname(const std::string& argv0) {
  const auto schnitt = argv0.find_last_of("/\\");
  std::string n = schnitt == std::string::npos ? argv0 : argv0.substr(schnitt + 1);
  return n.empty() ? "tarnello-einrichtung" : n;
}

// The user's program for pages opens the file (xdg-open, detached, or the
// Windows shell): the browser it starts lives on without us.
void oeffne_im_browser(const fs::path& datei) {
  if (sys::oeffne_mit_standardprogramm(datei))
    log::warnung(L, sys::WINDOWS ? "Browser nicht geoeffnet (kein Programm fuer Webseiten)"
                                 : "Browser nicht geoeffnet (xdg-open fehlt)");
}

// Ctrl+C ends the serving loop: taken as a request before any thread
// starts, so no handler runs on another thread.
void bereite_ende_vor(EinrichtungsUmfeld& u) {
  if (u.warte_auf_ende) return;
  sys::fange_ende_ab();
  u.warte_auf_ende = sys::warte_auf_ende;
}

// The redirect file holds the address with the token: it goes as soon as the
// page has loaded (which also covers an end that cannot be caught) and, at the
// latest, on every way out of einrichtung_main.
class Umleitung {
 public:
  Umleitung() = default;
  Umleitung(const Umleitung&) = delete;
  Umleitung& operator=(const Umleitung&) = delete;
  ~Umleitung() { entferne(); }
  void setze(fs::path datei) {
    std::lock_guard<std::mutex> g(lock_);
    datei_ = std::move(datei);
  }
  void entferne() {
    std::lock_guard<std::mutex> g(lock_);
    if (!datei_) return;
    std::error_code f;
    fs::remove(*datei_, f);
    datei_.reset();
  }

 private:
  std::mutex lock_;
  std::optional<fs::path> datei_;
};

// The run's log file: attached once the command line holds, detached on
// every way out (the in-process tests run the program several times). A
// folder that cannot be made costs the file, not the setup.
class Logdatei {
 public:
  Logdatei(const fs::path& datei, std::ostream& err, const std::string& name) {
    std::error_code f;
    fs::create_directories(datei.parent_path(), f);
    if (f) {
      err << name << ": Warnung: Log-Ordner " << datei.parent_path().string() << " kann nicht angelegt werden ("
          << f.message() << ")\n";
      return;
    }
    senke_ = std::make_shared<log::DateiSenke>(datei);  // the desktop client's rotation
    log::haenge_an(senke_);
  }
  ~Logdatei() {
    if (senke_) log::haenge_ab(senke_);
  }
  Logdatei(const Logdatei&) = delete;
  Logdatei& operator=(const Logdatei&) = delete;

 private:
  std::shared_ptr<log::Senke> senke_;
};

// The reason why a server did not start, for the terminal and the log. The
// frame's own failure names the port and the system's reason; any other
// failure only its kind, since its text may come from anywhere.
std::string startet_nicht(const std::exception& e) {
  if (dynamic_cast<const http::ServerFehler*>(&e)) return std::string("Server startet nicht: ") + e.what();
  return "Server startet nicht (" + art(e) + ")";
}

// Parses the command line (after deutsche_hilfe and the options): absent to
// go on, else the exit code (0 after the help, 2 for a wrong line).
std::optional<int> lies_befehlszeile(CLI::App& app, const std::vector<std::string>& argumente,
                                     const std::string& name, const int& port, std::ostream& aus, std::ostream& err) {
  ganze_zahlen_dezimal(app);
  std::vector<std::string> rest(argumente.size() > 1 ? argumente.begin() + 1 : argumente.end(), argumente.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    aus << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << name << ": Fehler: " << deutscher_fehlertext(e, app, app) << "\n";
    return 2;
  }
  if (port < 0 || port > 65535) {
    err << name << ": Fehler: --port: ganze Dezimalzahl im gueltigen Bereich erwartet\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace

fs::path standard_web() {
  return gebuendelt() ? wurzel() / "setup" / "web" : wurzel() / "pc" / "einrichtung" / "browser" / "web";
}

std::string weiterleitung(const std::string& url) {
  const std::string u = html_maskiert(url);
  return "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + u + "\"><title>Tarnello einrichten</title></head>"
         "<body><p><a href=\"" + u + "\">Tarnello einrichten</a></p></body></html>\n";
}

int einrichtung_main(const std::vector<std::string>& argumente, std::ostream& aus, std::ostream& err,
                     EinrichtungsUmfeld u) {
  const std::string name = programmname(argumente.empty() ? std::string() : argumente[0]);
  CLI::App app{"Tarnello einrichten (Browseroberfläche)", name};
  deutsche_hilfe(app);
  int port = 0, leerlauf = 10;
  bool kein_browser = false;
  std::string konfig, apk, klient;
  app.add_option("--port", port, "Port auf 127.0.0.1 (Standard: zufällig)");
  app.add_flag("--kein-browser", kein_browser, "Browser nicht automatisch öffnen");
  app.add_option("--konfig", konfig, "Pfad der Konfigurationsdatei (Standard: Benutzerprofil)")->type_name("PFAD");
  app.add_option("--leerlauf", leerlauf,
                 "Beenden, wenn die Oberfläche so lange geschlossen ist und nichts mehr läuft (Standard: 10, 0 = nie)")
      ->type_name("MINUTEN");
  app.add_option("--apk", apk,
                 "Paketdatei der Fernseh-App, die auf TV-Geräte installiert wird (Standard: " +
                     standard_apk().string() + ")")
      ->type_name("PFAD");
  app.add_option("--klient", klient,
                 "Tarnello-Programm, das nach der Einrichtung dieses PCs startet (Standard: " +
                     standard_klient_teile().programm.string() + ")")
      ->type_name("PFAD");
  const fs::path log_datei = u.log_datei ? *u.log_datei : log_ordner() / LOG_DATEI_EINRICHTUNG;
  app.footer("Warnungen und Fehler stehen in " + log_datei.string());
  if (auto ende = lies_befehlszeile(app, argumente, name, port, aus, err)) return *ende;
  // Checked now, not after the household enabled debugging on the TV and confirmed there.
  if (!apk.empty() && !paket_lesbar(apk)) {
    err << name << ": Fehler: --apk: Die Datei " << apk << " fehlt, ist leer oder nicht lesbar\n";
    return 2;
  }

  // Checked now, not after the household has set up the PC.
  std::error_code klient_f;
  if (!klient.empty() && !fs::is_regular_file(klient, klient_f)) {
    err << name << ": Fehler: --klient: Die Datei " << klient << " fehlt oder ist kein Programm\n";
    return 2;
  }

  const Logdatei logdatei(log_datei, err, name);
  bereite_ende_vor(u);

  EinrichtungsServer::Optionen o;
  o.port = port;
  o.web = u.web ? *u.web : standard_web();
  if (leerlauf > 0) o.leerlauf = std::make_shared<LeerlaufWaechter>(leerlauf * 60.0);
  // Shared with the server's connection threads, which may still run a
  // request while this function returns.
  auto umleitung = std::make_shared<Umleitung>();
  o.angemeldet = [umleitung] { umleitung->entferne(); };
  Vorgaben v;
  if (!konfig.empty()) v.konfig_pfad = fs::path(konfig);
  if (!klient.empty()) {
    KlientTeile k = standard_klient_teile();
    std::error_code f;
    const fs::path voll = fs::absolute(fs::path(klient), f);
    k.programm = f ? fs::path(klient) : voll;
    v.klient = std::move(k);
  }
  if (!apk.empty()) {
    std::error_code f;
    const fs::path voll = fs::absolute(fs::path(apk), f);
    v.apk = f ? fs::path(apk) : voll;
  }
  std::unique_ptr<EinrichtungsServer> server;
  try {
    server = std::make_unique<EinrichtungsServer>(server_optionen(std::move(o), std::move(v)));
  } catch (const std::exception& e) {
    const std::string grund = startet_nicht(e);
    err << name << ": Fehler: " << grund << "\n";
    log::fehler_nur_datei(L, grund);
    return 1;
  }
  // the address without its token: the log file is no place for it
  log::info(L, "Einrichtung gestartet auf 127.0.0.1:" + std::to_string(server->port()));
  aus << "Einrichtung: " << server->url() << "  (Strg+C beendet)" << std::endl;

  // The browser gets a private file that forwards to the address with the
  // token: a command line is readable by every local account. Private by
  // its mode 0600 on Linux; on Windows, which has no modes, by the access
  // list the file inherits from the user's profile folder.
  if (!kein_browser) {
    const fs::path ordner = u.laufzeit ? *u.laufzeit : sys::private_ablage();
    const fs::path datei = ordner / ("tarnello-einrichtung-" + hex(zufall_bytes(8)) + ".html");
    try {
      sys::Dauerhaft wie;
      wie.modus = 0600;
      // named before it is written: a failed write leaves no part behind
      umleitung->setze(datei);
      sys::schreibe_dauerhaft(datei, weiterleitung(server->url()), wie);
      (u.oeffne ? u.oeffne : oeffne_im_browser)(datei);
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, L, "Browser nicht geoeffnet");
    }
  }

  bool leer = false;
  while (!u.warte_auf_ende(u.pruef_s)) {
    if (server->pruefe_leerlauf()) {
      leer = true;
      break;
    }
  }
  // A request that came in between the check and now finishes first.
  if (leer)
    while (server->leerlauf().aktiv() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server->stoppe();
  umleitung->entferne();
  if (leer) aus << "Einrichtung beendet: " << leerlauf << " min ohne geöffnete Oberfläche." << std::endl;
  log::info(L, leer ? "Einrichtung beendet (Leerlauf)" : "Einrichtung beendet");
  return 0;
}

int vorschau_main(const std::vector<std::string>& argumente, std::ostream& aus, std::ostream& err,
                  EinrichtungsUmfeld u) {
  const std::string name = argumente.empty() ? std::string("tarnello-einrichtung-vorschau") : programmname(argumente[0]);
  CLI::App app{"Tarnello: Vorschau der Browseroberfläche (ohne Schnittstelle)", name};
  deutsche_hilfe(app);
  int port = VORSCHAU_PORT;
  bool kein_browser = false;
  app.add_option("--port", port, "Port auf 127.0.0.1 (Standard: 8770)");
  app.add_flag("--kein-browser", kein_browser, "Browser nicht automatisch öffnen");
  if (auto ende = lies_befehlszeile(app, argumente, name, port, aus, err)) return *ende;
  bereite_ende_vor(u);
  const fs::path web = u.web ? *u.web : standard_web();
  http::Optionen h;
  h.adresse = "127.0.0.1";
  h.port = port;
  h.max_verbindungen = MAX_VERBINDUNGEN;
  h.max_pro_adresse = MAX_VERBINDUNGEN;
  h.timeout_s = LESE_TIMEOUT_S;
  h.kopf_frist_s = LESE_TIMEOUT_S;
  h.rumpf_frist_s = LESE_TIMEOUT_S;
  h.server = std::string(SERVER_NAME);
  h.name = "vorschau-http";
  h.logger = std::string(L);
  std::unique_ptr<http::Server> server;
  try {
    server = std::make_unique<http::Server>(h, [web](const http::Anfrage& a) {
      if (a.methode != "GET" && a.methode != "HEAD")
        return http::Schritt::antworte(http::Ergebnis(json_antwort(405, R"({"fehler":"Methode nicht erlaubt."})")));
      if (auto datei = statische_antwort(a.ziel, web)) return http::Schritt::antworte(http::Ergebnis(std::move(*datei)));
      return http::Schritt::antworte(http::Ergebnis(json_antwort(404, R"({"fehler":"Nicht gefunden."})")));
    });
  } catch (const std::exception& e) {
    err << name << ": Fehler: " << startet_nicht(e) << "\n";
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  aus << "Oberflaeche: " << url << "  (Strg+C beendet)" << std::endl;
  if (!kein_browser) {
    try {
      (u.oeffne ? u.oeffne : oeffne_im_browser)(fs::path(url));
    } catch (...) {
      log::verschluckt(log::Stufe::warnung, L, "Browser nicht geoeffnet");
    }
  }
  while (!u.warte_auf_ende(u.pruef_s)) {
  }
  server->stoppe();
  return 0;
}

}  // namespace tarnello
