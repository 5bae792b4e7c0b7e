/*
 * Tests how a folder of JSON files becomes a list of camera profiles and how that list is used.
 * Most tests write files, let lade read the folder, and check the result directly, through
 * finde_profil by id or through waehle by manufacturer; anlass then maps an event topic to a
 * reason. A folder needs a generic profile to load, since its topic table underlies the others and
 * it is the fallback for unknown makers. Errors are expected as ProfilFehler.
 */
#include "core/kamera/profil.h"

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "tests/fixtures/testordner.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own for lade. It starts without a generic profile, so a test
// that expects loading to succeed calls generic() first.
class ProfilOrdner : public ::testing::Test {
 protected:
  void SetUp() override {
    ordner = testhilfe::neuer_testordner("profile");
  }
  void TearDown() override { fs::remove_all(ordner); }
  // Binary mode keeps newlines from being translated. The stream is a temporary and closes at the
  // end of the statement, so the file is complete before lade opens it.
  void schreibe(const std::string& name, const std::string& inhalt) {
    std::ofstream(ordner / name, std::ios::binary) << inhalt;
  }
  void generic(const std::string& themen = R"({"Motion": "bewegung", "People": "person", "Tamper": null})") {
    schreibe("generic.json", R"({"id": "generic", "name": "Allgemein", "onvif_port": 80,
      "onvif_pfade": ["/onvif/device_service"], "abo_laufzeit_s": 60, "themen": )" + themen + "}");
  }
  fs::path ordner;
};

TEST_F(ProfilOrdner, LadenMitGrundtabelleUndUeberschreibung) {
  generic();
  // The topics are laid over the generic table: PEOPLE matches People despite its case and
  // switches it off, Visitor is added, Motion stays inherited. Makers come out lower-cased and
  // trimmed, " Foo " as "foo".
  schreibe("b_marke.json", R"({"id": "marke", "name": "Marke", "hersteller": ["ACME", " Foo "],
    "onvif_port": 2020, "onvif_pfade": ["/a", "/b"], "abo_laufzeit_s": 120, "getestet": true,
    "themen": {"PEOPLE": null, "Visitor": "klingel"}})");
  // Leaves out hersteller, getestet and themen, which are optional: they become an empty list,
  // false and the generic table.
  schreibe("c_leer.json", R"({"id": "leer", "name": "Ohne Themen", "onvif_port": 8000,
    "onvif_pfade": [], "abo_laufzeit_s": 30})");
  schreibe("notiz.txt", "kein Profil");
  // A directory whose name ends in .json is no profile either; neither it nor notiz.txt may add to
  // the three.
  fs::create_directory(ordner / "ordner.json");
  Profile p = lade(ordner);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].id, "marke");  // b_marke.json sorts before generic.json
  EXPECT_EQ(p[1].id, "leer");
  EXPECT_EQ(p[2].id, "generic");
  const Profil& m = p[0];
  EXPECT_EQ(m.hersteller, (std::vector<std::string>{"acme", "foo"}));
  EXPECT_EQ(m.onvif_port, 2020);
  EXPECT_EQ(m.onvif_pfade, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(m.abo_laufzeit_s, 120);
  EXPECT_TRUE(m.getestet);
  EXPECT_EQ(m.anlass("tns1:RuleEngine/CellMotionDetector/Motion"), "bewegung");
  EXPECT_FALSE(m.anlass("tns1:RuleEngine/PeopleDetector/People"));  // switched off
  EXPECT_EQ(m.anlass("tns1:RuleEngine/MyRuleDetector/Visitor"), "klingel");
  // Without own topics: exactly the generic table, keys lowered.
  EXPECT_EQ(p[1].themen, p[2].themen);
  EXPECT_EQ(p[1].themen.count("motion"), 1u);
  EXPECT_FALSE(p[1].getestet);
  EXPECT_TRUE(p[1].hersteller.empty());
}

// In name order the files are a.json, generic.json, z.json. The last repeats the id x, so its
// values replace those of a.json but stay in slot 0, which leaves two entries.
TEST_F(ProfilOrdner, SpaetereDateiErsetztBehaeltPlatz) {
  generic();
  schreibe("a.json", R"({"id": "x", "name": "Erst", "onvif_port": 1, "onvif_pfade": [], "abo_laufzeit_s": 60})");
  schreibe("z.json", R"({"id": "x", "name": "Spaeter", "onvif_port": 2, "onvif_pfade": [], "abo_laufzeit_s": 60})");
  Profile p = lade(ordner);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].id, "x");
  EXPECT_EQ(p[0].name, "Spaeter");
  EXPECT_EQ(p[0].onvif_port, 2);
}

// Puts one bad file at a time beside a valid generic profile. That one file has to fail the whole
// load, and an exception of another type would escape the try and fail the test.
TEST_F(ProfilOrdner, FeindlicheDateien) {
  const std::string gut = R"("name": "N", "onvif_port": 80, "onvif_pfade": ["/p"], "abo_laufzeit_s": 60)";
  // Covers broken or non-object JSON, missing or empty required fields and wrong types. Neither
  // 80.5 nor true passes for an integer, and 99999999999999999999999 is beyond 64 bits, so it is
  // refused instead of being cut to fit.
  const std::string faelle[] = {
      "",
      "{",
      "[1, 2]",
      "\"text\"",
      "{\"id\": \"x\", " + gut + ", \"name\": \"\xC3\x28\"}",  // invalid UTF-8
      "{" + gut + "}",                                          // no id
      "{\"id\": \"\", " + gut + "}",
      "{\"id\": 7, " + gut + "}",
      R"({"id": "x", "onvif_port": 80, "onvif_pfade": ["/p"], "abo_laufzeit_s": 60})",
      R"({"id": "x", "name": "N", "onvif_port": 80.5, "onvif_pfade": ["/p"], "abo_laufzeit_s": 60})",
      R"({"id": "x", "name": "N", "onvif_port": true, "onvif_pfade": ["/p"], "abo_laufzeit_s": 60})",
      R"({"id": "x", "name": "N", "onvif_port": 99999999999999999999999, "onvif_pfade": ["/p"], "abo_laufzeit_s": 60})",
      R"({"id": "x", "name": "N", "onvif_port": 80, "onvif_pfade": "/p", "abo_laufzeit_s": 60})",
      R"({"id": "x", "name": "N", "onvif_port": 80, "onvif_pfade": [1], "abo_laufzeit_s": 60})",
      R"({"id": "x", "name": "N", "onvif_port": 80, "onvif_pfade": ["/p"]})",
      "{\"id\": \"x\", " + gut + ", \"hersteller\": \"acme\"}",
      "{\"id\": \"x\", " + gut + ", \"hersteller\": [null]}",
      "{\"id\": \"x\", " + gut + ", \"themen\": []}",
      "{\"id\": \"x\", " + gut + ", \"themen\": {\"motion\": 3}}",
      "{\"id\": \"x\", " + gut + ", \"getestet\": \"ja\"}",
      std::string(70, '[') + std::string(70, ']'),
  };
  for (const auto& f : faelle) {
    // Emptying the folder also removes generic.json, which has to be written again, or its absence
    // would raise the error in place of x.json.
    fs::remove_all(ordner);
    fs::create_directory(ordner);
    generic();
    schreibe("x.json", f);
    try {
      lade(ordner);
      ADD_FAILURE() << "geladen: " << f;
    } catch (const ProfilFehler& e) {
      // The user has to find the file among the others.
      EXPECT_NE(std::string(e.what()).find("x.json"), std::string::npos) << e.what();
    }
  }
  fs::remove_all(ordner);
  fs::create_directory(ordner);
  generic();
  schreibe("gross.json", "{\"id\": \"g\", \"name\": \"" + std::string(2 << 20, 'a') + "\"}");
  EXPECT_THROW(lade(ordner), ProfilFehler);
}

// The file format asks for integers, a list of texts and texts or null as
// reasons, nothing more: a profile a user edited within that loads, with its
// values as written, and the other profiles load beside it.
TEST_F(ProfilOrdner, LaedtWasDasFormatErlaubt) {
  struct Fall {
    std::string felder;
    int port;
    std::vector<std::string> pfade;
    int laufzeit;
  };
  // Numbers are kept even when negative, zero or above 65535. 9000000000 fits 64 bits but not int,
  // so it ends at the int maximum, 2147483647. Paths may lack the leading slash, hold spaces or be
  // empty, and the JSON escape for ü arrives as the bytes C3 BC. That literal is split before
  // "ber" because b and e would be read on as hex digits.
  const Fall faelle[] = {
      {R"("onvif_port": 70000, "onvif_pfade": ["/p"], "abo_laufzeit_s": 60)", 70000, {"/p"}, 60},
      {R"("onvif_port": 0, "onvif_pfade": ["/p"], "abo_laufzeit_s": 60)", 0, {"/p"}, 60},
      {R"("onvif_port": -1, "onvif_pfade": ["/p"], "abo_laufzeit_s": 60)", -1, {"/p"}, 60},
      {R"("onvif_port": 8080, "onvif_pfade": ["/p"], "abo_laufzeit_s": 5)", 8080, {"/p"}, 5},
      {R"("onvif_port": 8080, "onvif_pfade": ["/p"], "abo_laufzeit_s": 0)", 8080, {"/p"}, 0},
      {R"("onvif_port": 8080, "onvif_pfade": ["/p"], "abo_laufzeit_s": -5)", 8080, {"/p"}, -5},
      {R"("onvif_port": 8080, "onvif_pfade": ["/p"], "abo_laufzeit_s": 172800)", 8080, {"/p"}, 172800},
      {R"("onvif_port": 8080, "onvif_pfade": ["/p"], "abo_laufzeit_s": 9000000000)", 8080, {"/p"},
       std::numeric_limits<int>::max()},
      {R"("onvif_port": 80, "onvif_pfade": ["/onvif/device service", "onvif/ohne-strich", ""],
          "abo_laufzeit_s": 60)",
       80, {"/onvif/device service", "onvif/ohne-strich", ""}, 60},
      {R"("onvif_port": 80, "onvif_pfade": ["/a@b#c\\d", "/\u00fcber"], "abo_laufzeit_s": 60)", 80,
       {"/a@b#c\\d", "/\xc3\xbc" "ber"}, 60},
  };
  for (const auto& f : faelle) {
    fs::remove_all(ordner);
    fs::create_directory(ordner);
    generic();
    schreibe("m.json", R"({"id": "m", "name": "M", "onvif_port": 2020, "onvif_pfade": ["/m"],
      "abo_laufzeit_s": 60})");
    schreibe("x.json", R"({"id": "x", "name": "X", "themen": {"Visitor": "", "Tamper": "klingel"}, )" +
                           f.felder + "}");
    Profile p;
    ASSERT_NO_THROW(p = lade(ordner)) << f.felder;
    ASSERT_EQ(p.size(), 3u);
    const Profil* x = finde_profil(p, "x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->onvif_port, f.port) << f.felder;
    EXPECT_EQ(x->onvif_pfade, f.pfade) << f.felder;
    EXPECT_EQ(x->abo_laufzeit_s, f.laufzeit) << f.felder;
    // An empty text is a reason of its own, distinct from std::nullopt, which stands for no
    // reason.
    EXPECT_EQ(x->anlass("tns1:Visitor"), std::optional<std::string>(""));
    EXPECT_EQ(x->anlass("Tamper"), std::optional<std::string>("klingel"));
    ASSERT_TRUE(finde_profil(p, "m"));
    EXPECT_EQ(finde_profil(p, "m")->onvif_port, 2020);
  }
}

// A name that could start a line of its own in the log is shown without its
// control characters; a missing generic profile names the folder.
TEST_F(ProfilOrdner, FehlermeldungNenntDieDatei) {
  generic();
#ifndef _WIN32  // Windows allows no control characters in file names
  schreibe("kaputt\nzeile.json", "{");
  try {
    lade(ordner);
    ADD_FAILURE();
  } catch (const ProfilFehler& e) {
    EXPECT_NE(std::string(e.what()).find("kaputt?zeile.json"), std::string::npos) << e.what();
  }
#endif
  // a.json is valid, so no single file is to blame here: the generic profile is absent and the
  // message names the folder.
  fs::remove_all(ordner);
  fs::create_directory(ordner);
  schreibe("a.json", R"({"id": "x", "name": "N", "onvif_port": 80, "onvif_pfade": [], "abo_laufzeit_s": 60})");
  try {
    lade(ordner);
    ADD_FAILURE();
  } catch (const ProfilFehler& e) {
    EXPECT_NE(std::string(e.what()).find(ordner.string()), std::string::npos) << e.what();
  }
}

TEST_F(ProfilOrdner, OhneGenericOderOrdnerFehler) {
  schreibe("a.json", R"({"id": "x", "name": "N", "onvif_port": 80, "onvif_pfade": [], "abo_laufzeit_s": 60})");
  EXPECT_THROW(lade(ordner), ProfilFehler);
  EXPECT_THROW(lade(ordner / "fehlt"), ProfilFehler);
}

// waehle looks for a maker word inside the reported manufacturer, ignoring case. With no match, an
// empty text or no value at all it returns the generic profile.
TEST_F(ProfilOrdner, WaehleNachHersteller) {
  generic();
  // An empty word is contained in any text. a.json sorts before b.json, so if blank words counted,
  // this profile would win even for Hikvision.
  schreibe("a.json", R"({"id": "leerwort", "name": "L", "hersteller": ["", "  "], "onvif_port": 80,
    "onvif_pfade": [], "abo_laufzeit_s": 60})");
  schreibe("b.json", R"({"id": "hik", "name": "H", "hersteller": ["HikVision"], "onvif_port": 80,
    "onvif_pfade": [], "abo_laufzeit_s": 60})");
  Profile p = lade(ordner);
  struct Fall {
    std::optional<std::string> hersteller;
    const char* id;
  } faelle[] = {
      {"HIKVISION Digital Technology", "hik"},
      {"Firma hikvision", "hik"},
      {"Reolink", "generic"},
      {"", "generic"},
      {std::nullopt, "generic"},
  };
  for (const auto& f : faelle) EXPECT_EQ(waehle(p, f.hersteller).id, f.id) << f.hersteller.value_or("-");
  // An empty list has no generic profile to fall back on, so waehle has nothing to return and
  // throws.
  EXPECT_THROW(waehle(Profile{}, "x"), ProfilFehler);
}

// anlass trims the topic, takes what follows the last slash or colon, lowers its case and looks it
// up. For a/b:c/x:People the key is people, hence person; tns1:Motion/ ends in a slash, leaves an
// empty key and finds nothing.
TEST(Profil, ThemaZuAnlass) {
  Profil p;
  // Set directly, without lade, so the keys have to be lower case already. tamper has no reason
  // and Unbekannt below has no entry; the caller gets std::nullopt for both.
  p.themen = {{"motion", "bewegung"}, {"people", "person"}, {"tamper", std::nullopt}};
  struct Fall {
    const char* thema;
    std::optional<std::string> anlass;
  } faelle[] = {
      {"tns1:RuleEngine/CellMotionDetector/Motion", "bewegung"},
      {"  tns1:RuleEngine/PeopleDetector/People \n", "person"},
      {"Motion", "bewegung"},
      {"tns1:MOTION", "bewegung"},
      {"a/b:c/x:People", "person"},
      {"tns1:VideoSource/Tamper", std::nullopt},
      {"tns1:RuleEngine/Unbekannt", std::nullopt},
      {"tns1:Motion/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& f : faelle) EXPECT_EQ(p.anlass(f.thema), f.anlass) << f.thema;
}

TEST(Profil, MitgelieferteProfile) {
  Profile p = lade(fs::path(TARNELLO_QUELLE) / "profiles");
  for (const char* id : {"generic", "tapo", "reolink", "hikvision", "dahua"}) {
    const Profil* x = finde_profil(p, id);
    ASSERT_TRUE(x) << id;
    EXPECT_FALSE(x->getestet) << id;
    EXPECT_FALSE(x->onvif_pfade.empty()) << id;
    EXPECT_EQ(x->anlass("tns1:RuleEngine/CellMotionDetector/Motion"), "bewegung") << id;
  }
  // Follows the whole path from manufacturer to profile to reason. Amcrest has to land on the
  // dahua profile, and an unknown maker still gets its vehicle reason from the generic table.
  struct Fall {
    const char* hersteller;
    const char* id;
    const char* thema;
    const char* anlass;
  } faelle[] = {
      {"TP-Link", "tapo", "tns1:RuleEngine/PeopleDetector/People", "person"},
      {"Reolink", "reolink", "tns1:RuleEngine/MyRuleDetector/PeopleDetect", "person"},
      {"Reolink", "reolink", "tns1:RuleEngine/MyRuleDetector/VehicleDetect", "fahrzeug"},
      {"Reolink", "reolink", "tns1:RuleEngine/MyRuleDetector/Visitor", "klingel"},
      {"HIKVISION", "hikvision", "tns1:VideoSource/MotionAlarm", "bewegung"},
      {"Amcrest", "dahua", "tns1:RuleEngine/MyRuleDetector/SmartMotionHuman", "person"},
      {"Dahua", "dahua", "tns1:RuleEngine/MyRuleDetector/SmartMotionVehicle", "fahrzeug"},
      {"Unbekannt GmbH", "generic", "tns1:RuleEngine/VehicleDetector/Vehicle", "fahrzeug"},
  };
  for (const auto& f : faelle) {
    const Profil& x = waehle(p, std::string(f.hersteller));
    EXPECT_EQ(x.id, f.id) << f.hersteller;
    EXPECT_EQ(x.anlass(f.thema), f.anlass) << f.thema;
  }
  EXPECT_EQ(waehle(p, std::string("TP-Link")).onvif_port, 2020);
}

}  // namespace
}  // namespace tarnello
