/*
 * Runs schreibe_dauerhaft and lies_datei on real files in a folder that the fixture makes before a
 * test and removes after it. The write tests look at the finished target and, through the
 * vor_umbenennen hook, at the temporary file just before it takes the target's name. Listing the
 * folder afterwards shows whether a temporary file was left behind. The read test runs a table of
 * paths against a limit of 10 bytes and compares state, text and error code. Modes, links and
 * FIFOs are checked on POSIX only.
 */
#include "core/system/datei.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/testordner.h"

namespace tarnello::sys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Dauerhaft_ : public ::testing::Test {
 protected:
  void SetUp() override {
    ordner = testhilfe::neuer_testordner("datei_test");
  }
  void TearDown() override {
    // With an error_code the removal cannot throw a filesystem_error out of the teardown.
    std::error_code ec;
    fs::remove_all(ordner, ec);
  }
  // The unnamed stream closes at the end of the statement, so the text is in the file before the
  // next call looks at it.
  static void schreibe(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A file that cannot be opened gives an empty string, not a failure.
  static std::string lies(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
#ifndef _WIN32
  static mode_t modus(const fs::path& p) {
    struct stat st {};
    // lstat looks at the link itself, so a target that is still a link shows up by its file type.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode;
  }
#endif
  std::vector<std::string> namen() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(ordner)) n.push_back(e.path().filename().string());
    // The order of a directory_iterator is unspecified; sorting makes the list comparable.
    std::sort(n.begin(), n.end());
    return n;
  }
  fs::path ordner;
};

// POSIX modes and symbolic links: Windows has no modes, and a link there
// needs a right that a user normally lacks.
#ifndef _WIN32
TEST_F(Dauerhaft_, ModusVomZielVorgabeOderNeu) {
  struct Fall {
    const char* name;
    std::optional<mode_t> alt;  // absent: no old file
    std::optional<mode_t> gewuenscht;
    mode_t erwartet;
  };
  const Fall faelle[] = {
      {"neue Datei ohne Vorgabe", std::nullopt, std::nullopt, 0644},
      {"alte Datei behaelt ihren Modus", 0640, std::nullopt, 0640},
      {"Vorgabe ueber einer offeneren Datei", 0644, 0600, 0600},
      {"Vorgabe fuer eine neue Datei", std::nullopt, 0600, 0600},
  };
  // Under 077 a file created with 0644 would end up as 0600, so the first row fails if the mode is
  // left to creation alone.
  const mode_t maske = ::umask(077);  // a narrow umask must not change the wanted mode
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const fs::path ziel = ordner / "ziel.txt";
    // The file of the previous row would otherwise pass its mode on to a row that wants no old
    // file.
    fs::remove(ziel);
    if (f.alt) {
      // Created under the umask this file has 0600; chmod ignores the umask and sets the row's
      // mode.
      schreibe(ziel, "alt");
      ::chmod(ziel.c_str(), *f.alt);
    }
    // Stays empty if the hook never runs, which then fails the comparison with f.erwartet.
    std::optional<mode_t> gesehen;
    Dauerhaft wie;
    wie.modus = f.gewuenscht;
    wie.vor_umbenennen = [&](const fs::path& temp) {
      EXPECT_EQ(temp.parent_path(), ordner);
      gesehen = modus(temp) & 0777;
      // Up to the rename a reader of the target must still get the complete old text.
      if (f.alt) {
        EXPECT_EQ(lies(ziel), "alt");
      }
    };
    schreibe_dauerhaft(ziel, "neu", wie);
    EXPECT_EQ(gesehen, f.erwartet);  // the mode holds before the new file is visible
    EXPECT_EQ(modus(ziel), S_IFREG | f.erwartet);
    EXPECT_EQ(lies(ziel), "neu");
    EXPECT_EQ(namen(), std::vector<std::string>{"ziel.txt"});
  }
  ::umask(maske);
}

TEST_F(Dauerhaft_, VerweisAmZielWirdErsetztNichtVerfolgt) {
  const fs::path fremd = ordner / "fremd.txt";
  schreibe(fremd, "bleibt");
  const fs::path ziel = ordner / "ziel.txt";
  fs::create_symlink(fremd, ziel);
  Dauerhaft wie;
  wie.modus = 0600;
  schreibe_dauerhaft(ziel, "neu", wie);
  // Writing through the link would have changed this file.
  EXPECT_EQ(lies(fremd), "bleibt");
  EXPECT_EQ(modus(ziel), S_IFREG | 0600);
  EXPECT_EQ(lies(ziel), "neu");
}
#endif

TEST_F(Dauerhaft_, FehlschlagNenntDenTextUndLaesstNichtsZurueck) {
  // The target is a folder: the rename fails, also for root.
  const fs::path ziel = ordner / "ziel";
  fs::create_directory(ziel);
  // A folder with content also shows that the failed write removes nothing inside it.
  schreibe(ziel / "drin", "x");
  try {
    Dauerhaft wie;
    wie.fehlertext = "Nicht gespeichert";
    schreibe_dauerhaft(ziel, "neu", wie);
    FAIL() << "geschrieben";
  } catch (const fs::filesystem_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Nicht gespeichert"));
    // The error names the target the caller asked for, not the temporary file.
    EXPECT_EQ(e.path1(), ziel);
  }
  EXPECT_EQ(namen(), std::vector<std::string>{"ziel"});
  EXPECT_EQ(lies(ziel / "drin"), "x");
}

TEST_F(Dauerhaft_, LegtFehlendeOrdnerAn) {
  const fs::path ziel = ordner / "a" / "b" / "ziel.txt";
  schreibe_dauerhaft(ziel, std::string(100000, 'x'));
  EXPECT_EQ(lies(ziel), std::string(100000, 'x'));
}

class Lesen_ : public Dauerhaft_ {};

TEST_F(Lesen_, NurKleineGewoehnlicheDateien) {
  schreibe(ordner / "klein.txt", "abc");
  // One byte over the limit of 10 passed below.
  schreibe(ordner / "gross.txt", std::string(11, 'x'));
#ifndef _WIN32
  fs::create_symlink(ordner / "klein.txt", ordner / "verweis.txt");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((ordner / "fifo").c_str(), 0600), 0);
#endif
  using S = Gelesen::Stand;
  struct Fall {
    const char* name;
    Verweis verweis;
    S stand;
    std::string text;
  };
  // A file over the limit yields no text at all: gross.txt gives zu_gross and "", not its first 10
  // bytes.
  const Fall faelle[] = {
      {"klein.txt", Verweis::folgen, S::gelesen, "abc"},
      {"gross.txt", Verweis::folgen, S::zu_gross, ""},
      {"fehlt.txt", Verweis::folgen, S::fehlt, ""},
      {".", Verweis::folgen, S::keine_datei, ""},
#ifndef _WIN32
      {"fifo", Verweis::folgen, S::keine_datei, ""},  // must not block on the open
      {"verweis.txt", Verweis::folgen, S::gelesen, "abc"},
      {"verweis.txt", Verweis::nicht_folgen, S::nicht_lesbar, ""},
#endif
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const Gelesen g = lies_datei(ordner / f.name, 10, f.verweis);
    EXPECT_EQ(g.stand, f.stand);
    EXPECT_EQ(g.text, f.text);
    // Only fehlt and nicht_lesbar carry an error code; zu_gross and keine_datei leave grund empty.
    EXPECT_EQ(static_cast<bool>(g.grund), f.stand == S::fehlt || f.stand == S::nicht_lesbar);
  }
}

}  // namespace
}  // namespace tarnello::sys
