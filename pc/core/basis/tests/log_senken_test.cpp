#include "core/basis/log_senken.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/basis/utf8.h"
#include "tests/fixtures/testordner.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;

// 2024-03-05 07:08:09 in whatever time zone the test runs in.
double feste_zeit() {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving applies; a fixed one could shift
  // the hour in some zones.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + 0.75;  // fractions are dropped
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent needs
// another one showing that the file exists.
std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces any earlier content with exactly n bytes and no line end, so the size is the caller's
// to choose.
void fuelle(const fs::path& p, std::size_t n, char c) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << std::string(n, c);
}

log::Eintrag eintrag(std::string text, log::Stufe stufe = log::Stufe::info) {
  log::Eintrag e;
  e.logger = "tarnello.knoten";
  e.stufe = stufe;
  e.text = std::move(text);
  return e;
}

class DateiSenkeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ordner = testhilfe::neuer_testordner("log_senken");
    datei = ordner / "log.txt";
    alt = ordner / "log.txt.1";
  }
  void TearDown() override { fs::remove_all(ordner); }
  fs::path ordner, datei, alt;
};

TEST_F(DateiSenkeTest, ZeileMitZeitLoggerUndBeschreibung) {
  log::DateiSenke s(datei, feste_zeit);
  s.schreibe(eintrag("Knoten gestartet"));
  auto e = eintrag("Abruf gescheitert", log::Stufe::fehler);
  // The description follows on lines of its own, without time or logger, and its inner line break
  // is kept.
  e.beschreibung = "Zeitueberschreitung\nzweite Zeile";
  s.schreibe(e);
  EXPECT_EQ(lies(datei),
            "2024-03-05 07:08:09 tarnello.knoten Knoten gestartet\n"
            "2024-03-05 07:08:09 tarnello.knoten Abruf gescheitert\n"
            "Zeitueberschreitung\nzweite Zeile\n");
}

TEST_F(DateiSenkeTest, RotiertGenauWennDieGrenzeErreichtWuerde) {
  auto e = eintrag("x");
  // For this entry 38 bytes: 20 for the time and a blank, 15 for the logger, a blank, the x and
  // the line end. The first case thus starts at 499 961 and ends at 499 999.
  const std::size_t laenge = log::DateiSenke::zeilen(e, feste_zeit()).size();
  struct Fall {
    std::size_t vorher;
    bool rotiert;
  } faelle[] = {
      {log::ROTATION_BYTES - laenge - 1, false},  // ends at 499 999
      {log::ROTATION_BYTES - laenge, true},       // would end at 500 000
      {log::ROTATION_BYTES - 1, true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.vorher);
    // Clears the older file of the previous case, which would otherwise pass for a rotation in
    // this one.
    fs::remove(alt);
    fuelle(datei, f.vorher, 'a');
    {
      // A new sink per case meets a file that already has content, so the size found on disk has
      // to count.
      log::DateiSenke s(datei, feste_zeit);
      s.schreibe(e);
    }
    if (f.rotiert) {
      EXPECT_EQ(fs::file_size(alt), f.vorher);
      EXPECT_EQ(fs::file_size(datei), laenge);
    } else {
      EXPECT_FALSE(fs::exists(alt));
      EXPECT_EQ(fs::file_size(datei), f.vorher + laenge);
    }
  }
}

TEST_F(DateiSenkeTest, LeereDateiWirdNieRotiertAuchFuerRiesigenEintrag) {
  log::DateiSenke s(datei, feste_zeit);
  // The entry alone exceeds the limit, but rotating an empty file would gain nothing and would
  // only replace the older generation with an empty one.
  s.schreibe(eintrag(std::string(log::ROTATION_BYTES + 10, 'z')));
  EXPECT_FALSE(fs::exists(alt));
  EXPECT_GT(fs::file_size(datei), log::ROTATION_BYTES);
}

TEST_F(DateiSenkeTest, NurEineAeltereGeneration) {
  // A small limit shows the generations without writing megabytes.
  auto e = eintrag("0123456789");
  const std::size_t laenge = log::DateiSenke::zeilen(e, feste_zeit()).size();
  // All entries here have a ten-character text and so the same length, 47 bytes. The limit is 95:
  // two entries make 94 and fit, a third does not.
  log::DateiSenke s(datei, feste_zeit, 2 * laenge + 1);
  for (int i = 0; i < 3; ++i) s.schreibe(eintrag("erste" + std::string(5, '0' + i)));
  // After two entries the third would reach the limit: one rotation.
  EXPECT_NE(lies(alt).find("erste11111"), std::string::npos);
  EXPECT_EQ(lies(alt).find("erste22222"), std::string::npos);
  EXPECT_NE(lies(datei).find("erste22222"), std::string::npos);
  // The file still holds erste22222. zweit00000 joins it, zweit11111 rotates that pair away,
  // zweit22222 fits, and zweit33333 rotates again, leaving zweit11111 and zweit22222 in the older
  // file.
  for (int i = 0; i < 4; ++i) s.schreibe(eintrag("zweit" + std::string(5, '0' + i)));
  std::string juengst = lies(datei), aelter = lies(alt);
  EXPECT_NE(juengst.find("zweit33333"), std::string::npos);
  EXPECT_NE(aelter.find("zweit11111"), std::string::npos);
  EXPECT_EQ(aelter.find("erste"), std::string::npos);  // the first generation is gone
  EXPECT_FALSE(fs::exists(ordner / "log.txt.2"));
  EXPECT_FALSE(fs::exists(ordner / "log.txt.1.1"));
  EXPECT_EQ(std::distance(fs::directory_iterator(ordner), fs::directory_iterator()), 2);
}

TEST_F(DateiSenkeTest, ZaehltFremdAngehaengteZeilenMit) {
  // A refused second instance appends its line behind the sink's back.
  auto e = eintrag("x");
  const std::size_t laenge = log::DateiSenke::zeilen(e, feste_zeit()).size();
  log::DateiSenke s(datei, feste_zeit, 3 * laenge);
  s.schreibe(e);
  {
    // The sink stays alive meanwhile. One that counted only its own bytes would see 2 * laenge at
    // the next entry and not rotate.
    std::ofstream f(datei, std::ios::app | std::ios::binary);
    f << std::string(laenge, 'b');
  }
  s.schreibe(e);  // 3 * laenge would be reached
  EXPECT_EQ(fs::file_size(alt), 2 * laenge);
  EXPECT_EQ(fs::file_size(datei), laenge);
}

TEST(KonsolenSenke, SchreibtNurDenTextUndLaesstNurDateiWeg) {
  std::string aus;
  log::KonsolenSenke s([&](std::string_view t) { aus += t; });
  auto e = eintrag("Knoten gestartet", log::Stufe::fehler);
  e.beschreibung = "Ursache";
  s.schreibe(e);
  auto d = eintrag("Keine Konfiguration gefunden", log::Stufe::fehler);
  // This flag keeps the entry off the console even though its level is fehler.
  d.nur_datei = true;
  s.schreibe(d);
  EXPECT_EQ(aus, "Knoten gestartet\n");
}

TEST(LetzterFehler, KeinerBisZurErstenWarnungDannGekuerzt) {
  log::LetzterFehler f(feste_zeit);
  EXPECT_EQ(f.text(), "keiner");
  f.schreibe(eintrag("nur Information"));
  EXPECT_EQ(f.text(), "keiner");
  auto w = eintrag("Kamera antwortet nicht", log::Stufe::warnung);
  // The description must not appear in the text expected below.
  w.beschreibung = "geheime Einzelheiten";
  f.schreibe(w);
  EXPECT_EQ(f.text(), "07:08:09 Kamera antwortet nicht");

  // 400 characters of two bytes each: the stored text is 300 code points.
  std::string lang;
  for (int i = 0; i < 400; ++i) lang += "\xc3\xa4";  // ä
  f.schreibe(eintrag(lang, log::Stufe::fehler));
  // Decoding fails if the cut falls inside a two-byte character. The limit covers the time as
  // well: 9 characters of prefix and 291 of the message make 300.
  auto cps = utf8::dekodiere(f.text());
  ASSERT_TRUE(cps.has_value());
  EXPECT_EQ(cps->size(), 300u);
  EXPECT_EQ(f.text().substr(0, 9), "07:08:09 ");
}

TEST(LetzterFehler, NurLoggerUnterTarnello) {
  log::LetzterFehler f(feste_zeit);
  auto e = eintrag("fremd", log::Stufe::fehler);
  // Shares the leading letters but has no dot after them, so a plain prefix test would wrongly
  // accept it. The bare name tarnello counts.
  e.logger = "tarnellox";
  f.schreibe(e);
  EXPECT_EQ(f.text(), "keiner");
  e.logger = "tarnello";
  f.schreibe(e);
  EXPECT_EQ(f.text(), "07:08:09 fremd");
}

TEST(LetzterFehler, UeberDenVerteilerAusVielenThreads) {
  const double zeit = feste_zeit();  // mktime is not for concurrent calls
  auto f = std::make_shared<log::LetzterFehler>([zeit] { return zeit; });
  log::haenge_an(f);
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i)
    t.emplace_back([i] {
      for (int k = 0; k < 100; ++k) log::warnung("tarnello.t", "warnung " + std::to_string(i));
    });
  std::string gelesen;
  // Reads while the writers are running, so that text() and schreibe() overlap.
  for (int k = 0; k < 100; ++k) gelesen = f->text();
  // All 400 warnings must be out before the sink is detached and read for the last time.
  for (auto& x : t) x.join();
  log::haenge_ab(f);
  // Which thread wrote last is open, so only the common start is compared: 9 characters of time
  // and 8 of "warnung ".
  EXPECT_EQ(f->text().substr(0, 17), "07:08:09 warnung ");
}

}  // namespace
}  // namespace tarnello
