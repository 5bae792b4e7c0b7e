/*
 * Drives a Zeitplan through scripted times and checks when the overlay shows, for which reason and
 * since when; a second table checks where fenster_platz puts the window. The clock is injected as
 * a lambda over a local variable, so a script jumps through ten minutes without waiting. Each
 * table row becomes a test of its own through a parameterised suite: the row sets the three
 * durations, its steps run in order on one Zeitplan, and the answers are compared after every
 * step. Plain tests cover defaults, the real clock, configuration and reason ranks.
 */
#include "overlay/zeitplan.h"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/konfig/konfig.h"

namespace tarnello {
namespace {

enum class Art { an, aus, frage, zeiten };

// One step of a scripted run: at time t do something, then the schedule
// must answer `sichtbar` and `anlass` (nullptr: absent).
struct Schritt {
  // Absolute reading of the test clock in seconds, not a distance from the previous step; within a
  // row the values must not go backwards.
  double t;
  Art art;
  const char* wert = nullptr;  // reason of an "an" report (nullptr: absent)
  bool sichtbar = false;
  const char* anlass = nullptr;
  // Read only when art is Art::zeiten; the other helpers leave them at 0.
  double nachlauf = 0, mindestens = 0, hoechstens = 0;  // for Art::zeiten
};

Schritt an(double t, const char* anlass, bool sichtbar, const char* erwartet) {
  return {t, Art::an, anlass, sichtbar, erwartet};
}
Schritt aus(double t, bool sichtbar, const char* erwartet = nullptr) {
  return {t, Art::aus, nullptr, sichtbar, erwartet};
}
// Moves the clock without any report, which shows that an ending comes from the passing of time
// alone.
Schritt frage(double t, bool sichtbar, const char* erwartet = nullptr) {
  return {t, Art::frage, nullptr, sichtbar, erwartet};
}
Schritt zeiten(double t, double n, double m, double h, bool sichtbar, const char* erwartet = nullptr) {
  return {t, Art::zeiten, nullptr, sichtbar, erwartet, n, m, h};
}

struct Fall {
  const char* name;
  double nachlauf, mindestens, hoechstens;
  std::vector<Schritt> schritte;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failures; without
// it the struct would appear as raw bytes.
void PrintTo(const Fall& f, std::ostream* os) { *os << f.name; }

class ZeitplanAblauf : public testing::TestWithParam<Fall> {};

TEST_P(ZeitplanAblauf, FolgtDenRegeln) {
  const Fall& f = GetParam();
  double jetzt = 0;
  // The lambda captures jetzt by reference, so assigning to jetzt is all it takes to move the time
  // for the schedule.
  Zeitplan z([&] { return jetzt; });
  z.setze_zeiten(f.nachlauf, f.mindestens, f.hoechstens);
  for (size_t i = 0; i < f.schritte.size(); ++i) {
    const Schritt& s = f.schritte[i];
    SCOPED_TRACE(testing::Message() << "Schritt " << i << " bei t=" << s.t);
    jetzt = s.t;
    switch (s.art) {
      case Art::an:
        // A nullptr becomes an absent reason, while "" is passed on as a present but empty one.
        // The tables expect "bewegung" for both.
        z.bewegung(true, s.wert ? std::optional<std::string_view>(s.wert) : std::nullopt);
        break;
      case Art::aus:
        z.bewegung(false);
        break;
      case Art::zeiten:
        z.setze_zeiten(s.nachlauf, s.mindestens, s.hoechstens);
        break;
      case Art::frage:
        break;
    }
    // EXPECT rather than ASSERT: a wrong step is reported with its trace and the rest of the
    // script still runs.
    EXPECT_EQ(z.soll_sichtbar(), s.sichtbar);
    EXPECT_EQ(z.anlass(), s.anlass ? std::optional<std::string>(s.anlass) : std::nullopt);
    // The start time must be present exactly while something is shown, so it needs no column of
    // its own.
    EXPECT_EQ(z.seit().has_value(), s.sichtbar);
  }
}

// After an off report the end is the later of report plus after-run and start plus minimum: with
// 10/15, on at 0 and off at 2 gives max(12, 15) = 15, off at 30 gives max(40, 15) = 40. The
// maximum counts from the start and cuts both: 600 ends a showing begun at 0, and on reports stay
// without effect until an off report has come. A planned end keeps the durations it was computed
// with, but a new maximum counts at once. Ends are inclusive: at 14.99 still visible, at 15 not.
const Fall FAELLE[] = {
    {"MindestzeitZaehltAbStart", 10, 15, 600,
     {an(0, nullptr, true, "bewegung"), aus(2, true, "bewegung"), frage(14.99, true, "bewegung"),
      frage(15, false)}},
    {"NachlaufZaehltAbAusMeldung", 10, 15, 600,
     {an(0, "person", true, "person"), aus(30, true, "person"), frage(39.99, true, "person"),
      frage(40, false)}},
    {"RangErsetztNurNachOben", 10, 15, 600,
     {an(0, "bewegung", true, "bewegung"), an(1, "person", true, "person"),
      an(2, "bewegung", true, "person"), an(3, "klingel", true, "person"),
      an(4, "unbekannt", true, "person"), an(5, "person", true, "person")}},
    {"KlingelUndFahrzeugErsetzenEinander", 10, 15, 600,
     {an(0, "klingel", true, "klingel"), an(1, "fahrzeug", true, "fahrzeug"),
      an(2, "klingel", true, "klingel"), an(3, "bewegung", true, "klingel"),
      an(4, "ausgeloest", true, "klingel")}},
    {"UnbekannterAnlassZaehltWieBewegung", 10, 15, 600,
     {an(0, "bewegung", true, "bewegung"), an(1, "neu_von_spaeter", true, "neu_von_spaeter"),
      an(2, "bewegung", true, "bewegung"), an(3, "ausgeloest", true, "ausgeloest"),
      an(4, "fahrzeug", true, "fahrzeug"), an(5, "neu_von_spaeter", true, "fahrzeug")}},
    {"LeererAnlassIstBewegung", 10, 15, 600,
     {an(0, "", true, "bewegung"), an(1, "klingel", true, "klingel"), an(2, "", true, "klingel")}},
    {"HoechstzeitSperrtBisZurAusMeldung", 10, 15, 600,
     {an(0, "person", true, "person"), frage(599.9, true, "person"), frage(600, false),
      an(601, "person", false, nullptr), an(650, nullptr, false, nullptr), aus(700, false),
      frage(710, false), an(711, "klingel", true, "klingel"), frage(1310.9, true, "klingel"),
      frage(1311, false)}},
    {"HoechstzeitInDerselbenMeldung", 10, 15, 600,
     {an(0, nullptr, true, "bewegung"), an(600, "person", false, nullptr)}},
    {"HoechstzeitSchneidetGeplantesEnde", 10, 15, 5,
     {an(0, nullptr, true, "bewegung"), aus(2, true, "bewegung"), frage(4.99, true, "bewegung"),
      frage(5, false), an(6, "person", false, nullptr), aus(7, false),
      an(8, "person", true, "person")}},
    {"ZweiteAusMeldungPlantNeu", 10, 15, 600,
     {an(0, nullptr, true, "bewegung"), aus(20, true, "bewegung"), aus(25, true, "bewegung"),
      frage(34.99, true, "bewegung"), frage(35, false)}},
    {"AusMeldungInDerMindestzeitPlantZumMinimum", 2, 15, 600,
     {an(0, nullptr, true, "bewegung"), aus(1, true, "bewegung"), aus(10, true, "bewegung"),
      frage(14.99, true, "bewegung"), frage(15, false)}},
    {"AnMeldungHebtGeplantesEndeAuf", 10, 15, 600,
     {an(0, nullptr, true, "bewegung"), aus(20, true, "bewegung"), an(25, "person", true, "person"),
      frage(31, true, "person"), frage(100, true, "person"), aus(100, true, "person"),
      frage(109.99, true, "person"), frage(110, false)}},
    {"AusMeldungAmGeplantenEndeBeendet", 10, 15, 600,
     {an(0, nullptr, true, "bewegung"), aus(20, true, "bewegung"), aus(30, false),
      frage(31, false)}},
    {"AusMeldungOhneAnzeigeBleibtVerborgen", 10, 15, 600,
     {aus(0, false), frage(100, false), an(101, "klingel", true, "klingel")}},
    {"NullZeitenEndenSofort", 0, 0, 600,
     {an(0, nullptr, true, "bewegung"), aus(1, false), an(2, nullptr, true, "bewegung")}},
    {"BruchteileVonSekunden", 0.5, 0.25, 1.5,
     {an(0, nullptr, true, "bewegung"), aus(0.1, true, "bewegung"), frage(0.59, true, "bewegung"),
      frage(0.6, false), an(1, nullptr, true, "bewegung"), frage(2.49, true, "bewegung"),
      frage(2.5, false)}},
    {"KleineresMaximumBeendetBeimNaechstenBlick", 10, 15, 600,
     {an(0, nullptr, true, "bewegung"), frage(100, true, "bewegung"),
      zeiten(101, 10, 15, 50, false), an(102, nullptr, false, nullptr)}},
    {"GeplantesEndeBehaeltSeineZeit", 10, 15, 600,
     {an(0, nullptr, true, "bewegung"), aus(2, true, "bewegung"),
      zeiten(3, 100, 100, 600, true, "bewegung"), frage(14.99, true, "bewegung"), frage(15, false),
      an(20, nullptr, true, "bewegung"), aus(21, true, "bewegung"), frage(120.99, true, "bewegung"),
      frage(121, false)}},
    {"NeueZeitenGeltenAbDerNaechstenAusMeldung", 10, 15, 600,
     {an(0, nullptr, true, "bewegung"), zeiten(1, 1, 2, 600, true, "bewegung"),
      aus(5, true, "bewegung"), frage(5.99, true, "bewegung"), frage(6, false)}},
};

// The generator turns the row name into part of the test name, so names must be unique and consist
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Faelle, ZeitplanAblauf, testing::ValuesIn(FAELLE),
                         [](const testing::TestParamInfo<Fall>& i) { return std::string(i.param.name); });

TEST(Zeitplan, StandardwerteUndStartzeit) {
  // Starting at 1000 instead of 0 shows that seit() returns the clock reading of the start and not
  // an elapsed time.
  double jetzt = 1000;
  Zeitplan z([&] { return jetzt; });
  EXPECT_EQ(z.nachlauf_s(), 10);
  EXPECT_EQ(z.mindestens_s(), 15);
  EXPECT_EQ(z.hoechstens_s(), 600);
  EXPECT_FALSE(z.soll_sichtbar());
  EXPECT_EQ(z.seit(), std::nullopt);
  z.bewegung(true, "bewegung");
  jetzt = 1003;
  z.bewegung(true, "person");  // a new reason does not restart the showing
  EXPECT_EQ(z.seit(), 1000.0);
}

TEST(Zeitplan, OhneUhrLaeuftDieMonotoneUhr) {
  auto sekunden = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  Zeitplan z;
  // The two readings enclose the report, so the stored start must lie between them whatever the
  // speed of the machine.
  const double vorher = sekunden();
  z.bewegung(true);
  const double nachher = sekunden();
  // ASSERT, because the lines below dereference seit(), which would be undefined on an empty
  // optional.
  ASSERT_TRUE(z.soll_sichtbar());
  EXPECT_GE(*z.seit(), vorher);
  EXPECT_LE(*z.seit(), nachher);
}

TEST(Zeitplan, ZeitenAusDerKonfiguration) {
  Konfig k;
  // Three different values, so that two durations swapped on the way from the configuration would
  // be noticed.
  k.platzierung.nachlauf_s = 3;
  k.platzierung.mindestens_s = 7;
  k.platzierung.hoechstens_s = 20;
  double jetzt = 0;
  Zeitplan z = zeitplan_aus_konfig(k, [&] { return jetzt; });
  EXPECT_EQ(z.nachlauf_s(), 3);
  EXPECT_EQ(z.mindestens_s(), 7);
  EXPECT_EQ(z.hoechstens_s(), 20);
  z.bewegung(true);
  jetzt = 5;
  z.bewegung(false);  // the minimum (7 from the start) outlasts the after-run (3 from now)
  jetzt = 7.99;
  EXPECT_TRUE(z.soll_sichtbar());
  // The after-run decides here: 5 + 3 = 8 lies after 0 + 7 = 7, so the window is still visible at
  // 7.99 and gone at exactly 8.
  jetzt = 8;
  EXPECT_FALSE(z.soll_sichtbar());
}

TEST(Zeitplan, Raenge) {
  EXPECT_EQ(detail::anlass_rang("bewegung"), 0);
  EXPECT_EQ(detail::anlass_rang("ausgeloest"), 0);
  // An unknown reason gets the lowest rank, so it can replace "bewegung" but not "klingel" or
  // "person".
  EXPECT_EQ(detail::anlass_rang("irgendwas"), 0);
  EXPECT_EQ(detail::anlass_rang("fahrzeug"), 1);
  EXPECT_EQ(detail::anlass_rang("klingel"), 1);
  EXPECT_EQ(detail::anlass_rang("person"), 2);
}

struct PlatzFall {
  const char* name;
  // Order is x, y, width, height; x and y may be negative for an area left of or above the origin.
  Rechteck bereich;
  const char* ecke;
  int prozent;
  int linie;
  Rechteck erwartet;
};

void PrintTo(const PlatzFall& f, std::ostream* os) { *os << f.name; }

class FensterPlatz : public testing::TestWithParam<PlatzFall> {};

TEST_P(FensterPlatz, Rechnet) {
  const PlatzFall& f = GetParam();
  EXPECT_EQ(fenster_platz(f.bereich, f.ecke, f.prozent, f.linie), f.erwartet);
}

// The width is the percentage of the area's width and the height 9/16 of it, both rounded down to
// even: 20 % of 1366 is 273, so 272, and 153 becomes 152. The expected margins fit a sixtieth of
// the width, at least 12: 1920 gives 32, 640 gives 12. At the right and bottom twice the line
// width is taken off as well: 1920 - 768 - 32 = 1120 without a frame, 1114 with LINIE. An unknown
// corner falls back to the lower right, and the area's offset is added last.
const PlatzFall PLAETZE[] = {
    {"FullHdUntenRechts", {0, 0, 1920, 1080}, "unten-rechts", 40, LINIE, {1114, 610, 768, 432}},
    {"FullHdUntenLinks", {0, 0, 1920, 1080}, "unten-links", 40, LINIE, {32, 610, 768, 432}},
    {"FullHdObenRechts", {0, 0, 1920, 1080}, "oben-rechts", 40, LINIE, {1114, 32, 768, 432}},
    {"FullHdObenLinks", {0, 0, 1920, 1080}, "oben-links", 40, LINIE, {32, 32, 768, 432}},
    {"FullHdZwanzig", {0, 0, 1920, 1080}, "unten-rechts", 20, LINIE, {1498, 826, 384, 216}},
    {"FullHdFuenfzig", {0, 0, 1920, 1080}, "unten-rechts", 50, LINIE, {922, 502, 960, 540}},
    {"LaptopObenLinksGeradeGerundet", {0, 0, 1366, 768}, "oben-links", 20, LINIE, {22, 22, 272, 152}},
    {"UnbekannteEckeUntenRechtsMitMindestrand", {0, 0, 640, 480}, "mitte", 30, LINIE,
     {430, 354, 192, 108}},
    {"UngeradeFlaeche", {0, 0, 1365, 767}, "unten-rechts", 40, LINIE, {791, 433, 546, 306}},
    {"UngeradeFlaecheUndProzent", {0, 0, 1001, 555}, "unten-rechts", 33, LINIE, {649, 349, 330, 184}},
    {"VersatzNachRechts", {1920, 0, 1920, 1080}, "unten-rechts", 40, LINIE, {3034, 610, 768, 432}},
    {"VersatzBeideAchsen", {1920, 200, 1280, 1024}, "oben-links", 25, LINIE, {1941, 221, 320, 180}},
    {"VersatzNegativ", {-1280, 0, 1280, 1024}, "oben-links", 20, LINIE, {-1259, 21, 256, 144}},
    {"VersatzUntenRechts", {-1280, -100, 1280, 1024}, "unten-rechts", 20, LINIE, {-283, 753, 256, 144}},
    {"OhneRahmen", {0, 0, 1920, 1080}, "unten-rechts", 40, 0, {1120, 616, 768, 432}},
    {"LeereFlaeche", {0, 0, 0, 0}, "oben-links", 40, LINIE, {12, 12, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Faelle, FensterPlatz, testing::ValuesIn(PLAETZE),
                         [](const testing::TestParamInfo<PlatzFall>& i) { return std::string(i.param.name); });

// Leaves out the fourth argument and expects the numbers of the first table row, which pins the
// default to LINIE.
TEST(FensterPlatz, StandardrahmenIstLinie) {
  EXPECT_EQ(fenster_platz({0, 0, 1920, 1080}, "unten-rechts", 40), (Rechteck{1114, 610, 768, 432}));
}

}  // namespace
}  // namespace tarnello
