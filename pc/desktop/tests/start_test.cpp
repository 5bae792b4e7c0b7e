/*
 * Checks the start-up helpers one by one: paths and names, the command line, throttled error
 * reports, clean-up, the lock file, the second-instance report, log set-up, and reading the
 * configuration with its secrets. Most inputs are handed in rather than taken from the machine:
 * environment maps, a settable clock, a fixed time and a replaceable secret store, so expected
 * texts can be compared exactly. Tests that touch files work in a temporary folder of their own,
 * made before and removed after each test. Output channels, log sinks and the secret store are
 * shared by the whole process, so tests that change channels or store set them back when they
 * finish.
 */
#include "desktop/start.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/konfig/geheimnis.h"
#include "core/konfig/konfig.h"
#include "core/basis/log.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the whole file as raw bytes, so comparisons also catch a missing newline or an extra byte.
// A file that cannot be opened comes back as an empty string rather than an error.
std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test a new empty folder. Derived fixtures that override SetUp or TearDown have to
// call these versions too, or the folder is missing or stays behind.
class TempOrdner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string muster = (fs::temp_directory_path() / "start_test.XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the writable buffer of a string, and the
    // path is taken over only after the call. If it fails, the fatal assertion leaves the folder
    // path empty.
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
  }
  void TearDown() override { fs::remove_all(ordner); }
  fs::path ordner;
};

// ------------------------------------------------------------ paths and names

TEST(Pfade, LogOrdnerBeiderPlattformen) {
  using M = std::map<std::string, std::string>;
  // The rows fix the precedence. Windows looks at LOCALAPPDATA and falls back to the current
  // folder, ignoring XDG_STATE_HOME. The other names, darwin included, take XDG_STATE_HOME first,
  // then the given home, then HOME. An empty XDG_STATE_HOME counts as unset, so the fifth row ends
  // in /h/.local/state.
  struct Fall {
    std::string plattform;
    M umgebung;
    std::optional<fs::path> heim;
    std::string erwartet;
  } faelle[] = {
      {"windows", M{{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}}, std::nullopt,
       "C:\\Users\\a\\AppData\\Local\\Tarnello"},
      {"windows", M{}, std::nullopt, ".\\Tarnello"},
      {"windows", M{{"XDG_STATE_HOME", "/s"}}, std::nullopt, ".\\Tarnello"},
      {"linux", M{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, std::nullopt, "/s/tarnello"},
      {"linux", M{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, std::nullopt, "/h/.local/state/tarnello"},
      {"linux", M{{"HOME", "/h"}}, std::nullopt, "/h/.local/state/tarnello"},
      {"linux", M{{"HOME", "/h"}}, fs::path("/anders"), "/anders/.local/state/tarnello"},
      {"darwin", M{{"LOCALAPPDATA", "C:\\x"}, {"HOME", "/h"}}, std::nullopt,
       "/h/.local/state/tarnello"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.plattform + " -> " + f.erwartet);
    // Compared as text, not as paths: the Windows result needs backslashes even when the test runs
    // on Linux, where joining with the path operator would insert a slash.
    EXPECT_EQ(log_ordner(f.plattform, umgebung_aus(f.umgebung), f.heim).string(), f.erwartet);
  }
}

TEST(Pfade, SperrdateiPfad) {
  using M = std::map<std::string, std::string>;
  // The runtime folder belongs to one user, so the name there carries no number. In the shared
  // temporary folders the user id is part of the name (tarnello-1000.lock), which keeps two users
  // from blocking each other.
  struct Fall {
    M umgebung;
    std::string erwartet;
  } faelle[] = {
      {M{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/t"}}, "/run/user/1000/tarnello.lock"},
      {M{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/t"}}, "/t/tarnello-1000.lock"},
      {M{{"TMPDIR", "/t"}}, "/t/tarnello-1000.lock"},
      {M{}, "/tmp/tarnello-1000.lock"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.erwartet);
    EXPECT_EQ(sperrdatei_pfad(umgebung_aus(f.umgebung), 1000).string(), f.erwartet);
  }
  // Without a given user id the real one of the process is used. Only the file name is compared,
  // as the folder is not what this case is about.
  EXPECT_EQ(sperrdatei_pfad(umgebung_aus({}), std::nullopt).filename().string(),
            "tarnello-" + std::to_string(getuid()) + ".lock");
}

TEST(Pfade, PlattformUndOverlayModul) {
  EXPECT_EQ(plattform_name("windows"), "windows");
  EXPECT_EQ(plattform_name("linux"), "linux");
  // An unknown system name falls into the Linux branch instead of failing.
  EXPECT_EQ(plattform_name("freebsd"), "linux");
  EXPECT_EQ(overlay_modul_name("windows"), "fenster_windows");
  EXPECT_EQ(overlay_modul_name("linux"), "fenster_x11");
  // Called without an argument, the function reports the platform it was built for, so this
  // expectation ties the test program to Linux.
  EXPECT_EQ(plattform_name(), "linux");
}

TEST(Einrichtungshinweis, ErsterTrefferGewinnt) {
  using M = std::map<std::string, std::string>;
  // The hint for a run that is not bundled serves as the reference. The first row expects the same
  // text for Windows with APPIMAGE set, so the bundled flag is decided before platform and
  // environment.
  const std::string entwicklung = einrichtungs_hinweis("linux", false, umgebung_aus({}));
  struct Fall {
    std::string plattform;
    bool gebuendelt;
    M umgebung;
    std::string erwartet;
  } faelle[] = {
      {"windows", false, M{{"APPIMAGE", "/a/Tarnello.AppImage"}}, entwicklung},
      {"windows", true, M{{"APPIMAGE", "/a/Tarnello.AppImage"}},
       "Tarnello-Einrichtung.exe im Programmordner"},
      {"linux", true, M{{"APPIMAGE", "/opt/apps/Tarnello-1.2.AppImage"}},
       "Tarnello-1.2.AppImage einrichtung"},
      {"linux", true, M{{"APPIMAGE", ""}},
       "tarnello-einrichtung im Programmordner (oder Menue 'Tarnello einrichten')"},
      {"linux", true, M{}, "tarnello-einrichtung im Programmordner (oder Menue 'Tarnello einrichten')"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.erwartet);
    EXPECT_EQ(einrichtungs_hinweis(f.plattform, f.gebuendelt, umgebung_aus(f.umgebung)), f.erwartet);
  }
  EXPECT_THAT(entwicklung, HasSubstr("tarnello-einrichtung"));
}

// ------------------------------------------------------------ command line

TEST(Befehlszeile, GueltigeAufrufe) {
  // The first element is the program name, as in argv, so this is a call without options and shows
  // the defaults.
  auto b = lies_befehlszeile({"tarnello_desktop"});
  ASSERT_TRUE(b.aufruf);
  EXPECT_FALSE(b.aufruf->test);
  EXPECT_FALSE(b.aufruf->konfig);
  EXPECT_EQ(b.aufruf->port, 8766);
  EXPECT_EQ(b.aufruf->status_port, 8765);
  EXPECT_FALSE(b.aufruf->laufzeit);

  b = lies_befehlszeile({"x", "--test", "--konfig", "/k/konfig.json", "--port", "9000",
                         "--status-port", "9001", "--laufzeit", "2.5"});
  ASSERT_TRUE(b.aufruf);
  EXPECT_TRUE(b.aufruf->test);
  EXPECT_EQ(b.aufruf->konfig, fs::path("/k/konfig.json"));
  EXPECT_EQ(b.aufruf->port, 9000);
  EXPECT_EQ(b.aufruf->status_port, 9001);
  EXPECT_EQ(b.aufruf->laufzeit, 2.5);

  b = lies_befehlszeile({"x", "--laufzeit", "0"});
  ASSERT_TRUE(b.aufruf);
  EXPECT_FALSE(b.aufruf->laufzeit);  // 0 counts as not given
}

TEST(Befehlszeile, HilfeEndetMitNull) {
  // A missing call together with code 0 tells the caller to print the text and end successfully.
  // Help goes to the normal output and leaves the error output empty.
  auto b = lies_befehlszeile({"tarnello_desktop", "--help"});
  EXPECT_FALSE(b.aufruf);
  EXPECT_EQ(b.code, 0);
  EXPECT_THAT(b.ausgabe, HasSubstr("Tarnello Desktop"));
  EXPECT_THAT(b.ausgabe, HasSubstr("Overlay 3 s nach Start fuer 20 s zeigen (ohne Knoten)"));
  EXPECT_THAT(b.ausgabe, HasSubstr("UDP-Port der Geraeteabsprache"));
  EXPECT_THAT(b.ausgabe, HasSubstr("nach so vielen Sekunden beenden (Pruefung)"));
  EXPECT_TRUE(b.fehlerausgabe.empty());
}

TEST(Befehlszeile, FehlerhafteZeileEndetMitZwei) {
  // Besides unknown options, missing values and surplus words, the rows cover numbers that a plain
  // conversion would let through: 70000 does not fit a port, 1x has a trailing letter, and nan and
  // inf are valid floating-point texts but no usable running time.
  const std::vector<std::vector<std::string>> faelle = {
      {"--port", "abc"},     {"--port", "70000"},      {"--unbekannt"},
      {"--laufzeit", "-1"},  {"--laufzeit", "nan"},    {"--laufzeit", "inf"},
      {"--laufzeit", "1x"},  {"--konfig"},             {"ueberzaehlig"},
  };
  for (const auto& f : faelle) {
    std::vector<std::string> argv = {"tarnello_desktop"};
    argv.insert(argv.end(), f.begin(), f.end());
    SCOPED_TRACE(f[0] + (f.size() > 1 ? " " + f[1] : ""));
    auto b = lies_befehlszeile(argv);
    EXPECT_FALSE(b.aufruf);
    EXPECT_EQ(b.code, 2);
    // The usage line starts with the program name from argv, followed by the reason, and nothing
    // goes to the normal output.
    EXPECT_THAT(b.fehlerausgabe, StartsWith("Aufruf: tarnello_desktop"));
    EXPECT_THAT(b.fehlerausgabe, HasSubstr("Fehler: "));
    EXPECT_TRUE(b.ausgabe.empty());
  }
}

// ------------------------------------------------------------ throttle

struct Uhr {
  // Seconds, moved by hand. The tests start at 1000, so a limit of 60 s is reached at exactly
  // 1060.
  double t = 1000;
  FehlerDrossel::Uhr fn() {
    // Captures this, so the throttle sees each later change of t. The clock object must outlive
    // the throttle and must not be moved.
    return [this] { return t; };
  }
};

TEST(FehlerDrossel, EinmalProMinuteMitZaehler) {
  Uhr uhr;
  FehlerDrossel d(uhr.fn());
  // A number means "report now" and says how many repetitions were suppressed since the last
  // report; nullopt means "stay silent". A text seen for the first time therefore gives 0, which
  // is not the same as nullopt.
  EXPECT_EQ(d.pruefe("a"), 0);
  // Seven suppressed calls, ending at 1035. They do not push the window back: it still counts from
  // the report at 1000.
  for (int i = 0; i < 7; ++i) {
    uhr.t += 5;
    EXPECT_EQ(d.pruefe("a"), std::nullopt);
  }
  EXPECT_EQ(d.pruefe("b"), 0);  // another text at once
  uhr.t = 1059.999;
  EXPECT_EQ(d.pruefe("a"), std::nullopt);
  uhr.t = 1060;
  // Exactly 60 s after the report the text is let through again. The count is 8: seven from the
  // loop and one at 1059.999. Reporting resets it, so the call at 1061 is the single one counted
  // at 1200.
  EXPECT_EQ(d.pruefe("a"), 8);
  uhr.t = 1061;
  EXPECT_EQ(d.pruefe("a"), std::nullopt);
  uhr.t = 1200;
  EXPECT_EQ(d.pruefe("a"), 1);
  uhr.t = 1300;
  // The report at 1200 was followed by no suppressed call, so the count starts again at 0.
  EXPECT_EQ(d.pruefe("a"), 0);
}

TEST(FehlerDrossel, VergisstAlteTexteErstUeberFuenfzig) {
  Uhr uhr;
  FehlerDrossel d(uhr.fn());
  EXPECT_EQ(d.pruefe("alt"), 0);
  uhr.t += 1;
  EXPECT_EQ(d.pruefe("alt"), std::nullopt);
  EXPECT_EQ(d.pruefe("alt"), std::nullopt);
  // With "alt" these 49 texts make 50, the largest number kept without any clearing. They are
  // recorded at 1001, one second after "alt", and that second decides below who is forgotten.
  for (int i = 0; i < 49; ++i) d.pruefe("t" + std::to_string(i));
  EXPECT_EQ(d.gemerkt(), 50u);

  // 50 texts: nothing is forgotten, the old count survives.
  uhr.t = 1000 + 60;
  EXPECT_EQ(d.gemerkt(), 50u);
  // The 51st text makes the memory forget everything 60 s old or older,
  // "alt" included; the 49 recorded at 1001 are 59 s old and stay.
  EXPECT_EQ(d.pruefe("neu"), 0);
  // 50 texts plus "neu" less the forgotten "alt" gives 50 again.
  EXPECT_EQ(d.gemerkt(), 50u);
  EXPECT_EQ(d.pruefe("alt"), 0);  // its two suppressed repetitions are gone
  // One more than 50, since "alt" is new again and the 49 texts are still only 59 s old. The size
  // is thus no hard limit: going over it merely triggers the search for old entries.
  EXPECT_EQ(d.gemerkt(), 51u);

  // Without the forgetting the count would have travelled on:
  Uhr uhr2;
  FehlerDrossel d2(uhr2.fn());
  d2.pruefe("alt");
  d2.pruefe("alt");
  uhr2.t += 60;
  // The counter-check with a single text: the same 60 s pass, but the memory is small, so the one
  // suppressed repetition is still known.
  EXPECT_EQ(d2.pruefe("alt"), 1);
}

TEST(Anzeigetakt, GedrosselteFehlerMeldungMitUnterdrueckten) {
  Uhr uhr;
  FehlerDrossel d(uhr.fn());
  log::Mitschnitt m;
  auto takt = [&](const std::string& meldung) {
    // The exception must not leave fuehre_takt_aus, or the test would end here. It is caught there
    // and passed through the throttle before anything is logged.
    fuehre_takt_aus(d, [&] { throw StartFehler(meldung); });
  };
  takt("Fenster weg");
  // 25 failures at 0.04 s each cover about one second, well inside the window, so none of them is
  // logged. They appear later as the number in the third entry.
  for (int i = 0; i < 25; ++i) {
    uhr.t += 0.04;
    takt("Fenster weg");
  }
  takt("anderes");
  uhr.t = 1000 + 60;
  takt("Fenster weg");
  fuehre_takt_aus(d, [] {});  // no failure, no entry
  auto e = m.eintraege();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].logger, "tarnello");
  EXPECT_EQ(e[0].stufe, log::Stufe::fehler);
  EXPECT_EQ(e[0].text, "Fehler im Anzeigetakt");
  EXPECT_EQ(e[0].beschreibung, "Fenster weg");
  EXPECT_EQ(e[1].text, "Fehler im Anzeigetakt");
  EXPECT_EQ(e[1].beschreibung, "anderes");
  EXPECT_EQ(e[2].text, "Fehler im Anzeigetakt (weitere 25 unterdrueckt)");
}

TEST(Anzeigetakt, SchluesselUnterscheidetArten) {
  Uhr uhr;
  FehlerDrossel d(uhr.fn());
  log::Mitschnitt m;
  fuehre_takt_aus(d, [] { throw StartFehler("gleich"); });
  fuehre_takt_aus(d, [] { throw std::runtime_error("gleich"); });
  fuehre_takt_aus(d, [] { throw 42; });
  fuehre_takt_aus(d, [] { throw 43; });
  // Four failures but three entries. The two exception types with the same text count as
  // different, while 42 and 43 share one key, because a thrown value that is no std::exception has
  // no text to tell them apart.
  EXPECT_EQ(m.eintraege().size(), 3u);
}

// ------------------------------------------------------------ clean-up

TEST(Aufraeumen, JederSchrittLaeuftUndDerErsteFehlerReistWeiter) {
  std::vector<std::string> lauf;
  auto lf = std::make_shared<log::LetzterFehler>();
  // Attached here so that the test can check that clean-up detaches it again.
  log::haenge_an(lf);
  Aufraeumen a;
  a.einblendung_stoppen = [&] {
    lauf.push_back("einblendung");
    // Two steps fail with different types and texts. The second must neither stop the server step
    // nor replace the first, which is rethrown with its own type after the steps have run.
    throw StartFehler("erster");
  };
  a.knoten_stoppen = [&] {
    lauf.push_back("knoten");
    throw std::runtime_error("zweiter");
  };
  a.server_stoppen = [&] { lauf.push_back("server"); };
  a.letzter_fehler = lf;
  try {
    aufraeumen(a);
    ADD_FAILURE() << "der erste Fehler muss weiterreisen";
  } catch (const StartFehler& e) {
    EXPECT_STREQ(e.what(), "erster");
  }
  EXPECT_EQ(lauf, (std::vector<std::string>{"einblendung", "knoten", "server"}));
  // detached: a later warning no longer reaches it
  std::string vorher = lf->text();
  log::warnung("tarnello", "danach");
  // If the sink were still attached, the warning would change its text.
  EXPECT_EQ(lf->text(), vorher);

  Aufraeumen leer;  // nothing built yet: nothing to do, no failure
  EXPECT_NO_THROW(aufraeumen(leer));
}

// ------------------------------------------------------------ lock file

class Sperre : public TempOrdner {};

TEST_F(Sperre, ZweimalImSelbenProzessGehtNurEinmal) {
  fs::path p = ordner / "unter" / "tarnello.lock";
  // The caller gets just a bool and no handle. The lock must therefore stay held after the call
  // returns, and the refusals below depend on that.
  EXPECT_TRUE(sperre_nehmen(p));  // the folder is created
  EXPECT_TRUE(fs::is_regular_file(p));
  // flock belongs to the open file: a second open of the same file, even
  // under another name, is refused while the first is held.
  EXPECT_FALSE(sperre_nehmen(p));
  // The link is in the folder part of the path here. That is followed and ends at the same locked
  // file, so the answer is false; a link as the last part is an error, as a later test shows.
  fs::create_symlink(ordner / "unter", ordner / "verweis");
  EXPECT_FALSE(sperre_nehmen(ordner / "verweis" / "tarnello.lock"));
  EXPECT_TRUE(sperre_nehmen(ordner / "anders.lock"));
  EXPECT_EQ(fs::file_size(p), 0u);  // nothing is ever written
}

TEST_F(Sperre, VorhandeneDateiWirdNichtGekuerzt) {
  fs::path p = ordner / "tarnello.lock";
  { std::ofstream(p) << "inhalt"; }
  EXPECT_TRUE(sperre_nehmen(p));
  // The file has to be opened without truncation, since it may already exist with contents of its
  // own.
  EXPECT_EQ(lies(p), "inhalt");
}

TEST_F(Sperre, FremdeOderFalscheDateienWerdenAbgelehnt) {
  // Someone else put a link to a file of ours in the shared folder.
  fs::path ziel = ordner / "wichtig.txt";
  { std::ofstream(ziel) << "nicht anfassen"; }
  fs::path verweis = ordner / "tarnello-1000.lock";
  fs::create_symlink(ziel, verweis);
  try {
    // A refused file is an exception, not false: false means that another instance holds the lock,
    // and the user needs a different message for each.
    sperre_nehmen(verweis);
    ADD_FAILURE() << "ein Verweis darf nicht gesperrt werden";
  } catch (const StartFehler& e) {
    EXPECT_THAT(e.what(), HasSubstr("symbolischer Verweis"));
  }
  EXPECT_EQ(lies(ziel), "nicht anfassen");
  EXPECT_TRUE(sperre_nehmen(ziel));  // the target itself was never locked

  fs::path fifo = ordner / "fifo.lock";
  // Nobody opens the other end of this pipe, so an open that waits for a partner would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(sperre_nehmen(fifo), StartFehler);
  fs::create_directory(ordner / "ordner.lock");
  EXPECT_THROW(sperre_nehmen(ordner / "ordner.lock"), StartFehler);
  fs::path versperrt = ordner / "datei";
  { std::ofstream(versperrt) << ""; }
  // The parent is a regular file, so no folder can be created there.
  EXPECT_THROW(sperre_nehmen(versperrt / "tarnello.lock"), StartFehler);  // folder cannot be made
}

TEST_F(Sperre, DateiEinesAnderenBenutzersWirdAbgelehnt) {
  // Giving a file to another user needs root, so an ordinary run skips this test.
  if (geteuid() != 0) GTEST_SKIP() << "braucht root, um eine fremde Datei anzulegen";
  fs::path p = ordner / "tarnello-1000.lock";
  { std::ofstream(p) << ""; }
  ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  // Readable and writable for everyone, so that the owner, not the access rights, is the reason
  // for the refusal. The expected text checks the same.
  ASSERT_EQ(chmod(p.c_str(), 0666), 0);
  try {
    sperre_nehmen(p);
    ADD_FAILURE() << "eine fremde Datei darf nicht gesperrt werden";
  } catch (const StartFehler& e) {
    EXPECT_THAT(e.what(), HasSubstr("keine eigene Datei"));
  }
}

// ------------------------------------------------------------ second instance, log set-up

double feste_zeit() {
  // The struct counts years from 1900 and months from 0, so 2024 is stored as 124 and month 10 is
  // November.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = 30;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 58;
  // A negative value lets mktime work out daylight saving time itself. The fields are local time,
  // so the formatted line reads the same in whatever time zone the test runs.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

class ZweiteInstanz : public TempOrdner {};

TEST_F(ZweiteInstanz, HaengtGenauEineZeileAnUndSchreibtDenText) {
  auto umgebung = umgebung_aus({{"XDG_STATE_HOME", ordner.string()}});
  fs::path log = ordner / "tarnello" / "log.txt";
  // Missing folder: created.
  testing::internal::CaptureStderr();
  melde_zweite_instanz(umgebung, feste_zeit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tarnello läuft bereits, eine zweite Instanz wird nicht gestartet.\n");
  // The console text and the log line differ on purpose in this check: the first has the umlaut,
  // the line in the file is plain ASCII.
  EXPECT_EQ(lies(log), "2024-11-30 23:59:58 tarnello Tarnello laeuft bereits\n");

  // A nearly full file is appended to, never rotated.
  std::string voll(499990, 'x');
  { std::ofstream(log, std::ios::binary | std::ios::trunc) << voll; }
  testing::internal::CaptureStderr();
  melde_zweite_instanz(umgebung, feste_zeit);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lies(log), voll + "2024-11-30 23:59:58 tarnello Tarnello laeuft bereits\n");
  EXPECT_FALSE(fs::exists(ordner / "tarnello" / "log.txt.1"));
}

TEST_F(ZweiteInstanz, OhneFehlerausgabeNurDieZeile) {
  auto umgebung = umgebung_aus({{"XDG_STATE_HOME", ordner.string()}});
  // Turns the error output off for the report. The line in the log file must not depend on that
  // channel.
  detail::setze_kanaele(true, false);
  testing::internal::CaptureStderr();
  melde_zweite_instanz(umgebung, feste_zeit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The setting holds for the process, so it is put back before the test ends. The check above is
  // a non-fatal one, so a failure there cannot skip this line.
  detail::setze_kanaele(true, true);
  EXPECT_EQ(lies(ordner / "tarnello" / "log.txt"),
            "2024-11-30 23:59:58 tarnello Tarnello laeuft bereits\n");
}

TEST_F(ZweiteInstanz, LogOrdnerNichtAnlegbar) {
  { std::ofstream(ordner / "datei") << ""; }
  // The state folder is a regular file here, so the log folder below it cannot be created. Log
  // set-up treats that as an error, while the second-instance report still has to come through
  // without one.
  auto umgebung = umgebung_aus({{"XDG_STATE_HOME", (ordner / "datei").string()}});
  EXPECT_THROW(richte_log_ein(umgebung), StartFehler);
  // the second-instance report ignores it
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(melde_zweite_instanz(umgebung, feste_zeit));
  testing::internal::GetCapturedStderr();
}

// Last in this program: the sinks it attaches stay for the process.
TEST_F(ZweiteInstanz, LogEinrichtungIstWiederholbar) {
  auto umgebung = umgebung_aus({{"XDG_STATE_HOME", ordner.string()}});
  detail::setze_kanaele(false, true);  // no console sink in the test's output
  EXPECT_EQ(richte_log_ein(umgebung), ordner / "tarnello");
  // The second call must give the same folder and attach no second file sink; otherwise the
  // entries below would appear twice.
  EXPECT_EQ(richte_log_ein(umgebung), ordner / "tarnello");
  log::info("tarnello.knoten", "eine Zeile");
  // Below the level that is written, so it must leave no trace in the file.
  log::debug("tarnello", "leise");
  log::fehler("tarnello", "mit Grund", std::runtime_error("Ursache"));
  detail::setze_kanaele(true, true);
  std::string text = lies(ordner / "tarnello" / "log.txt");
  // "YYYY-MM-DD HH:MM:SS " before each entry, written once despite two set-ups
  ASSERT_GT(text.size(), 20u);
  std::string zeit = text.substr(0, 20);
  EXPECT_EQ(zeit.size(), 20u);
  EXPECT_EQ(zeit[4], '-');
  EXPECT_EQ(zeit[10], ' ');
  EXPECT_EQ(zeit[13], ':');
  EXPECT_EQ(zeit[19], ' ');
  std::string rest = text.substr(20);
  EXPECT_THAT(rest, StartsWith("tarnello.knoten eine Zeile\n"));
  EXPECT_THAT(rest, ::testing::EndsWith(" tarnello mit Grund\nUrsache\n"));
  // One line for the info entry and two for the error, whose cause stands on a line of its own. A
  // doubled sink or a written debug entry would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// ------------------------------------------------------------ configuration and secrets

class Startdaten_ : public TempOrdner {
 protected:
  void SetUp() override {
    TempOrdner::SetUp();
    speicher = std::map<std::string, std::string>{};
  }
  void TearDown() override {
    // Ends the use of the test's own secret store, which is set for the whole process, so later
    // tests do not read from it.
    nutze_geheimnis_speicher(std::nullopt);
    TempOrdner::TearDown();
  }
  // The text is pasted unchanged between the brackets of the camera list: an empty string gives a
  // list without cameras, and several entries are joined with commas by the caller. Repeated calls
  // in one test overwrite the same file.
  fs::path schreibe_konfig(const std::string& kameras) {
    fs::path p = ordner / "konfig.json";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(p) << R"({"geraet_id": "pc-1", "name": "Wohnzimmer", "rang": 1, "kameras": [)"
                     << kameras << R"(], "partner_ips": []})";
    return p;
  }
  // Installs the present contents of speicher on each call, so a test has to fill the map before
  // calling this. The empty environment keeps the machine's own settings out of the result.
  std::optional<Startdaten> lies_mit(const fs::path& konfig, bool test = false) {
    nutze_geheimnis_speicher(speicher);
    Aufruf a;
    a.konfig = konfig;
    a.test = test;
    return lies_startdaten(a, umgebung_aus({}));
  }
  static std::string kamera(const std::string& id) {
    return R"({"id": ")" + id +
           R"(", "name": "Tuer", "ip": "192.0.2.7", "port": 80, "profil_id": "generic",
               "stream_uri": "rtsp://192.0.2.7/s"})";
  }
  std::map<std::string, std::string> speicher;
};

TEST_F(Startdaten_, FehlendeUndKaputteKonfiguration) {
  log::Mitschnitt m;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(lies_mit(ordner / "fehlt.json"));
  std::string err = testing::internal::GetCapturedStderr();
  std::string erwartet = "Keine Konfiguration gefunden: " + (ordner / "fehlt.json").string() +
                         ". Bitte zuerst die Einrichtung starten: " + einrichtungs_hinweis();
  EXPECT_EQ(err, erwartet + "\n");
  ASSERT_EQ(m.eintraege().size(), 1u);
  EXPECT_EQ(m.eintraege()[0].text, erwartet);
  // The message has already gone to the error output directly. Marking the entry for the file
  // alone keeps the console from showing it twice.
  EXPECT_TRUE(m.eintraege()[0].nur_datei);
  EXPECT_EQ(m.eintraege()[0].stufe, log::Stufe::fehler);

  fs::path kaputt = ordner / "kaputt.json";
  std::ofstream(kaputt) << "{ nicht json";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(lies_mit(kaputt));
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("Konfiguration " + kaputt.string() + " ist nicht lesbar ("));
  EXPECT_THAT(err, HasSubstr("). Bitte die Einrichtung erneut starten: " + einrichtungs_hinweis() + "\n"));
  // {art} is one word
  std::string art = err.substr(err.find('(') + 1, err.find(')') - err.find('(') - 1);
  // The part in brackets names the kind of failure. Holding it to one non-empty word keeps the
  // parser's longer message, which may quote the file, out of the output.
  EXPECT_FALSE(art.empty());
  EXPECT_EQ(art.find(' '), std::string::npos) << art;
}

TEST_F(Startdaten_, OhneKameraOhnePasswortOhneSchluessel) {
  // The rows also fix the order of the checks: camera, then password, then group key. An empty
  // value is judged differently for the two secrets: an empty group key counts as missing, but an
  // empty camera password is accepted, as the last row shows.
  struct Fall {
    std::string kameras;
    std::map<std::string, std::string> geheimnisse;
    std::string meldung;  // empty: start-up goes on
  } faelle[] = {
      {"", {{"gruppe", std::string(64, 'a')}}, "Keine Kamera konfiguriert"},
      {kamera("k1"), {{"gruppe", std::string(64, 'a')}}, "Kein Kamera-Passwort im Schluesselbund"},
      {kamera("k1"), {{"kamera:k1", "pw"}}, "Kein Gruppenschluessel im Schluesselbund"},
      {kamera("k1"), {{"kamera:k1", "pw"}, {"gruppe", ""}}, "Kein Gruppenschluessel im Schluesselbund"},
      {kamera("k1"), {{"kamera:k1", ""}, {"gruppe", std::string(64, 'a')}}, ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.meldung);
    speicher = f.geheimnisse;
    log::Mitschnitt m;
    auto s = lies_mit(schreibe_konfig(f.kameras));
    EXPECT_EQ(s.has_value(), f.meldung.empty());
    if (!f.meldung.empty()) {
      ASSERT_EQ(m.eintraege().size(), 1u);
      EXPECT_EQ(m.eintraege()[0].text, f.meldung);
      EXPECT_EQ(m.eintraege()[0].stufe, log::Stufe::fehler);
      EXPECT_FALSE(m.eintraege()[0].nur_datei);  // the console sink shows it
    }
  }
}

// A log-in that leaves the key ring locked: start-up says so once, looks
// again at a calm interval and starts with the secrets once it is unlocked.
TEST_F(Startdaten_, WartetAufGesperrtenSchluesselbund) {
  const std::string passwort = "Pw-gesperrt-1", schluessel(64, 'd');
  speicher = {{"kamera:k1", passwort}, {"gruppe", schluessel}};
  // This test calls lies_startdaten directly to pass its own access object, so it has to install
  // the store itself. The lambda below reads from it once the key ring counts as unlocked.
  nutze_geheimnis_speicher(speicher);
  int gesperrt_noch = 4;  // reads that find it locked
  std::vector<double> pausen;
  SchluesselbundZugang z;
  z.hole = [&](const std::string& name) -> std::optional<std::string> {
    // The first four reads throw, whichever secret they ask for; from the fifth on the real lookup
    // answers.
    if (gesperrt_noch > 0) {
      --gesperrt_noch;
      throw SchluesselbundGesperrt("Schluesselbund ist gesperrt (" + name + " lesen)");
    }
    return hole_geheimnis(name);
  };
  // Records the pause instead of sleeping, so the test takes no real time.
  z.schlafe = [&](double s) { pausen.push_back(s); };
  log::Mitschnitt m;
  Aufruf a;
  a.konfig = schreibe_konfig(kamera("k1"));
  auto s = lies_startdaten(a, umgebung_aus({}), z);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->passwort, passwort);
  EXPECT_EQ(s->gruppenschluessel, schluessel);
  // One pause for each locked read and none after the unlocking: four reads, four equal pauses.
  EXPECT_EQ(pausen, std::vector<double>(4, SCHLUESSELBUND_PRUEFEN_S));
  EXPECT_GE(SCHLUESSELBUND_PRUEFEN_S, 1.0);  // calm: no busy polling of the key ring
  int wartet = 0;
  for (const auto& e : m.eintraege())
    if (e.text == SCHLUESSELBUND_WARTET) ++wartet;
  // The notice appears once although the key ring was found locked four times.
  EXPECT_EQ(wartet, 1);
  EXPECT_EQ(m.alles().find(passwort), std::string::npos);
  EXPECT_EQ(m.alles().find(schluessel), std::string::npos);
}

TEST_F(Startdaten_, MehrereKamerasErsteMitEreignissenUndGeheimnisseNieImLog) {
  const std::string passwort = "Pw-9f3!x", schluessel(64, 'c');
  speicher = {{"kamera:k2", passwort}, {"gruppe", schluessel}};
  log::Mitschnitt m;
  // Stands first in the list but is marked as having no events, so the choice has to pass over it
  // and take k2. No password is stored for s1 or k3, and start-up still succeeds, because just the
  // chosen camera's secret is needed.
  auto nur_stream = R"({"id": "s1", "name": "Hof", "ohne_ereignisse": true, "stream_uri": "rtsp://h/s"})";
  auto s = lies_mit(schreibe_konfig(std::string(nur_stream) + ", " + kamera("k2") + ", " + kamera("k3")));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kamera.id, "k2");
  EXPECT_EQ(s->passwort, passwort);
  EXPECT_EQ(s->gruppenschluessel, schluessel);
  ASSERT_EQ(m.eintraege().size(), 1u);
  EXPECT_EQ(m.eintraege()[0].text, "Mehrere Kameras konfiguriert, Overlay zeigt nur k2");
  // Both secrets are searched for in the complete captured log, so a leak through any entry would
  // be noticed.
  EXPECT_EQ(m.alles().find(passwort), std::string::npos);
  EXPECT_EQ(m.alles().find(schluessel), std::string::npos);
}

TEST_F(Startdaten_, TestmodusBrauchtKeinenSchluesselbund) {
  // The store is empty at this point. The same configuration without the test flag would end with
  // the message about the missing camera password.
  auto s = lies_mit(schreibe_konfig(kamera("k1")), /*test=*/true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kamera.id, "k1");
  EXPECT_TRUE(s->passwort.empty());
  EXPECT_TRUE(s->gruppenschluessel.empty());
}

}  // namespace
}  // namespace tarnello
