#pragma once
// ADB access to a TV stick across the network (TCP port 5555): our own
// ADB-over-TCP protocol client (`Adb`) and the external `adb` program
// (`AdbExe`) behind one small interface. The stick identifies this computer
// by an RSA key in the formats of the standard adb tool; the first time it
// sees the key it asks the user on the TV, and the caller is told that moment
// once through `auf_bestaetigung`.
//
// One object serves one stick for one caller at a time; it has no lock. The
// confirmation callback runs on the connecting thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/basis/programmlauf.h"
#include "einrichtung/werkzeuge/einrichtungsfehler.h"

namespace tarnello {

// Where the app package is put on the stick before it is installed.
inline constexpr const char* GERAET_APK = "/data/local/tmp/tarnello.apk";

// Any ADB failure; the message is German text for the user, never carries a
// credential and names only the kind of an underlying error.
TARNELLO_FEHLERART(AdbFehler, EinrichtungsFehler);
// The connection could not be set up (waiting in vain for the user's
// confirmation is not this kind). Only this kind switches `Adb` to its fallback.
TARNELLO_FEHLERART(VerbindungsFehler, AdbFehler);

// Failures inside the protocol client, told apart by type so that `Adb` can
// map them to the user's messages; they never leave `Adb` themselves.
TARNELLO_FEHLERART(AdbZeitFehler, Fehler);           // a read, write or connect timed out
TARNELLO_FEHLERART(AdbSchluesselAbgelehnt, Fehler);  // the device refused our key
TARNELLO_FEHLERART(AdbSocketFehler, Fehler);         // socket error, connection refused or closed
TARNELLO_FEHLERART(AdbProtokollFehler, Fehler);      // the device broke the protocol or failed a service

// Called (no arguments) when the stick waits for the user to allow the key.
using Bestaetigung = std::function<void()>;

// ---------------------------------------------------------------- key files

// This computer's RSA key (2048 bits): signs the devices' tokens and gives the
// public key in Android's format ("<base64> user@host").
class AdbSchluessel {
 public:
  // Reads the PEM private key; throws AdbFehler naming only the kind.
  static std::shared_ptr<AdbSchluessel> lade(const std::string& privat_pfad);
  // A new 2048-bit key.
  static std::shared_ptr<AdbSchluessel> erzeuge();
  ~AdbSchluessel();
  AdbSchluessel(const AdbSchluessel&) = delete;
  AdbSchluessel& operator=(const AdbSchluessel&) = delete;

  // RSA PKCS#1 v1.5 signature of the token taken as a SHA-1 digest.
  std::string signiere(std::string_view token) const;
  // Android's public key format with the trailing " user@host" (no NUL).
  std::string oeffentlich() const;
  // The private key as PEM (PKCS#8), for writing the key file only.
  std::string privat_pem() const;

 private:
  explicit AdbSchluessel(void* evp_pkey);
  void* pkey_;  // EVP_PKEY*
};

// The own key location: on Windows %APPDATA%\Tarnello\adbkey (without APPDATA:
// <home>\AppData\Roaming\Tarnello\adbkey), elsewhere ~/.config/tarnello/adbkey.
std::string eigener_schluessel_pfad();
// ~/.android/adbkey when it and its ".pub" both exist (the standard tool's
// key, which the sticks usually trust already), else the own location.
std::string waehle_schluessel_pfad();
// Makes sure the private key at `pfad` and `pfad + ".pub"` exist: folder 0700,
// key 0600 (modes set at creation; the process's umask stays as it is), an
// existing private key is never
// overwritten (a missing .pub is derived from it). Throws AdbFehler
// "ADB-Schluessel konnte nicht angelegt werden ({kind})".
void stelle_schluessel_bereit(const std::string& pfad);

// ------------------------------------------------------- the protocol client

// One ADB device reached through our protocol client. Failures are the
// Adb*Fehler kinds above.
class AdbGeraet {
 public:
  virtual ~AdbGeraet() = default;
  // CNXN, AUTH (signature, then the public key when the device does not know
  // ours: `fragt_nutzer` is called each time the device has to ask the user).
  virtual void verbinde(const AdbSchluessel& schluessel, double transport_frist_s, double auth_frist_s,
                        const std::function<void()>& fragt_nutzer) = 0;
  // The output of "shell:<befehl>" until the device closes the stream. The
  // times count from the call: `lese_frist_s` for the whole command,
  // `transport_frist_s` for opening its stream (push alike).
  virtual std::string shell(const std::string& befehl, double transport_frist_s, double lese_frist_s) = 0;
  // Sends a local file over the sync service (mode 0644, mtime of the file).
  virtual void push(const std::string& lokal, const std::string& ziel, double transport_frist_s,
                    double lese_frist_s) = 0;
  virtual void schliesse() = 0;
};
using AdbGeraeteFabrik = std::function<std::unique_ptr<AdbGeraet>()>;

// Our ADB-over-TCP client for ip:port; `transport_frist_s` bounds connect.
std::unique_ptr<AdbGeraet> adb_tcp_geraet(const std::string& ip, int port, double transport_frist_s = 30);

// ------------------------------------------------------------ the interface

class AdbZugang {
 public:
  virtual ~AdbZugang() = default;
  virtual void verbinde(const Bestaetigung& auf_bestaetigung = {}, double frist_s = 60) = 0;
  // Output text, empty when there is none.
  virtual std::string shell(const std::string& befehl, double lese_frist_s = 60, double transport_frist_s = 60) = 0;
  // Installs or replaces the app package at the local path.
  virtual void installiere(const std::string& apk_pfad) = 0;
  // Output of "getprop {name}", trimmed.
  virtual std::string getprop(const std::string& name);
  // getprop "ro.product.model".
  virtual std::string modell();
  virtual void schliesse() = 0;
};

// Result of one run of a program: exit code and combined output.
using AdbLauf = ProgrammLauf;
// Runs an argument list (program first), with `eingabe` as its standard input
// when given (else /dev/null), for at most `frist_s` seconds, and returns exit
// code and output.
using AdbLaeufer = std::function<AdbLauf(const std::vector<std::string>& argumente,
                                         const std::optional<std::string>& eingabe, double frist_s)>;

// The default adb program. Linux (and other non-Windows systems):
// ~/Android/Sdk/platform-tools/adb when that file exists, else "adb" from PATH.
// Windows: %LOCALAPPDATA%\Android\Sdk\platform-tools\adb.exe (home when unset).
std::string standard_adb_programm();

// The fixed command line of `AdbExe::shell`: the device's shell reads one line
// from its standard input and runs it, so the real command (which may carry a
// one-time code) never stands in a local process's argument list.
inline constexpr const char* ADB_SHELL_LESER = "IFS= read -r tarnello_befehl && eval \"$tarnello_befehl\"";

// A free TCP port on 127.0.0.1 (bound to port 0 and let go again), absent
// when none can be had.
std::optional<int> freier_loopback_port();

// Drives the external adb program. It runs an adb server of its own on a
// loopback port of its own (every command gets "-P <port>" right after the
// program), never the user's on 5037, and stops it when the operation ends:
// the server would otherwise outlive us, keep reconnecting to the stick (a
// TV asks the user again) and stay open to every local account.
class AdbExe : public AdbZugang {
 public:
  AdbExe(std::string ip, int port = 5555, std::string programm = "adb");
  // Stops our server.
  ~AdbExe() override;
  AdbExe(const AdbExe&) = delete;
  AdbExe& operator=(const AdbExe&) = delete;

  // Every run of the program, and the waits between them, end by `frist_s`;
  // a failed connect then stops our server, with a short time of its own.
  void verbinde(const Bestaetigung& auf_bestaetigung = {}, double frist_s = 60) override;
  // A run of the program for at most `lese_frist_s`.
  std::string shell(const std::string& befehl, double lese_frist_s = 60, double transport_frist_s = 60) override;
  void installiere(const std::string& apk_pfad) override;
  // Stops our server ("kill-server" on our port); the next command starts a
  // new one on a newly chosen port.
  void schliesse() override;

  const std::string& ziel() const { return ziel_; }
  const std::string& programm() const { return programm_; }

  // The destructor still runs it (to stop our server): what it refers to must
  // live longer than this object.
  AdbLaeufer laeufer = [](const std::vector<std::string>& a, const std::optional<std::string>& e, double f) {
    return fuehre_programm_aus(a, f, e);
  };
  std::function<void(double)> schlafe;  // default: real sleeping
  std::function<double()> uhr;          // default: monotonic clock in seconds
  // The port of our next server, asked once per server; default: freier_loopback_port.
  std::function<std::optional<int>()> waehle_port;

 private:
  // The program, "-P" and our server's port (chosen now when there is none), then `rest`.
  std::vector<std::string> aufruf(std::initializer_list<std::string> rest);
  void verbinde_programm(const Bestaetigung& auf_bestaetigung, double frist_s);
  void stoppe_server() noexcept;

  std::string ziel_;      // "{ip}:{port}"
  std::string programm_;
  std::optional<int> server_port_;  // set from the first command on our server until it is stopped
};

// Speaks ADB itself; falls back to `fallback` only on VerbindungsFehler.
class Adb : public AdbZugang {
 public:
  explicit Adb(std::string ip, int port = 5555, std::optional<std::string> schluessel_pfad = std::nullopt,
               std::shared_ptr<AdbZugang> fallback = nullptr);
  ~Adb() override;
  Adb(const Adb&) = delete;
  Adb& operator=(const Adb&) = delete;

  void verbinde(const Bestaetigung& auf_bestaetigung = {}, double frist_s = 60) override;
  std::string shell(const std::string& befehl, double lese_frist_s = 60, double transport_frist_s = 60) override;
  void installiere(const std::string& apk_pfad) override;
  void schliesse() override;

  enum class Aktiv { keine, selbst, fallback };
  Aktiv aktiv() const { return aktiv_; }

  // Default: our TCP client for ip:port with a transport time-out of 30 s.
  AdbGeraeteFabrik fabrik;
  // Absent: made from the key file (provided first) when connecting.
  std::shared_ptr<AdbSchluessel> signer;

 private:
  void schliesse_verbindung() noexcept;

  std::string ip_;
  int port_;
  std::optional<std::string> schluessel_pfad_;
  std::shared_ptr<AdbZugang> fallback_;
  std::unique_ptr<AdbGeraet> verbindung_;
  Aktiv aktiv_ = Aktiv::keine;
};

}  // namespace tarnello
