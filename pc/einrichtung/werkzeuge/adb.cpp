#include "einrichtung/werkzeuge/adb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/basis/krypto.h"
#include "core/basis/uhr.h"
#include "core/basis/utf8.h"
#include "core/system/datei.h"
#include "core/system/netz.h"
#include "core/system/pfade.h"
#include "core/system/plattform.h"
#include "einrichtung/werkzeuge/adb_protokoll.h"


namespace tarnello {

namespace fs = std::filesystem;

namespace {

std::string heim() {
  const auto h = sys::heimordner();
  return h ? h->string() : ".";
}

std::string nutzer_am_rechner() {
  return sys::benutzername().value_or("unknown") + "@" + sys::rechnername().value_or("unknown");
}

std::string trimme(std::string_view s) {
  const auto leer = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && leer(s.front())) s.remove_prefix(1);
  while (!s.empty() && leer(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string klein(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool enthaelt(const std::string& s, std::string_view t) { return s.find(t) != std::string::npos; }

// "Installation fehlgeschlagen: " with the last line of the trimmed output.
[[noreturn]] void installation_fehlgeschlagen(const std::string& ausgabe) {
  const std::string t = trimme(ausgabe);
  std::string letzte = t.empty() ? "?" : t.substr(t.find_last_of('\n') == std::string::npos ? 0 : t.find_last_of('\n') + 1);
  letzte = trimme(letzte);
  if (letzte.empty()) letzte = "?";
  throw AdbFehler(utf8::kuerze("Installation fehlgeschlagen: " + letzte, 200));
}

struct BnFrei {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFrei>;
struct CtxFrei {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Writes a new file (never an existing one) with mode 0600.
void schreibe_neu(const std::string& pfad, std::string_view inhalt) { sys::schreibe_neu(pfad, inhalt, 0600); }

std::string oeffentlich_datei_text(const AdbSchluessel& s) { return s.oeffentlich() + "\n"; }

}  // namespace

// ---------------------------------------------------------------- key files

AdbSchluessel::AdbSchluessel(void* pkey) : pkey_(pkey) {}
AdbSchluessel::~AdbSchluessel() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::shared_ptr<AdbSchluessel> AdbSchluessel::lade(const std::string& privat_pfad) {
  FILE* f = std::fopen(privat_pfad.c_str(), "rb");
  if (!f) throw AdbFehler("ADB-Schluessel nicht lesbar (Dateifehler)");
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!k) throw AdbFehler("ADB-Schluessel nicht lesbar (Formatfehler)");
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA || EVP_PKEY_get_bits(k) != 2048) {
    EVP_PKEY_free(k);
    throw AdbFehler("ADB-Schluessel nicht lesbar (Formatfehler)");
  }
  return std::shared_ptr<AdbSchluessel>(new AdbSchluessel(k));
}

std::shared_ptr<AdbSchluessel> AdbSchluessel::erzeuge() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) throw Fehler("RSA");
  return std::shared_ptr<AdbSchluessel>(new AdbSchluessel(k));
}

std::string AdbSchluessel::privat_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(pkey_), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    throw Fehler("PEM");
  }
  char* daten = nullptr;
  const long laenge = BIO_get_mem_data(bio, &daten);
  std::string pem(daten, static_cast<std::size_t>(laenge));
  BIO_free(bio);
  return pem;
}

std::string AdbSchluessel::signiere(std::string_view token) const {
  auto* k = static_cast<EVP_PKEY*>(pkey_);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  std::string sig;
  std::size_t laenge = 0;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_sign(ctx, nullptr, &laenge, reinterpret_cast<const unsigned char*>(token.data()),
                          token.size()) == 1;
  if (ok) {
    sig.resize(laenge);
    ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &laenge,
                       reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
    sig.resize(laenge);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw AdbProtokollFehler("Signatur");
  return sig;
}

std::string AdbSchluessel::oeffentlich() const {
  // Android's layout: word count, n0inv = -1/n mod 2^32, n, rr = 2^4096 mod n
  // (both as little-endian 32-bit words, least significant first), exponent.
  constexpr int WORTE = 64;
  auto* k = static_cast<EVP_PKEY*>(pkey_);
  BIGNUM *n_roh = nullptr, *e_roh = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n_roh) != 1 ||
      EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e_roh) != 1) {
    BN_free(n_roh);
    throw AdbFehler("ADB-Schluessel nicht lesbar (Formatfehler)");
  }
  Bn n(n_roh), e(e_roh);
  std::unique_ptr<BN_CTX, CtxFrei> ctx(BN_CTX_new());
  Bn r32(BN_new()), rr(BN_new()), n0inv(BN_new()), rest(BN_new());
  BN_set_bit(r32.get(), 32);
  BN_mod(rest.get(), n.get(), r32.get(), ctx.get());
  BN_mod_inverse(n0inv.get(), rest.get(), r32.get(), ctx.get());
  BN_sub(n0inv.get(), r32.get(), n0inv.get());
  BN_set_bit(rr.get(), 4096);
  BN_mod(rr.get(), rr.get(), n.get(), ctx.get());

  std::string s(4 + 4 + 4 * WORTE * 2 + 4, '\0');
  auto setze32 = [&](std::size_t pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  setze32(0, WORTE);
  setze32(4, static_cast<std::uint32_t>(BN_get_word(n0inv.get())));
  BN_bn2lebinpad(n.get(), reinterpret_cast<unsigned char*>(s.data() + 8), 4 * WORTE);
  BN_bn2lebinpad(rr.get(), reinterpret_cast<unsigned char*>(s.data() + 8 + 4 * WORTE), 4 * WORTE);
  setze32(8 + 8 * WORTE, static_cast<std::uint32_t>(BN_get_word(e.get())));
  return base64(s) + " " + nutzer_am_rechner();
}

std::string eigener_schluessel_pfad() {
  if constexpr (sys::WINDOWS) {
    const fs::path basis = sys::programmdaten().value_or(fs::path(heim()) / "AppData" / "Roaming");
    return (basis / "Tarnello" / "adbkey").string();
  }
  return (fs::path(heim()) / ".config" / "tarnello" / "adbkey").string();
}

std::string waehle_schluessel_pfad() {
  const std::string standard = (fs::path(heim()) / ".android" / "adbkey").string();
  std::error_code f;
  if (fs::exists(standard, f) && fs::exists(standard + ".pub", f)) return standard;
  return eigener_schluessel_pfad();
}

void stelle_schluessel_bereit(const std::string& pfad) {
  const std::string pub = pfad + ".pub";
  std::error_code f;
  if (fs::exists(pfad, f) && fs::exists(pub, f)) return;
  try {
    const fs::path ordner = fs::path(pfad).parent_path();
    if (!ordner.empty() && !fs::exists(ordner)) {
      fs::path teil;
      for (const auto& stueck : ordner) {
        teil /= stueck;
        if (fs::exists(teil)) continue;
        if (const auto f = sys::lege_ordner_an(teil, 0700); f && f != std::errc::file_exists)
          throw std::system_error(f);
      }
    }
    if (fs::exists(pfad)) {
      // An existing private key is never touched: only its public half is written.
      schreibe_neu(pub, oeffentlich_datei_text(*AdbSchluessel::lade(pfad)));
    } else {
      // The files get their mode at creation: the umask belongs to the whole
      // process, and another thread may be creating files right now.
      const auto schluessel = AdbSchluessel::erzeuge();
      std::string pem = schluessel->privat_pem();
      try {
        schreibe_neu(pfad, pem);
      } catch (...) {
        OPENSSL_cleanse(pem.data(), pem.size());
        throw;
      }
      OPENSSL_cleanse(pem.data(), pem.size());
      fs::remove(pub);
      schreibe_neu(pub, oeffentlich_datei_text(*schluessel));
    }
  } catch (const std::exception& e) {
    throw AdbFehler("ADB-Schluessel konnte nicht angelegt werden (" + art(e) + ")");
  }
  std::error_code egal;
  fs::permissions(pfad, fs::perms::owner_read | fs::perms::owner_write, egal);
}

// -------------------------------------------------------------- interface

std::string AdbZugang::getprop(const std::string& name) { return trimme(shell("getprop " + name)); }
std::string AdbZugang::modell() { return getprop("ro.product.model"); }

std::unique_ptr<AdbGeraet> adb_tcp_geraet(const std::string& ip, int port, double transport_frist_s) {
  return std::make_unique<adb::Verbindung>(adb::tcp_transport(ip, port, transport_frist_s));
}

// ------------------------------------------------------------ the program

std::string standard_adb_programm() {
  if constexpr (sys::WINDOWS) {
    const fs::path basis = sys::lokale_programmdaten().value_or(fs::path(heim()));
    return (basis / "Android" / "Sdk" / "platform-tools" / "adb.exe").string();
  }
  const fs::path sdk = fs::path(heim()) / "Android" / "Sdk" / "platform-tools" / "adb";
  std::error_code f;
  if (fs::is_regular_file(sdk, f)) return sdk.string();
  return "adb";
}

namespace {

// Words by the usual shell quoting rules (quotes, backslashes); absent when a
// quote is left open (such a command is refused before anything runs).
std::optional<std::vector<std::string>> woerter(const std::string& s) {
  std::vector<std::string> w;
  std::string akt;
  bool im_wort = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (im_wort) w.push_back(std::move(akt));
      akt.clear();
      im_wort = false;
    } else if (c == '\'') {
      const auto ende = s.find('\'', i + 1);
      if (ende == std::string::npos) return std::nullopt;
      akt.append(s, i + 1, ende - i - 1);
      i = ende;
      im_wort = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size() && std::strchr("\\\"$`\n", s[j + 1])) ++j;
        akt.push_back(s[j]);
      }
      if (j >= s.size()) return std::nullopt;
      i = j;
      im_wort = true;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      akt.push_back(s[++i]);
      im_wort = true;
    } else {
      akt.push_back(c);
      im_wort = true;
    }
  }
  if (im_wort) w.push_back(std::move(akt));
  return w;
}

std::string ganze_sekunden(double s) { return std::to_string(static_cast<long long>(s)); }

// Our client's install: upload and "pm install" within one end time.
constexpr double UPLOAD_FRIST_S = 120;
constexpr double INSTALL_FRIST_S = 300;
constexpr double AUFRAEUM_FRIST_S = 30;
// One run of "adb install" (push and install in one).
constexpr double EXE_INSTALL_FRIST_S = 180;
// "kill-server" on our own server: it answers at once when it runs at all.
constexpr double EXE_STOPP_FRIST_S = 10;

}  // namespace

std::optional<int> freier_loopback_port() {
  const sys::Ergebnis<sys::Socket> s = sys::Socket::tcp();
  if (!s || !s.wert.binde(sys::Adresse::v4(sys::IPV4_LOOPBACK, 0))) return std::nullopt;
  const sys::Ergebnis<sys::Adresse> a = s.wert.lokale_adresse();
  if (!a || a.wert.port == 0) return std::nullopt;
  return a.wert.port;
}

AdbExe::AdbExe(std::string ip, int port, std::string programm)
    : schlafe([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }),
      uhr(monoton_jetzt),
      waehle_port(freier_loopback_port),
      ziel_(ip + ":" + std::to_string(port)),
      programm_(std::move(programm)) {}

AdbExe::~AdbExe() { stoppe_server(); }

// The port goes on every command line instead of ANDROID_ADB_SERVER_PORT:
// the environment belongs to the whole (threaded) process.
std::vector<std::string> AdbExe::aufruf(std::initializer_list<std::string> rest) {
  if (!server_port_) {
    const std::optional<int> p = waehle_port ? waehle_port() : std::nullopt;
    if (!p || *p <= 0 || *p > 65535) throw AdbFehler("Kein freier Port fuer den adb-Server");
    server_port_ = *p;
  }
  std::vector<std::string> a = {programm_, "-P", std::to_string(*server_port_)};
  a.insert(a.end(), rest);
  return a;
}

void AdbExe::stoppe_server() noexcept {
  if (!server_port_) return;
  try {
    laeufer({programm_, "-P", std::to_string(*server_port_), "kill-server"}, std::nullopt, EXE_STOPP_FRIST_S);
  } catch (...) {
    // nothing more to do about a server that will not stop
  }
  server_port_.reset();
}

void AdbExe::schliesse() { stoppe_server(); }

void AdbExe::verbinde(const Bestaetigung& auf_bestaetigung, double frist_s) {
  try {
    verbinde_programm(auf_bestaetigung, frist_s);
  } catch (...) {
    // A server left running would keep knocking at the stick.
    stoppe_server();
    throw;
  }
}

void AdbExe::verbinde_programm(const Bestaetigung& auf_bestaetigung, double frist_s) {
  const double ende = uhr() + frist_s;
  const auto rest = [&] { return std::max(0.0, ende - uhr()); };
  const auto zeit_um = [&] {
    return AdbFehler("Keine Bestaetigung am Fernseher innerhalb von " + ganze_sekunden(frist_s) + " s");
  };
  bool gefragt = false;
  for (bool erster = true;; erster = false) {
    if (!erster && rest() <= 0) throw zeit_um();
    std::string aus = klein(laeufer(aufruf({"connect", ziel_}), std::nullopt, rest()).ausgabe);
    if (enthaelt(aus, "connected to") && !enthaelt(aus, "unable") && !enthaelt(aus, "failed")) {
      const AdbLauf zustand = laeufer(aufruf({"-s", ziel_, "get-state"}), std::nullopt, rest());
      aus = klein(zustand.ausgabe);
      if (zustand.code == 0 && enthaelt(aus, "device") && !enthaelt(aus, "unauthorized")) return;
    }
    if (!enthaelt(aus, "unauthorized") && !enthaelt(aus, "failed to authenticate")) {
      // a run cut off at the end while the user is being asked
      if (gefragt && rest() <= 0) throw zeit_um();
      throw AdbFehler("adb connect zu " + ziel_ + " fehlgeschlagen (ADB-Debugging im Stick aktiviert? IP richtig?)");
    }
    if (!gefragt) {
      gefragt = true;
      if (auf_bestaetigung) auf_bestaetigung();
    }
    if (rest() <= 0) throw zeit_um();
    schlafe(std::min(3.0, rest()));
  }
}

// Every shell command takes the same path, not only those that carry a code:
// one path is one behaviour to test, and no caller has to know which of its
// commands are secret. The command goes to the device verbatim, as our own
// client sends it, instead of being split here and joined again by adb
// without its quotes. The device's shell reads it as one line from standard
// input: that works with both shell protocols (the old one cannot tell the
// device that standard input ended, and its interactive form echoes on a
// terminal), and with the newer one adb's exit code is the command's.
std::string AdbExe::shell(const std::string& befehl, double lese_frist_s, double) {
  // An unbalanced quote would swallow the line end; a second line would not
  // be read at all.
  if (!woerter(befehl) || befehl.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    throw AdbFehler("adb shell fehlgeschlagen");
  const AdbLauf l = laeufer(aufruf({"-s", ziel_, "shell", ADB_SHELL_LESER}), befehl + "\n", lese_frist_s);
  if (l.code != 0) throw AdbFehler("adb shell fehlgeschlagen");
  return l.ausgabe;
}

void AdbExe::installiere(const std::string& apk_pfad) {
  const AdbLauf l = laeufer(aufruf({"-s", ziel_, "install", "-r", apk_pfad}), std::nullopt, EXE_INSTALL_FRIST_S);
  if (l.code != 0 || !enthaelt(klein(l.ausgabe), "success")) installation_fehlgeschlagen(l.ausgabe);
}

// ----------------------------------------------------------------- Adb

Adb::Adb(std::string ip, int port, std::optional<std::string> schluessel_pfad, std::shared_ptr<AdbZugang> fallback)
    : ip_(std::move(ip)), port_(port), schluessel_pfad_(std::move(schluessel_pfad)), fallback_(std::move(fallback)) {
  fabrik = [this] { return adb_tcp_geraet(ip_, port_, 30); };
}

Adb::~Adb() {
  try {
    schliesse();
  } catch (...) {
  }
}

void Adb::verbinde(const Bestaetigung& auf_bestaetigung, double frist_s) {
  try {
    // A fallback still active from before ends first (its adb server with it).
    if (aktiv_ == Aktiv::fallback && fallback_) fallback_->schliesse();
    if (verbindung_) verbindung_->schliesse();
    verbindung_.reset();
    aktiv_ = Aktiv::keine;
    if (!signer) {
      try {
        const std::string pfad = schluessel_pfad_ ? *schluessel_pfad_ : waehle_schluessel_pfad();
        stelle_schluessel_bereit(pfad);
        signer = AdbSchluessel::lade(pfad);
      } catch (const std::exception& e) {
        const auto* a = dynamic_cast<const AdbFehler*>(&e);
        throw VerbindungsFehler("ADB-Schluessel nicht nutzbar (" + (a ? std::string("AdbFehler") : art(e)) + ")");
      }
    }
    bool gefragt = false;
    auto fragt = [&] {
      if (gefragt) return;
      gefragt = true;
      if (auf_bestaetigung) auf_bestaetigung();
    };
    try {
      verbindung_ = fabrik();
      verbindung_->verbinde(*signer, 30, frist_s, fragt);
    } catch (const AdbZeitFehler&) {
      if (gefragt)
        throw AdbFehler("Keine Bestaetigung am Fernseher innerhalb von " + ganze_sekunden(frist_s) + " s");
      throw VerbindungsFehler("ADB antwortet nicht");
    } catch (const AdbSchluesselAbgelehnt&) {
      throw VerbindungsFehler("ADB-Schluessel nicht nutzbar");
    } catch (const AdbSocketFehler& e) {
      throw VerbindungsFehler("Verbindung zu " + ip_ + ":" + std::to_string(port_) + " fehlgeschlagen (" + art(e) + ")");
    } catch (const AdbFehler&) {
      throw;
    } catch (const std::exception& e) {
      throw VerbindungsFehler(std::string("ADB-Client fehlgeschlagen (") + art(e) + ")");
    }
    aktiv_ = Aktiv::selbst;
  } catch (const VerbindungsFehler&) {
    schliesse_verbindung();
    if (!fallback_) throw;
    fallback_->verbinde(auf_bestaetigung, frist_s);
    aktiv_ = Aktiv::fallback;
  } catch (...) {
    schliesse_verbindung();
    throw;
  }
}

void Adb::schliesse_verbindung() noexcept {
  if (!verbindung_) return;
  try {
    verbindung_->schliesse();
  } catch (...) {
  }
  verbindung_.reset();
}

std::string Adb::shell(const std::string& befehl, double lese_frist_s, double transport_frist_s) {
  if (aktiv_ == Aktiv::fallback) return fallback_->shell(befehl, lese_frist_s, transport_frist_s);
  if (!verbindung_ || aktiv_ != Aktiv::selbst) throw AdbFehler("Nicht verbunden");
  try {
    return verbindung_->shell(befehl, transport_frist_s, lese_frist_s);
  } catch (const AdbFehler&) {
    throw;
  } catch (const std::exception& e) {
    throw AdbFehler("adb shell fehlgeschlagen (" + art(e) + ")");
  }
}

void Adb::installiere(const std::string& apk_pfad) {
  if (aktiv_ == Aktiv::fallback) return fallback_->installiere(apk_pfad);
  if (!verbindung_ || aktiv_ != Aktiv::selbst) throw AdbFehler("Nicht verbunden");
  // One end for upload and install together; each step gets what is left.
  const double ende = monoton_jetzt() + INSTALL_FRIST_S;
  const auto rest = [ende](double hoechstens) { return std::clamp(ende - monoton_jetzt(), 0.0, hoechstens); };
  try {
    const double f = rest(UPLOAD_FRIST_S);
    verbindung_->push(apk_pfad, GERAET_APK, f, f);
  } catch (const std::exception& e) {
    throw AdbFehler("APK-Upload fehlgeschlagen (" + art(e) + ")");
  }
  std::string ausgabe;
  std::exception_ptr fehler;
  try {
    const double f = rest(INSTALL_FRIST_S);
    ausgabe = shell(std::string("pm install -r ") + GERAET_APK, f, f);
  } catch (...) {
    fehler = std::current_exception();
  }
  try {
    // The clean-up runs even when the time is up, with a short time of its own.
    shell(std::string("rm -f ") + GERAET_APK, AUFRAEUM_FRIST_S, AUFRAEUM_FRIST_S);
  } catch (...) {
  }
  if (fehler) std::rethrow_exception(fehler);
  if (!enthaelt(klein(ausgabe), "success")) installation_fehlgeschlagen(ausgabe);
}

void Adb::schliesse() {
  if (aktiv_ == Aktiv::fallback && fallback_) fallback_->schliesse();
  schliesse_verbindung();
  aktiv_ = Aktiv::keine;
}

}  // namespace tarnello
