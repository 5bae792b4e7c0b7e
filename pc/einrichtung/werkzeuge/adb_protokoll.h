#pragma once
// The wire side of our ADB client: messages (24-byte little-endian header plus
// data), the byte transport beneath them and the connection with its streams.
// Everything a device sends is outside input: lengths are checked against the
// agreed maximum before anything is allocated, and every read has a time-out.
// Each operation (connect, shell, push) has one end time, fixed at its start:
// a device that keeps sending something does not keep an operation alive.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "einrichtung/werkzeuge/adb.h"

namespace tarnello::adb {

inline constexpr std::uint32_t A_CNXN = 0x4e584e43;
inline constexpr std::uint32_t A_AUTH = 0x48545541;
inline constexpr std::uint32_t A_OPEN = 0x4e45504f;
inline constexpr std::uint32_t A_OKAY = 0x59414b4f;
inline constexpr std::uint32_t A_CLSE = 0x45534c43;
inline constexpr std::uint32_t A_WRTE = 0x45545257;

inline constexpr std::uint32_t VERSION = 0x01000001;  // from here on the checksum is not checked
inline constexpr std::uint32_t VERSION_MIT_PRUEFSUMME = 0x01000000;
inline constexpr std::uint32_t MAX_ANGEBOT = 1024 * 1024;  // what we offer in CNXN
inline constexpr std::uint32_t MAX_VOR_CNXN = 4096;        // bound until the device has answered
inline constexpr std::uint32_t MAX_MINDESTENS = 1024;      // a device offering less is refused
inline constexpr std::uint32_t SYNC_DATEN_MAX = 64 * 1024;
inline constexpr std::size_t SHELL_AUSGABE_MAX = 4 * 1024 * 1024;
inline constexpr std::uint32_t TOKEN_GROESSE = 20;

inline constexpr std::uint32_t AUTH_TOKEN = 1;
inline constexpr std::uint32_t AUTH_SIGNATURE = 2;
inline constexpr std::uint32_t AUTH_RSAPUBLICKEY = 3;

struct Nachricht {
  std::uint32_t befehl = 0, arg0 = 0, arg1 = 0;
  std::string daten;
};

// Header and data of one message, with the byte-sum checksum (accepted by old
// and new devices alike).
std::string kodiere(const Nachricht& n);

// A byte stream with a time-out per call. Failures: AdbZeitFehler when the
// time is up, AdbSocketFehler when the peer is gone or the socket fails.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void schreibe(std::string_view daten, double frist_s) = 0;
  virtual void lies(char* ziel, std::size_t n, double frist_s) = 0;
  virtual void schliesse() = 0;
};

// TCP to an IPv4 address; connect bounded by `frist_s`.
std::unique_ptr<Transport> tcp_transport(const std::string& ip, int port, double frist_s);

// One ADB connection over a transport: the protocol client behind `Adb`.
class Verbindung : public AdbGeraet {
 public:
  explicit Verbindung(std::unique_ptr<Transport> transport);
  ~Verbindung() override;

  void verbinde(const AdbSchluessel& schluessel, double transport_frist_s, double auth_frist_s,
                const std::function<void()>& fragt_nutzer) override;
  std::string shell(const std::string& befehl, double transport_frist_s, double lese_frist_s) override;
  void push(const std::string& lokal, const std::string& ziel, double transport_frist_s,
            double lese_frist_s) override;
  // Sends the bytes of `quelle` (read in pieces by the callback until it
  // gives an empty piece) as the file `ziel` over the sync service.
  void push_strom(const std::function<std::string()>& quelle, const std::string& ziel, std::uint32_t modus,
                  std::uint32_t mtime, double transport_frist_s, double lese_frist_s);
  void schliesse() override;

  // One message; its data never exceeds max_daten().
  Nachricht lies_nachricht(double frist_s);
  std::uint32_t max_daten() const { return max_daten_; }
  bool verbunden() const { return verbunden_; }

  // Monotonic seconds; the end times of the operations are on this clock.
  std::function<double()> uhr;

 private:
  // Time left until `ende` (never below zero).
  double rest(double ende) const;
  Nachricht lies_bis(double ende);
  void sende(std::uint32_t befehl, std::uint32_t arg0, std::uint32_t arg1, std::string_view daten,
             double ende);
  // Opens a stream to `dienst`; the device's id for it.
  std::uint32_t oeffne(std::uint32_t lokal, const std::string& dienst, double ende);

  std::unique_ptr<Transport> transport_;
  std::uint32_t version_ = VERSION;
  std::uint32_t max_daten_ = MAX_VOR_CNXN;
  std::uint32_t naechste_id_ = 1;
  bool verbunden_ = false;
};

}  // namespace tarnello::adb
