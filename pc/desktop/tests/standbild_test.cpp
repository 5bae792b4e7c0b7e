#include "desktop/standbild.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kamera/onvif.h"
#include "overlay/anmeldelage.h"
#include "tests/fixtures/jpeg_kodierer.h"

namespace tarnello {
namespace {

const std::string SNAPSHOT = "http://192.168.1.20:80/cgi-bin/snapshot.cgi?channel=1";

Kamera kamera() {
  Kamera k;
  k.id = "k1";
  k.name = "Haustür";
  k.ip = "192.168.1.20";
  k.port = 80;
  k.benutzer = "admin";
  k.stream_uri = "rtsp://192.168.1.20:554/stream1";
  return k;
}

// The fakes record every step in order; the job runs in place, or is kept
// back to be run later (a fetch still under way).
struct Umgebung {
  std::vector<std::string> schritte;
  std::vector<HttpAnfrage> anfragen;
  std::string adresse = SNAPSHOT;
  std::function<void()> adresse_wirft;
  long status = 200;
  std::string inhalt = test::jpeg_zweifarbig(160, 90);
  std::optional<Anmeldestand> warte_ergebnis;  // absent: the real register
  bool zurueckhalten = false;
  std::vector<std::function<void()>> gehalten;

  StandbildTeile teile() {
    StandbildTeile t;
    t.adresse = [this] {
      schritte.push_back("adresse");
      if (adresse_wirft) adresse_wirft();
      return adresse;
    };
    t.http = [this](const HttpAnfrage& a) {
      schritte.push_back("hole");
      anfragen.push_back(a);
      HttpAntwort r;
      r.status = status;
      r.inhalt = inhalt;
      return r;
    };
    t.warte = [this](double, const std::function<bool()>&) {
      schritte.push_back("warte");
      Anmeldelage l;
      l.rtsp = warte_ergebnis.value_or(Anmeldestand::offen);
      return l;
    };
    t.faden = [this](std::function<void()> f) {
      if (zurueckhalten)
        gehalten.push_back(std::move(f));
      else
        f();
    };
    return t;
  }
};

struct Ergebnis {
  std::vector<std::vector<std::uint8_t>> bilder;
};

void hole(Standbildholer& h, Ergebnis& e, bool gewollt = true) {
  h.hole(64, 36, [gewollt] { return gewollt; }, [&e](std::vector<std::uint8_t> b) { e.bilder.push_back(std::move(b)); });
}

class StandbildTest : public ::testing::Test {
 protected:
  void SetUp() override { anmeldelage_leeren(); }
  void TearDown() override { anmeldelage_leeren(); }
  void rtsp_angenommen(const std::string& passwort = "geheim") {
    melde_rtsp_anmeldung("192.168.1.20", "admin", passwort, true);
  }
};

TEST_F(StandbildTest, AdresseEinmalJeLaufDannJeZeigungEinBild) {
  rtsp_angenommen();
  Umgebung u;
  Standbildholer h(kamera(), "geheim", u.teile());
  Ergebnis e;
  hole(h, e);
  hole(h, e);
  EXPECT_EQ(u.schritte, (std::vector<std::string>{"adresse", "hole", "hole"}));
  ASSERT_EQ(e.bilder.size(), 2u);
  EXPECT_EQ(e.bilder[0].size(), 64u * 36 * 3);
  ASSERT_EQ(u.anfragen.size(), 2u);
  EXPECT_EQ(u.anfragen[0].url, SNAPSHOT);
  EXPECT_EQ(u.anfragen[0].benutzer, std::optional<std::string>("admin"));
  EXPECT_EQ(u.anfragen[0].passwort, std::optional<std::string>("geheim"));
  // bounded in time and size
  EXPECT_LE(u.anfragen[0].gesamt_s, STANDBILD_GESAMT_S);
  EXPECT_LE(u.anfragen[0].inhalt_max, STANDBILD_MAX);
}

TEST_F(StandbildTest, ZugangsdatenErstNachAngenommenerRtspAnmeldung) {
  struct Fall {
    std::optional<Anmeldestand> vorher;  // what the relay reported before the showing
    Anmeldestand nach_warten;
    std::vector<std::string> schritte;
  };
  const std::vector<Fall> faelle = {
      {std::nullopt, Anmeldestand::angenommen, {"warte", "adresse", "hole"}},
      {std::nullopt, Anmeldestand::abgelehnt, {"warte"}},
      {std::nullopt, Anmeldestand::offen, {"warte"}},  // no decision in time: none this showing
      {Anmeldestand::abgelehnt, Anmeldestand::angenommen, {}},
      {Anmeldestand::angenommen, Anmeldestand::abgelehnt, {"adresse", "hole"}},
  };
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    anmeldelage_leeren();
    const Fall& f = faelle[i];
    if (f.vorher) melde_rtsp_anmeldung("192.168.1.20", "admin", "geheim", *f.vorher == Anmeldestand::angenommen);
    Umgebung u;
    u.warte_ergebnis = f.nach_warten;
    Standbildholer h(kamera(), "geheim", u.teile());
    Ergebnis e;
    hole(h, e);
    EXPECT_EQ(u.schritte, f.schritte) << "Fall " << i;
  }
}

TEST_F(StandbildTest, AbgelehnteAnmeldungBeendetStandbilderBisZurNeuenKonfiguration) {
  struct Fall {
    std::string name;
    long status;
    bool adresse_abgelehnt;
  };
  for (const Fall& f : std::vector<Fall>{{"401", 401, false}, {"403", 403, false}, {"ONVIF", 200, true}}) {
    anmeldelage_leeren();
    rtsp_angenommen();
    Umgebung u;
    u.status = f.status;
    if (f.adresse_abgelehnt) u.adresse_wirft = [] { throw AnmeldungAbgelehnt("HTTP 401"); };
    Standbildholer h(kamera(), "geheim", u.teile());
    Ergebnis e;
    hole(h, e);
    const auto nach_erstem = u.schritte;
    hole(h, e);
    hole(h, e);
    EXPECT_EQ(u.schritte, nach_erstem) << f.name << ": nach der Ablehnung kein weiterer Versuch";
    EXPECT_TRUE(e.bilder.empty()) << f.name;
    // Another holder of the same password (the next showing's) stays quiet too.
    Umgebung u2;
    Standbildholer h2(kamera(), "geheim", u2.teile());
    hole(h2, e);
    EXPECT_TRUE(u2.schritte.empty()) << f.name;

    // A new password is a new configuration: once the relay took it, still pictures come back.
    rtsp_angenommen("neu");
    Umgebung u3;
    Standbildholer h3(kamera(), "neu", u3.teile());
    hole(h3, e);
    EXPECT_EQ(u3.schritte, (std::vector<std::string>{"adresse", "hole"})) << f.name;
    EXPECT_EQ(e.bilder.size(), 1u) << f.name;
  }
}

TEST_F(StandbildTest, FremderRechnerBekommtKeineZugangsdaten) {
  rtsp_angenommen();
  for (const char* adresse : {"http://192.0.2.7/cgi-bin/snapshot.cgi", "http://192.168.1.200/snap.jpg",
                                    "https://kamera.example/snap.jpg"}) {
    Umgebung u;
    u.adresse = adresse;
    Standbildholer h(kamera(), "geheim", u.teile());
    Ergebnis e;
    hole(h, e);
    ASSERT_EQ(u.anfragen.size(), 1u) << adresse;
    EXPECT_FALSE(u.anfragen[0].benutzer) << adresse;
    EXPECT_FALSE(u.anfragen[0].passwort) << adresse;
  }
  // Addresses that are no plain http(s) address of a host are not fetched at all.
  for (const char* adresse : {"file:///etc/passwd", "http://admin:x@192.168.1.20/snap.jpg",
                                    "http://192.168.1.20/a b.jpg", "rtsp://192.168.1.20/snap", ""}) {
    Umgebung u;
    u.adresse = adresse;
    Standbildholer h(kamera(), "geheim", u.teile());
    Ergebnis e;
    hole(h, e);
    EXPECT_TRUE(u.anfragen.empty()) << adresse;
  }
}

TEST_F(StandbildTest, OhneZugangsdatenKeinWartenAufDieAnmeldung) {
  Kamera k = kamera();
  k.benutzer.clear();
  Umgebung u;
  Standbildholer h(k, "", u.teile());
  Ergebnis e;
  hole(h, e);
  EXPECT_EQ(u.schritte, (std::vector<std::string>{"adresse", "hole"}));
  ASSERT_EQ(u.anfragen.size(), 1u);
  EXPECT_FALSE(u.anfragen[0].benutzer);
  EXPECT_EQ(e.bilder.size(), 1u);
}

TEST_F(StandbildTest, NichtMehrGewolltOderUnlesbarGibtNichts) {
  rtsp_angenommen();
  {
    Umgebung u;
    Standbildholer h(kamera(), "geheim", u.teile());
    Ergebnis e;
    hole(h, e, false);
    EXPECT_TRUE(u.schritte.empty());
    EXPECT_TRUE(e.bilder.empty());
  }
  for (const std::string& inhalt : {std::string("kein Bild"), test::jpeg_zweifarbig(160, 90).substr(0, 200)}) {
    Umgebung u;
    u.inhalt = inhalt;
    Standbildholer h(kamera(), "geheim", u.teile());
    Ergebnis e;
    hole(h, e);
    EXPECT_EQ(u.schritte.size(), 2u);
    EXPECT_TRUE(e.bilder.empty());
  }
}

TEST_F(StandbildTest, HoechstensEinAbrufZurZeit) {
  rtsp_angenommen();
  Umgebung u;
  u.zurueckhalten = true;
  Standbildholer h(kamera(), "geheim", u.teile());
  Ergebnis e;
  hole(h, e);
  hole(h, e);  // the next showing while the first fetch is still under way
  ASSERT_EQ(u.gehalten.size(), 1u);
  u.gehalten[0]();
  EXPECT_EQ(u.anfragen.size(), 1u);
  hole(h, e);  // after it ended, the next showing fetches again
  ASSERT_EQ(u.gehalten.size(), 2u);
  u.gehalten[1]();
  EXPECT_EQ(u.anfragen.size(), 2u);
  h.abwarten(0);
}

TEST_F(StandbildTest, ErsteZeigungHoltSofortNachDerOnvifAnmeldungBeimStart) {
  // The address is learned at the start; its ONVIF login is the camera's
  // verdict on the password, so the first showing need not wait for the relay.
  struct Fall {
    std::string name;
    std::string passwort;
    std::function<void(Umgebung&)> einrichten;
    std::vector<std::string> beim_start;
    std::vector<std::string> zwei_zeigungen;  // the steps of both showings
    std::size_t bilder;
    Anmeldestand onvif;
  };
  const std::vector<Fall> faelle = {
      {"angenommen", "geheim", [](Umgebung&) {}, {"adresse"}, {"hole", "hole"}, 2, Anmeldestand::angenommen},
      {"abgelehnt", "geheim",
       [](Umgebung& u) { u.adresse_wirft = [] { throw AnmeldungAbgelehnt("HTTP 401"); }; },
       {"adresse"}, {}, 0, Anmeldestand::abgelehnt},
      // The relay already saw this password refused: not sent a second time.
      {"schon_abgelehnt", "geheim",
       [](Umgebung&) { melde_rtsp_anmeldung("192.168.1.20", "admin", "geheim", false); }, {}, {}, 0,
       Anmeldestand::offen},
      // Camera not reachable at the start: the showing waits for the relay as before.
      {"nicht_erreicht", "geheim",
       [](Umgebung& u) {
         u.warte_ergebnis = Anmeldestand::angenommen;
         u.adresse_wirft = [n = 1]() mutable {
           if (n-- > 0) throw std::runtime_error("keine Antwort");
         };
       },
       // the address learned then was a login the camera took: the next showing does not wait
       {"adresse"}, {"warte", "adresse", "hole", "hole"}, 2, Anmeldestand::offen},
  };
  for (const Fall& f : faelle) {
    anmeldelage_leeren();
    Umgebung u;
    f.einrichten(u);
    Standbildholer h(kamera(), f.passwort, u.teile());
    h.lerne_adresse();
    h.lerne_adresse();  // once per run
    EXPECT_EQ(u.schritte, f.beim_start) << f.name;
    EXPECT_EQ(anmeldelage("192.168.1.20", "admin", f.passwort).onvif, f.onvif) << f.name;
    u.schritte.clear();
    Ergebnis e;
    hole(h, e);
    hole(h, e);
    EXPECT_EQ(u.schritte, f.zwei_zeigungen) << f.name;
    EXPECT_EQ(e.bilder.size(), f.bilder) << f.name;
    for (const auto& a : u.anfragen) EXPECT_EQ(a.passwort, std::optional<std::string>(f.passwort)) << f.name;
  }
}

TEST_F(StandbildTest, ZeigungWaehrendDesLernensWartetAufDessenUrteil) {
  // A showing during the start-up's ONVIF calls waits for them, not for the
  // relay, and sends nothing to the camera meanwhile.
  Umgebung u;
  u.zurueckhalten = true;
  Standbildholer h(kamera(), "geheim", u.teile());
  h.lerne_adresse();
  ASSERT_EQ(u.gehalten.size(), 1u);
  u.zurueckhalten = false;
  Ergebnis e;
  std::thread zeigung([&] { hole(h, e); });
  u.gehalten[0]();
  zeigung.join();
  EXPECT_EQ(u.schritte, (std::vector<std::string>{"adresse", "hole"}));
  EXPECT_EQ(e.bilder.size(), 1u);
  h.abwarten(0);
}

TEST(Anmeldelage, NeuesPasswortBeginntVonVorn) {
  anmeldelage_leeren();
  melde_rtsp_anmeldung("Kamera.local", "admin", "alt", false);
  EXPECT_EQ(anmeldelage("kamera.local", "admin", "alt").rtsp, Anmeldestand::abgelehnt);
  // a later acceptance does not lift a refusal the camera already counted
  melde_rtsp_anmeldung("kamera.local", "admin", "alt", true);
  EXPECT_EQ(anmeldelage("kamera.local", "admin", "alt").rtsp, Anmeldestand::abgelehnt);
  EXPECT_EQ(anmeldelage("kamera.local", "admin", "neu").rtsp, Anmeldestand::offen);
  EXPECT_EQ(anmeldelage("kamera.local", "gast", "neu").rtsp, Anmeldestand::offen);
  bool gefragt = false;
  const auto l = warte_auf_anmeldung("kamera.local", "admin", "neu", 30, [&] {
    gefragt = true;
    return true;
  });
  EXPECT_TRUE(gefragt);
  EXPECT_EQ(l.rtsp, Anmeldestand::offen);
  anmeldelage_leeren();
}

TEST(Anmeldelage, OnvifUrteilZaehltWieDasDesVermittlers) {
  struct Fall {
    std::optional<bool> rtsp, onvif;  // accepted, refused, or no report
    bool angenommen, abgelehnt;
  };
  const std::vector<Fall> faelle = {
      {std::nullopt, std::nullopt, false, false}, {std::nullopt, true, true, false},
      {true, std::nullopt, true, false},          {std::nullopt, false, false, true},
      {true, false, false, true},                 {false, true, false, true},
  };
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    anmeldelage_leeren();
    const Fall& f = faelle[i];
    if (f.rtsp) melde_rtsp_anmeldung("kamera.local", "admin", "pw", *f.rtsp);
    if (f.onvif) melde_onvif_anmeldung("kamera.local", "admin", "pw", *f.onvif);
    const Anmeldelage l = anmeldelage("kamera.local", "admin", "pw");
    EXPECT_EQ(l.angenommen(), f.angenommen) << "Fall " << i;
    EXPECT_EQ(l.abgelehnt(), f.abgelehnt) << "Fall " << i;
  }
  // an ONVIF refusal is not lifted later either, and ends a wait at once
  anmeldelage_leeren();
  melde_onvif_anmeldung("kamera.local", "admin", "pw", false);
  melde_onvif_anmeldung("kamera.local", "admin", "pw", true);
  bool gewartet = false;
  const auto l = warte_auf_anmeldung("kamera.local", "admin", "pw", 30, [&] {
    gewartet = true;
    return true;
  });
  EXPECT_FALSE(gewartet);
  EXPECT_EQ(l.onvif, Anmeldestand::abgelehnt);
  anmeldelage_leeren();
}

}  // namespace
}  // namespace tarnello
