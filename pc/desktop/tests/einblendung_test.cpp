#include "desktop/einblendung.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/web/einstellungen.h"
#include "core/basis/log.h"
#include "core/basis/log_senken.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr double WAND_NULL = 1'766'000'000.0;  // wall clock at monotonic 0
const std::string URL = "rtsp://admin:geheim@127.0.0.1:8554/stream1";

// Everything the fakes saw, in order, so that tests can check sequences.
struct Protokoll {
  std::vector<std::string> ereignisse;
  void merke(std::string s) { ereignisse.push_back(std::move(s)); }
};

class FalscheAnzeige : public Anzeige {
 public:
  explicit FalscheAnzeige(Protokoll& p) : p_(p) {}
  Rechteck arbeitsbereich(const std::optional<std::string>& panel) override {
    panel_ = panel;
    return {0, 0, 1920, 1080};
  }
  void setze_text(std::string_view t) override {
    text = std::string(t);
    ++texte;
  }
  void zeige(int x, int y, int b, int h) override {
    platz = Rechteck{x, y, b, h};
    sicht = true;
    p_.merke("zeige " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(b) + "x" +
             std::to_string(h));
  }
  void verstecke() override {
    if (!sicht) return;
    sicht = false;
    p_.merke("verstecke");
  }
  void zeichne(const std::optional<RgbBild>& bild) override {
    ++gezeichnet;
    if (bild) {
      zuletzt = std::vector<std::uint8_t>(bild->daten.begin(), bild->daten.end());
      bild_groesse = {bild->breite, bild->hoehe};
    } else {
      zuletzt.reset();
    }
  }
  bool sichtbar() const override { return sicht; }

  bool sicht = false;
  Rechteck platz;
  std::string text;
  int texte = 0;
  int gezeichnet = 0;
  std::optional<std::vector<std::uint8_t>> zuletzt;
  std::pair<int, int> bild_groesse;
  std::optional<std::string> panel_;

 private:
  Protokoll& p_;
};

class FalschesVideo : public VideoQuelle {
 public:
  FalschesVideo(Protokoll& p, int nr) : p_(p), nr_(nr) {}
  void starte() override { p_.merke("video " + std::to_string(nr_) + " starte"); }
  void stoppe() override { p_.merke("video " + std::to_string(nr_) + " stoppe"); }
  std::string zustand() const override { return zustand_; }

  std::string zustand_ = "verbinde";
  std::string url;
  int breite = 0, hoehe = 0;
  BildEmpfaenger bei_bild;

 private:
  Protokoll& p_;
  int nr_;
};

// Keeps each showing's request; the test hands in the picture when it likes.
class FalschesStandbild : public StandbildQuelle {
 public:
  explicit FalschesStandbild(Protokoll& p) : p_(p) {}
  struct Auftrag {
    int breite, hoehe;
    std::function<bool()> noch_gewollt;
    BildEmpfaenger abgeben;
  };
  void hole(int b, int h, std::function<bool()> gewollt, BildEmpfaenger abgeben) override {
    p_.merke("standbild " + std::to_string(b) + "x" + std::to_string(h));
    auftraege.push_back({b, h, std::move(gewollt), std::move(abgeben)});
  }
  void abwarten(double) override { p_.merke("standbild abwarten"); }
  std::vector<Auftrag> auftraege;

 private:
  Protokoll& p_;
};

class EinblendungTest : public ::testing::Test {
 protected:
  std::unique_ptr<Einblendung> baue(std::optional<std::string> url, std::string ecke = "unten-rechts",
                                    int prozent = 40, bool mit_video = true) {
    Einblendung::Teile t;
    t.anzeige = [this] {
      auto a = std::make_unique<FalscheAnzeige>(protokoll);
      anzeige = a.get();
      return a;
    };
    if (mit_video)
      t.video = [this](const std::string& u, int b, int h, BildEmpfaenger e) {
        auto v = std::make_shared<FalschesVideo>(protokoll, static_cast<int>(videos.size()) + 1);
        v->url = u;
        v->breite = b;
        v->hoehe = h;
        v->bei_bild = std::move(e);
        videos.push_back(v);
        protokoll.merke("video " + std::to_string(videos.size()) + " gebaut " + std::to_string(b) + "x" +
                        std::to_string(h));
        return v;
      };
    t.standbild = standbild;
    t.monoton = [this] { return jetzt; };
    t.wanduhr = [this] { return WAND_NULL + jetzt; };
    return std::make_unique<Einblendung>(nullptr, "Haustür", std::move(url), Zeitplan([this] { return jetzt; }),
                                         std::string("HDMI-1"), Platzierung{std::move(ecke), prozent}, std::move(t));
  }

  std::string uhrzeit(double mono) { return log::ortszeit(WAND_NULL + mono, "%H:%M:%S"); }

  double jetzt = 100.0;
  Protokoll protokoll;
  FalscheAnzeige* anzeige = nullptr;
  std::vector<std::shared_ptr<FalschesVideo>> videos;
  std::shared_ptr<FalschesStandbild> standbild;  // set before baue: a still picture source
};

TEST(AnlassWort, JederGrund) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> faelle = {
      {"bewegung", "Bewegung"},   {"person", "Person"}, {"fahrzeug", "Fahrzeug"},
      {"klingel", "Klingel"},     {"ausgeloest", "Ausgelöst"},
      {std::nullopt, "Bewegung"}, {"tier", "Bewegung"}, {"", "Bewegung"},
  };
  for (const auto& [grund, wort] : faelle) EXPECT_EQ(anlass_wort(grund), wort) << grund.value_or("(keiner)");
}

TEST_F(EinblendungTest, TextzeileFuerJedenGrundUndZustand) {
  struct Fall {
    std::optional<std::string> anlass;
    std::string wort;
    bool mit_adresse;
    bool mit_video;
    std::string zustand;
    std::string zusatz;
  };
  const std::vector<Fall> faelle = {
      {"person", "Person", true, true, "verbinde", " · Verbindung wird aufgebaut"},
      {"person", "Person", true, true, "laeuft", ""},
      {"klingel", "Klingel", true, true, "anmeldung_abgelehnt", " · Anmeldung abgelehnt"},
      {"fahrzeug", "Fahrzeug", true, true, "fehler", " · Verbindung wird aufgebaut"},
      {"ausgeloest", "Ausgelöst", true, true, "laeuft", ""},
      {std::nullopt, "Bewegung", true, true, "laeuft", ""},
      {"tier", "Bewegung", true, true, "laeuft", ""},
      {"bewegung", "Bewegung", true, false, "", " · Verbindung wird aufgebaut"},  // no video at all
      {"person", "Person", false, true, "", " · Test"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.anlass.value_or("(keiner)") + " " + f.zustand + (f.mit_adresse ? "" : " ohne Adresse"));
    videos.clear();
    auto e = baue(f.mit_adresse ? std::optional<std::string>(URL) : std::nullopt, "unten-rechts", 40, f.mit_video);
    const double beginn = jetzt;
    if (f.anlass)
      e->bewegung(true, *f.anlass);
    else
      e->bewegung(true);
    jetzt += 2.5;
    e->tick();
    if (!videos.empty()) videos.back()->zustand_ = f.zustand;
    e->tick();
    EXPECT_EQ(anzeige->text, "Haustür · " + f.wort + " · seit " + uhrzeit(beginn) + f.zusatz);
    jetzt += 1000;
  }
}

TEST_F(EinblendungTest, TextWirdNurBeiAenderungGesetzt) {
  auto e = baue(URL);
  e->bewegung(true, "person");
  e->tick();
  e->tick();
  e->tick();
  EXPECT_EQ(anzeige->texte, 1);
  EXPECT_THAT(anzeige->text, HasSubstr(" · Verbindung wird aufgebaut"));
  videos[0]->zustand_ = "laeuft";
  e->tick();
  e->tick();
  EXPECT_EQ(anzeige->texte, 2);
  EXPECT_EQ(anzeige->text, "Haustür · Person · seit " + uhrzeit(100.0));
}

TEST_F(EinblendungTest, ZeigenStartetEinVideoVerbergenStopptEsVorDemFenster) {
  auto e = baue(URL);
  EXPECT_FALSE(e->sichtbar());
  EXPECT_EQ(e->groesse(), std::make_pair(640, 360));
  e->tick();
  EXPECT_TRUE(protokoll.ereignisse.empty());
  EXPECT_TRUE(e->ruht());

  e->bewegung(true, "person");
  EXPECT_FALSE(e->ruht());  // the next tick has to show it
  e->tick();
  e->tick();
  e->tick();
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0]->url, URL);
  // 1920x1080, bottom right, 40 %: video area 768x432 inside a 774x438 window at (1114, 610)
  EXPECT_EQ(anzeige->platz, (Rechteck{1114, 610, 768, 432}));
  EXPECT_EQ(anzeige->panel_, std::optional<std::string>("HDMI-1"));
  EXPECT_EQ(e->groesse(), std::make_pair(768, 432));
  EXPECT_EQ(e->video(), videos[0]);

  e->bewegung(false);
  jetzt += 14.9;  // the minimum of 15 s from the start still holds
  e->tick();
  EXPECT_TRUE(e->sichtbar());
  EXPECT_FALSE(e->ruht());
  jetzt += 0.2;
  EXPECT_FALSE(e->ruht());  // due to hide: one more tick
  e->tick();
  EXPECT_FALSE(e->sichtbar());
  EXPECT_TRUE(e->ruht());
  EXPECT_EQ(e->video(), nullptr);
  EXPECT_THAT(protokoll.ereignisse,
              ElementsAre("zeige 1114,610 768x432", "video 1 gebaut 768x432", "video 1 starte", "video 1 stoppe",
                          "verstecke"));
}

// The test show shows the live picture for its time with "Test" in the text
// line, and combines with motion: whichever ends last hides the window, and
// a motion showing speaks with its own reason.
TEST_F(EinblendungTest, ProbeZeigtIhreZeitUndVerbindetSichMitBewegung) {
  auto e = baue(URL);
  const double beginn = jetzt;
  e->probe(15);
  EXPECT_FALSE(e->ruht());
  e->tick();
  ASSERT_TRUE(e->sichtbar());
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0]->url, URL);
  videos[0]->zustand_ = "laeuft";
  e->tick();
  EXPECT_EQ(anzeige->text, "Haustür · Test · seit " + uhrzeit(beginn));

  // motion during the test show: its reason and start
  jetzt += 5;
  e->bewegung(true, "person");
  e->tick();
  EXPECT_EQ(anzeige->text, "Haustür · Person · seit " + uhrzeit(beginn + 5));
  e->bewegung(false);
  // motion's minimum of 15 s runs past the test show's end at +15
  jetzt = beginn + 15.5;
  e->tick();
  EXPECT_TRUE(e->sichtbar());
  jetzt = beginn + 20.5;
  e->tick();
  EXPECT_FALSE(e->sichtbar());
  EXPECT_TRUE(e->ruht());

  // motion ends first: the test show keeps the window up to its own end
  jetzt += 100;
  const double zweite = jetzt;
  e->bewegung(true);
  e->tick();
  e->probe(40);
  e->bewegung(false);
  jetzt = zweite + 30;
  e->tick();
  EXPECT_TRUE(e->sichtbar());
  EXPECT_THAT(anzeige->text, StartsWith("Haustür · Test · seit "));
  jetzt = zweite + 39.9;
  e->tick();
  EXPECT_TRUE(e->sichtbar());
  jetzt = zweite + 40.1;
  EXPECT_FALSE(e->ruht());  // due to hide: one more tick
  e->tick();
  EXPECT_FALSE(e->sichtbar());
  EXPECT_TRUE(e->ruht());
  EXPECT_EQ(videos.size(), 2u);  // one video per showing, none restarted in between
}

TEST_F(EinblendungTest, NurDasNeuesteBildWirdGezeichnet) {
  auto e = baue(URL);
  e->bewegung(true);
  e->tick();
  ASSERT_EQ(videos.size(), 1u);
  auto bild = [](std::uint8_t wert) { return Bilddaten(768 * 432 * 3, wert); };
  videos[0]->bei_bild(bild(1));
  videos[0]->bei_bild(bild(2));
  e->tick();
  ASSERT_TRUE(anzeige->zuletzt);
  EXPECT_EQ((*anzeige->zuletzt)[0], 2);
  EXPECT_EQ(anzeige->bild_groesse, std::make_pair(768, 432));
  // nothing new: the window keeps its picture
  e->tick();
  EXPECT_FALSE(anzeige->zuletzt);

  // Frames handed in from the reader thread while the UI draws.
  std::thread leser([&] {
    for (int i = 0; i < 200; ++i) videos[0]->bei_bild(bild(static_cast<std::uint8_t>(i)));
  });
  for (int i = 0; i < 50; ++i) e->tick();
  leser.join();
  e->tick();
  if (anzeige->zuletzt) {
    EXPECT_EQ((*anzeige->zuletzt)[0], 199);
  }
}

TEST_F(EinblendungTest, SpaetesBildEinesGestopptenVideosErreichtDieNaechsteZeigungNicht) {
  auto e = baue(URL);
  e->bewegung(true);
  e->tick();
  auto altes = videos[0];
  e->konfiguriere(Platzierung{"oben-links", 20, 10, 15, 600});
  e->tick();
  ASSERT_EQ(videos.size(), 2u);
  altes->bei_bild(Bilddaten(768 * 432 * 3, 7));  // after its stoppe, of the old size
  e->tick();
  EXPECT_FALSE(anzeige->zuletzt);
  videos[1]->bei_bild(Bilddaten(static_cast<std::size_t>(videos[1]->breite) * videos[1]->hoehe * 3, 9));
  e->tick();
  ASSERT_TRUE(anzeige->zuletzt);
  EXPECT_EQ((*anzeige->zuletzt)[0], 9);
}

TEST_F(EinblendungTest, StandbildNachDemVideostartBisZumErstenLivebild) {
  standbild = std::make_shared<FalschesStandbild>(protokoll);
  auto e = baue(URL);
  e->bewegung(true, "person");
  e->tick();
  // once per showing, after the video started, at the video area's size
  EXPECT_THAT(protokoll.ereignisse, ElementsAre("zeige 1114,610 768x432", "video 1 gebaut 768x432",
                                                "video 1 starte", "standbild 768x432"));
  e->tick();
  ASSERT_EQ(standbild->auftraege.size(), 1u);
  auto& a = standbild->auftraege[0];
  EXPECT_THAT(anzeige->text, HasSubstr(" · Verbindung wird aufgebaut"));
  EXPECT_TRUE(a.noch_gewollt());

  a.abgeben(Bilddaten(768 * 432 * 3, 7));
  e->tick();
  ASSERT_TRUE(anzeige->zuletzt);
  EXPECT_EQ((*anzeige->zuletzt)[0], 7);
  EXPECT_EQ(anzeige->text, "Haustür · Person · seit " + uhrzeit(100.0) + " · Standbild, Live-Bild verbindet …");
  // the window keeps the still picture while no frame comes
  e->tick();
  EXPECT_FALSE(anzeige->zuletzt);
  EXPECT_THAT(anzeige->text, HasSubstr("Standbild"));

  videos[0]->bei_bild(Bilddaten(768 * 432 * 3, 9));
  EXPECT_FALSE(a.noch_gewollt());
  // a still picture that comes after the first live frame is dropped
  a.abgeben(Bilddaten(768 * 432 * 3, 7));
  e->tick();
  ASSERT_TRUE(anzeige->zuletzt);
  EXPECT_EQ((*anzeige->zuletzt)[0], 9);
  EXPECT_THAT(anzeige->text, HasSubstr(" · Verbindung wird aufgebaut"));
  videos[0]->zustand_ = "laeuft";
  e->tick();
  EXPECT_EQ(anzeige->text, "Haustür · Person · seit " + uhrzeit(100.0));
  EXPECT_EQ(standbild->auftraege.size(), 1u);
}

TEST_F(EinblendungTest, StandbildUndLivebildImSelbenTaktDasLivebildGewinnt) {
  standbild = std::make_shared<FalschesStandbild>(protokoll);
  auto e = baue(URL);
  e->bewegung(true);
  e->tick();
  ASSERT_EQ(standbild->auftraege.size(), 1u);
  standbild->auftraege[0].abgeben(Bilddaten(768 * 432 * 3, 7));
  videos[0]->bei_bild(Bilddaten(768 * 432 * 3, 9));
  e->tick();
  ASSERT_TRUE(anzeige->zuletzt);
  EXPECT_EQ((*anzeige->zuletzt)[0], 9);
  EXPECT_EQ(anzeige->gezeichnet, 2);
  EXPECT_THAT(anzeige->text, Not(HasSubstr("Standbild")));
}

TEST_F(EinblendungTest, StandbildNachDemEndeDerZeigungWirdNieGezeichnet) {
  standbild = std::make_shared<FalschesStandbild>(protokoll);
  auto e = baue(URL);
  e->bewegung(true);
  e->tick();
  e->bewegung(false);
  jetzt += 16;
  e->tick();
  ASSERT_FALSE(e->sichtbar());
  ASSERT_EQ(standbild->auftraege.size(), 1u);
  auto alt = standbild->auftraege[0];
  EXPECT_FALSE(alt.noch_gewollt());

  // The next showing: the first one's late picture does not reach it.
  e->bewegung(true);
  e->tick();
  ASSERT_EQ(standbild->auftraege.size(), 2u);
  alt.abgeben(Bilddaten(768 * 432 * 3, 5));
  e->tick();
  EXPECT_FALSE(anzeige->zuletzt);
  EXPECT_THAT(anzeige->text, Not(HasSubstr("Standbild")));
  EXPECT_TRUE(standbild->auftraege[1].noch_gewollt());
  standbild->auftraege[1].abgeben(Bilddaten(768 * 432 * 3, 6));
  e->tick();
  ASSERT_TRUE(anzeige->zuletzt);
  EXPECT_EQ((*anzeige->zuletzt)[0], 6);

  // program end waits for a fetch still under way
  e->stoppe();
  EXPECT_EQ(protokoll.ereignisse.back(), "standbild abwarten");
  EXPECT_FALSE(standbild->auftraege[1].noch_gewollt());
}

TEST_F(EinblendungTest, TestbetriebHoltKeinStandbild) {
  standbild = std::make_shared<FalschesStandbild>(protokoll);
  auto e = baue(std::nullopt);
  e->bewegung(true);
  e->tick();
  e->tick();
  EXPECT_TRUE(standbild->auftraege.empty());
  EXPECT_THAT(anzeige->text, HasSubstr(" · Test"));
}

TEST_F(EinblendungTest, OhneAdresseDasTestbild) {
  auto e = baue(std::nullopt);
  e->bewegung(true);
  e->tick();
  EXPECT_TRUE(videos.empty());
  ASSERT_TRUE(anzeige->zuletzt);
  EXPECT_EQ(*anzeige->zuletzt, testbild(768, 432));
  EXPECT_THAT(anzeige->text, HasSubstr(" · Test"));
  // a frame handed in anyway wins over the test picture
  e->bei_bild(Bilddaten(768 * 432 * 3, 5));
  e->tick();
  EXPECT_EQ((*anzeige->zuletzt)[0], 5);
}

TEST_F(EinblendungTest, EckenwechselZeigtSofortNeuMitNeuemVideo) {
  auto e = baue(URL);
  e->bewegung(true, "person");
  e->tick();
  videos[0]->zustand_ = "laeuft";
  e->tick();
  protokoll.ereignisse.clear();

  e->konfiguriere(Platzierung{"oben-links", 40, 10, 15, 600});
  e->tick();
  EXPECT_TRUE(e->sichtbar());
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_THAT(protokoll.ereignisse,
              ElementsAre("video 1 stoppe", "verstecke", "zeige 32,32 768x432", "video 2 gebaut 768x432",
                          "video 2 starte"));
  EXPECT_EQ(e->video(), videos[1]);
  // the text is set anew for the new showing, and the video connects again
  EXPECT_THAT(anzeige->text, HasSubstr("Haustür · Person · seit " + uhrzeit(100.0) + " · Verbindung wird aufgebaut"));

  // a new size alone also moves the window
  protokoll.ereignisse.clear();
  e->konfiguriere(Platzierung{"oben-links", 20, 10, 15, 600});
  e->tick();
  ASSERT_EQ(videos.size(), 3u);
  EXPECT_EQ(protokoll.ereignisse[2], "zeige 32,32 384x216");
  EXPECT_EQ(e->groesse(), std::make_pair(384, 216));
}

TEST_F(EinblendungTest, NurZeitenAendernStartetKeinVideoNeu) {
  auto e = baue(URL);
  e->bewegung(true);
  e->tick();
  protokoll.ereignisse.clear();
  e->konfiguriere(Platzierung{"unten-rechts", 40, 2, 0, 600});
  e->tick();
  e->tick();
  EXPECT_TRUE(protokoll.ereignisse.empty());
  EXPECT_EQ(videos.size(), 1u);
  EXPECT_TRUE(e->sichtbar());
  // the new after-run applies from the next motion-off report: 2 s, not 10
  e->bewegung(false);
  jetzt += 2.1;
  e->tick();
  EXPECT_FALSE(e->sichtbar());
}

TEST_F(EinblendungTest, ZweimalKonfigurierenNurDasZweiteGilt) {
  auto e = baue(URL);
  e->konfiguriere(Platzierung{"oben-rechts", 30, 10, 15, 600});
  e->konfiguriere(Platzierung{"unten-links", 50, 10, 15, 600});
  e->bewegung(true);
  e->tick();
  EXPECT_EQ(anzeige->platz, fenster_platz({0, 0, 1920, 1080}, "unten-links", 50));
}

TEST_F(EinblendungTest, KonfigurierenAusAnderemThread) {
  auto e = baue(URL);
  e->bewegung(true);
  std::thread http([&] {
    for (int i = 0; i < 100; ++i) e->konfiguriere(Platzierung{i % 2 ? "oben-links" : "oben-rechts", 20 + i % 30, 10, 15, 600});
  });
  for (int i = 0; i < 100; ++i) e->tick();
  http.join();
  e->tick();
  EXPECT_EQ(anzeige->platz, fenster_platz({0, 0, 1920, 1080}, "oben-links", 20 + 99 % 30));
}

TEST_F(EinblendungTest, StoppeBeendetVideoUndVerbirgt) {
  auto e = baue(URL);
  e->bewegung(true);
  e->tick();
  e->stoppe();
  EXPECT_FALSE(e->sichtbar());
  EXPECT_EQ(e->video(), nullptr);
  EXPECT_THAT(protokoll.ereignisse, ElementsAre("zeige 1114,610 768x432", "video 1 gebaut 768x432",
                                                "video 1 starte", "video 1 stoppe", "verstecke"));
  e->stoppe();  // a second stop does nothing
  EXPECT_EQ(protokoll.ereignisse.size(), 5u);
}

TEST_F(EinblendungTest, StoppeIgnoriertFehlerBeimVerbergen) {
  class KaputteAnzeige : public FalscheAnzeige {
   public:
    using FalscheAnzeige::FalscheAnzeige;
    void verstecke() override { throw FensterFehler("weg"); }
  };
  Einblendung::Teile t;
  t.anzeige = [this] { return std::make_unique<KaputteAnzeige>(protokoll); };
  Einblendung e(nullptr, "Tür", std::nullopt, Zeitplan([this] { return jetzt; }), std::nullopt, Platzierung{"unten-rechts", 40},
                std::move(t));
  e.bewegung(true);
  e.tick();
  EXPECT_NO_THROW(e.stoppe());
}

TEST_F(EinblendungTest, ProtokolliertAnUndAus) {
  log::Mitschnitt m;
  auto e = baue(URL);
  e->bewegung(true, "klingel");
  e->tick();
  e->bewegung(false);
  jetzt += 20;
  e->tick();
  std::vector<std::string> texte;
  for (const auto& x : m.eintraege())
    if (x.logger == "tarnello.overlay") texte.push_back(x.text);
  EXPECT_THAT(texte, ElementsAre("Einblendung an (klingel)", "Einblendung aus"));
  EXPECT_THAT(m.alles(), ::testing::Not(HasSubstr("geheim")));
}

// ---------------------------------------------------------------- test picture

struct Px {
  int r, g, b;
  bool operator==(const Px&) const = default;
};
Px px(const Bilddaten& d, int breite, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * breite + x) * 3;
  return {d[i], d[i + 1], d[i + 2]};
}

TEST(Testbild, RahmenGrundUndText) {
  const Px kupfer{200, 116, 58}, grau{38, 38, 38};
  for (auto [b, h, linie] : {std::tuple{768, 432, 4}, {200, 112, 2}, {1600, 900, 10}}) {
    SCOPED_TRACE(std::to_string(b) + "x" + std::to_string(h));
    const Bilddaten d = testbild(b, h);
    ASSERT_EQ(d.size(), static_cast<std::size_t>(b) * h * 3);
    for (auto [x, y] : {std::pair{0, 0}, {b - 1, h - 1}, {linie - 1, h / 3}, {b / 3, h - linie}})
      EXPECT_EQ(px(d, b, x, y), kupfer) << x << "," << y;
    EXPECT_EQ(px(d, b, linie, h / 3), grau);
    EXPECT_EQ(px(d, b, b / 4, linie), grau);
    // The text in copper around the middle, none of it near the corners.
    int mitte = 0;
    for (int y = h / 2 - h / 16; y <= h / 2 + h / 16; ++y)
      for (int x = b / 4; x < 3 * b / 4; ++x)
        if (px(d, b, x, y) == kupfer) ++mitte;
    EXPECT_GT(mitte, 20);
    EXPECT_EQ(px(d, b, b / 8, h / 2), grau);
    EXPECT_EQ(px(d, b, b - b / 8, h / 2), grau);
  }
}

// ---------------------------------------------------------------- stream address

TEST(RtspMitZugang, KodiertBenutzerUndPasswort) {
  struct Fall {
    std::string uri, benutzer, passwort, erwartet;
  };
  const std::vector<Fall> faelle = {
      {"rtsp://192.168.1.20:554/stream1?x=1", "admin", "p:a@s/s",
       "rtsp://admin:p%3Aa%40s%2Fs@192.168.1.20:554/stream1?x=1"},
      {"rtsp://kamera.local/live", "ad min", "ü%-._~", "rtsp://ad%20min:%C3%BC%25-._~@kamera.local/live"},
      {"rtsp://kamera.local", "u", "#?[]", "rtsp://u:%23%3F%5B%5D@kamera.local"},
      {"rtsp://[fe80::1]:554/s#f", "u", "p", "rtsp://u:p@[fe80::1]:554/s#f"},
      {"rtsp://kamera.local/p@th?a=@", "u", "p", "rtsp://u:p@kamera.local/p@th?a=@"},
      {"rtsp://admin:alt@kamera.local/s", "neu", "neu", "rtsp://admin:alt@kamera.local/s"},
      {"rtsp://nur-benutzer@kamera.local/s", "neu", "neu", "rtsp://nur-benutzer@kamera.local/s"},
      {"RTSPS://kamera.local/s", "u", "", "RTSPS://u:@kamera.local/s"},
      {"kamera.local/stream", "u", "p", "kamera.local/stream"},
      {"://kamera.local/stream", "u", "p", "://kamera.local/stream"},
      {"1rtsp://kamera.local/stream", "u", "p", "1rtsp://kamera.local/stream"},
  };
  for (const auto& f : faelle) EXPECT_EQ(rtsp_mit_zugang(f.uri, f.benutzer, f.passwort), f.erwartet) << f.uri;
}

TEST(RtspUrlFuer, TestmodusBeruehrtKeinGeheimnis) {
  Kamera k;
  k.stream_uri = "rtsp://10.0.0.5:554/h264";
  k.benutzer = "admin";
  int geholt = 0;
  auto holer = [&] {
    ++geholt;
    return std::string("p@ss");
  };
  EXPECT_EQ(rtsp_url_fuer(true, k, holer), std::nullopt);
  EXPECT_EQ(geholt, 0);
  EXPECT_EQ(rtsp_url_fuer(false, k, holer), std::optional<std::string>("rtsp://admin:p%40ss@10.0.0.5:554/h264"));
  EXPECT_EQ(geholt, 1);

  Kamera ohne = k;
  ohne.benutzer.clear();
  EXPECT_EQ(rtsp_url_fuer(false, ohne, [] { return std::string(); }), ohne.stream_uri);
  Kamera leer = k;
  leer.stream_uri.clear();
  EXPECT_EQ(rtsp_url_fuer(false, leer, holer), std::nullopt);
}

// ---------------------------------------------------------------- settings

class EinstellungenAnwenden : public EinblendungTest {
 protected:
  void SetUp() override {
    std::string muster = (fs::temp_directory_path() / "einblendung.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
    pfad = ordner / "konfig.json";
    laufend.geraet_id = "pc-1";
    laufend.name = "Wohnzimmer";
    laufend.rang = 3;
    Kamera k;
    k.id = "tuer";
    k.name = "Tür";
    k.ip = "127.0.0.1";
    k.port = 8000;
    k.stream_uri = "rtsp://127.0.0.1:8554/s";
    laufend.kameras = {k};
    laufend.speichere(pfad);
  }
  void TearDown() override { fs::remove_all(ordner); }

  einstellungen::Einstellungen werte(std::string name = "Küche") {
    return {std::move(name), Platzierung{"oben-links", 30, 20, 5, 900}};
  }

  fs::path ordner, pfad;
  Konfig laufend;
};

TEST_F(EinstellungenAnwenden, BehaeltNeueDateiUndErsetztNurSechsFelder) {
  // A new setup changed the file since the start.
  Konfig draussen = Konfig::lade(pfad);
  draussen.rang = 7;
  Kamera zweite = draussen.kameras[0];
  zweite.id = "hof";
  draussen.kameras.push_back(zweite);
  draussen.panel = "DP-2";
  draussen.speichere(pfad);

  auto e = baue(URL);
  log::Mitschnitt m;
  EXPECT_TRUE(einstellungen_anwenden(laufend, werte(), pfad, *e));

  Konfig datei = Konfig::lade(pfad);
  EXPECT_EQ(datei.rang, 7);
  EXPECT_EQ(datei.kameras.size(), 2u);
  EXPECT_EQ(datei.panel, std::optional<std::string>("DP-2"));
  EXPECT_EQ(datei.name, "Küche");
  EXPECT_EQ(datei.platzierung.nachlauf_s, 20);
  EXPECT_EQ(datei.platzierung.ecke, "oben-links");
  EXPECT_EQ(datei.platzierung.groesse_prozent, 30);
  EXPECT_EQ(datei.platzierung.mindestens_s, 5);
  EXPECT_EQ(datei.platzierung.hoechstens_s, 900);

  // the running record: the six fields, the rest as at the start
  EXPECT_EQ(laufend.name, "Küche");
  EXPECT_EQ(laufend.platzierung.ecke, "oben-links");
  EXPECT_EQ(laufend.platzierung.groesse_prozent, 30);
  EXPECT_EQ(laufend.rang, 3);
  EXPECT_EQ(laufend.kameras.size(), 1u);

  // the overlay takes the placement at its next tick
  e->bewegung(true);
  e->tick();
  EXPECT_EQ(anzeige->platz, fenster_platz({0, 0, 1920, 1080}, "oben-links", 30));
  EXPECT_THAT(m.alles(), HasSubstr("Einstellungen ueber die Weboberflaeche geaendert"));

  EXPECT_FALSE(einstellungen_anwenden(laufend, werte(), pfad, *e));  // same name again
}

TEST_F(EinstellungenAnwenden, FehlschlagAendertNichts) {
  auto e = baue(URL);
  const Konfig vorher = laufend;
  const std::string datei_vorher = Konfig::lade(pfad).als_text();

  EXPECT_THROW(einstellungen_anwenden(laufend, werte(), ordner / "fehlt.json", *e), KonfigFehlt);
  {
    // No file may grow: the new file cannot be written, also for root.
    struct rlimit alt{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &alt), 0);
    auto signal_vorher = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit null = alt;
    null.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &null), 0);
    EXPECT_ANY_THROW(einstellungen_anwenden(laufend, werte(), pfad, *e));
    setrlimit(RLIMIT_FSIZE, &alt);
    std::signal(SIGXFSZ, signal_vorher);
  }
  EXPECT_EQ(laufend, vorher);
  EXPECT_EQ(Konfig::lade(pfad).als_text(), datei_vorher);
  e->bewegung(true);
  e->tick();
  EXPECT_EQ(anzeige->platz, (Rechteck{1114, 610, 768, 432}));  // placement unchanged
}

}  // namespace
}  // namespace tarnello
