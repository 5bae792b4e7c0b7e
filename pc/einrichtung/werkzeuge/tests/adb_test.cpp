// ADB access without a device: key files, the protocol client against
// scripted device bytes, Adb's failure mapping and fallback with a scripted
// device, AdbExe with a scripted program; the TCP transport only for what
// a script cannot show (a connect that times out).
#include "einrichtung/werkzeuge/adb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/basis/krypto.h"
#include "core/system/netz.h"
#include "einrichtung/werkzeuge/adb_protokoll.h"
#include "einrichtung/werkzeuge/adb_speicher_transport.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The key files in a home folder of their own: $HOME, POSIX modes and the
// umask, Linux's side.
#ifndef _WIN32
std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
mode_t modus(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

#endif

std::shared_ptr<AdbSchluessel> test_schluessel() {
  static auto k = AdbSchluessel::erzeuge();
  return k;
}

#ifndef _WIN32

class HeimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char muster[] = "/tmp/adb_test_XXXXXX";
    heim_ = ::mkdtemp(muster);
    alt_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", heim_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", alt_.c_str(), 1);
    fs::remove_all(heim_);
  }
  fs::path heim_;
  std::string alt_;
};

// ---------------------------------------------------------------- key files

TEST_F(HeimTest, NeuerSchluesselMitRechtenUndAndroidFormat) {
  const fs::path pfad = eigener_schluessel_pfad();
  EXPECT_EQ(pfad, heim_ / ".config/tarnello/adbkey");
  EXPECT_EQ(waehle_schluessel_pfad(), pfad.string());
  stelle_schluessel_bereit(pfad);
  EXPECT_EQ(modus(pfad.parent_path()), 0700u);
  EXPECT_EQ(modus(heim_ / ".config"), 0700u);
  EXPECT_EQ(modus(pfad), 0600u);
  EXPECT_THAT(lies(pfad), HasSubstr("-----BEGIN PRIVATE KEY-----"));

  // The public file: base64 of the 524-byte struct, a space, user@host.
  const std::string pub = lies(pfad.string() + ".pub");
  const auto leer = pub.find(' ');
  ASSERT_NE(leer, std::string::npos);
  EXPECT_THAT(pub.substr(leer + 1), HasSubstr("@"));
  const auto roh = von_base64(pub.substr(0, leer));
  ASSERT_TRUE(roh);
  ASSERT_EQ(roh->size(), 524u);
  auto wort = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>((*roh)[4 * i + b]);
    return v;
  };
  EXPECT_EQ(wort(0), 64u);
  EXPECT_EQ(static_cast<std::uint32_t>(wort(1) * wort(2)), 0xffffffffu);  // n0inv * n[0] = -1 mod 2^32
  EXPECT_EQ(wort(130), 65537u);
  EXPECT_EQ(pub.substr(0, pub.size() - 1), AdbSchluessel::lade(pfad)->oeffentlich());
}

TEST_F(HeimTest, VorhandenerPrivaterSchluesselBleibtUndBekommtSeineOeffentlicheDatei) {
  const fs::path pfad = heim_ / "k" / "adbkey";
  stelle_schluessel_bereit(pfad);
  const std::string privat = lies(pfad), pub = lies(pfad.string() + ".pub");
  fs::remove(pfad.string() + ".pub");
  stelle_schluessel_bereit(pfad);
  EXPECT_EQ(lies(pfad), privat);
  EXPECT_EQ(lies(pfad.string() + ".pub"), pub);
  // Both present: nothing is touched, not even a .pub that does not match.
  std::ofstream(pfad.string() + ".pub") << "anders\n";
  stelle_schluessel_bereit(pfad);
  EXPECT_EQ(lies(pfad), privat);
  EXPECT_EQ(lies(pfad.string() + ".pub"), "anders\n");
}

TEST_F(HeimTest, SchluesselDesStandardwerkzeugsNurMitSeinerOeffentlichenDatei) {
  fs::create_directories(heim_ / ".android");
  stelle_schluessel_bereit(heim_ / ".android/adbkey");
  fs::remove(heim_ / ".android/adbkey.pub");
  EXPECT_EQ(waehle_schluessel_pfad(), eigener_schluessel_pfad());
  stelle_schluessel_bereit(heim_ / ".android/adbkey");
  EXPECT_EQ(waehle_schluessel_pfad(), (heim_ / ".android/adbkey").string());

  // Adb with the standard key: it is used, no own key is created.
  Adb adb("127.0.0.1", 5555);
  bool gelesen = false;
  adb.fabrik = [&]() -> std::unique_ptr<AdbGeraet> {
    gelesen = true;
    throw AdbSocketFehler("x");
  };
  EXPECT_THROW(adb.verbinde(), VerbindungsFehler);
  EXPECT_TRUE(gelesen);
  EXPECT_FALSE(fs::exists(eigener_schluessel_pfad()));
}

// The process's umask as the kernel shows it ("Umask:" in /proc/self/status).
std::string umask_jetzt() {
  std::ifstream f("/proc/self/status");
  for (std::string z; std::getline(f, z);)
    if (z.rfind("Umask:", 0) == 0) return z.substr(z.find_first_not_of(" \t", 6));
  return "?";
}

// The umask belongs to the whole process: while one thread generates the key,
// another creating a file must not get a narrowed mask. The key gets its
// modes from its creation on under any loose mask.
TEST_F(HeimTest, SchluesselModiUnterLockererUmaskOhneSieZuAendern) {
  for (const mode_t maske : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(maske);
    const mode_t vorher = ::umask(maske);
    const std::string erwartet = umask_jetzt();
    std::atomic<bool> fertig{false};
    std::set<std::string> gesehen;
    std::thread beobachter([&] {
      while (!fertig) gesehen.insert(umask_jetzt());
    });
    const fs::path ordner = heim_ / ("maske" + std::to_string(maske));
    const fs::path pfad = ordner / "tief" / "adbkey";
    try {
      stelle_schluessel_bereit(pfad.string());
    } catch (...) {
      ADD_FAILURE() << "Schluessel nicht angelegt";
    }
    fertig = true;
    beobachter.join();
    EXPECT_EQ(::umask(vorher), maske);
    EXPECT_EQ(gesehen, std::set<std::string>{erwartet});
    EXPECT_EQ(modus(ordner), 0700u);
    EXPECT_EQ(modus(pfad.parent_path()), 0700u);
    EXPECT_EQ(modus(pfad), 0600u);
    EXPECT_EQ(modus(pfad.string() + ".pub"), 0600u);
  }
}

TEST_F(HeimTest, SchluesselOhneMoeglichenOrdnerIstAdbFehlerMitArt) {
  std::ofstream(heim_ / "datei") << "x";
  try {
    stelle_schluessel_bereit((heim_ / "datei" / "adbkey").string());
    FAIL();
  } catch (const VerbindungsFehler&) {
    FAIL() << "kein Verbindungsfehler";
  } catch (const AdbFehler& e) {
    EXPECT_STREQ(e.what(), "ADB-Schluessel konnte nicht angelegt werden (Systemfehler)");
  }
  // Adb turns it into a connection failure (which may fall back).
  Adb adb("127.0.0.1", 5555, (heim_ / "datei" / "adbkey").string());
  try {
    adb.verbinde();
    FAIL();
  } catch (const VerbindungsFehler& e) {
    EXPECT_STREQ(e.what(), "ADB-Schluessel nicht nutzbar (AdbFehler)");
  }
}
#endif

// ------------------------------------------------------------ the protocol

std::string nachricht(std::uint32_t befehl, std::uint32_t a0, std::uint32_t a1, std::string daten = "") {
  return adb::kodiere({befehl, a0, a1, std::move(daten)});
}
std::string cnxn(std::uint32_t max = 256 * 1024, std::uint32_t version = adb::VERSION) {
  return nachricht(adb::A_CNXN, version, max, std::string("device::\0", 9));
}
std::string token() { return nachricht(adb::A_AUTH, adb::AUTH_TOKEN, 0, std::string(20, 'T')); }

struct Lauf {
  std::string gesendet;
  std::size_t groesster = 0;
  std::unique_ptr<adb::Verbindung> v;
  explicit Lauf(std::string geraet) {
    v = std::make_unique<adb::Verbindung>(
        std::make_unique<adb::SpeicherTransport>(std::move(geraet), &gesendet, &groesster));
  }
};

// The messages the client sent, decoded.
std::vector<adb::Nachricht> gesendet(const std::string& s) {
  std::vector<adb::Nachricht> r;
  std::size_t pos = 0;
  while (pos + 24 <= s.size()) {
    adb::Nachricht n;
    auto w = [&](std::size_t o) {
      std::uint32_t v = 0;
      for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(s[pos + o + b]);
      return v;
    };
    n.befehl = w(0);
    n.arg0 = w(4);
    n.arg1 = w(8);
    const std::uint32_t l = w(12);
    n.daten = s.substr(pos + 24, l);
    pos += 24 + l;
    r.push_back(n);
  }
  return r;
}

TEST(AdbProtokoll, AnmeldungSignaturDannOeffentlicherSchluessel) {
  // The device refuses the signature (second token), then accepts the key.
  Lauf l(token() + token() + cnxn(4096));
  int gefragt = 0;
  l.v->verbinde(*test_schluessel(), 1, 1, [&] { ++gefragt; });
  EXPECT_EQ(gefragt, 1);
  EXPECT_EQ(l.v->max_daten(), 4096u);
  const auto m = gesendet(l.gesendet);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].befehl, adb::A_CNXN);
  EXPECT_EQ(m[0].arg0, adb::VERSION);
  EXPECT_EQ(m[0].arg1, adb::MAX_ANGEBOT);
  EXPECT_EQ(m[1].arg0, adb::AUTH_SIGNATURE);
  EXPECT_EQ(m[1].daten, test_schluessel()->signiere(std::string(20, 'T')));
  EXPECT_EQ(m[1].daten.size(), 256u);
  EXPECT_EQ(m[2].arg0, adb::AUTH_RSAPUBLICKEY);
  EXPECT_EQ(m[2].daten, test_schluessel()->oeffentlich() + std::string(1, '\0'));
}

TEST(AdbProtokoll, FeindlicheNachrichtenScheiternOhneGrosseSpeicheranforderung) {
  const std::uint32_t riesig = 0xffffffffu;
  auto kopf = [](std::uint32_t befehl, std::uint32_t laenge, std::uint32_t magie) {
    std::string s = nachricht(befehl, 0, 0);
    for (int i = 0; i < 4; ++i) s[12 + i] = static_cast<char>(laenge >> (8 * i));
    for (int i = 0; i < 4; ++i) s[20 + i] = static_cast<char>(magie >> (8 * i));
    return s;
  };
  std::string alte_summe = nachricht(adb::A_CNXN, adb::VERSION_MIT_PRUEFSUMME, 4096, "device::");
  alte_summe[16] ^= 1;
  const struct {
    const char* name;
    std::string geraet;
  } faelle[] = {
      {"Laenge 2^32-1", kopf(adb::A_AUTH, riesig, adb::A_AUTH ^ 0xffffffffu)},
      {"Laenge ueber dem Angebot vor CNXN", kopf(adb::A_CNXN, adb::MAX_VOR_CNXN + 1, adb::A_CNXN ^ 0xffffffffu)},
      {"falsche Kennung", kopf(adb::A_CNXN, 0, 0x12345678)},
      {"unbekannter Befehl", kopf(0x434e5953, 0, 0x434e5953 ^ 0xffffffffu)},
      {"Token falscher Laenge", nachricht(adb::A_AUTH, adb::AUTH_TOKEN, 0, "kurz")},
      {"winzige Nutzlast", cnxn(16)},
      {"Daten vor CNXN", nachricht(adb::A_WRTE, 1, 1, "x")},
      {"stummes Geraet", ""},
  };
  for (const auto& f : faelle) {
    Lauf l(f.geraet);
    EXPECT_ANY_THROW(l.v->verbinde(*test_schluessel(), 1, 1, {})) << f.name;
    EXPECT_LE(l.groesster, adb::MAX_VOR_CNXN) << f.name;
    EXPECT_FALSE(l.v->verbunden()) << f.name;
  }
  {
    // An old device's checksum is checked.
    Lauf l(token() + alte_summe);
    EXPECT_THROW(l.v->verbinde(*test_schluessel(), 1, 1, {}), AdbProtokollFehler);
  }
  {
    // After CNXN the agreed maximum (4096) bounds every message.
    Lauf l(cnxn(4096) + kopf(adb::A_WRTE, 4097, adb::A_WRTE ^ 0xffffffffu));
    l.v->verbinde(*test_schluessel(), 1, 1, {});
    EXPECT_THROW(l.v->shell("echo", 1, 1), AdbProtokollFehler);
    EXPECT_LE(l.groesster, 4096u);
  }
}

TEST(AdbProtokoll, ShellStroeme) {
  const std::string ok = nachricht(adb::A_OKAY, 7, 1);
  {
    // Pieces of a stream never opened are skipped; the answer ends with CLSE.
    Lauf l(cnxn() + ok + nachricht(adb::A_WRTE, 9, 99, "fremd") + nachricht(adb::A_WRTE, 7, 1, "hal") +
           nachricht(adb::A_OKAY, 7, 1) + nachricht(adb::A_WRTE, 7, 1, "lo\n") + nachricht(adb::A_CLSE, 7, 1));
    l.v->verbinde(*test_schluessel(), 1, 1, {});
    EXPECT_EQ(l.v->shell("echo hallo", 1, 1), "hallo\n");
    const auto m = gesendet(l.gesendet);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[1].befehl, adb::A_OPEN);
    EXPECT_EQ(m[1].arg0, 1u);
    EXPECT_EQ(m[1].daten, std::string("shell:echo hallo\0", 17));
    EXPECT_EQ(m.back().befehl, adb::A_CLSE);
    EXPECT_EQ(m.back().arg0, 1u);
    EXPECT_EQ(m.back().arg1, 7u);
  }
  const struct {
    const char* name;
    std::string antwort;
  } fehler[] = {
      {"Daten vor OKAY", nachricht(adb::A_WRTE, 7, 1, "x")},
      {"Dienst abgelehnt", nachricht(adb::A_CLSE, 0, 1)},
      {"fremde Kennung", ok + nachricht(adb::A_WRTE, 8, 1, "x")},
      {"neues CNXN", ok + cnxn()},
      {"kein Ende", ok + nachricht(adb::A_WRTE, 7, 1, "x")},
  };
  for (const auto& f : fehler) {
    Lauf l(cnxn() + f.antwort);
    l.v->verbinde(*test_schluessel(), 1, 1, {});
    EXPECT_ANY_THROW(l.v->shell("echo", 1, 1)) << f.name;
  }
}

std::string sync_antwort(const char* id, std::uint32_t n, const std::string& rest = "") {
  std::string s(id, 4);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(n >> (8 * i)));
  return s + rest;
}

TEST(AdbProtokoll, SyncSendetInStueckenBisZumMaximumUndWartetAufOkay) {
  // 150000 bytes in DATA pieces of at most 64 KiB, carried in WRTE of at most 4096 bytes.
  const std::string inhalt(150000, 'a');
  std::string geraet = cnxn(4096) + nachricht(adb::A_OKAY, 7, 1);
  const std::size_t sync_bytes = 8 + std::string("/data/local/tmp/x,33188").size() + 3 * 8 + inhalt.size() + 8;
  const std::size_t wrte = (sync_bytes + 4095) / 4096;
  for (std::size_t i = 0; i < wrte; ++i) geraet += nachricht(adb::A_OKAY, 7, 1);
  geraet += nachricht(adb::A_WRTE, 7, 1, sync_antwort("OKAY", 0));
  Lauf l(geraet);
  l.v->verbinde(*test_schluessel(), 1, 1, {});
  bool gegeben = false;
  l.v->push_strom([&]() -> std::string { return std::exchange(gegeben, true) ? "" : inhalt; }, "/data/local/tmp/x",
                  0100644, 1234, 1, 1);
  std::string strom;
  std::size_t anzahl = 0;
  for (const auto& m : gesendet(l.gesendet)) {
    if (m.befehl != adb::A_WRTE) continue;
    EXPECT_LE(m.daten.size(), 4096u);
    strom += m.daten;
    ++anzahl;
  }
  EXPECT_EQ(anzahl, wrte + 1);  // and QUIT
  EXPECT_EQ(strom.substr(0, 8 + 23), sync_antwort("SEND", 23, "/data/local/tmp/x,33188"));
  std::size_t pos = 31, daten = 0;
  while (strom.compare(pos, 4, "DATA") == 0) {
    const std::uint32_t n = static_cast<unsigned char>(strom[pos + 4]) | static_cast<unsigned char>(strom[pos + 5]) << 8 |
                            static_cast<unsigned char>(strom[pos + 6]) << 16;
    EXPECT_LE(n, 65536u);
    daten += n;
    pos += 8 + n;
  }
  EXPECT_EQ(daten, inhalt.size());
  EXPECT_EQ(strom.substr(pos), sync_antwort("DONE", 1234) + sync_antwort("QUIT", 0));
}

TEST(AdbProtokoll, SyncAntwortenDesGeraets) {
  const std::string ok = nachricht(adb::A_OKAY, 7, 1);
  auto wrte = [](const std::string& d) { return nachricht(adb::A_WRTE, 7, 1, d); };
  const struct {
    const char* name;
    std::string nach_open;
    bool gelingt;
  } faelle[] = {
      {"OKAY in zwei Stuecken", ok + ok + wrte("OK") + wrte(std::string("AY\0\0\0\0", 6)), true},
      {"FAIL mit Text", ok + ok + wrte(sync_antwort("FAIL", 4, "nein")), false},
      {"FAIL mit Laenge 2^32-1", ok + ok + wrte(sync_antwort("FAIL", 0xffffffffu)), false},
      {"FAIL vor dem Ende", ok + wrte(sync_antwort("FAIL", 1, "x")), false},
      {"unbekannte Antwort", ok + ok + wrte(sync_antwort("WHAT", 0)), false},
      {"Strom geschlossen", ok + nachricht(adb::A_CLSE, 7, 1), false},
      {"keine Antwort", ok + ok, false},
  };
  for (const auto& f : faelle) {
    Lauf l(cnxn(4096) + f.nach_open);
    l.v->verbinde(*test_schluessel(), 1, 1, {});
    bool gegeben = false;
    auto quelle = [&]() -> std::string { return std::exchange(gegeben, true) ? "" : "inhalt"; };
    if (f.gelingt) {
      EXPECT_NO_THROW(l.v->push_strom(quelle, "/x", 0100644, 0, 1, 1)) << f.name;
    } else {
      EXPECT_ANY_THROW(l.v->push_strom(quelle, "/x", 0100644, 0, 1, 1)) << f.name;
    }
    EXPECT_LE(l.groesster, 4096u) << f.name;
  }
}

// A device that keeps the client busy: after its first bytes it sends one
// small message every 50 ms for as long as it lasts (20 s), on a clock that
// moves only while the client waits for the next bytes.
class TroepfelTransport : public adb::Transport {
 public:
  TroepfelTransport(std::string anfang, std::string tropfen, double& jetzt)
      : bereit_(std::move(anfang)), tropfen_(std::move(tropfen)), jetzt_(jetzt), naechster_(jetzt + TAKT_S),
        schluss_(jetzt + DAUER_S) {}
  static constexpr double TAKT_S = 0.05, DAUER_S = 20;

  void schreibe(std::string_view, double) override {}
  void lies(char* ziel, std::size_t n, double frist_s) override {
    while (bereit_.size() - pos_ < n) {
      if (naechster_ > schluss_ || naechster_ - jetzt_ > frist_s) {
        jetzt_ += frist_s;
        throw AdbZeitFehler("Zeitueberschreitung");
      }
      jetzt_ = std::max(jetzt_, naechster_);
      naechster_ += TAKT_S;
      bereit_ += tropfen_;
      ++tropfen_gesendet;
    }
    std::memcpy(ziel, bereit_.data() + pos_, n);
    pos_ += n;
  }
  void schliesse() override {}
  int tropfen_gesendet = 0;

 private:
  std::string bereit_;
  std::size_t pos_ = 0;
  std::string tropfen_;
  double& jetzt_;
  double naechster_, schluss_;
};

TEST(AdbProtokoll, EinGeraetDasImmerWiederEtwasSendetHaeltKeineOperationUeberIhrEnde) {
  const std::string ok = nachricht(adb::A_OKAY, 7, 1);
  const struct {
    const char* name;
    std::string nach_cnxn, tropfen;
    bool push;
  } faelle[] = {
      {"shell: Bestaetigungen im offenen Strom", ok, ok, false},
      {"shell: fremde Stroeme vor dem OKAY", "", nachricht(adb::A_WRTE, 9, 99, "x"), false},
      {"push: fremde Stroeme vor der Antwort", ok, nachricht(adb::A_WRTE, 9, 99, "x"), true},
  };
  for (const auto& f : faelle) {
    double jetzt = 1000;
    auto transport = std::make_unique<TroepfelTransport>(cnxn(4096) + f.nach_cnxn, f.tropfen, jetzt);
    TroepfelTransport& t = *transport;
    adb::Verbindung v(std::move(transport));
    v.uhr = [&] { return jetzt; };
    v.verbinde(*test_schluessel(), 1, 1, {});
    const double start = jetzt;
    if (f.push) {
      bool gegeben = false;
      auto quelle = [&]() -> std::string { return std::exchange(gegeben, true) ? "" : "inhalt"; };
      EXPECT_THROW(v.push_strom(quelle, "/x", 0100644, 0, 0.5, 0.5), AdbZeitFehler) << f.name;
    } else {
      EXPECT_THROW(v.shell("echo", 0.5, 0.5), AdbZeitFehler) << f.name;
    }
    // Well above 0.5 s, well below the 20 s the device would go on for.
    EXPECT_LE(jetzt - start, 3.0) << f.name << ", " << t.tropfen_gesendet << " Nachrichten";
  }
}

#ifndef _WIN32  // counts Linux's descriptor table
std::size_t offene_deskriptoren() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(AdbProtokoll, ZeitueberschreitungBeimVerbindenLaesstKeinenDeskriptorOffen) {
  // A listener whose queue is full drops further SYNs: a connect to it times
  // out, and all of it stays on loopback.
  sys::Ergebnis<sys::Socket> lauscher = sys::Socket::tcp();
  ASSERT_TRUE(lauscher);
  ASSERT_TRUE(lauscher.wert.binde(sys::Adresse::v4(sys::IPV4_LOOPBACK)));
  ASSERT_TRUE(lauscher.wert.lausche(0));
  const sys::Adresse ziel = lauscher.wert.lokale_adresse().wert;
  std::vector<sys::Socket> fuellung;
  bool voll = false;
  for (int i = 0; i < 8 && !voll; ++i) {
    sys::Ergebnis<sys::Socket> s = sys::Socket::tcp();
    ASSERT_TRUE(s);
    const sys::Ergebnis<> r = s.wert.verbinde(ziel, 0.3);
    voll = !r && r.fehler->art == sys::Fehlerart::zeit;
    if (r) fuellung.push_back(std::move(s.wert));
  }
  ASSERT_TRUE(voll) << "die Warteschlange des Lauschers wurde nicht voll";

  const std::size_t vorher = offene_deskriptoren();
  for (int i = 0; i < 3; ++i) EXPECT_THROW(adb::tcp_transport("127.0.0.1", ziel.port, 0.2), AdbZeitFehler);
  EXPECT_EQ(offene_deskriptoren(), vorher);
}
#endif

// ------------------------------------------------- Adb with a scripted device

struct Skript {
  std::function<void(const std::function<void()>&)> verbinde = [](const std::function<void()>&) {};
  std::function<std::string(const std::string&)> shell = [](const std::string&) { return std::string(); };
  std::function<void(const std::string&, const std::string&)> push = [](const std::string&, const std::string&) {};
  std::vector<std::string> befehle;
  int geschlossen = 0;
};

class SkriptGeraet : public AdbGeraet {
 public:
  explicit SkriptGeraet(Skript& s) : s_(s) {}
  void verbinde(const AdbSchluessel&, double transport, double, const std::function<void()>& fragt) override {
    EXPECT_EQ(transport, 30);
    s_.verbinde(fragt);
  }
  std::string shell(const std::string& b, double, double) override {
    s_.befehle.push_back(b);
    return s_.shell(b);
  }
  void push(const std::string& l, const std::string& z, double t, double r) override {
    EXPECT_EQ(t, 120);
    EXPECT_EQ(r, 120);
    s_.befehle.push_back("push " + z);
    s_.push(l, z);
  }
  void schliesse() override { ++s_.geschlossen; }

 private:
  Skript& s_;
};

class ZaehlZugang : public AdbZugang {
 public:
  void verbinde(const Bestaetigung& b, double frist_s) override {
    ++verbunden;
    frist = frist_s;
    if (b) b();
  }
  std::string shell(const std::string& b, double, double) override { return "fallback:" + b; }
  void installiere(const std::string&) override { ++installiert; }
  void schliesse() override { ++geschlossen; }
  int verbunden = 0, installiert = 0, geschlossen = 0;
  double frist = 0;
};

std::unique_ptr<Adb> skript_adb(Skript& s, std::shared_ptr<AdbZugang> fallback = nullptr) {
  auto a = std::make_unique<Adb>("10.1.2.3", 5555, std::nullopt, std::move(fallback));
  a->signer = test_schluessel();
  a->fabrik = [&s] { return std::make_unique<SkriptGeraet>(s); };
  return a;
}

TEST(Adb, VerbindungsfehlerUndIhreMeldungen) {
  const struct {
    const char* name;
    std::function<void(const std::function<void()>&)> verhalten;
    bool verbindungsfehler;
    const char* meldung;
  } faelle[] = {
      {"stumm", [](auto&) { throw AdbZeitFehler("t"); }, true, "ADB antwortet nicht"},
      {"nie bestaetigt",
       [](auto& f) {
         f();
         f();
         throw AdbZeitFehler("t");
       },
       false, "Keine Bestaetigung am Fernseher innerhalb von 7 s"},
      {"abgelehnt", [](auto&) { throw AdbSchluesselAbgelehnt("a"); }, true, "ADB-Schluessel nicht nutzbar"},
      {"Socket", [](auto&) { throw AdbSocketFehler("geheimes Detail"); }, true,
       "Verbindung zu 10.1.2.3:5555 fehlgeschlagen (AdbSocketFehler)"},
      {"Protokoll", [](auto&) { throw AdbProtokollFehler("geheimes Detail"); }, true,
       "ADB-Client fehlgeschlagen (AdbProtokollFehler)"},
  };
  for (const auto& f : faelle) {
    Skript s;
    s.verbinde = f.verhalten;
    int bestaetigungen = 0;
    // Without fallback the failure itself.
    auto a = skript_adb(s);
    try {
      a->verbinde([&] { ++bestaetigungen; }, 7.9);
      ADD_FAILURE() << f.name;
    } catch (const VerbindungsFehler& e) {
      EXPECT_TRUE(f.verbindungsfehler) << f.name;
      EXPECT_STREQ(e.what(), f.meldung) << f.name;
    } catch (const AdbFehler& e) {
      EXPECT_FALSE(f.verbindungsfehler) << f.name;
      EXPECT_STREQ(e.what(), f.meldung) << f.name;
      EXPECT_EQ(bestaetigungen, 1) << f.name;
    }
    EXPECT_EQ(a->aktiv(), Adb::Aktiv::keine);
    EXPECT_EQ(s.geschlossen, 1) << f.name;  // the failed connection is not left open
    EXPECT_THROW(a->shell("echo"), AdbFehler);

    // With fallback: only a connection failure switches, with the same callback and time.
    auto z = std::make_shared<ZaehlZugang>();
    auto b = skript_adb(s, z);
    bestaetigungen = 0;
    if (f.verbindungsfehler) {
      b->verbinde([&] { ++bestaetigungen; }, 7.9);
      EXPECT_EQ(z->verbunden, 1) << f.name;
      EXPECT_EQ(z->frist, 7.9);
      EXPECT_EQ(bestaetigungen, 1);
      EXPECT_EQ(b->aktiv(), Adb::Aktiv::fallback);
      EXPECT_EQ(b->shell("echo"), "fallback:echo");
      b->installiere("/x.apk");
      EXPECT_EQ(z->installiert, 1);
      b->schliesse();
      EXPECT_EQ(z->geschlossen, 1);
      EXPECT_EQ(b->aktiv(), Adb::Aktiv::keine);
    } else {
      EXPECT_THROW(b->verbinde([&] { ++bestaetigungen; }, 7.9), AdbFehler);
      EXPECT_EQ(z->verbunden, 0) << f.name;
    }
  }
}

TEST(Adb, InstallationLoeschtDasPaketImmerUndMeldetDieLetzteZeile) {
  const std::string lang(300, 'x');
  const struct {
    const char* name;
    std::string ausgabe;
    bool pm_wirft;
    std::string meldung;  // empty: success
  } faelle[] = {
      {"Erfolg", "Success\n", false, ""},
      {"Erfolg klein", "\tsuccess", false, ""},
      {"Fehlerzeile", "Performing\nFailure [INSTALL_FAILED_OLDER_SDK]\n\n", false,
       "Installation fehlgeschlagen: Failure [INSTALL_FAILED_OLDER_SDK]"},
      {"leer", "", false, "Installation fehlgeschlagen: ?"},
      {"lang", lang, false, ("Installation fehlgeschlagen: " + lang).substr(0, 200)},
      {"pm scheitert", "", true, "adb shell fehlgeschlagen (AdbSocketFehler)"},
  };
  for (const auto& f : faelle) {
    Skript s;
    s.shell = [&](const std::string& b) -> std::string {
      if (b.rfind("pm ", 0) == 0 && f.pm_wirft) throw AdbSocketFehler("weg");
      if (b.rfind("rm ", 0) == 0) throw AdbSocketFehler("auch weg");
      return f.ausgabe;
    };
    auto a = skript_adb(s);
    a->verbinde();
    try {
      a->installiere("/tmp/paket.apk");
      EXPECT_EQ(f.meldung, "") << f.name;
    } catch (const AdbFehler& e) {
      EXPECT_EQ(e.what(), f.meldung) << f.name;
    }
    EXPECT_EQ(s.befehle, (std::vector<std::string>{"push /data/local/tmp/tarnello.apk",
                                                   "pm install -r /data/local/tmp/tarnello.apk",
                                                   "rm -f /data/local/tmp/tarnello.apk"}))
        << f.name;
  }
  // A failed upload installs nothing.
  Skript s;
  s.push = [](auto&, auto&) { throw AdbZeitFehler("t"); };
  auto a = skript_adb(s);
  a->verbinde();
  try {
    a->installiere("/tmp/paket.apk");
    FAIL();
  } catch (const AdbFehler& e) {
    EXPECT_STREQ(e.what(), "APK-Upload fehlgeschlagen (AdbZeitFehler)");
  }
  EXPECT_EQ(s.befehle.size(), 1u);
}

TEST(Adb, ShellGetpropModellUndSchliessen) {
  Skript s;
  s.shell = [](const std::string& b) -> std::string {
    if (b == "getprop ro.product.model") return "  AFTMM\r\n";
    if (b == "kaputt") throw std::runtime_error("Text mit Geheimnis");
    return "";
  };
  auto a = skript_adb(s);
  EXPECT_THROW(
      {
        try {
          a->shell("x");
        } catch (const AdbFehler& e) {
          EXPECT_STREQ(e.what(), "Nicht verbunden");
          throw;
        }
      },
      AdbFehler);
  a->verbinde();
  EXPECT_EQ(a->aktiv(), Adb::Aktiv::selbst);
  EXPECT_EQ(a->modell(), "AFTMM");
  EXPECT_EQ(a->shell("still"), "");
  try {
    a->shell("kaputt");
    FAIL();
  } catch (const AdbFehler& e) {
    EXPECT_STREQ(e.what(), "adb shell fehlgeschlagen (Fehler)");
  }
  a->schliesse();
  EXPECT_EQ(s.geschlossen, 1);
  EXPECT_EQ(a->aktiv(), Adb::Aktiv::keine);
  EXPECT_THROW(a->installiere("/x"), AdbFehler);
}

// --------------------------------------------- AdbExe with a scripted program

struct Programm {
  std::vector<std::vector<std::string>> aufrufe;
  std::vector<std::optional<std::string>> eingaben;  // standard input of each call
  std::function<AdbLauf(const std::vector<std::string>&)> antwort;
  // How long a run takes; one that would take its whole limit is cut off there.
  std::function<double(const std::vector<std::string>&)> dauer = [](const auto&) { return 0.0; };
  double jetzt = 100;
  std::vector<double> schlaefe;
  std::vector<std::pair<double, double>> laeufe;  // start and limit of each run
  void binde(AdbExe& e) {
    e.laeufer = [this](const std::vector<std::string>& a, const std::optional<std::string>& eingabe, double frist) {
      aufrufe.push_back(a);
      eingaben.push_back(eingabe);
      laeufe.emplace_back(jetzt, frist);
      if (dauer(a) >= frist) {
        jetzt += frist;
        return AdbLauf{1, "Zeitueberschreitung"};
      }
      jetzt += dauer(a);
      return antwort(a);
    };
    e.uhr = [this] { return jetzt; };
    e.waehle_port = [] { return 41234; };
    e.schlafe = [this](double s) {
      schlaefe.push_back(s);
      jetzt += s;
    };
  }
};

TEST(AdbExe, VerbindenMitConnectUndGetState) {
  const struct {
    const char* name;
    std::string connect, zustand;
    int zustand_code;
    int bestaetigungen;
    std::string meldung;  // empty: connected
  } faelle[] = {
      {"neu", "connected to 10.0.0.9:5555\n", "device\n", 0, 0, ""},
      {"schon da", "already connected to 10.0.0.9:5555\n", "device\n", 0, 0, ""},
      {"unautorisiert", "connected to 10.0.0.9:5555\n", "unauthorized\n", 1, 1,
       "Keine Bestaetigung am Fernseher innerhalb von 10 s"},
      {"Anmeldung gescheitert", "failed to authenticate to 10.0.0.9:5555\n", "", 0, 1,
       "Keine Bestaetigung am Fernseher innerhalb von 10 s"},
      {"nicht erreichbar", "failed to connect to '10.0.0.9:5555': Connection refused\n", "", 0, 0,
       "adb connect zu 10.0.0.9:5555 fehlgeschlagen (ADB-Debugging im Stick aktiviert? IP richtig?)"},
      {"Programm fehlt", "ProgrammNichtGefunden", "", 0, 0,
       "adb connect zu 10.0.0.9:5555 fehlgeschlagen (ADB-Debugging im Stick aktiviert? IP richtig?)"},
  };
  for (const auto& f : faelle) {
    Programm p;
    AdbExe e("10.0.0.9", 5555, "/opt/adb");
    p.binde(e);
    p.antwort = [&](const std::vector<std::string>& a) {
      return a[3] == "connect" ? AdbLauf{0, f.connect} : AdbLauf{f.zustand_code, f.zustand};
    };
    int bestaetigungen = 0;
    try {
      e.verbinde([&] { ++bestaetigungen; }, 10.5);
      EXPECT_EQ(f.meldung, "") << f.name;
    } catch (const AdbFehler& x) {
      EXPECT_EQ(x.what(), f.meldung) << f.name;
    }
    EXPECT_EQ(bestaetigungen, f.bestaetigungen) << f.name;
    EXPECT_EQ(p.aufrufe.at(0), (std::vector<std::string>{"/opt/adb", "-P", "41234", "connect", "10.0.0.9:5555"}));
    if (f.bestaetigungen) {
      // Tries every 3 s until the time is up: at 100, 103, 106, 109, and
      // gives up at the end (110.5), not after a whole pause past it.
      EXPECT_EQ(p.schlaefe, (std::vector<double>{3, 3, 3, 1.5})) << f.name;
      EXPECT_EQ(p.jetzt, 110.5) << f.name;
    }
  }
  // Confirmed on the third try.
  Programm p;
  AdbExe e("10.0.0.9");
  p.binde(e);
  int versuch = 0;
  p.antwort = [&](const std::vector<std::string>& a) {
    if (a[3] == "connect") return AdbLauf{0, ++versuch < 3 ? "failed to authenticate to x" : "connected to x"};
    return AdbLauf{0, "device"};
  };
  int bestaetigungen = 0;
  e.verbinde([&] { ++bestaetigungen; }, 60);
  EXPECT_EQ(bestaetigungen, 1);
  EXPECT_EQ(p.aufrufe.back(), (std::vector<std::string>{"adb", "-P", "41234", "-s", "10.0.0.9:5555", "get-state"}));
}

// A hanging adb run ends at the end of the connect time, not at the runner's
// own limit of 180 s, and so does the pause between two tries.
TEST(AdbExe, VerbindenBleibtMitJedemLaufUndJederPauseInSeinerFrist) {
  const auto ist = [](const char* was) { return [was](const std::vector<std::string>& a) { return a.back() == was; }; };
  const struct {
    const char* name;
    std::function<bool(const std::vector<std::string>&)> haengt;  // this run never ends by itself
    double sonst_s;                                                // the others take this long
    const char* meldung;
  } faelle[] = {
      {"connect haengt", ist("10.0.0.9:5555"), 0,
       "adb connect zu 10.0.0.9:5555 fehlgeschlagen (ADB-Debugging im Stick aktiviert? IP richtig?)"},
      {"get-state haengt", ist("get-state"), 0,
       "adb connect zu 10.0.0.9:5555 fehlgeschlagen (ADB-Debugging im Stick aktiviert? IP richtig?)"},
      {"jeder Lauf 2 s, nie bestaetigt", [](const auto&) { return false; }, 2,
       "Keine Bestaetigung am Fernseher innerhalb von 10 s"},
  };
  for (const auto& f : faelle) {
    Programm p;
    AdbExe e("10.0.0.9");
    p.binde(e);
    p.antwort = [](const std::vector<std::string>& a) {
      return a[3] == "connect" ? AdbLauf{0, "connected to 10.0.0.9:5555\n"} : AdbLauf{0, "unauthorized\n"};
    };
    p.dauer = [&](const std::vector<std::string>& a) { return f.haengt(a) ? 1e9 : f.sonst_s; };
    const double ende = p.jetzt + 10;
    try {
      e.verbinde({}, 10);
      ADD_FAILURE() << f.name;
    } catch (const AdbFehler& x) {
      EXPECT_STREQ(x.what(), f.meldung) << f.name;
    }
    // the connect's own runs; the stop of our server afterwards has a short time of its own
    ASSERT_GE(p.laeufe.size(), 2u);
    EXPECT_EQ(p.aufrufe.back(), (std::vector<std::string>{"adb", "-P", "41234", "kill-server"})) << f.name;
    for (std::size_t i = 0; i + 1 < p.laeufe.size(); ++i) {
      const auto [start, frist] = p.laeufe[i];
      EXPECT_LE(start + frist, ende + 1e-9) << f.name << ": " << frist;
    }
    EXPECT_LE(p.laeufe.back().second, 10) << f.name;
    EXPECT_LE(p.laeufe.back().first, ende + 1e-9) << f.name;
  }
}

// Our own adb server ends with the operation (kill-server on our port, never
// on the user's 5037): after each failed connect, after schliesse and in the
// destructor; a stopped server's port is not used again.
TEST(AdbExe, EigenerServerEndetMitDemVorgang) {
  using Aufrufe = std::vector<std::vector<std::string>>;
  const auto stopp = [](const std::string& port) { return std::vector<std::string>{"adb", "-P", port, "kill-server"}; };
  const auto connect = [](const std::string& port) {
    return std::vector<std::string>{"adb", "-P", port, "connect", "10.0.0.9:5555"};
  };
  const auto get_state = [](const std::string& port) {
    return std::vector<std::string>{"adb", "-P", port, "-s", "10.0.0.9:5555", "get-state"};
  };
  const std::string UNERREICHBAR = "failed to connect to '10.0.0.9:5555': Connection refused\n";
  const struct {
    const char* name;
    std::string connect, zustand;
    std::function<void(AdbExe&)> danach;  // after the connect (which may have failed)
    Aufrufe erwartet;
  } faelle[] = {
      {"nicht erreichbar", UNERREICHBAR, "", {}, {connect("41234"), stopp("41234")}},
      {"nie bestaetigt", "connected to 10.0.0.9:5555\n", "unauthorized\n", {},
       {connect("41234"), get_state("41234"), connect("41234"), get_state("41234"), stopp("41234")}},
      {"verbunden, dann schliesse (zweimal)", "connected to 10.0.0.9:5555\n", "device\n",
       [](AdbExe& e) {
         e.shell("echo x");
         e.schliesse();
         e.schliesse();
       },
       {connect("41234"), get_state("41234"),
        {"adb", "-P", "41234", "-s", "10.0.0.9:5555", "shell", ADB_SHELL_LESER}, stopp("41234")}},
      {"geschlossen, dann neu verbunden", "connected to 10.0.0.9:5555\n", "device\n",
       [](AdbExe& e) {
         e.schliesse();
         e.verbinde({}, 10);
       },
       {connect("41234"), get_state("41234"), stopp("41234"), connect("41235"), get_state("41235"),
        stopp("41235")}},
      {"verbunden, dann zerstoert", "connected to 10.0.0.9:5555\n", "device\n", {},
       {connect("41234"), get_state("41234"), stopp("41234")}},
  };
  for (const auto& f : faelle) {
    Programm p;
    int naechster_port = 41234;
    {
      AdbExe e("10.0.0.9");
      p.binde(e);
      e.waehle_port = [&] { return naechster_port++; };
      p.antwort = [&](const std::vector<std::string>& a) {
        if (a[3] == "connect") return AdbLauf{0, f.connect};
        if (a[3] == "kill-server") return AdbLauf{0, ""};
        return AdbLauf{0, f.zustand};
      };
      try {
        e.verbinde({}, 4);
      } catch (const AdbFehler&) {
      }
      if (f.danach) f.danach(e);
    }
    EXPECT_EQ(p.aufrufe, f.erwartet) << f.name;
    for (const auto& a : p.aufrufe)
      for (const auto& w : a) EXPECT_NE(w, "5037") << f.name;
  }

  // Nothing ran, nothing to stop; no port to be had: nothing runs at all.
  {
    Programm p;
    {
      AdbExe e("10.0.0.9");
      p.binde(e);
      e.schliesse();
    }
    EXPECT_TRUE(p.aufrufe.empty());
    AdbExe e("10.0.0.9");
    p.binde(e);
    e.waehle_port = [] { return std::optional<int>(); };
    try {
      e.verbinde({}, 10);
      ADD_FAILURE();
    } catch (const AdbFehler& x) {
      EXPECT_STREQ(x.what(), "Kein freier Port fuer den adb-Server");
    }
    EXPECT_THROW(e.shell("echo x"), AdbFehler);
    EXPECT_TRUE(p.aufrufe.empty());
  }

  // As Adb's fallback: the server ends when Adb closes, and when Adb connects
  // anew (before the new server starts).
  {
    Programm p;
    int naechster_port = 41234;
    auto exe = std::make_shared<AdbExe>("10.0.0.9");
    p.binde(*exe);
    exe->waehle_port = [&] { return naechster_port++; };
    p.antwort = [](const std::vector<std::string>& a) {
      return a[3] == "connect" ? AdbLauf{0, "connected to 10.0.0.9:5555\n"} : AdbLauf{0, "device\n"};
    };
    Adb a("10.0.0.9", 5555, std::nullopt, exe);
    a.signer = AdbSchluessel::erzeuge();
    a.fabrik = [] () -> std::unique_ptr<AdbGeraet> { throw AdbSocketFehler("ECONNREFUSED"); };
    a.verbinde({}, 10);
    ASSERT_EQ(a.aktiv(), Adb::Aktiv::fallback);
    a.verbinde({}, 10);
    a.schliesse();
    EXPECT_EQ(p.aufrufe, (Aufrufe{connect("41234"), get_state("41234"), stopp("41234"), connect("41235"),
                                  get_state("41235"), stopp("41235")}));
  }
}

TEST(AdbExe, ShellInstallGetprop) {
  Programm p;
  AdbExe e("10.0.0.9");
  p.binde(e);
  AdbLauf naechste{0, ""};
  p.antwort = [&](const std::vector<std::string>&) { return naechste; };

  // The command travels verbatim on standard input, quotes and all; the
  // command line is the same fixed one for every command.
  const std::vector<std::string> SHELL = {"adb", "-P", "41234", "-s", "10.0.0.9:5555", "shell",
                                          "IFS= read -r tarnello_befehl && eval \"$tarnello_befehl\""};
  naechste = {0, "Broadcast completed: result=1\n"};
  const std::string befehl = "am broadcast -n 'a b/.K' --es x \"y \\\"z\\\"\" c\\ d";
  EXPECT_EQ(e.shell(befehl), "Broadcast completed: result=1\n");
  EXPECT_EQ(p.aufrufe.back(), SHELL);
  EXPECT_EQ(p.eingaben.back(), befehl + "\n");
  naechste = {1, "error: closed"};
  try {
    e.shell("echo");
    FAIL();
  } catch (const AdbFehler& x) {
    EXPECT_STREQ(x.what(), "adb shell fehlgeschlagen");
  }
  // a command the device's shell would not read as one complete line runs nothing
  naechste = {0, ""};
  const std::size_t vorher = p.aufrufe.size();
  for (const std::string& kaputt :
       std::vector<std::string>{"echo 'offen", "echo a\nam broadcast", std::string("echo a\0b", 8), "echo a\r"})
    EXPECT_THROW(e.shell(kaputt), AdbFehler) << kaputt;
  EXPECT_EQ(p.aufrufe.size(), vorher);

  naechste = {0, "  AFTMM \n"};
  EXPECT_EQ(e.modell(), "AFTMM");
  EXPECT_EQ(p.aufrufe.back(), SHELL);
  EXPECT_EQ(p.eingaben.back(), "getprop ro.product.model\n");

  naechste = {0, "Performing Streamed Install\nSuccess\n"};
  e.installiere("/tmp/a.apk");
  EXPECT_EQ(p.aufrufe.back(),
            (std::vector<std::string>{"adb", "-P", "41234", "-s", "10.0.0.9:5555", "install", "-r", "/tmp/a.apk"}));
  EXPECT_EQ(p.eingaben.back(), std::nullopt);
  const struct {
    AdbLauf lauf;
    const char* meldung;
  } fehler[] = {
      {{0, "Performing Streamed Install\nadb: failed to install: Failure [X]\n"},
       "Installation fehlgeschlagen: adb: failed to install: Failure [X]"},
      {{1, "Success\n"}, "Installation fehlgeschlagen: Success"},
      {{1, ""}, "Installation fehlgeschlagen: ?"},
  };
  for (const auto& f : fehler) {
    naechste = f.lauf;
    try {
      e.installiere("/tmp/a.apk");
      ADD_FAILURE() << f.meldung;
    } catch (const AdbFehler& x) {
      EXPECT_STREQ(x.what(), f.meldung);
    }
  }
}

#ifndef _WIN32
TEST_F(HeimTest, StandardProgramm) {
  EXPECT_EQ(standard_adb_programm(), "adb");
  fs::create_directories(heim_ / "Android/Sdk/platform-tools");
  std::ofstream(heim_ / "Android/Sdk/platform-tools/adb") << "#!/bin/sh\n";
  EXPECT_EQ(standard_adb_programm(), (heim_ / "Android/Sdk/platform-tools/adb").string());
}
#endif

}  // namespace
}  // namespace tarnello
