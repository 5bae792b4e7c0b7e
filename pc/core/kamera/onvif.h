#pragma once
// ONVIF client for one camera: SOAP 1.2 over HTTP with a WS-Security
// UsernameToken password digest. Answers are not parsed as XML documents:
// a linear scan over the tags picks out the few values needed, whatever
// namespace prefixes the camera uses.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/basis/fehler.h"
#include "core/basis/http_klient.h"
#include "core/basis/krypto.h"

namespace tarnello {

inline constexpr std::string_view NS_DEVICE = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view NS_MEDIA = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view NS_EVENTS = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view NS_WSN = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr std::string_view NS_SCHEMA = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view WSN_AKTION = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager";

// "HTTP {status}", a missing value in an answer, no subscription.
TARNELLO_FEHLERART(OnvifFehler, Fehler);
// The camera refused the login (HTTP 401 or 403, or a SOAP fault saying so).
// Callers back off on it: cameras lock out clients after a few refusals.
TARNELLO_FEHLERART(AnmeldungAbgelehnt, OnvifFehler);
// The camera does not know the subscription addressed (a SOAP fault saying
// so): it has expired or the camera has restarted since.
TARNELLO_FEHLERART(AboUnbekannt, OnvifFehler);

struct Dienste {
  std::string media;
  std::string events;
  bool operator==(const Dienste&) const = default;
};

struct MedienProfil {
  std::string token;
  std::string name;
  int breite = 0;
  int hoehe = 0;
  bool operator==(const MedienProfil&) const = default;
};

struct Zeiten {
  std::optional<std::string> aktuell;  // the camera's CurrentTime
  std::optional<std::string> ende;     // TerminationTime
};

// (topic text, on) as pulled from the camera.
using Ereignis = std::pair<std::string, bool>;

class OnvifKlient {
 public:
  OnvifKlient(std::string ip, std::string benutzer, std::string passwort, int port = 80,
              std::string pfad = "/onvif/device_service");

  // Keys Manufacturer, Model, FirmwareVersion, SerialNumber; empty when missing.
  std::map<std::string, std::string> geraeteinfo(double timeout_s = 15);
  Dienste entdecke_dienste();
  std::vector<MedienProfil> profile();
  std::string stream_uri(std::string_view token);
  std::string snapshot_uri(std::string_view token);

  Zeiten abonnieren(int laufzeit_s = 60);
  bool braucht_verlaengerung() const;
  Zeiten verlaengern();
  std::vector<Ereignis> ziehe(double timeout_s = 2);
  // Cancels the subscription with up to three tries; never fails.
  void abbestellen();

  const std::string& ip() const { return ip_; }
  const std::string& benutzer() const { return benutzer_; }
  const std::string& basis() const { return basis_; }
  const Dienste& dienste() const { return dienste_; }
  const std::optional<std::string>& pullpoint() const { return pullpoint_; }
  int laufzeit_s() const { return laufzeit_s_; }

  // Collaborators.
  HttpSender http = http_sende;
  std::function<double()> uhr;        // monotonic seconds
  std::function<double()> wanduhr;    // seconds since 1970 (UTC), for Created
  std::function<void(double)> schlafe;
  std::function<Bytes(std::size_t)> zufall = zufall_bytes;

 private:
  std::string post(const std::string& ziel, const std::string& inhalt, std::string_view aktion,
                   const std::string& extra_kopf, double timeout_s);
  std::string adressiert(const std::string& ziel, std::string_view aktion) const;
  const std::string& abo() const;

  std::string ip_, benutzer_, passwort_;
  std::string basis_;
  Dienste dienste_;
  std::optional<std::string> pullpoint_;
  int laufzeit_s_ = 60;
  double erneuert_ = 0;
};

namespace detail {

// Text with the five predefined entities and numeric character references
// decoded; anything undecodable stays as written. Invalid UTF-8 is replaced.
std::string xml_text(std::string_view roh);
// Escapes & < > " ' for text and attribute values.
std::string xml_maskiere(std::string_view s);

// The WS-Security header for these values.
std::string sicherheitskopf(std::string_view benutzer, std::string_view passwort,
                            const Bytes& nonce, std::string_view created);
// "YYYY-MM-DDTHH:MM:SS.000Z" for seconds since 1970.
std::string utc_text(double sekunden);
// Shortest general number form: 2 -> "2", 0.5 -> "0.5".
std::string zahl_text(double x);

// The trimmed text of the first element with that local name that holds no
// further markup; absent when none.
std::optional<std::string> feld(std::string_view xml, std::string_view name);
// Same for the first element whose local name ends with the given text.
std::optional<std::string> feld_endet(std::string_view xml, std::string_view endung);
std::map<std::string, std::string> parse_geraeteinfo(std::string_view xml);
Dienste parse_dienste(std::string_view xml, Dienste bisher);
std::vector<MedienProfil> parse_profile(std::string_view xml);
std::optional<std::string> parse_uri(std::string_view xml);
Zeiten parse_zeiten(std::string_view xml);
std::vector<Ereignis> parse_ereignisse(std::string_view xml);
// True when a failure answer is a SOAP fault that refuses the login.
bool ist_anmeldefehler(std::string_view xml);
// True when a failure answer is a SOAP fault saying that the addressed
// subscription is unknown.
bool ist_abofehler(std::string_view xml);

}  // namespace detail

}  // namespace tarnello
