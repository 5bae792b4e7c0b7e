#pragma once
// The setup program's application object: what the API's operations share.
// Camera sessions (checked camera and its password, in memory only until the
// PC setup writes them to the key ring), the redaction of every secret it
// knows, the camera access reservation, the known devices file geraete.json,
// and the public view of the stored configuration.
//
// One re-entrant application lock guards all of it; operations may call
// each other's locked operations while holding it. Nothing here waits for a
// camera, a stick or the network while holding it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/basis/krypto.h"
#include "core/basis/stopp.h"
#include "core/kamera/profil.h"
#include "core/kamera/suche.h"
#include "core/konfig/konfig.h"
#include "einrichtung/werkzeuge/pc_einrichtung.h"
#include "einrichtung/werkzeuge/stick_einrichtung.h"

namespace tarnello {

// Failure of an API operation: HTTP status, German message for the user and
// extra fields (code, wartezeit_s, ...).
struct FehlerAntwort {
  int status = 500;
  std::string meldung;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

inline constexpr double SITZUNG_MAX_S = 1800;
inline constexpr std::size_t SITZUNG_MAX = 16;
inline constexpr std::string_view GEHEIM_ERSATZ = "***";
// Shorter secrets are not redacted: they would blank out ordinary words.
inline constexpr std::size_t GEHEIM_MIN_ZEICHEN = 4;
inline constexpr std::string_view GERAETE_DATEI = "geraete.json";

// What a still picture fetch gives: the HTTP status and, for 200, the body
// (at most one byte beyond the picture cap, so that the caller sees it is too large).
struct BildAntwort {
  long status = 0;
  std::string inhalt;
};
using BildHole = std::function<BildAntwort(const std::string& uri, const std::string& benutzer,
                                           const std::string& passwort)>;
inline constexpr std::size_t BILD_MAX = 8 * 1024 * 1024;
inline constexpr double BILD_FRIST_S = 8;
// HTTP GET with HTTP Digest login (no other scheme offered), 8 s, no redirects.
BildAntwort hole_standbild(const std::string& uri, const std::string& benutzer, const std::string& passwort);

// The camera search of POST /api/kameras/suche.
using KameraSuche = std::function<std::vector<Fund>()>;

// True only for dotted-decimal IPv4 text: four numbers 0..255, none with a
// leading zero (a lone 0 is fine).
bool ist_ipv4(const nlohmann::json& wert);

// The configuration as the page may see it: no stream address, path,
// password, group key or PIN hash.
nlohmann::ordered_json konfig_oeffentlich(const Konfig& k);

// TV device search and installation (geraete.h).
using MeldeFund = std::function<void(const std::string& ip)>;
using LokaleIps = std::function<std::vector<std::string>()>;
using AdbScan = std::function<void(const std::vector<std::string>& lokale_ips, const MeldeFund& melde_fund,
                                   const Stoppsignal& halt)>;
using AdbFabrik = std::function<std::shared_ptr<AdbZugang>(const std::string& ip)>;
using EigeneIp = std::function<std::optional<std::string>(const std::string& stick_ip)>;
inline constexpr double LAUSCH_S = 6;

class Einrichtung {
 public:
  // Every outside access, replaceable in tests.
  struct Umfeld {
    std::optional<std::filesystem::path> konfig_pfad;  // absent: the standard path
    std::function<double()> uhr;                       // monotonic seconds
    std::optional<Schluesselbund> schluesselbund;      // absent: the system key ring
    std::optional<Profile> profile;                    // absent: the profile folder
    KlientFabrik klient_fabrik;                        // empty: standard_fabrik
    std::optional<std::vector<Kandidat>> kandidaten;   // absent: standard_kandidaten
    BildHole bild_hole;                                // empty: HTTP GET with Digest login
    KameraSuche kamera_suche;                          // empty: suche() with its defaults
    std::optional<std::string> version;  // absent: the installed or development VERSION
    std::string anleitung_fire_tv = "https://tarnello.invalid/hilfe/fire-tv";
    // TV devices (geraete.h)
    AdbFabrik adb_fabrik;                      // empty: standard_adb_fabrik
    AdbScan adb_scan;                          // empty: tcp_scan
    LokaleIps lokale_ips;                      // empty: eigene_netze
    std::optional<std::filesystem::path> apk;  // absent: the stick setup's package file
    EigeneIp eigene_ip;                        // empty: chosen per stick
    StickHttp http;                            // empty: stick_http
    std::function<void(double)> schlafe;       // empty: real sleeping
    double lausch_s = LAUSCH_S;  // the device search listens to the group this long after its start
  };

  struct Sitzung {
    Kamera kamera;
    std::string passwort;
    double zeit = 0;
  };

  // A camera access under way; waiters wait on `fertig`.
  using Signal = std::shared_ptr<Stoppsignal>;

  Einrichtung();
  explicit Einrichtung(Umfeld umfeld);

  // ---- redaction ----
  // Every session password and remembered PIN (of at least 4 characters)
  // replaced by "***", also in its JSON-escaped forms.
  std::string sauber(std::string_view text) const;
  // The event as JSON text, redacted; a non-empty `pin` is the one secret that
  // leaves unchanged, as the last field.
  std::string sauber_ereignis(const nlohmann::ordered_json& daten) const;
  void pin_merken(const std::string& pin);
  void pin_vergessen(const std::string& pin);

  // ---- camera sessions ----
  void sitzung_ablegen(const Kamera& kamera, const std::string& passwort);
  std::optional<Sitzung> sitzung(const nlohmann::json& kamera_id);
  // The session when exactly one that is not too old is held, else absent.
  std::optional<Sitzung> einzige_sitzung();
  void sitzung_entfernen(const std::string& kamera_id);
  // The session, else the stored camera with its key ring password.
  std::optional<std::pair<Kamera, std::string>> zugang(const std::string& kamera_id);

  // ---- camera access reservation ----
  // {signal, true}: the caller may access the camera and must gib_frei;
  // {signal, false}: someone else is at it, wait on the signal.
  std::pair<Signal, bool> belege(const std::string& ip, const std::string& benutzer);
  void gib_frei(const std::string& ip, const std::string& benutzer, const Signal& signal);

  // ---- known devices (geraete.json beside the configuration) ----
  nlohmann::ordered_json bekannte() const;
  // Updates are serialised: two installations finishing together keep both.
  void merke_geraet(const std::string& ip, const std::string& name, long long rang,
                    const nlohmann::ordered_json& platzierung);

  // ---- configuration ----
  std::optional<Konfig> konfig() const;
  std::optional<Bytes> gruppenschluessel() const;
  std::optional<std::string> webhook_token() const;
  // The answer of GET /api/zustand.
  nlohmann::ordered_json zustand() const;

  const std::filesystem::path& konfig_pfad() const { return konfig_pfad_; }
  const Schluesselbund& schluesselbund() const { return bund_; }
  const Profile& profile() const { return profile_; }
  const KlientFabrik& klient_fabrik() const { return klient_fabrik_; }
  const std::optional<std::vector<Kandidat>>& kandidaten() const { return kandidaten_; }
  const BildHole& bild_hole() const { return bild_hole_; }
  const AdbFabrik& adb_fabrik() const { return adb_fabrik_; }
  const AdbScan& adb_scan() const { return adb_scan_; }
  const LokaleIps& lokale_ips() const { return lokale_ips_; }
  const std::optional<std::filesystem::path>& apk() const { return apk_; }
  const EigeneIp& eigene_ip() const { return eigene_ip_; }
  const StickHttp& http() const { return http_; }
  const std::function<void(double)>& schlafe() const { return schlafe_; }
  std::function<double()> uhr() const { return uhr_; }
  double lausch_s() const { return lausch_s_; }
  // The set of devices being installed: false when the IP is in it already.
  bool installation_beginnt(const std::string& ip);
  void installation_endet(const std::string& ip);
  const KameraSuche& kamera_suche() const { return kamera_suche_; }
  double jetzt() const { return uhr_(); }
  std::recursive_mutex& lock() const { return lock_; }
  Stoppsignal& halt() { return halt_; }
  // Sets halt and forgets the sessions.
  void stoppe();

 private:
  std::filesystem::path konfig_pfad_;
  std::function<double()> uhr_;
  Schluesselbund bund_;
  Profile profile_;
  KlientFabrik klient_fabrik_;
  std::optional<std::vector<Kandidat>> kandidaten_;
  BildHole bild_hole_;
  AdbFabrik adb_fabrik_;
  AdbScan adb_scan_;
  LokaleIps lokale_ips_;
  std::optional<std::filesystem::path> apk_;
  EigeneIp eigene_ip_;
  StickHttp http_;
  std::function<void(double)> schlafe_;
  double lausch_s_;
  KameraSuche kamera_suche_;
  std::string version_;
  std::string anleitung_;

  mutable std::recursive_mutex lock_;
  std::map<std::string, Sitzung> sitzungen_;
  std::map<std::string, std::size_t> sitzung_folge_;  // order of storing, for equal times
  std::size_t folge_ = 0;
  std::multiset<std::string> pins_;
  std::map<std::pair<std::string, std::string>, Signal> belegt_;
  std::set<std::string> installationen_;
  Stoppsignal halt_;

  // Drops the sessions older than SITZUNG_MAX_S; under lock_.
  void alte_sitzungen_verwerfen(double jetzt);
};

}  // namespace tarnello
