#include "core/konfig/pfade.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/system/pfade.h"
#include "core/system/plattform.h"
#include "tests/fixtures/testordner.h"

namespace tarnello {
namespace {
namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class Ordner : public ::testing::Test {
 protected:
  void SetUp() override {
    ordner = testhilfe::neuer_testordner("pfade");
  }
  void TearDown() override { fs::remove_all(ordner); }
  void schreibe(const std::string& inhalt) {
    std::ofstream(ordner / "VERSION", std::ios::binary) << inhalt;
  }
  fs::path ordner;
};

using Version = Ordner;

TEST_F(Version, ZahlOhneZeilenende) {
  struct Fall {
    std::string inhalt, erwartet;
  };
  // The literal with Unicode blanks is split before 3.1 because a hex escape swallows the hex
  // digits that follow it.
  const std::vector<Fall> faelle = {
      {"0.4.2\n", "0.4.2"},
      {"0.4.2", "0.4.2"},
      {"\t 1.0.0-rc1 \r\n", "1.0.0-rc1"},
      {"2.0 beta\n", "2.0 beta"},  // inner blanks belong to the version
      {"\xC2\xA0" "3.1\xE2\x80\xA8", "3.1"},  // Unicode blanks at the ends
      {"v\xC3\xA4\n", "v\xC3\xA4"},
  };
  for (const auto& f : faelle) {
    schreibe(f.inhalt);
    EXPECT_EQ(detail::version(ordner), f.erwartet) << f.inhalt;
  }
}

TEST_F(Version, UnbekanntWennNichtLesbar) {
  EXPECT_EQ(detail::version(ordner), UNBEKANNT);  // missing
  // The last two are not valid UTF-8: 0xFF never occurs in it, and C0 AE is an overlong form of a
  // full stop.
  for (std::string inhalt : {"", "   \n\t\r\n", "1.0\xFF\n", "\xC0\xAE"}) {
    schreibe(inhalt);
    EXPECT_EQ(detail::version(ordner), UNBEKANNT) << inhalt;
  }
  // The file has to go first, since create_directory cannot replace a regular file.
  fs::remove(ordner / "VERSION");
  fs::create_directory(ordner / "VERSION");  // present but cannot be read as a file
  EXPECT_EQ(detail::version(ordner), UNBEKANNT);
}

TEST_F(Version, UeberlangeDateiIstKeineVersion) {
  // The content is plain digits, so only its length can make it unusable.
  schreibe(std::string(100000, '1'));
  EXPECT_EQ(detail::version(ordner), UNBEKANNT);
}

TEST(Gebuendelt, ProgrammUnterDemPrefix) {
  struct Fall {
    const char *programm, *prefix, *quelle;
    bool erwartet;
  };
  // Being below the prefix is not enough. Where prefix and source folder both contain the program,
  // the deeper one decides: /usr/local/src/tarnello beats /usr/local, but the prefix
  // /home/a/tarnello/stage beats /home/a/tarnello.
  const std::vector<Fall> faelle = {
      {"/usr/local/bin/tarnello_desktop", "/usr/local", "/home/a/tarnello", true},
      {"/usr/local/bin/tarnello_desktop", "/usr/local/", "/home/a/tarnello", true},
      {"/opt/tarnello/bin/x", "/opt/tarnello", "/src", true},
      // build trees
      {"/home/a/tarnello/build/asan/pc/desktop/tarnello_desktop", "/usr/local", "/home/a/tarnello", false},
      {"/tmp/bau/pc/desktop/tarnello_desktop", "/usr/local", "/home/a/tarnello", false},
      // a neighbour whose name only begins like the prefix
      {"/usr/local2/bin/x", "/usr/local", "/src", false},
      // the prefix itself is no program below it
      {"/usr/local", "/usr/local", "/src", false},
      // source folder below the prefix: its build tree still is no package
      {"/usr/local/src/tarnello/build/x", "/usr/local", "/usr/local/src/tarnello", false},
      // staging install inside the source folder
      {"/home/a/tarnello/stage/bin/x", "/home/a/tarnello/stage", "/home/a/tarnello", true},
      {"/home/a/tarnello/build/x", "/home/a/tarnello/stage", "/home/a/tarnello", false},
      {"/usr/bin/x", "", "/src", false},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(detail::gebuendelt(f.programm, f.prefix, f.quelle), f.erwartet)
        << f.programm << " " << f.prefix << " " << f.quelle;
}

// Windows: the user picks the install folder; only the source tree (with
// its build folders) is the development tree there.
TEST(Gebuendelt, AufWindowsZaehltJederOrdnerAusserhalbDerQuelle) {
  const struct {
    const char* programm;
    const char* quelle;
    bool erwartet;
  } faelle[] = {
      {"/Programme/Tarnello/tarnello_desktop.exe", "/src/tarnello", true},
      {"/src/tarnello/build/windows/pc/desktop/tarnello_desktop.exe", "/src/tarnello", false},
      {"/src/tarnello2/tarnello_desktop.exe", "/src/tarnello", true},
      {"", "/src/tarnello", false},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(detail::gebuendelt_windows(f.programm, f.quelle), f.erwartet) << f.programm;

  const fs::path programm = "/Programme/Tarnello/tarnello_desktop.exe";
  EXPECT_EQ(detail::wurzel(true, "windows", programm, "/usr/share/tarnello", "/src"), fs::path("/Programme/Tarnello"));
  EXPECT_EQ(detail::wurzel(true, "linux", programm, "/usr/share/tarnello", "/src"), fs::path("/usr/share/tarnello"));
  EXPECT_EQ(detail::wurzel(false, "windows", programm, "/usr/share/tarnello", "/src"), fs::path("/src"));
}

TEST(FfmpegProgramm, DasMitgelieferteNebenDemProgrammSonstAusDemSuchpfad) {
  const fs::path ordner = testhilfe::neuer_testordner("ffmpeg-programm");
  fs::create_directories(ordner / "ffmpeg");
  const fs::path exe = ordner / "tarnello_desktop";
  EXPECT_EQ(ffmpeg_programm(true, exe, "linux"), "ffmpeg");  // nothing packaged beside it
  std::ofstream(ordner / "ffmpeg" / "ffmpeg") << "x";
  std::ofstream(ordner / "ffmpeg" / "ffmpeg.exe") << "x";
  EXPECT_EQ(ffmpeg_programm(true, exe, "linux"), (ordner / "ffmpeg" / "ffmpeg").string());
  EXPECT_EQ(ffmpeg_programm(true, exe, "windows"), (ordner / "ffmpeg" / "ffmpeg.exe").string());
  EXPECT_EQ(ffmpeg_programm(false, exe, "linux"), "ffmpeg");
  fs::remove(ordner / "ffmpeg" / "ffmpeg");
  fs::create_directory(ordner / "ffmpeg" / "ffmpeg");  // a folder is no program
  EXPECT_EQ(ffmpeg_programm(true, exe, "linux"), "ffmpeg");
  EXPECT_EQ(ffmpeg_programm(), "ffmpeg");  // the build tree is not a package
  fs::remove_all(ordner);
}

TEST(Gebuendelt, TestprogrammLaeuftImEntwicklungsbaum) {
  EXPECT_FALSE(gebuendelt());
  EXPECT_EQ(wurzel(), fs::path(TARNELLO_QUELLE));
  EXPECT_TRUE(fs::exists(wurzel() / "VERSION"));
  EXPECT_NE(version(), UNBEKANNT);
}

TEST(Paketordner, LiegtUnterDemPrefix) {
  fs::path p = detail::paketordner();
  // A path ending in a slash would have an empty filename and fail here.
  EXPECT_EQ(p.filename(), "tarnello");
  EXPECT_EQ(p.parent_path().filename(), "lib");
}

// Saves both variables and puts them back, so each case starts from its own
// values and the test program's environment is unchanged afterwards.
class Kindumgebung : public ::testing::Test {
 protected:
  // Through the system layer, as the rule writes it: on Windows the C
  // runtime's copy of the environment does not see those changes.
  static std::optional<std::string> lies(const char* name) { return sys::umgebung(name); }
  static void setze(const char* name, const std::optional<std::string>& wert) {
    if (wert)
      sys::setze_umgebung(name, *wert);
    else
      sys::entferne_umgebung(name);
  }
  void SetUp() override {
    alt_pfad = lies("LD_LIBRARY_PATH");
    alt_orig = lies("LD_LIBRARY_PATH_ORIG");
  }
  void TearDown() override {
    setze("LD_LIBRARY_PATH", alt_pfad);
    setze("LD_LIBRARY_PATH_ORIG", alt_orig);
  }
  std::optional<std::string> alt_pfad, alt_orig;
};

TEST_F(Kindumgebung, Regeln) {
  using O = std::optional<std::string>;
  const O paket = "/opt/tarnello/lib/tarnello";
  struct Fall {
    const char* name;
    O orig, pfad, paket;
    bool gebuendelt;
    O orig_danach, pfad_danach;
  };
  const std::vector<Fall> faelle = {
      {"gespeicherte Liste kommt zurueck", "/usr/lib/a:/b", *paket + ":/usr/lib/a:/b", paket, true,
       std::nullopt, "/usr/lib/a:/b"},
      {"gespeicherter Wert ohne LD_LIBRARY_PATH", "/x", std::nullopt, paket, true, std::nullopt, "/x"},
      {"leer gespeichert: beide weg", "", *paket, paket, true, std::nullopt, std::nullopt},
      {"leer gespeichert ohne Pfad", "", std::nullopt, paket, true, std::nullopt, std::nullopt},
      {"nur Paketordner", std::nullopt, *paket, paket, true, std::nullopt, std::nullopt},
      {"Paketordner vorn", std::nullopt, *paket + ":/usr/lib/x", paket, true, std::nullopt,
       std::nullopt},
      {"anderer Ordner vorn", std::nullopt, "/usr/lib/x:" + *paket, paket, true, std::nullopt,
       "/usr/lib/x:" + *paket},
      {"Ordner mit gleichem Anfang", std::nullopt, *paket + "2:/x", paket, true, std::nullopt,
       *paket + "2:/x"},
      {"Schraegstrich am Ende ist ein anderer Eintrag", std::nullopt, *paket + "/", paket, true,
       std::nullopt, *paket + "/"},
      {"leerer Pfad", std::nullopt, "", paket, true, std::nullopt, ""},
      {"kein Pfad", std::nullopt, std::nullopt, paket, true, std::nullopt, std::nullopt},
      {"Paketordner unbekannt", std::nullopt, *paket, std::nullopt, true, std::nullopt, *paket},
      {"leerer Paketordner ist unbekannt", std::nullopt, ":/x", "", true, std::nullopt, ":/x"},
      {"Entwicklungsbaum mit gespeichertem Wert", "/x", *paket, paket, false, "/x", *paket},
      {"Entwicklungsbaum leer gespeichert", "", *paket, paket, false, "", *paket},
      {"Entwicklungsbaum mit Paketordner vorn", std::nullopt, *paket, paket, false, std::nullopt,
       *paket},
  };
  for (const auto& f : faelle) {
    setze("LD_LIBRARY_PATH_ORIG", f.orig);
    setze("LD_LIBRARY_PATH", f.pfad);
    const O orig_vorher = lies("LD_LIBRARY_PATH_ORIG"), pfad_vorher = lies("LD_LIBRARY_PATH");
    detail::bereite_kindumgebung_vor(f.paket, f.gebuendelt);
    if (sys::WINDOWS) {  // the rule is Linux's: a Windows program's libraries lie beside it
      EXPECT_EQ(lies("LD_LIBRARY_PATH_ORIG"), orig_vorher) << f.name;
      EXPECT_EQ(lies("LD_LIBRARY_PATH"), pfad_vorher) << f.name;
      continue;
    }
    EXPECT_EQ(lies("LD_LIBRARY_PATH_ORIG"), f.orig_danach) << f.name;
    EXPECT_EQ(lies("LD_LIBRARY_PATH"), f.pfad_danach) << f.name;
  }
}

TEST_F(Kindumgebung, AusDemEntwicklungsbaumUnveraendert) {
  // The test program runs from the build tree, so the real step must not act.
  setze("LD_LIBRARY_PATH_ORIG", "");
  // In a package these values would lead to both variables being removed, so finding them
  // unchanged shows that the step did nothing.
  setze("LD_LIBRARY_PATH", detail::paketordner());
  bereite_kindumgebung_vor();
  EXPECT_EQ(lies("LD_LIBRARY_PATH_ORIG"), "");
  EXPECT_EQ(lies("LD_LIBRARY_PATH"), detail::paketordner());
}

}  // namespace
}  // namespace tarnello
