/*
 * Tests that a Konfig record survives the way to JSON text and back, that bad placement values are
 * cleaned with a warning while broken records are refused, and that a failed save leaves the old
 * target alone. Most load tests patch a minimal valid document with datei_mit, pass the text to
 * detail::lade_text, and compare either the record plus the captured log or the error message.
 * Tests about paths, modes and leftovers go through real files in a temporary folder. The expected
 * messages, their order and the fixture bytes are compared exactly, so rewording a message or
 * reordering checks in the loader shows up here.
 */
#include "core/konfig/konfig.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/basis/log.h"
#include "core/system/pfade.h"
#include "tests/fixtures/testordner.h"

namespace tarnello {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps line ends untouched, which the byte comparison with the fixture needs. A file
// that cannot be opened gives an empty string, not an error, so callers that must tell the two
// apart check for empty themselves.
std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole content of an existing file. Parent folders are not created and a failed
// write is not reported, so the folder has to exist beforehand.
void schreibe(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

class TempOrdner : public testhilfe::Testordner {
 public:
  TempOrdner() : Testordner("konfig_test") {}
  // Names of the direct children, without descending into subfolders. They are sorted because
  // directory_iterator gives no fixed order; tests compare the full list to notice a temporary
  // file left behind by a save.
  std::vector<std::string> namen() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(pfad())) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
};

// The record that the fixture file holds.
Konfig beispiel() {
  // Must stay equal to the fixture field by field: the tests compare in both directions, so a
  // change here needs the same change in the JSON file.
  Konfig k;
  k.geraet_id = "pc-7f3a";
  // Covers a quote, a tab and multi-byte UTF-8 in one name. The literal is split before the d
  // because a hex escape takes in as many hex digits as follow, and d is one.
  k.name = "B\xc3\xbcro \"S\xc3\xbc" "d\"\t\xcf\x80";
  k.rang = 2;
  Kamera a;
  a.id = "onvif-ab-12-x";
  a.name = "Haust\xc3\xbcr";
  a.ip = "192.168.1.20";
  a.port = 8000;
  a.pfad = "/onvif/device_service";
  a.benutzer = "admin";
  a.stream_uri = "rtsp://192.168.1.20:554/stream1";
  // The second kind of camera: without events it is valid with just id, name and stream_uri, so ip
  // and port stay at their defaults.
  Kamera b;
  b.id = "stream-garten";
  b.name = "Garten \xf0\x9f\x8c\xb3";
  b.stream_uri = "rtsp://192.168.1.21/live";
  b.ohne_ereignisse = true;
  k.kameras = {a, b};
  return k;
}

const fs::path FIXTURE = fs::path(TARNELLO_QUELLE) / "pc/core/konfig/tests/daten/konfig_format.json";

// A minimal valid file with the given keys changed (null removes a key).
std::string datei_mit(const json& aenderung) {
  json o = {{"geraet_id", "pc-1"}, {"name", "PC"}, {"rang", 1},
            {"kameras", json::array()}, {"partner_ips", json::array()}};
  // merge_patch replaces a list as a whole instead of merging its elements, so a patch for kameras
  // has to carry complete camera objects. Since null deletes, a test that needs a literal null in
  // the file must write the text by hand.
  o.merge_patch(aenderung);
  return o.dump();
}

// Returns the captured texts in log order and also checks logger and level of each entry, so an
// unexpected info or error entry fails the calling test even when its text would match.
std::vector<std::string> warnungen(const log::Mitschnitt& m) {
  std::vector<std::string> w;
  for (const auto& e : m.eintraege()) {
    EXPECT_EQ(e.logger, "tarnello");
    EXPECT_EQ(e.stufe, log::Stufe::warnung);
    w.push_back(e.text);
  }
  return w;
}

// Turns the outcome of a load into one comparable string; the values in angle brackets stand for
// outcomes without a message of interest. Handlers are tried in order, so KonfigFehlt has to come
// first to be told apart from a general KonfigFehler. Other exception types pass through and fail
// the test.
std::string meldung_von(const std::string& text) {
  try {
    detail::lade_text(text);
  } catch (const KonfigFehlt&) {
    return "<KonfigFehlt>";
  } catch (const KonfigFehler& e) {
    return e.what();
  }
  return "<geladen>";
}

// ---------------------------------------------------------------- file format

TEST(KonfigDatei, FormatGleichtDerVorlageByteFuerByte) {
  const std::string vorlage = lies(FIXTURE);
  // A missing fixture reads as empty; stopping here gives a clearer failure than the comparisons
  // below.
  ASSERT_FALSE(vorlage.empty());
  EXPECT_EQ(beispiel().als_text(), vorlage);

  TempOrdner t;
  beispiel().speichere(t.pfad() / "konfig.json");
  EXPECT_EQ(lies(t.pfad() / "konfig.json"), vorlage);
  // The opposite direction: the fixture must also load as exactly this record, which catches a
  // reader and a writer that drift apart.
  EXPECT_EQ(Konfig::lade(FIXTURE), beispiel());
}

TEST(KonfigDatei, SpeichernUndLadenErgibtGleichenDatensatz) {
  Konfig k = beispiel();
  k.partner_ips = {"192.168.1.30", "192.168.1.31"};
  k.panel = "\\\\.\\DISPLAY2";
  // Zero is a legal value here and must come back as 0, not be mistaken for an absent key and
  // replaced by the default of 10. The same goes for mindestens_s below, whose default is 15.
  k.platzierung.nachlauf_s = 0;
  k.platzierung.ecke = "oben-links";
  k.platzierung.groesse_prozent = 20;
  k.platzierung.mindestens_s = 0;
  k.platzierung.hoechstens_s = 3600;
  // The smallest 64-bit number, written as a subtraction because 9223372036854775808 without its
  // sign does not fit into long long.
  k.rang = -9223372036854775807LL - 1;
  TempOrdner t;
  const fs::path ziel = t.pfad() / "a" / "b" / "konfig.json";  // missing folders are made
  k.speichere(ziel);
  EXPECT_EQ(Konfig::lade(ziel), k);
  // The panel name begins with two backslashes and has one before DISPLAY2. JSON doubles them to
  // four and two, and the C++ literal doubles them once more.
  EXPECT_THAT(lies(ziel), HasSubstr("\"panel\": \"\\\\\\\\.\\\\DISPLAY2\""));
  EXPECT_EQ(t.namen(), std::vector<std::string>{"a"});
  EXPECT_EQ(fs::directory_iterator(t.pfad() / "a" / "b")->path().filename(), "konfig.json");
}

TEST(KonfigDatei, AltesBreiteAnteilUndUnbekannteSchluesselWerdenNichtZurueckgeschrieben) {
  TempOrdner t;
  const fs::path ziel = t.pfad() / "konfig.json";
  // The old key holds a fraction of the width: 0.35 becomes 35 percent on loading. From then on
  // groesse_prozent holds the value and breite_anteil() derives the fraction from it, so the next
  // save writes just the new key.
  schreibe(ziel, datei_mit({{"breite_anteil", 0.35}, {"zukunft", 1}}));
  Konfig k = Konfig::lade(ziel);
  EXPECT_EQ(k.platzierung.groesse_prozent, 35);
  EXPECT_DOUBLE_EQ(k.platzierung.breite_anteil(), 0.35);
  k.speichere(ziel);
  const std::string text = lies(ziel);
  EXPECT_THAT(text, Not(HasSubstr("breite_anteil")));
  EXPECT_THAT(text, Not(HasSubstr("zukunft")));
  EXPECT_THAT(text, HasSubstr("\"groesse_prozent\": 35,"));
}

// ---------------------------------------------------------------- cleaning

struct Reinigung {
  const char* name;
  json aenderung;
  // Expected values after cleaning. The defaults, seen in the row with an empty patch, are 40, 15,
  // 600 and 10.
  int groesse, mindestens, hoechstens, nachlauf;
  std::string ecke;
  std::vector<std::string> warnungen;
};

// The complete text of the warning for a replaced field. It names the field but not the rejected
// value.
std::string w(const char* feld) {
  return std::string("Konfiguration: ") + feld + " ungueltig, nehme Standard";
}

// Two kinds of repair are told apart. groesse_prozent, mindestens_s, hoechstens_s and ecke fall
// back to their default with a warning when out of range or of the wrong type: 55 percent becomes
// 40, not 50. nachlauf_s is clamped to 0 to 600 in silence, so 900 gives 600, and warns just for a
// wrong type such as 2.5 or "20". The old breite_anteil is clamped to 20 to 50 percent, and a
// boolean or text there is ignored without a warning.
TEST(KonfigLaden, BereinigtPlatzierungUndMigriertBreiteAnteil) {
  const std::string R = "unten-rechts";
  // Halves round to the even neighbour: 0.425 gives 42.5 and then 42, 0.435 gives 43.5 and then
  // 44. A groesse_prozent in the same file wins over breite_anteil. Each limit is checked before
  // the pair is compared: mindestens_s 700 with hoechstens_s 10 first falls back to 15 with a
  // warning, then drops to 10 without one. In the last row mindestens_s warns before hoechstens_s,
  // although the JSON object sorts its keys the other way round, so the order comes from the
  // checks.
  const std::vector<Reinigung> faelle = {
      {"nichts", json::object(), 40, 15, 600, 10, R, {}},
      {"breite 0.35", {{"breite_anteil", 0.35}}, 35, 15, 600, 10, R, {}},
      {"breite 0.1 unten begrenzt", {{"breite_anteil", 0.1}}, 20, 15, 600, 10, R, {}},
      {"breite 0.9 oben begrenzt", {{"breite_anteil", 0.9}}, 50, 15, 600, 10, R, {}},
      {"breite halb zur geraden 42.5", {{"breite_anteil", 0.425}}, 42, 15, 600, 10, R, {}},
      {"breite halb zur geraden 43.5", {{"breite_anteil", 0.435}}, 44, 15, 600, 10, R, {}},
      {"breite ganzzahlig 1", {{"breite_anteil", 1}}, 50, 15, 600, 10, R, {}},
      {"breite riesig", {{"breite_anteil", 1e300}}, 50, 15, 600, 10, R, {}},
      {"breite riesig negativ", {{"breite_anteil", -1e300}}, 20, 15, 600, 10, R, {}},
      {"breite boolesch", {{"breite_anteil", true}}, 40, 15, 600, 10, R, {}},
      {"breite Text", {{"breite_anteil", "0.3"}}, 40, 15, 600, 10, R, {}},
      {"breite neben groesse", {{"breite_anteil", 0.25}, {"groesse_prozent", 30}}, 30, 15, 600, 10,
       R, {}},
      {"ecke mitte", {{"ecke", "mitte"}}, 40, 15, 600, 10, R, {w("ecke")}},
      {"ecke Zahl", {{"ecke", 3}}, 40, 15, 600, 10, R, {w("ecke")}},
      {"ecke gueltig", {{"ecke", "oben-rechts"}}, 40, 15, 600, 10, "oben-rechts", {}},
      {"groesse 55 wird Standard", {{"groesse_prozent", 55}}, 40, 15, 600, 10, R,
       {w("groesse_prozent")}},
      {"groesse 19", {{"groesse_prozent", 19}}, 40, 15, 600, 10, R, {w("groesse_prozent")}},
      {"groesse Grenzen", {{"groesse_prozent", 50}, {"mindestens_s", 0}, {"hoechstens_s", 1}},
       50, 0, 1, 10, R, {}},
      {"groesse boolesch", {{"groesse_prozent", true}}, 40, 15, 600, 10, R,
       {w("groesse_prozent")}},
      {"groesse Bruch", {{"groesse_prozent", 30.0}}, 40, 15, 600, 10, R, {w("groesse_prozent")}},
      {"groesse jenseits int", {{"groesse_prozent", 18446744073709551615ULL}}, 40, 15, 600, 10, R,
       {w("groesse_prozent")}},
      {"mindestens negativ", {{"mindestens_s", -1}}, 40, 15, 600, 10, R, {w("mindestens_s")}},
      {"hoechstens 0", {{"hoechstens_s", 0}}, 40, 15, 600, 10, R, {w("hoechstens_s")}},
      {"hoechstens Text", {{"hoechstens_s", "600"}}, 40, 15, 600, 10, R, {w("hoechstens_s")}},
      {"nachlauf 900 begrenzt", {{"nachlauf_s", 900}}, 40, 15, 600, 600, R, {}},
      {"nachlauf -5 begrenzt", {{"nachlauf_s", -5}}, 40, 15, 600, 0, R, {}},
      {"nachlauf jenseits 64 Bit", {{"nachlauf_s", 18446744073709551615ULL}}, 40, 15, 600, 600, R,
       {}},
      {"nachlauf kleinste Zahl", {{"nachlauf_s", -9223372036854775807LL - 1}}, 40, 15, 600, 0, R,
       {}},
      {"nachlauf Bruch", {{"nachlauf_s", 2.5}}, 40, 15, 600, 10, R, {w("nachlauf_s")}},
      {"nachlauf Text", {{"nachlauf_s", "20"}}, 40, 15, 600, 10, R, {w("nachlauf_s")}},
      {"nachlauf boolesch", {{"nachlauf_s", false}}, 40, 15, 600, 10, R, {w("nachlauf_s")}},
      {"mindestens ueber hoechstens", {{"mindestens_s", 500}, {"hoechstens_s", 300}}, 40, 300,
       300, 10, R, {}},
      {"nur hoechstens klein", {{"hoechstens_s", 10}}, 40, 10, 10, 10, R, {}},
      {"ungueltiges mindestens ueber hoechstens", {{"mindestens_s", 700}, {"hoechstens_s", 10}},
       40, 10, 10, 10, R, {w("mindestens_s")}},
      {"Reihenfolge der Warnungen",
       {{"hoechstens_s", 0}, {"nachlauf_s", "x"}, {"groesse_prozent", 0}, {"ecke", ""},
        {"mindestens_s", 601}},
       40, 15, 600, 10, R,
       {w("ecke"), w("groesse_prozent"), w("mindestens_s"), w("hoechstens_s"), w("nachlauf_s")}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // Created anew for each row and before the load, so it holds the warnings of this row alone.
    log::Mitschnitt m;
    Konfig k = detail::lade_text(datei_mit(f.aenderung));
    EXPECT_EQ(k.platzierung.groesse_prozent, f.groesse);
    EXPECT_EQ(k.platzierung.mindestens_s, f.mindestens);
    EXPECT_EQ(k.platzierung.hoechstens_s, f.hoechstens);
    EXPECT_EQ(k.platzierung.nachlauf_s, f.nachlauf);
    EXPECT_EQ(k.platzierung.ecke, f.ecke);
    EXPECT_EQ(warnungen(m), f.warnungen);
  }
}

TEST(KonfigLaden, NachlaufNullWirdStandardPanelNullBleibtAbwesend) {
  log::Mitschnitt m;
  // Written out by hand because datei_mit would delete the null keys. A null differs from an
  // absent key: for groesse_prozent and nachlauf_s it is a wrong type and warns, while for panel
  // it is the regular way to say that none is set.
  Konfig k = detail::lade_text(
      R"({"geraet_id": "g", "name": "n", "rang": 0, "kameras": [], "partner_ips": [],)"
      R"( "nachlauf_s": null, "panel": null, "groesse_prozent": null})");
  EXPECT_EQ(k.platzierung.nachlauf_s, 10);
  EXPECT_FALSE(k.panel);
  EXPECT_EQ(k.platzierung.groesse_prozent, 40);
  EXPECT_EQ(warnungen(m), (std::vector<std::string>{w("groesse_prozent"), w("nachlauf_s")}));
}

TEST(KonfigLaden, UnbekannteSchluesselWerdenNurMitNamenGemeldet) {
  log::Mitschnitt m;
  // Two unknown keys, one with a nested object, both holding values that must not reach the log.
  json kamera = {{"id", "c"}, {"name", "C"}, {"stream_uri", "rtsp://x/"},
                 {"ohne_ereignisse", true}, {"passwort", "Kamera-Geheimnis-4711"},
                 {"token", {{"wert", "Token-Geheimnis-0815"}}}};
  // breite_anteil is an old key but a known one, so it is converted and does not appear among the
  // unknown keys. The same camera is listed twice to show that the warning comes once per camera.
  Konfig k = detail::lade_text(datei_mit({{"zzz", 1},
                                          {"gruppen_schluessel", "Gruppen-Geheimnis-abcdef"},
                                          {"aaa", {1, 2}},
                                          {"breite_anteil", 0.3},
                                          {"kameras", {kamera, kamera}}}));
  EXPECT_EQ(k.kameras.size(), 2u);
  EXPECT_EQ(k.platzierung.groesse_prozent, 30);
  const std::string kw = "Konfiguration: unbekannte Kamera-Schluessel ignoriert: passwort, token";
  // The names come sorted and joined in one entry, with the top level reported before the cameras.
  EXPECT_EQ(warnungen(m),
            (std::vector<std::string>{
                "Konfiguration: unbekannte Schluessel ignoriert: aaa, gruppen_schluessel, zzz", kw,
                kw}));
  // Searches everything captured, not just the expected warnings, for the values behind the
  // unknown keys.
  for (const char* geheim :
       {"Kamera-Geheimnis-4711", "Token-Geheimnis-0815", "Gruppen-Geheimnis-abcdef"})
    EXPECT_THAT(m.alles(), Not(HasSubstr(geheim)));
}

TEST(KonfigLaden, SteuerzeichenInSchluesselnBleibenAufEinerLogZeile) {
  log::Mitschnitt m;
  // Key names come from the file and end up in the log. Unless the line break became a question
  // mark, the rest of the key would look like a log line of its own.
  detail::lade_text(datei_mit({{"a\nFALSCHE ZEILE", 1}}));
  EXPECT_EQ(warnungen(m), std::vector<std::string>{
                              "Konfiguration: unbekannte Schluessel ignoriert: a?FALSCHE ZEILE"});
}

// ---------------------------------------------------------------- record checks

TEST(KonfigPruefung, MeldungenInDerReihenfolgeDerRegeln) {
  const std::string OHNE = "ohne_ereignisse muss ein Wahrheitswert sein";
  const std::string UNVOLL =
      "Kamera-Eintrag unvollstaendig (ip, port, profil_id und stream_uri sind Pflicht)";
  const std::string STREAM = "Kamera ohne Ereignisse braucht eine stream_uri";
  const std::string GID = "geraet_id muss ein nicht leerer ASCII-String sein";
  // A complete camera with events. profil_id is left out on purpose: an absent one gets the
  // default "generic", so the message about missing fields arises just when it is given but empty.
  const json onvif = {{"id", "c"}, {"name", "C"}, {"ip", "10.0.0.2"}, {"port", 80},
                      {"stream_uri", "rtsp://10.0.0.2/"}};
  // Patches the camera first and wraps it in a list afterwards. A null therefore removes the key
  // from the camera here, which the patch in datei_mit could not do inside a list.
  auto kamera = [&](const json& aenderung) {
    json k = onvif;
    k.merge_patch(aenderung);
    return datei_mit({{"kameras", {k}}});
  };
  struct Fall {
    const char* name;
    std::string datei;
    std::string meldung;
  };
  // Rows with two errors fix which one is reported: ohne_ereignisse before completeness, geraet_id
  // before the cameras. Numbers must not be cut down to fit: 4294967376 is 2 to the 32nd plus 80
  // and would pass as port 80 in 32 bits, and 18446744073709551615 would turn into -1 as a signed
  // rang. 1.0 and true do not count as whole numbers.
  const std::vector<Fall> faelle = {
      {"ONVIF-Kamera vollstaendig", kamera(json::object()), "<geladen>"},
      {"nur Stream mit id, name, stream_uri",
       datei_mit({{"kameras",
                   {{{"id", "s"}, {"name", "S"}, {"stream_uri", "rtsp://x/"},
                     {"ohne_ereignisse", true}}}}}),
       "<geladen>"},
      {"ohne_ereignisse Text", kamera({{"ohne_ereignisse", "ja"}}), OHNE},
      {"ohne_ereignisse 1", kamera({{"ohne_ereignisse", 1}}), OHNE},
      {"ohne_ereignisse vor Vollstaendigkeit", kamera({{"ohne_ereignisse", "nein"}, {"port", 0}}),
       OHNE},
      {"port 0", kamera({{"port", 0}}), UNVOLL},
      {"ip fehlt", kamera({{"ip", nullptr}}), UNVOLL},
      {"profil_id leer", kamera({{"profil_id", ""}}), UNVOLL},
      {"stream_uri fehlt", kamera({{"stream_uri", nullptr}}), UNVOLL},
      {"nur Stream ohne stream_uri",
       kamera({{"ohne_ereignisse", true}, {"stream_uri", nullptr}}), STREAM},
      {"geraet_id leer", datei_mit({{"geraet_id", ""}}), GID},
      {"geraet_id nicht ASCII", datei_mit({{"geraet_id", "ger\xc3\xa4t"}}), GID},
      {"geraet_id Zahl", datei_mit({{"geraet_id", 5}}), GID},
      {"geraet_id vor den Kameras", datei_mit({{"geraet_id", ""}, {"kameras", {5}}}), GID},
      {"Kamera kein Objekt", datei_mit({{"kameras", {5}}}), "Kamera-Eintrag muss ein Objekt sein"},
      {"Kamera ohne id", kamera({{"id", nullptr}}), "Kamera-Eintrag ohne Pflichtfeld id"},
      {"Kamera name Zahl", kamera({{"name", 5}}), "Kamera-Feld name muss ein Text sein"},
      {"Kamera port Text", kamera({{"port", "80"}}), "Kamera-Feld port muss eine ganze Zahl sein"},
      {"Kamera port jenseits int", kamera({{"port", 4294967376LL}}),
       "Kamera-Feld port muss eine ganze Zahl sein"},
      {"Kamera benutzer null", kamera({{"benutzer", json::array()}}),
       "Kamera-Feld benutzer muss ein Text sein"},
      {"rang fehlt", datei_mit({{"rang", nullptr}}), "Konfiguration ohne Pflichtfeld rang"},
      {"partner_ips fehlt", datei_mit({{"partner_ips", nullptr}}),
       "Konfiguration ohne Pflichtfeld partner_ips"},
      {"geraet_id fehlt", datei_mit({{"geraet_id", nullptr}}),
       "Konfiguration ohne Pflichtfeld geraet_id"},
      {"kameras Objekt", datei_mit({{"kameras", {{"a", 1}}}}), "kameras muss eine Liste sein"},
      {"name Zahl", datei_mit({{"name", 1}}), "name muss ein Text sein"},
      {"rang Bruch", datei_mit({{"rang", 1.0}}), "rang muss eine ganze Zahl sein"},
      {"rang boolesch", datei_mit({{"rang", true}}), "rang muss eine ganze Zahl sein"},
      {"rang jenseits 64 Bit", datei_mit({{"rang", 18446744073709551615ULL}}),
       "rang muss eine ganze Zahl sein"},
      {"partner_ips mit Zahl", datei_mit({{"partner_ips", {"10.0.0.1", 5}}}),
       "partner_ips muss eine Liste von Texten sein"},
      {"panel Zahl", datei_mit({{"panel", 5}}), "panel muss ein Text oder null sein"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(meldung_von(f.datei), f.meldung);
  }
}

TEST(KonfigPruefung, DatensaetzeAusDemCodeWerdenGeprueft) {
  // Records built in code skip the loader, so pruefe has to apply the same rules. With id and name
  // alone the camera is incomplete; marked as without events and given a stream_uri, it passes.
  Kamera k;
  k.id = "c";
  k.name = "C";
  EXPECT_THROW(k.pruefe(), KonfigFehler);
  k.ohne_ereignisse = true;
  k.stream_uri = "rtsp://x/";
  EXPECT_NO_THROW(k.pruefe());

  Konfig c = beispiel();
  // Index 1 is the camera without events, which cannot do without its stream_uri. The error shows
  // that Konfig::pruefe checks its cameras too.
  c.kameras[1].stream_uri.clear();
  EXPECT_THROW(c.pruefe(), KonfigFehler);
  // An invalid record is never written: the old file stays as it was.
  TempOrdner t;
  const fs::path ziel = t.pfad() / "konfig.json";
  schreibe(ziel, "alt");
  EXPECT_THROW(c.speichere(ziel), KonfigFehler);
  c = beispiel();
  // This byte is not valid UTF-8 and cannot be written as JSON text. The failure must arrive as
  // KonfigFehler, like a broken rule, and before the target is touched.
  c.name = "kaputt \xff";
  EXPECT_THROW(c.speichere(ziel), KonfigFehler);
  EXPECT_EQ(lies(ziel), "alt");
  EXPECT_EQ(t.namen(), std::vector<std::string>{"konfig.json"});
}

TEST(KonfigPruefung, AusJsonIgnoriertUnbekanntesUndSetztStandards) {
  // Goes through aus_json directly, without file or text loading: the unknown key does no harm and
  // absent placement keys take their defaults.
  Konfig k = Konfig::aus_json(json::parse(datei_mit({{"neu", 1}})));
  EXPECT_EQ(k.platzierung.nachlauf_s, 10);
  EXPECT_EQ(k.platzierung.ecke, "unten-rechts");
  EXPECT_FALSE(k.panel);
  Kamera c = Kamera::aus_json(
      {{"id", "i"}, {"name", "n"}, {"ip", "1.2.3.4"}, {"port", 1}, {"stream_uri", "rtsp://a/"}});
  EXPECT_EQ(c.profil_id, "generic");
  EXPECT_FALSE(c.ohne_ereignisse);
}

// ---------------------------------------------------------------- hostile files

TEST(KonfigLaden, FeindlicheDateienScheiternMitKonfigFehler) {
  // Whatever the content, a file that exists must end in a plain KonfigFehler: no crash, no
  // exception from the JSON library, and no report as missing, which is kept for a file that is
  // not there.
  TempOrdner t;
  struct Fall {
    const char* name;
    std::string text;
  };
  // Besides broken syntax and a wrong top-level type, the rows cover invalid UTF-8, a number
  // beyond the range of double, nesting deep enough to exhaust the stack of a recursive parser,
  // and a string of 50 times 2 to the 20th, or 52428800, characters.
  std::vector<Fall> faelle = {
      {"leer", ""},
      {"kein UTF-8", "{\"geraet_id\": \"\xff\xfe\"}"},
      {"ueberlange Form", "{\"name\": \"\xc0\xaf\"}"},
      {"Surrogat", "{\"name\": \"\xed\xa0\x80\"}"},
      {"kein JSON", "{\"geraet_id\": "},
      {"zwei Texte", "{} {}"},
      {"Liste oben", "[1, 2]"},
      {"Text oben", "\"konfig\""},
      {"null oben", "null"},
      {"Zahl zu gross", "{\"rang\": 1e400}"},
      {"100000 Listen tief", std::string(100000, '[') + std::string(100000, ']')},
      {"100000 Objekte tief", [] {
         // Builds well-formed JSON with matching braces around the innermost 1, so it is not a
         // syntax error that stops the parser early.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s + "1" + std::string(100000, '}');
       }()},
      {"50 MB", "{\"name\": \"" + std::string(50u << 20, 'a') + "\"}"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const fs::path p = t.pfad() / "konfig.json";
    schreibe(p, f.text);
    try {
      Konfig::lade(p);
      ADD_FAILURE() << "geladen";
    } catch (const KonfigFehlt&) {
      ADD_FAILURE() << "als fehlend gemeldet";
    } catch (const KonfigFehler& e) {
      // Compares the name of the kind as well, because a catch by base class would also accept a
      // derived error.
      EXPECT_EQ(art(e), "KonfigFehler");
      EXPECT_THAT(e.what(), HasSubstr("Konfiguration"));
    }
  }
}

TEST(KonfigLaden, FehlendeDateiIstEigeneArt) {
  TempOrdner t;
  try {
    Konfig::lade(t.pfad() / "gibt-es-nicht.json");
    FAIL();
  } catch (const KonfigFehlt& e) {
    EXPECT_EQ(art(e), "KonfigFehlt");
  }
  // A folder or a FIFO in its place is unreadable, not missing; the FIFO
  // must not block the start.
  EXPECT_THROW(
      {
        try {
          // The inner handler makes the test fail if the folder is reported as missing, a
          // difference that the outer check for KonfigFehler need not notice.
          Konfig::lade(t.pfad());
        } catch (const KonfigFehlt&) {
          FAIL() << "Ordner als fehlend gemeldet";
        }
      },
      KonfigFehler);
#ifndef _WIN32  // Windows has no FIFOs in the file system
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would wait forever
  // and hang the test.
  const fs::path fifo = t.pfad() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(Konfig::lade(fifo), KonfigFehler);
#endif
}

// The home folder here, the roaming application data folder on Windows.
TEST(KonfigLaden, StandardpfadAusDemHeimordner) {
#ifdef _WIN32
  const char* const variable = "APPDATA";
  const fs::path unter = "Tarnello\\konfig.json";
#else
  const char* const variable = "HOME";
  const fs::path unter = ".config/tarnello/konfig.json";
#endif
  TempOrdner t;
  // Copied into a string because the pointer from getenv may become invalid once the variable is
  // changed. Empty optional means it was not set at all.
  std::optional<std::string> alt;
  if (const char* h = std::getenv(variable)) alt = h;
  // Points the default location into the temporary folder. This must come before the calls without
  // a path below, which would otherwise read and overwrite the real configuration of whoever runs
  // the tests.
  sys::setze_umgebung(variable, t.pfad().string());
  EXPECT_EQ(standard_pfad(), t.pfad() / unter);
  EXPECT_THROW(Konfig::lade(), KonfigFehlt);
  // Saving without a path uses the same default location and creates the folders in between, since
  // the temporary folder starts without them.
  beispiel().speichere();
  EXPECT_EQ(Konfig::lade(), beispiel());
  // A variable that was absent is removed again, not set to an empty text, so later tests find the
  // environment as it was.
  if (alt)
    sys::setze_umgebung(variable, *alt);
  else
    sys::entferne_umgebung(variable);
}

TEST(KonfigPfad, RegelnBeiderPlattformen) {
  using detail::standard_pfad;
  // Platform, application data folder and home folder are passed in, so both sets of rules run on
  // either system. Off Windows the second argument is ignored. On Windows an absent or empty one
  // falls back to the home folder. A separator at the end, as in "/root/" or "D:\", is not
  // doubled.
  EXPECT_EQ(standard_pfad(false, std::nullopt, "/home/anna"),
            "/home/anna/.config/tarnello/konfig.json");
  EXPECT_EQ(standard_pfad(false, "C:\\egal", "/root/"), "/root/.config/tarnello/konfig.json");
  EXPECT_EQ(standard_pfad(true, "C:\\Users\\anna\\AppData\\Roaming", "C:\\Users\\anna"),
            "C:\\Users\\anna\\AppData\\Roaming\\Tarnello\\konfig.json");
  EXPECT_EQ(standard_pfad(true, std::nullopt, "C:\\Users\\anna"),
            "C:\\Users\\anna\\Tarnello\\konfig.json");
  EXPECT_EQ(standard_pfad(true, "", "C:\\Users\\anna"), "C:\\Users\\anna\\Tarnello\\konfig.json");
  EXPECT_EQ(standard_pfad(true, "D:\\", "C:\\Users\\anna"), "D:\\Tarnello\\konfig.json");
}

// ---------------------------------------------------------------- saving

#ifndef _WIN32  // POSIX modes; Windows has none
mode_t modus(const fs::path& p) {
  // Zeroed first, so a failed stat is reported and yields mode 0 instead of random bits. The mask
  // drops the file type and keeps the permission bits with setuid, setgid and sticky.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(KonfigSpeichern, RechteBleibenOderWerden0644) {
  TempOrdner t;
  const fs::path neu = t.pfad() / "neu.json";
  // With this umask a file requested with 0666 would end up as 0600, so 0644 can come about just
  // by setting the mode explicitly. The old mask is restored before the checks.
  mode_t alte_maske = umask(077);  // the mode of a new file does not depend on the umask
  beispiel().speichere(neu);
  umask(alte_maske);
  EXPECT_EQ(modus(neu), 0644u);

  const fs::path privat = t.pfad() / "privat.json";
  schreibe(privat, "alt");
  // Stricter rights set by the user must survive. A save that replaces the file by renaming a new
  // one over it has to carry the old mode across, or this would turn into 0644.
  ASSERT_EQ(chmod(privat.c_str(), 0600), 0);
  beispiel().speichere(privat);
  EXPECT_EQ(modus(privat), 0600u);
  EXPECT_EQ(lies(privat), lies(FIXTURE));
  EXPECT_EQ(t.namen(), (std::vector<std::string>{"neu.json", "privat.json"}));
}
#endif

TEST(KonfigSpeichern, FehlschlagLaesstKeineTempdateiUndAltesZiel) {
  TempOrdner t;
  // The target is a folder: the rename fails, also for root.
  const fs::path ziel = t.pfad() / "konfig.json";
  fs::create_directory(ziel);
  // A file inside shows afterwards that the folder was neither replaced nor emptied.
  schreibe(ziel / "drin", "x");
  try {
    beispiel().speichere(ziel);
    FAIL() << "gespeichert";
  } catch (const fs::filesystem_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Konfiguration nicht gespeichert"));
  }
  // Just the target folder is left, so the temporary file was removed after the failed rename.
  EXPECT_EQ(t.namen(), std::vector<std::string>{"konfig.json"});
  EXPECT_EQ(lies(ziel / "drin"), "x");

  // A parent that is a file: nothing can be created at all.
  schreibe(t.pfad() / "datei", "bleibt");
  EXPECT_THROW(beispiel().speichere(t.pfad() / "datei" / "konfig.json"), fs::filesystem_error);
  EXPECT_EQ(lies(t.pfad() / "datei"), "bleibt");
  EXPECT_EQ(t.namen(), (std::vector<std::string>{"datei", "konfig.json"}));
}

// ---------------------------------------------------------------- cameras

TEST(KonfigKameras, AnzeigeKamera) {
  Konfig k = beispiel();
  EXPECT_EQ(k.anzeige_kamera()->id, "onvif-ab-12-x");
  // Now the camera without events comes first and must be skipped in favour of the second one.
  std::swap(k.kameras[0], k.kameras[1]);
  EXPECT_EQ(k.anzeige_kamera()->id, "onvif-ab-12-x");  // the first one with events
  k.kameras.erase(k.kameras.begin() + 1);
  EXPECT_EQ(k.anzeige_kamera()->id, "stream-garten");  // else the first one
  k.kameras.clear();
  EXPECT_FALSE(k.anzeige_kamera());
}

// The id comes from the serial number, or from the ip when the serial is empty or all white space.
// White space at the end is dropped but not at the start: " AB" gives "onvif--ab", with one dash
// from the prefix and one for the blank.
TEST(KonfigKameras, KameraId) {
  struct Fall {
    std::string serie, ip, id;
  };
  // Letters are lowered before other characters become dashes, else the KELVIN SIGN would turn
  // into a dash instead of k. Neighbouring dashes are not merged: two invalid bytes give two
  // dashes after the prefix "onvif-".
  const std::vector<Fall> faelle = {
      {"", "192.168.1.20", "ip-192-168-1-20"},
      {"   \t", "192.168.1.20", "ip-192-168-1-20"},
      {"\xc2\xa0", "10.0.0.1", "ip-10-0-0-1"},  // no-break space is white space too
      {"AB:12 x", "192.168.1.20", "onvif-ab-12-x"},
      {" AB", "1.2.3.4", "onvif--ab"},
      {"XY-9 \n", "1.2.3.4", "onvif-xy-9"},
      {"S\xc3\xbc" "d_1", "", "onvif-s-d-1"},  // one dash per character, not per byte
      {"\xff\xfe", "", "onvif---"},
      {"", " 10.0.0.1 ", "ip--10-0-0-1"},
      {"\xe2\x84\xaa" "1", "", "onvif-k1"},  // KELVIN SIGN lowers to k
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.serie);
    EXPECT_EQ(kamera_id(f.serie, f.ip), f.id);
  }
}

}  // namespace
}  // namespace tarnello
