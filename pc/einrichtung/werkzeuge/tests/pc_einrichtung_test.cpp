#include "einrichtung/werkzeuge/pc_einrichtung.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/log.h"
#include "tests/fixtures/eigener_ring.h"
#include "tests/fixtures/kamera_double.h"
#include "tests/fixtures/netz.h"
#include "tests/fixtures/programm.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string BENUTZER = "admin";
const std::string PASSWORT = "Gehe1m-Kamera!pw";
const std::string ANDERER_SCHLUESSEL(64, 'a');

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void schreibe(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

mode_t modus(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & (S_IFMT | 07777);
}

Profil profil(const std::string& id, int port, std::vector<std::string> pfade,
              std::vector<std::string> hersteller = {}) {
  Profil p;
  p.id = id;
  p.name = id;
  p.onvif_port = port;
  p.onvif_pfade = std::move(pfade);
  p.hersteller = std::move(hersteller);
  return p;
}

// ---------------------------------------------------------------- candidates

TEST(Kandidaten, ProfileZuerstDannGenerischOhneDoppel) {
  Profile p = {profil("a", 80, {"/onvif/device_service", "/a"}), profil("b", 2020, {"/onvif/device_service"}),
               profil("c", 80, {"/a"})};
  EXPECT_THAT(standard_kandidaten(p),
              ElementsAre(Kandidat{80, "/onvif/device_service"}, Kandidat{80, "/a"},
                          Kandidat{2020, "/onvif/device_service"}, Kandidat{2020, "/onvif/service"},
                          Kandidat{80, "/onvif/service"}, Kandidat{8000, "/onvif/device_service"},
                          Kandidat{8000, "/onvif/service"}, Kandidat{8080, "/onvif/device_service"},
                          Kandidat{8080, "/onvif/service"}));
}

// ---------------------------------------------------------------- camera, against the double

class MitKamera : public ::testing::Test {
 protected:
  void SetUp() override { kamera = std::make_unique<test::KameraDouble>(BENUTZER, PASSWORT); }

  // Refused logins the double saw, by path.
  std::vector<std::string> abgelehnt() const {
    std::vector<std::string> pfade;
    for (const auto& e : kamera->protokoll())
      if (e.value("status", nlohmann::json()) == 401) pfade.push_back(e.at("pfad").get<std::string>());
    return pfade;
  }

  Profile profile = {profil("generic", 80, {"/onvif/device_service"}),
                     profil("doppel", 2020, {"/onvif/device_service"}, {"doppel"})};
  std::unique_ptr<test::KameraDouble> kamera;
};

TEST_F(MitKamera, DritterKandidatAntwortetKleinstesProfilGibtDenStrom) {
  kamera->steuere({{"fehlt", {"/falsch"}}});
  const int zu = testhilfe::freier_port(SOCK_STREAM);
  std::vector<Kandidat> kandidaten = {
      {zu, "/onvif/device_service"}, {kamera->port, "/falsch"}, {kamera->port, "/onvif/device_service"}};
  std::vector<std::string> zeilen;
  Kamera k = ermittle_kamera("127.0.0.1", BENUTZER, PASSWORT, profile, {}, kandidaten, "Tuer",
                             [&](const std::string& z) { zeilen.push_back(z); });
  EXPECT_THAT(zeilen, ElementsAre("Probiere Port " + std::to_string(zu) + " Pfad /onvif/device_service ...",
                                  "Probiere Port " + std::to_string(kamera->port) + " Pfad /falsch ...",
                                  "Probiere Port " + std::to_string(kamera->port) +
                                      " Pfad /onvif/device_service ..."));
  EXPECT_EQ(k.id, "onvif-sn123");
  EXPECT_EQ(k.name, "Tuer");
  EXPECT_EQ(k.ip, "127.0.0.1");
  EXPECT_EQ(k.port, kamera->port);
  EXPECT_EQ(k.pfad, "/onvif/device_service");
  EXPECT_EQ(k.benutzer, BENUTZER);
  EXPECT_EQ(k.profil_id, "doppel");  // "Doppel & Co"
  // 640x360 is the smaller of the double's two profiles (the second one)
  EXPECT_EQ(k.stream_uri, "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=1");
  EXPECT_FALSE(k.ohne_ereignisse);
}

TEST_F(MitKamera, FalschesPasswortKostetJeKandidatHoechstensEineAblehnung) {
  const int zu = testhilfe::freier_port(SOCK_STREAM);
  std::vector<Kandidat> kandidaten = {{kamera->port, "/onvif/device_service"},
                                      {zu, "/onvif/device_service"},
                                      {kamera->port, "/onvif/service"}};
  log::Mitschnitt mitschnitt;
  std::vector<std::string> zeilen;
  try {
    ermittle_kamera("127.0.0.1", BENUTZER, "falsch-" + PASSWORT, profile, {}, kandidaten, "Kamera",
                    [&](const std::string& z) { zeilen.push_back(z); });
    FAIL() << "keine Ablehnung";
  } catch (const EinrichtungsFehler& e) {
    EXPECT_STREQ(e.what(),
                 "Kamera 127.0.0.1 antwortet auf keinem bekannten ONVIF-Port/-Pfad (IP, Benutzer und "
                 "Passwort pruefen; ONVIF in der Kamera-App aktivieren)");
  }
  EXPECT_EQ(zeilen.size(), 3u);
  EXPECT_THAT(abgelehnt(), ElementsAre("/onvif/device_service", "/onvif/service"));
  EXPECT_EQ(kamera->protokoll().size(), 2u);  // nothing else was asked
  EXPECT_THAT(mitschnitt.alles(), Not(HasSubstr(PASSWORT)));
}

// ---------------------------------------------------------------- camera, scripted answers

std::string antwort(const std::string& inhalt) {
  return "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
         "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><env:Body>" +
         inhalt + "</env:Body></env:Envelope>";
}

std::string profil_xml(const std::string& token, int b, int h) {
  return "<trt:Profiles token=\"" + token + "\"><tt:Name>" + token +
         "</tt:Name><tt:VideoEncoderConfiguration><tt:Resolution><tt:Width>" + std::to_string(b) +
         "</tt:Width><tt:Height>" + std::to_string(h) +
         "</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration></trt:Profiles>";
}

// A camera answering from a script: serial number and media profiles given.
KlientFabrik geskriptet(std::string seriennummer, std::string profile_xml, int* anfragen = nullptr) {
  return [=](const std::string& ip, const std::string& b, const std::string& p, int port,
             const std::string& pfad) {
    auto k = std::make_unique<OnvifKlient>(ip, b, p, port, pfad);
    k->http = [=](const HttpAnfrage& a) {
      if (anfragen) ++*anfragen;
      HttpAntwort r;
      r.status = 200;
      const std::string& typ = a.kopf.front().second;
      if (typ.find("GetDeviceInformation") != std::string::npos)
        r.inhalt = antwort("<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer>"
                           "<tds:SerialNumber>" + seriennummer +
                           "</tds:SerialNumber></tds:GetDeviceInformationResponse>");
      else if (typ.find("GetCapabilities") != std::string::npos)
        r.inhalt = antwort("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>http://" +
                           ip + "/media</tt:XAddr></tt:Media></tds:Capabilities>"
                           "</tds:GetCapabilitiesResponse>");
      else if (typ.find("GetProfiles") != std::string::npos)
        r.inhalt = antwort("<trt:GetProfilesResponse>" + profile_xml + "</trt:GetProfilesResponse>");
      else if (typ.find("GetStreamUri") != std::string::npos) {
        auto a_tok = a.inhalt.find("<ProfileToken>");
        auto e_tok = a.inhalt.find("</ProfileToken>");
        std::string token = a.inhalt.substr(a_tok + 14, e_tok - a_tok - 14);
        r.inhalt = antwort("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://" + ip + "/" + token +
                           "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>");
      } else {
        r.status = 400;
      }
      return r;
    };
    return k;
  };
}

TEST(ErmittleKamera, GleichKleineProfileDasErsteGewinntLeereSerieGibtIpKennung) {
  Profile profile = {profil("generic", 80, {"/onvif/device_service"})};
  std::string xml = profil_xml("gross", 1280, 720) + profil_xml("erstes", 640, 360) +
                    profil_xml("zweites", 360, 640) + profil_xml("riesig", 3840, 2160);
  for (std::string serie : {"", "  "}) {
    Kamera k = ermittle_kamera("192.168.1.20", "u", "p", profile, geskriptet(serie, xml),
                               std::vector<Kandidat>{{80, "/onvif/device_service"}});
    EXPECT_EQ(k.stream_uri, "rtsp://192.168.1.20/erstes");
    EXPECT_EQ(k.id, "ip-192-168-1-20");
    EXPECT_EQ(k.profil_id, "generic");
  }
}

TEST(ErmittleKamera, OhneMedienprofile) {
  Profile profile = {profil("generic", 80, {"/onvif/device_service"})};
  EXPECT_THROW(
      {
        try {
          ermittle_kamera("192.168.1.20", "u", "p", profile, geskriptet("X", ""),
                          std::vector<Kandidat>{{80, "/onvif/device_service"}});
        } catch (const EinrichtungsFehler& e) {
          EXPECT_STREQ(e.what(), "Die Kamera meldet keine Stream-Profile");
          throw;
        }
      },
      EinrichtungsFehler);
}

// ---------------------------------------------------------------- credentials file

class Ordner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string muster = (fs::temp_directory_path() / "pc_einrichtung.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
  }
  void TearDown() override { fs::remove_all(ordner); }
  fs::path ordner;
};

using Zugangsdatei = Ordner;

TEST_F(Zugangsdatei, Tabelle) {
  struct Fall {
    std::string text;
    std::string benutzer, passwort;
  };
  const std::vector<Fall> faelle = {
      {"KAMERA_BENUTZER=admin\nKAMERA_PASSWORT=geheim\n", "admin", "geheim"},
      {"KAMERA_BENUTZER=\nTAPO_EMAIL = ich@example.org \nTAPO_PASSWORD=\"a b\"\n", "ich@example.org", "a b"},
      {"# KAMERA_BENUTZER=kommentar\nKAMERA_BENUTZER='chef'\nohne gleich\n\n  KAMERA_PASSWORT = x=y \n",
       "chef", "x=y"},
      {"KAMERA_BENUTZER=erst\nKAMERA_BENUTZER=zweit\r\nKAMERA_PASSWORT=\"'q'\"\r\n", "zweit", "q"},
      {"TAPO_EMAIL=t\nKAMERA_BENUTZER=k\nTAPO_PASSWORD=tp\nKAMERA_PASSWORT=kp", "k", "kp"},
  };
  for (const auto& f : faelle) {
    schreibe(ordner / "z", f.text);
    auto [b, p] = lies_zugangsdatei(ordner / "z");
    EXPECT_EQ(b, f.benutzer) << f.text;
    EXPECT_EQ(p, f.passwort) << f.text;
  }
  for (std::string luecke : {"KAMERA_BENUTZER=a\n", "KAMERA_PASSWORT=a\nKAMERA_BENUTZER=\"\"\n", ""}) {
    schreibe(ordner / "z", luecke);
    try {
      lies_zugangsdatei(ordner / "z");
      ADD_FAILURE() << luecke;
    } catch (const EinrichtungsFehler& e) {
      EXPECT_STREQ(e.what(),
                   "In der Zugangsdatei fehlen KAMERA_BENUTZER/TAPO_EMAIL oder "
                   "KAMERA_PASSWORT/TAPO_PASSWORD");
    }
  }
}

TEST_F(Zugangsdatei, FehlendeDateiUndHeimordner) {
  try {
    lies_zugangsdatei(ordner / "fehlt");
    FAIL();
  } catch (const EinrichtungsFehler& e) {
    EXPECT_EQ(e.what(), "Zugangsdatei " + (ordner / "fehlt").string() + " nicht lesbar");
  }
  schreibe(ordner / "z", "KAMERA_BENUTZER=h\nKAMERA_PASSWORT=p\n");
  const char* alt = std::getenv("HOME");
  std::string heim_vorher = alt ? alt : "";
  setenv("HOME", ordner.c_str(), 1);
  auto [b, p] = lies_zugangsdatei("~/z");
  setenv("HOME", heim_vorher.c_str(), 1);
  EXPECT_EQ(b, "h");
  EXPECT_EQ(p, "p");
}

// ---------------------------------------------------------------- private file

using PrivateDatei = Ordner;

TEST_F(PrivateDatei, NeueDateiIstVonAnfangAn0600AuchUeberEiner0644Datei) {
  const mode_t maske = ::umask(0);  // a loose umask must not widen the mode
  fs::path ziel = ordner / "gruppe.schluessel";
  schreibe(ziel, "alt\n");
  ::chmod(ziel.c_str(), 0644);
  bool gesehen = false;
  detail::schreibe_privat(ziel, "neu\n", [&](const fs::path& temp) {
    gesehen = true;
    EXPECT_EQ(temp.parent_path(), ordner);
    EXPECT_EQ(modus(temp), S_IFREG | 0600);
    EXPECT_EQ(lies(temp), "neu\n");
    EXPECT_EQ(lies(ziel), "alt\n");  // the old file is only replaced, never opened for writing
  });
  ::umask(maske);
  EXPECT_TRUE(gesehen);
  EXPECT_EQ(modus(ziel), S_IFREG | 0600);
  EXPECT_EQ(lies(ziel), "neu\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(ordner), fs::directory_iterator()), 1);
}

TEST_F(PrivateDatei, VerweisAmZielWirdErsetztNichtVerfolgt) {
  fs::path fremd = ordner / "fremd.txt";
  schreibe(fremd, "bleibt");
  ::chmod(fremd.c_str(), 0644);
  fs::path ziel = ordner / "gruppe.schluessel";
  fs::create_symlink(fremd, ziel);
  detail::schreibe_privat(ziel, "neu\n");
  EXPECT_EQ(lies(fremd), "bleibt");
  EXPECT_EQ(modus(fremd), S_IFREG | 0644);
  EXPECT_EQ(modus(ziel), S_IFREG | 0600);
  EXPECT_EQ(lies(ziel), "neu\n");
}

// ---------------------------------------------------------------- whole setup

Platzierungsangabe platzierung(const std::function<void(Platzierungsangabe&)>& setze) {
  Platzierungsangabe p;
  setze(p);
  return p;
}

// A key ring in memory that records every write and can fail on one.
struct Bund {
  std::map<std::string, std::string> eintraege;
  std::vector<std::string>* protokoll = nullptr;
  int schreibfehler_bei = 0;  // the n-th write fails (0: none)
  bool lesefehler = false;
  bool gesperrt = false;  // every read finds the key ring locked
  bool loeschfehler = false;
  int schreibt = 0;

  Schluesselbund bund() {
    return {[this](const std::string& n) -> std::optional<std::string> {
              if (lesefehler) throw GeheimnisFehler("Schluesselbund nicht erreichbar (lesen)");
              if (gesperrt) throw SchluesselbundGesperrt("Schluesselbund ist gesperrt (" + n + " lesen)");
              auto it = eintraege.find(n);
              if (it == eintraege.end()) return std::nullopt;
              return it->second;
            },
            [this](const std::string& n, const std::string& w) {
              if (++schreibt == schreibfehler_bei) throw GeheimnisFehler("Schluesselbund gesperrt");
              if (protokoll) protokoll->push_back("setze " + n);
              eintraege[n] = w;
            },
            [this](const std::string& n) {
              if (loeschfehler) throw GeheimnisFehler("Schluesselbund gesperrt");
              if (protokoll) protokoll->push_back("loesche " + n);
              eintraege.erase(n);
            }};
  }
};

class Einrichtung : public Ordner {
 protected:
  void SetUp() override {
    Ordner::SetUp();
    konfig = ordner / "tarnello" / "konfig.json";
    schluesseldatei = ordner / "tarnello" / "gruppe.schluessel";
    args.name = "Wohnzimmer";
    args.rang = 1;
    args.kamera_ip = "192.168.1.20";
    kamera.id = "onvif-sn1";
    kamera.name = "Tuer";
    kamera.ip = "192.168.1.20";
    kamera.port = 2020;
    kamera.pfad = "/onvif/device_service";
    kamera.benutzer = BENUTZER;
    kamera.profil_id = "tapo";
    kamera.stream_uri = "rtsp://192.168.1.20:554/stream2";
    bund.protokoll = &protokoll;
  }

  PcUmgebung umgebung() {
    PcUmgebung u;
    u.konfig_pfad = konfig;
    u.kamera = kamera;
    u.kamera_passwort = PASSWORT;
    u.ausgabe = [this](const std::string& z) { zeilen.push_back(z); };
    u.ergebnis = &ergebnis;
    u.schluesselbund = bund.bund();
    u.speichere_konfig = [this](const Konfig& k, const fs::path& p) {
      protokoll.push_back("konfig");
      k.speichere(p);
    };
    u.schreibe_schluesseldatei = [this](const fs::path& p, std::string_view t) {
      protokoll.push_back("schluesseldatei");
      detail::schreibe_privat(p, t);
    };
    u.klient_fabrik = [this](const std::string&, const std::string&, const std::string&, int,
                             const std::string&) -> std::unique_ptr<OnvifKlient> {
      ++kamera_kontakte;
      throw OnvifFehler("keine Kamera im Test");
    };
    return u;
  }

  // Everything a user or a log could see in this test.
  std::string alles_sichtbare(const log::Mitschnitt& m) const {
    std::string s = m.alles();
    for (const auto& z : zeilen) s += z + "\n";
    return s + lies(konfig);
  }

  void keine_geheimnisse_in(const std::string& text) const {
    EXPECT_THAT(text, Not(HasSubstr(PASSWORT)));
    for (const auto& [name, wert] : bund.eintraege)
      if (!wert.empty()) {
        EXPECT_THAT(text, Not(HasSubstr(wert))) << name;
      }
    if (auto it = ergebnis.find("pin"); it != ergebnis.end()) {
      EXPECT_THAT(text, Not(HasSubstr(it->second)));
    }
  }

  fs::path konfig, schluesseldatei;
  PcArgs args;
  Kamera kamera;
  Bund bund;
  std::vector<std::string> protokoll, zeilen;
  std::map<std::string, std::string> ergebnis;
  int kamera_kontakte = 0;
};

// A stream address that carries credentials in its query gets a warning
// line, which names no value of the address.
TEST_F(Einrichtung, WarnungBeiZugangsdatenInDerStreamAdresse) {
  kamera.stream_uri = "rtsp://192.168.1.20:554/stream2?user=admin&Password=Geheim-Quer-7";
  richte_pc_ein(args, umgebung());
  ASSERT_GE(zeilen.size(), 3u);
  EXPECT_EQ(zeilen[1],
            "WARNUNG: Die Stream-Adresse der Kamera enthaelt Zugangsdaten als Parameter; sie gehen "
            "nur an die Kamera, stehen aber in der Konfigurationsdatei.");
  for (const auto& z : zeilen) EXPECT_THAT(z, Not(HasSubstr("Geheim-Quer-7")));
}

TEST_F(Einrichtung, ErsteEinrichtungSchreibtInFesterReihenfolge) {
  log::Mitschnitt mitschnitt;
  Konfig k = richte_pc_ein(args, umgebung());
  EXPECT_THAT(protokoll, ElementsAre("setze kamera:onvif-sn1", "setze gruppe", "setze pin_hash",
                                     "schluesseldatei", "konfig"));
  EXPECT_EQ(kamera_kontakte, 0);  // a checked camera is not asked again
  EXPECT_THAT(zeilen, ElementsAre("Kamera erkannt: onvif-sn1 (Profil tapo, Port 2020)",
                                  "Konfiguration gespeichert: " + konfig.string(),
                                  "Neuer Gruppenschluessel liegt in " + schluesseldatei.string() +
                                      ". Fuer jedes weitere Geraet wird er gebraucht (--gruppe-aus DATEI); "
                                      "danach koennen Sie die Datei loeschen."));
  EXPECT_EQ(bund.eintraege.at("kamera:onvif-sn1"), PASSWORT);
  const std::string gruppe = bund.eintraege.at("gruppe");
  EXPECT_EQ(gruppe.size(), 64u);
  EXPECT_EQ(gruppe, hex(*von_hex(gruppe)));  // lower case
  EXPECT_EQ(lies(schluesseldatei), gruppe + "\n");
  EXPECT_EQ(modus(schluesseldatei), S_IFREG | 0600);
  ASSERT_EQ(ergebnis.count("pin"), 1u);
  EXPECT_TRUE(pin_gueltig(ergebnis.at("pin")));
  EXPECT_TRUE(pruefe_pin(ergebnis.at("pin"), bund.eintraege.at("pin_hash")));

  EXPECT_EQ(Konfig::lade(konfig), k);
  EXPECT_EQ(k.geraet_id.size(), 36u);
  EXPECT_EQ(k.geraet_id[14], '4');
  EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, k.geraet_id[19])));
  const std::string erwartet = R"({
  "geraet_id": ")" + k.geraet_id + R"(",
  "name": "Wohnzimmer",
  "rang": 1,
  "kameras": [
    {
      "id": "onvif-sn1",
      "name": "Tuer",
      "ip": "192.168.1.20",
      "port": 2020,
      "pfad": "/onvif/device_service",
      "benutzer": "admin",
      "profil_id": "tapo",
      "stream_uri": "rtsp://192.168.1.20:554/stream2",
      "ohne_ereignisse": false
    }
  ],
  "partner_ips": [],
  "nachlauf_s": 10,
  "panel": null,
  "ecke": "unten-rechts",
  "groesse_prozent": 40,
  "mindestens_s": 15,
  "hoechstens_s": 600
}
)";
  EXPECT_EQ(lies(konfig), erwartet);
  keine_geheimnisse_in(alles_sichtbare(mitschnitt));
}

TEST_F(Einrichtung, ZweiterLaufBehaeltGeraetUndSchluesselErsetztKameraAnIhrerStelle) {
  fs::create_directories(konfig.parent_path());
  Konfig alt;
  alt.geraet_id = "pc-alt";
  alt.name = "Alt";
  alt.kameras = {kamera, kamera};
  alt.kameras[0].id = "vorne";
  alt.kameras[1].name = "Alter Name";
  alt.partner_ips = {"192.168.1.5"};
  alt.platzierung.ecke = "oben-links";
  alt.platzierung.nachlauf_s = 30;
  alt.platzierung.mindestens_s = 5;
  alt.speichere(konfig);
  bund.eintraege["gruppe"] = std::string(64, 'b');
  args.partner = {"192.168.1.7", "192.168.1.8"};
  args.panel = "flur";

  Konfig k = richte_pc_ein(args, umgebung());
  EXPECT_EQ(k.geraet_id, "pc-alt");
  ASSERT_EQ(k.kameras.size(), 2u);
  EXPECT_EQ(k.kameras[0].id, "vorne");
  EXPECT_EQ(k.kameras[1], kamera);
  EXPECT_EQ(k.partner_ips, (std::vector<std::string>{"192.168.1.7", "192.168.1.8"}));
  EXPECT_EQ(k.panel, "flur");
  EXPECT_EQ(k.platzierung.ecke, "oben-links");
  EXPECT_EQ(k.platzierung.nachlauf_s, 30);
  EXPECT_EQ(k.platzierung.mindestens_s, 5);
  EXPECT_EQ(bund.eintraege.at("gruppe"), std::string(64, 'b'));
  EXPECT_FALSE(fs::exists(schluesseldatei));
  EXPECT_EQ(zeilen.size(), 2u);  // no warning, no key file notice

  // a new camera id is appended
  kamera.id = "onvif-sn2";
  richte_pc_ein(args, umgebung());
  EXPECT_EQ(Konfig::lade(konfig).kameras.size(), 3u);
  EXPECT_EQ(Konfig::lade(konfig).kameras.back().id, "onvif-sn2");
}

// A first setup ended (killed) after the key ring took the new key but
// before konfig.json was written, with or without the key file: the next run
// finds the stored key and still delivers the key file the other PCs need.
TEST_F(Einrichtung, UnterbrocheneErsteEinrichtungLiefertDieSchluesseldateiNach) {
  const std::string gespeichert = std::string(64, 'e');
  for (const bool datei_da : {false, true}) {
    SCOPED_TRACE(datei_da);
    fs::remove_all(konfig.parent_path());
    bund.eintraege = {{"gruppe", gespeichert}};
    if (datei_da) {
      fs::create_directories(schluesseldatei.parent_path());
      schreibe(schluesseldatei, gespeichert + "\n");
    }
    zeilen.clear();
    protokoll.clear();
    richte_pc_ein(args, umgebung());
    EXPECT_EQ(bund.eintraege.at("gruppe"), gespeichert);
    ASSERT_TRUE(fs::exists(schluesseldatei));
    EXPECT_EQ(lies(schluesseldatei), gespeichert + "\n");
    EXPECT_EQ(modus(schluesseldatei), S_IFREG | 0600);
    ASSERT_FALSE(zeilen.empty());
    EXPECT_EQ(zeilen.back(), "Neuer Gruppenschluessel liegt in " + schluesseldatei.string() +
                                 ". Fuer jedes weitere Geraet wird er gebraucht (--gruppe-aus DATEI); "
                                 "danach koennen Sie die Datei loeschen.");
    // the next run has its konfig.json: a key file deleted as advised stays gone
    fs::remove(schluesseldatei);
    richte_pc_ein(args, umgebung());
    EXPECT_FALSE(fs::exists(schluesseldatei));
  }
}

TEST_F(Einrichtung, GruppeAusDatei) {
  fs::path datei = ordner / "schluessel.txt";
  const std::string gespeichert = std::string(64, 'c');
  struct Fall {
    std::string inhalt;
    bool warnung;
  };
  // the same key in upper case with white space, then another key
  for (const Fall& f : {Fall{"  " + std::string(64, 'C') + "\n\n", false}, Fall{ANDERER_SCHLUESSEL, true}}) {
    bund.eintraege["gruppe"] = gespeichert;
    zeilen.clear();
    schreibe(datei, f.inhalt);
    args.gruppe_aus = datei;
    richte_pc_ein(args, umgebung());
    const std::string erwartet = f.warnung ? ANDERER_SCHLUESSEL : gespeichert;
    EXPECT_EQ(bund.eintraege.at("gruppe"), erwartet);
    EXPECT_FALSE(fs::exists(schluesseldatei));
    ASSERT_EQ(zeilen.size(), f.warnung ? 3u : 2u);
    if (f.warnung) {
      EXPECT_EQ(zeilen[2], "WARNUNG: Gruppenschluessel ersetzt; dieses Geraet gehoert jetzt zur neuen Gruppe.");
    }
  }
  // adopting into a fresh key ring is no replacement
  bund.eintraege.clear();
  zeilen.clear();
  richte_pc_ein(args, umgebung());
  EXPECT_EQ(zeilen.size(), 2u);
}

TEST_F(Einrichtung, UngueltigeEingabenSchreibenNichts) {
  schreibe(ordner / "kurz", std::string(62, 'a'));
  schreibe(ordner / "nichthex", std::string(64, 'g'));
  struct Fall {
    std::function<void(PcArgs&)> setze;
    std::string meldung;
  };
  const std::vector<Fall> faelle = {
      {[&](PcArgs& a) { a.gruppe_aus = ordner / "fehlt"; },
       "--gruppe-aus " + (ordner / "fehlt").string() +
           ": kein gueltiger Gruppenschluessel (64 Hex-Zeichen erwartet): DateiFehler"},
      {[&](PcArgs& a) { a.gruppe_aus = ordner / "kurz"; },
       "--gruppe-aus " + (ordner / "kurz").string() +
           ": kein gueltiger Gruppenschluessel (64 Hex-Zeichen erwartet): SchluesselFehler"},
      {[&](PcArgs& a) { a.gruppe_aus = ordner / "nichthex"; },
       "--gruppe-aus " + (ordner / "nichthex").string() +
           ": kein gueltiger Gruppenschluessel (64 Hex-Zeichen erwartet): SchluesselFehler"},
      {[](PcArgs& a) { a.platzierung = platzierung([](Platzierungsangabe& p) { p.hoechstens_s = 10; }); },
       "Platzierung ungueltig: mindestens_s darf hoechstens_s nicht uebersteigen"},
      {[](PcArgs& a) { a.platzierung = platzierung([](Platzierungsangabe& p) { p.ecke = "mitte"; }); }, "Platzierung ungueltig: Ecke ungueltig"},
      {[](PcArgs& a) { a.platzierung = platzierung([](Platzierungsangabe& p) { p.groesse_prozent = 51; }); },
       "Platzierung ungueltig: groesse_prozent ausserhalb des erlaubten Bereichs"},
      {[](PcArgs& a) { a.pin = "12345"; }, "Die PIN muss aus 6 Ziffern bestehen"},
      {[](PcArgs& a) { a.pin = "12345a"; }, "Die PIN muss aus 6 Ziffern bestehen"},
  };
  for (const auto& f : faelle) {
    PcArgs a = args;
    f.setze(a);
    try {
      richte_pc_ein(a, umgebung());
      ADD_FAILURE() << f.meldung;
    } catch (const EinrichtungsFehler& e) {
      EXPECT_EQ(e.what(), f.meldung);
    }
    EXPECT_TRUE(protokoll.empty()) << f.meldung;
    EXPECT_FALSE(fs::exists(konfig));
  }
  // the placement failure is of its own kind
  PcArgs a = args;
  a.platzierung = platzierung([](Platzierungsangabe& p) { p.hoechstens_s = 10; });
  EXPECT_THROW(richte_pc_ein(a, umgebung()), PlatzierungFehler);
}

TEST_F(Einrichtung, EigenePinUndLeerePin) {
  args.pin = "012345";
  richte_pc_ein(args, umgebung());
  EXPECT_EQ(ergebnis.at("pin"), "012345");
  EXPECT_TRUE(pruefe_pin("012345", bund.eintraege.at("pin_hash")));
  args.pin = "";
  richte_pc_ein(args, umgebung());
  EXPECT_TRUE(pin_gueltig(ergebnis.at("pin")));
  EXPECT_TRUE(pruefe_pin(ergebnis.at("pin"), bund.eintraege.at("pin_hash")));
}

TEST_F(Einrichtung, SchluesselbundfehlerSetztDieEintraegeDiesesLaufsZurueck) {
  fs::create_directories(konfig.parent_path());
  const std::string alte_konfig = "{\"geraet_id\": \"pc-alt\", \"name\": \"Alt\", \"rang\": 2, "
                                  "\"kameras\": [], \"partner_ips\": []}";
  for (int fehler_bei : {1, 2, 3}) {
    for (bool mit_altem_stand : {false, true}) {
      SCOPED_TRACE("Schreibfehler bei " + std::to_string(fehler_bei) +
                   (mit_altem_stand ? " mit altem Stand" : " ohne alten Stand"));
      bund = Bund{};
      bund.schreibfehler_bei = fehler_bei;
      if (mit_altem_stand) {
        // an earlier setup: the camera entry and the PIN hash exist, the group does not
        bund.eintraege = {{"kamera:onvif-sn1", "altes-pw"}, {"pin_hash", hash_pin("111111")}, {"x", "y"}};
        schreibe(konfig, alte_konfig);
      } else {
        fs::remove(konfig);
      }
      const auto vorher = bund.eintraege;
      protokoll.clear();
      try {
        richte_pc_ein(args, umgebung());
        ADD_FAILURE() << "kein Fehler";
      } catch (const EinrichtungsFehler& e) {
        EXPECT_STREQ(e.what(), "Schluesselbund nicht verfuegbar (GeheimnisFehler); es wurde nichts gespeichert");
      }
      EXPECT_EQ(bund.eintraege, vorher);
      EXPECT_EQ(fs::exists(konfig), mit_altem_stand);
      if (mit_altem_stand) {
        EXPECT_EQ(lies(konfig), alte_konfig);
      }
      EXPECT_FALSE(fs::exists(schluesseldatei));
      EXPECT_THAT(protokoll, Not(::testing::Contains("konfig")));
      EXPECT_TRUE(ergebnis.empty());
    }
  }
}

TEST_F(Einrichtung, SchluesselbundNichtLesbar) {
  bund.lesefehler = true;
  try {
    richte_pc_ein(args, umgebung());
    FAIL();
  } catch (const EinrichtungsFehler& e) {
    EXPECT_STREQ(e.what(), "Schluesselbund nicht verfuegbar (GeheimnisFehler); es wurde nichts gespeichert");
  }
  EXPECT_TRUE(protokoll.empty());
  EXPECT_FALSE(fs::exists(konfig));
}

// A locked key ring may hold this household's key: the setup neither takes
// it for a first one nor writes anything, and says what to do.
TEST_F(Einrichtung, GesperrterSchluesselbundVerlangtEntsperren) {
  bund.gesperrt = true;
  try {
    richte_pc_ein(args, umgebung());
    FAIL();
  } catch (const EinrichtungsFehler& e) {
    EXPECT_EQ(std::string(e.what()),
              "Schluesselbund ist gesperrt; " + std::string(ENTSPERR_HINWEIS) + "; es wurde nichts gespeichert");
  }
  EXPECT_TRUE(protokoll.empty());
  EXPECT_FALSE(fs::exists(konfig));
  EXPECT_FALSE(fs::exists(schluesseldatei));
}

TEST_F(Einrichtung, MisslungenesZuruecksetzenWirdGenannt) {
  bund.schreibfehler_bei = 3;
  bund.loeschfehler = true;
  try {
    richte_pc_ein(args, umgebung());
    FAIL();
  } catch (const EinrichtungsFehler& e) {
    EXPECT_THAT(e.what(), StartsWith("Schluesselbund nicht verfuegbar (GeheimnisFehler); "));
    EXPECT_THAT(e.what(), HasSubstr("gruppe, kamera:onvif-sn1"));
    EXPECT_THAT(e.what(), Not(HasSubstr("es wurde nichts gespeichert")));
    EXPECT_THAT(e.what(), Not(HasSubstr(PASSWORT)));
  }
  EXPECT_FALSE(fs::exists(konfig));
}

TEST_F(Einrichtung, GeraetenameNachRegel) {
  for (const std::string& name : std::vector<std::string>{"Wohn\nzimmer", "Wohnzimmer\nstatus: ja", "a\rb", "", "   ", "\t\n",
                           std::string(61, 'x'), "Tab\tName", "a\u2028b", "\x7f", "\xff"}) {
    try {
      PcArgs a = args;
      a.name = name;
      PcUmgebung u = umgebung();
      u.kamera.reset();  // would contact the camera next
      u.frage_benutzer = [&](const std::string&) -> std::string {
        ADD_FAILURE() << "gefragt";
        return "";
      };
      richte_pc_ein(a, u);
      ADD_FAILURE() << name;
    } catch (const EinrichtungsFehler& e) {
      EXPECT_STREQ(e.what(),
                   "Der Geraetename ist ungueltig: 1 bis 60 Zeichen, ohne Zeilenumbrueche und Steuerzeichen");
    }
  }
  EXPECT_EQ(kamera_kontakte, 0);
  EXPECT_TRUE(protokoll.empty());
  args.name = "  Küche \n";
  EXPECT_EQ(richte_pc_ein(args, umgebung()).name, "Küche");
  args.name = std::string(60, 'x');
  EXPECT_EQ(richte_pc_ein(args, umgebung()).name, std::string(60, 'x'));
}

TEST_F(Einrichtung, UngepruefteKameraMitFragenUndDouble) {
  test::KameraDouble double_(BENUTZER, PASSWORT);
  args.kamera_ip = "127.0.0.1";
  args.kamera_name = "";
  PcUmgebung u = umgebung();
  u.kamera.reset();
  u.kamera_passwort.reset();
  u.klient_fabrik = {};
  u.profile = Profile{profil("generic", 80, {"/onvif/device_service"})};
  u.kandidaten = std::vector<Kandidat>{{double_.port, "/onvif/device_service"}};
  std::vector<std::string> fragen;
  u.frage_benutzer = [&](const std::string& f) {
    fragen.push_back(f);
    return "  " + BENUTZER + " \n";
  };
  u.frage_passwort = [&](const std::string& f) {
    fragen.push_back(f);
    return PASSWORT;
  };
  log::Mitschnitt mitschnitt;
  Konfig k = richte_pc_ein(args, u);
  EXPECT_THAT(fragen, ElementsAre("Kamera-Benutzer: ", "Kamera-Passwort: "));
  ASSERT_EQ(k.kameras.size(), 1u);
  EXPECT_EQ(k.kameras[0].name, "Kamera");
  EXPECT_EQ(k.kameras[0].benutzer, BENUTZER);
  EXPECT_EQ(k.kameras[0].port, double_.port);
  EXPECT_EQ(bund.eintraege.at("kamera:onvif-sn123"), PASSWORT);
  EXPECT_EQ(zeilen.front(), "Probiere Port " + std::to_string(double_.port) + " Pfad /onvif/device_service ...");
  keine_geheimnisse_in(alles_sichtbare(mitschnitt));

  // a refused login ends the setup with nothing written and no second try
  fs::remove(konfig);
  bund = Bund{};
  protokoll.clear();
  u.schluesselbund = bund.bund();
  u.frage_passwort = [](const std::string&) { return std::string("falsch"); };
  double_.steuere({{"protokoll_leeren", true}});
  EXPECT_THROW(richte_pc_ein(args, u), EinrichtungsFehler);
  EXPECT_EQ(double_.protokoll().size(), 1u);
  EXPECT_TRUE(bund.eintraege.empty());
  EXPECT_FALSE(fs::exists(konfig));
}

// What stands where the run would write and cannot be read back could not be
// put back after a failure: the run stops before its first write.
TEST_F(Einrichtung, UnlesbaresZielStopptVorDemErstenSchreiben) {
  fs::create_directories(schluesseldatei);  // a folder where the key file goes
  try {
    richte_pc_ein(args, umgebung());
    ADD_FAILURE() << "kein Fehler";
  } catch (const EinrichtungsFehler& e) {
    EXPECT_EQ(std::string(e.what()), "Datei " + schluesseldatei.string() +
                                         " nicht lesbar (DateiFehler); es wurde nichts gespeichert");
  }
  EXPECT_TRUE(protokoll.empty());
  EXPECT_TRUE(bund.eintraege.empty());
  EXPECT_FALSE(fs::exists(konfig));
  EXPECT_TRUE(ergebnis.empty());
}

// ---------------------------------------------------------------- one transaction

// The real key ring of the test environment, with failures injected at one
// chosen step through the collaborators.
using testhilfe::im_eigenen_ring;
using testhilfe::in_testumgebung;

enum class Schritt {
  gruppe_scheitert,
  gruppe_gespeichert_dann_fehler,
  pin_scheitert,
  pin_gespeichert_dann_fehler,
  konfig_scheitert,
  konfig_geschrieben_dann_fehler,
  schluesseldatei_scheitert,
  schluesseldatei_geschrieben_dann_fehler,
  zeile_1,
  zeile_2,
  zeile_3,
};

TEST(TransaktionImEigenenRing, LaeuftUndBesteht) {
  if (!in_testumgebung()) GTEST_SKIP() << "braucht scripts/testumgebung";
  if (im_eigenen_ring()) GTEST_SKIP() << "schon im eigenen Schluesselbund";
  auto l = testhilfe::im_eigenen_ring_ausfuehren("Transaktion.*");
  EXPECT_EQ(l.code, 0) << l.aus << l.err;
  EXPECT_THAT(l.aus, HasSubstr("[  PASSED  ] 2 tests."));
  EXPECT_THAT(l.aus, Not(HasSubstr("SKIPPED")));
}

class Transaktion : public Einrichtung {
 protected:
  const std::vector<std::string> NAMEN = {"kamera:onvif-sn1", "gruppe", "pin_hash"};
  void SetUp() override {
    if (!im_eigenen_ring()) GTEST_SKIP() << "laeuft in TransaktionImEigenenRing";
    Einrichtung::SetUp();
    nutze_geheimnis_speicher(std::nullopt);
    for (const auto& n : NAMEN) loesche_geheimnis(n);
  }
  void TearDown() override {
    if (!im_eigenen_ring()) return;
    for (const auto& n : NAMEN) loesche_geheimnis(n);
    Einrichtung::TearDown();
  }

  // The collaborators of a run that fails at schritt; with pin_bleibt, the
  // PIN hash can then no longer be put back either.
  PcUmgebung mit_fehler(Schritt schritt, bool pin_bleibt = false) {
    PcUmgebung u = umgebung();
    auto gescheitert = std::make_shared<bool>(false);
    auto ring = Schluesselbund::system();
    auto einmal = [gescheitert](bool wahr) {
      if (!wahr || *gescheitert) return false;
      *gescheitert = true;
      return true;
    };
    u.schluesselbund = Schluesselbund{
        ring.hole,
        [=](const std::string& n, const std::string& w) {
          if (pin_bleibt && *gescheitert && n == "pin_hash") throw GeheimnisFehler("gesperrt");
          if (einmal((schritt == Schritt::gruppe_scheitert && n == "gruppe") ||
                     (schritt == Schritt::pin_scheitert && n == "pin_hash")))
            throw GeheimnisFehler("Schluesselbund gesperrt");
          ring.setze(n, w);
          if (einmal((schritt == Schritt::gruppe_gespeichert_dann_fehler && n == "gruppe") ||
                     (schritt == Schritt::pin_gespeichert_dann_fehler && n == "pin_hash")))
            throw GeheimnisFehler("Schluesselbund antwortet nicht");
        },
        [=](const std::string& n) {
          if (pin_bleibt && *gescheitert && n == "pin_hash") throw GeheimnisFehler("gesperrt");
          ring.loesche(n);
        }};
    u.speichere_konfig = [=](const Konfig& k, const fs::path& p) {
      if (einmal(schritt == Schritt::konfig_scheitert))
        throw fs::filesystem_error("Konfiguration nicht gespeichert", p,
                                   std::make_error_code(std::errc::no_space_on_device));
      k.speichere(p);
      if (einmal(schritt == Schritt::konfig_geschrieben_dann_fehler))
        throw fs::filesystem_error("Konfiguration nicht gespeichert", p,
                                   std::make_error_code(std::errc::io_error));
    };
    u.schreibe_schluesseldatei = [=](const fs::path& p, std::string_view t) {
      if (einmal(schritt == Schritt::schluesseldatei_scheitert))
        throw fs::filesystem_error("Datei nicht gespeichert", p,
                                   std::make_error_code(std::errc::no_space_on_device));
      detail::schreibe_privat(p, t);
      if (einmal(schritt == Schritt::schluesseldatei_geschrieben_dann_fehler))
        throw fs::filesystem_error("Datei nicht gespeichert", p, std::make_error_code(std::errc::io_error));
    };
    auto zeile = std::make_shared<int>(0);
    u.ausgabe = [=, this](const std::string& z) {
      ++*zeile;
      if (einmal((schritt == Schritt::zeile_1 && *zeile == 1) || (schritt == Schritt::zeile_2 && *zeile == 2) ||
                 (schritt == Schritt::zeile_3 && *zeile == 3)))
        throw std::runtime_error("Ausgabe geschlossen");
      zeilen.push_back(z);
    };
    return u;
  }

  struct Stand {
    std::map<std::string, std::optional<std::string>> ring;
    std::optional<std::string> konfig, schluessel;
    mode_t konfig_modus = 0, schluessel_modus = 0;
    bool ordner = false;
    bool operator==(const Stand&) const = default;
  };
  Stand stand() const {
    Stand s;
    for (const auto& n : NAMEN) s.ring[n] = hole_geheimnis(n);
    s.ordner = fs::exists(konfig.parent_path());
    if (fs::exists(konfig)) {
      s.konfig = lies(konfig);
      s.konfig_modus = modus(konfig);
    }
    if (fs::exists(schluesseldatei)) {
      s.schluessel = lies(schluesseldatei);
      s.schluessel_modus = modus(schluesseldatei);
    }
    return s;
  }
  // A PC set up before: configuration (0600), camera password and PIN hash,
  // a stale key file, but no group key (so this run makes and writes one).
  void frueherer_stand() {
    fs::create_directories(konfig.parent_path());
    schreibe(konfig, "{\"geraet_id\": \"pc-alt\", \"name\": \"Alt\", \"rang\": 2, \"kameras\": [], "
                     "\"partner_ips\": []}\n");
    ::chmod(konfig.c_str(), 0600);
    schreibe(schluesseldatei, "alt\n");
    ::chmod(schluesseldatei.c_str(), 0640);
    setze_geheimnis("kamera:onvif-sn1", "altes-pw");
    setze_geheimnis("pin_hash", hash_pin("111111"));
  }
  std::vector<fs::path> reste() const {
    std::vector<fs::path> r;
    for (const auto& e : fs::recursive_directory_iterator(ordner))
      if (e.path().extension() == ".tmp") r.push_back(e.path());
    return r;
  }
};

TEST_F(Transaktion, JederSpaetereSchrittSetztBeiFehlerAllesZurueck) {
  const std::vector<Schritt> schritte = {
      Schritt::gruppe_scheitert,          Schritt::gruppe_gespeichert_dann_fehler,
      Schritt::pin_scheitert,             Schritt::pin_gespeichert_dann_fehler,
      Schritt::konfig_scheitert,          Schritt::konfig_geschrieben_dann_fehler,
      Schritt::schluesseldatei_scheitert, Schritt::schluesseldatei_geschrieben_dann_fehler,
      Schritt::zeile_1,                   Schritt::zeile_2,
      Schritt::zeile_3};
  for (bool frueher : {false, true}) {
    for (Schritt schritt : schritte) {
      SCOPED_TRACE(std::string(frueher ? "nach frueherer Einrichtung" : "erste Einrichtung") + ", Schritt " +
                   std::to_string(static_cast<int>(schritt)));
      fs::remove_all(konfig.parent_path());
      for (const auto& n : NAMEN) loesche_geheimnis(n);
      if (frueher) frueherer_stand();
      const Stand vorher = stand();
      ergebnis.clear();
      zeilen.clear();
      log::Mitschnitt mitschnitt;
      std::string meldung;
      try {
        richte_pc_ein(args, mit_fehler(schritt));
        ADD_FAILURE() << "kein Fehler";
      } catch (const std::exception& e) {
        meldung = e.what();
      }
      EXPECT_TRUE(stand() == vorher);
      EXPECT_EQ(stand().ring, vorher.ring);
      EXPECT_EQ(stand().konfig, vorher.konfig);
      EXPECT_EQ(stand().schluessel, vorher.schluessel);
      EXPECT_THAT(reste(), ::testing::IsEmpty());
      EXPECT_EQ(ergebnis.count("pin"), 0u);  // the old PIN still holds
      if (schritt <= Schritt::pin_gespeichert_dann_fehler) {
        EXPECT_EQ(meldung, "Schluesselbund nicht verfuegbar (GeheimnisFehler); es wurde nichts gespeichert");
      }
      EXPECT_THAT(meldung + mitschnitt.alles(), Not(HasSubstr(PASSWORT)));
    }
  }
}

// When the new PIN hash cannot be put back, the new PIN is the one in force:
// it is shown all the same, and the message says what stayed.
TEST_F(Transaktion, BleibtDieNeuePinInKraftWirdSieGezeigt) {
  for (Schritt schritt : {Schritt::konfig_scheitert, Schritt::zeile_2}) {
    SCOPED_TRACE(static_cast<int>(schritt));
    fs::remove_all(konfig.parent_path());
    for (const auto& n : NAMEN) loesche_geheimnis(n);
    frueherer_stand();
    ergebnis.clear();
    log::Mitschnitt mitschnitt;
    try {
      richte_pc_ein(args, mit_fehler(schritt, true));
      ADD_FAILURE() << "kein Fehler";
    } catch (const EinrichtungsFehler& e) {
      EXPECT_THAT(e.what(), HasSubstr("pin_hash"));
      EXPECT_THAT(e.what(), HasSubstr("die neue PIN gilt"));
      EXPECT_THAT(e.what(), Not(HasSubstr("es wurde nichts gespeichert")));
      ASSERT_EQ(ergebnis.count("pin"), 1u);
      EXPECT_THAT(e.what(), Not(HasSubstr(ergebnis.at("pin"))));
      EXPECT_THAT(mitschnitt.alles(), Not(HasSubstr(ergebnis.at("pin"))));
    }
    ASSERT_EQ(ergebnis.count("pin"), 1u);
    EXPECT_TRUE(pruefe_pin(ergebnis.at("pin"), hole_geheimnis("pin_hash").value_or("")));
    // everything else is back as it was
    EXPECT_EQ(hole_geheimnis("kamera:onvif-sn1"), "altes-pw");
    EXPECT_EQ(hole_geheimnis("gruppe"), std::nullopt);
    EXPECT_EQ(lies(schluesseldatei), "alt\n");
    EXPECT_EQ(modus(schluesseldatei), S_IFREG | 0640);
  }
}

TEST_F(Einrichtung, SchluesseldateiMitStandardschreiberUeberVerweis) {
  fs::create_directories(konfig.parent_path());
  fs::path fremd = ordner / "fremd";
  schreibe(fremd, "bleibt");
  fs::create_symlink(fremd, schluesseldatei);
  PcUmgebung u = umgebung();
  u.schreibe_schluesseldatei = {};
  u.speichere_konfig = {};
  richte_pc_ein(args, u);
  EXPECT_EQ(lies(fremd), "bleibt");
  EXPECT_EQ(modus(schluesseldatei), S_IFREG | 0600);
  EXPECT_EQ(lies(schluesseldatei), bund.eintraege.at("gruppe") + "\n");
}

}  // namespace
}  // namespace tarnello

namespace tarnello {
namespace {

TEST(StreamAdresse, LoginTeilWirdNichtGespeichert) {
  const std::pair<const char*, const char*> faelle[] = {
      {"rtsp://192.168.1.20:554/stream1", "rtsp://192.168.1.20:554/stream1"},
      {"rtsp://admin:geheim@192.168.1.20:554/stream1", "rtsp://192.168.1.20:554/stream1"},
      {"rtsp://admin@192.168.1.20/s?ch=1&sub=0", "rtsp://192.168.1.20/s?ch=1&sub=0"},
      {"rtsp://a:b@c@192.168.1.20", "rtsp://192.168.1.20"},
      {"rtsp://192.168.1.20/s?mail=a@b", "rtsp://192.168.1.20/s?mail=a@b"},
      {"kein Schema", "kein Schema"},
  };
  for (auto [ein, aus] : faelle) EXPECT_EQ(detail::ohne_zugang(ein), aus) << ein;
}

}  // namespace
}  // namespace tarnello
