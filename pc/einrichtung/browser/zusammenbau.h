#pragma once
// Where the setup program assembles itself: every collaborator that the
// program or a test leaves out gets the program's own (the system key ring,
// the profile folder, the ONVIF client, the still picture fetch, the camera
// search, the TCP scan of the ADB port, our ADB client, the stick's HTTP, the
// group listener over the stored group key). No other module builds one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "einrichtung/browser/einrichtung.h"
#include "einrichtung/browser/server.h"

namespace tarnello {

// What may be replaced; absent or empty: the program's own.
struct Vorgaben {
  std::optional<std::filesystem::path> konfig_pfad;  // the standard path
  std::function<double()> uhr;                       // monotonic seconds
  std::optional<Schluesselbund> schluesselbund;      // the system key ring
  std::optional<Profile> profile;                    // the profile folder
  KlientFabrik klient_fabrik;                        // standard_fabrik
  std::optional<std::vector<Kandidat>> kandidaten;   // standard_kandidaten
  BildHole bild_hole;                                // HTTP GET with Digest login
  // klopfe_an with the program's own client; none with a given client
  // factory (a test's camera is no address on the network)
  Anklopfen anklopfen;
  KameraSuche kamera_suche;                          // suche() with its defaults
  std::optional<std::string> version;  // the installed or development VERSION
  std::string anleitung_fire_tv = "https://tarnello.invalid/hilfe/fire-tv";
  KonfigAnsicht::Adressen eigene_adressen;  // ipv4::lokale
  // TV devices
  AdbFabrik adb_fabrik;                      // standard_adb_fabrik
  AdbScan adb_scan;                          // tcp_scan
  LokaleIps lokale_ips;                      // eigene_netze
  std::optional<std::filesystem::path> apk;  // the stick setup's package file
  EigeneIp eigene_ip;                        // chosen per stick
  StickHttp http;                            // stick_http
  std::function<void(double)> schlafe;       // real sleeping
  std::function<bool()> ffmpeg_vorhanden;    // ffmpeg_vorhanden()
  std::optional<KlientTeile> klient;        // standard_klient_teile
  double lausch_s = LAUSCH_S;  // the device search listens to the group this long after its start
};

Einrichtung::Teile einrichtung_teile(Vorgaben v);

// The group listener over the key ring's group key on the group port; none
// (the next call tries again) while there is no group key.
LauscherFabrik standard_lauscher(const KonfigAnsicht& konfig);
// The keyless listener on the group port: it only counts other groups' packets.
LauscherFabrik standard_horcher();

// The server's options with the application's parts filled in, and the
// group listener when `o` has none (with it the keyless one).
EinrichtungsServer::Optionen server_optionen(EinrichtungsServer::Optionen o, Vorgaben v);

// The server's options and what may be replaced, as one record for the tests' set-ups.
struct ServerVorgaben : EinrichtungsServer::Optionen {
  Vorgaben umfeld;
};
EinrichtungsServer::Optionen server_optionen(ServerVorgaben v);

}  // namespace tarnello
