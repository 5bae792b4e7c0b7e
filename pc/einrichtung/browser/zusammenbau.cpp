#include "einrichtung/browser/zusammenbau.h"

#include <memory>
#include <utility>

#include "core/basis/log.h"
#include "core/basis/uhr.h"
#include "core/gruppe/gruppe.h"
#include "core/gruppe/transport.h"
#include "core/kamera/suche.h"
#include "core/konfig/pfade.h"
#include "core/system/pfade.h"
#include "core/system/plattform.h"
#include "einrichtung/browser/kamerapruefung.h"
#include "einrichtung/werkzeuge/stick_einrichtung.h"

namespace tarnello {
namespace {

constexpr std::string_view L = "tarnello.setup";

// Without its profiles the program still starts: camera checks then fail
// with the kind of failure, everything else works.
Profile lade_profile() {
  try {
    return lade();
  } catch (...) {
    log::verschluckt(log::Stufe::warnung, L, "Kameraprofile nicht ladbar");
    return {};
  }
}

// Whether this PC's client finds an ffmpeg: the one packaged beside the
// programs (the client lies beside this program), else one on PATH, where
// Windows finds a bare name with .exe added.
bool ffmpeg_vorhanden() {
  std::string programm = ffmpeg_programm();
  if (sys::WINDOWS && std::filesystem::path(programm).extension().empty()) programm += ".exe";
  return detail::programm_vorhanden(programm, sys::umgebung("PATH"));
}

}  // namespace

Einrichtung::Teile einrichtung_teile(Vorgaben v) {
  Einrichtung::Teile t;
  t.konfig_pfad = v.konfig_pfad ? *v.konfig_pfad : standard_pfad();
  t.uhr = v.uhr ? std::move(v.uhr) : std::function<double()>(monoton_jetzt);
  t.schluesselbund = v.schluesselbund ? std::move(*v.schluesselbund) : Schluesselbund::system();
  t.version = v.version ? *v.version : version();
  t.anleitung_fire_tv = std::move(v.anleitung_fire_tv);
  t.eigene_adressen = std::move(v.eigene_adressen);
  t.kamera.profile = v.profile ? std::move(*v.profile) : lade_profile();
  t.kamera.anklopfen = v.anklopfen       ? std::move(v.anklopfen)
                       : v.klient_fabrik ? Anklopfen()
                                         : Anklopfen([](const std::string& ip, const std::vector<int>& ports) {
                                             return klopfe_an(ip, ports);
                                           });
  t.kamera.klient_fabrik = v.klient_fabrik ? std::move(v.klient_fabrik) : KlientFabrik(standard_fabrik);
  t.kamera.kandidaten = std::move(v.kandidaten);
  t.kamera.bild_hole = v.bild_hole ? std::move(v.bild_hole) : BildHole(hole_standbild);
  t.kamera_suche = v.kamera_suche ? std::move(v.kamera_suche) : KameraSuche([] { return suche(); });
  t.tv_suche.adb_scan = v.adb_scan ? std::move(v.adb_scan)
                                   : AdbScan([](const std::vector<std::string>& ips, const MeldeFund& melde,
                                                const Stoppsignal& halt) { tcp_scan(ips, melde, halt); });
  t.tv_suche.lokale_ips = v.lokale_ips ? std::move(v.lokale_ips) : LokaleIps([] { return eigene_netze(); });
  t.tv_suche.uhr = t.uhr;
  t.tv_suche.schlafe = v.schlafe;
  t.tv_suche.lausch_s = v.lausch_s;
  t.tv.adb_fabrik = v.adb_fabrik ? std::move(v.adb_fabrik) : AdbFabrik(standard_adb_fabrik);
  t.tv.apk = std::move(v.apk);
  t.tv.eigene_ip = std::move(v.eigene_ip);
  t.tv.http = v.http ? std::move(v.http)
                     : StickHttp([](const std::string& m, const std::string& url, const std::optional<std::string>& r,
                                    double s) { return stick_http(m, url, r, s); });
  t.tv.schlafe = std::move(v.schlafe);
  t.tv.uhr = t.uhr;
  t.ffmpeg_vorhanden = v.ffmpeg_vorhanden ? std::move(v.ffmpeg_vorhanden) : std::function<bool()>(ffmpeg_vorhanden);
  t.klient = std::make_shared<Klientstart>(v.klient ? std::move(*v.klient) : standard_klient_teile());
  return t;
}

LauscherFabrik standard_lauscher(const KonfigAnsicht& konfig) {
  return [konfig]() -> std::shared_ptr<Lauscher> {
    const auto schluessel = konfig.gruppenschluessel();
    if (!schluessel) return nullptr;
    return std::make_shared<Lauscher>(std::make_shared<Gruppe>(*schluessel), std::make_shared<UdpTransport>());
  };
}

LauscherFabrik standard_horcher() {
  return [] { return std::make_shared<Lauscher>(nullptr, std::make_shared<UdpTransport>()); };
}

EinrichtungsServer::Optionen server_optionen(EinrichtungsServer::Optionen o, Vorgaben v) {
  o.teile = einrichtung_teile(std::move(v));
  if (!o.lauscher_fabrik) {
    o.lauscher_fabrik = standard_lauscher(KonfigAnsicht(o.teile.konfig_pfad, o.teile.schluesselbund, {}, {}));
    // a test that brings its own listener hears no real port
    if (!o.horcher_fabrik) o.horcher_fabrik = standard_horcher();
  }
  return o;
}

EinrichtungsServer::Optionen server_optionen(ServerVorgaben v) {
  Vorgaben umfeld = std::move(v.umfeld);
  return server_optionen(static_cast<EinrichtungsServer::Optionen&&>(std::move(v)), std::move(umfeld));
}

}  // namespace tarnello
