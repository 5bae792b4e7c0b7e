// The real tarnello-einrichten, started without a shell with a private home,
// against the ONVIF camera double and the test environment's real key ring;
// then the real tarnello_desktop on what it wrote.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/konfig/konfig.h"
#include "tests/fixtures/kamera_double.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/programm.h"

// Runs the command-line setup as a child process with arguments, environment and input chosen by
// the test, then compares its output, the configuration file and the key ring entries with what is
// expected. The fixture gives each device name its own folder tree, so one test can play two PCs,
// while the key ring stays common to both. A test that changes entries takes the
// SchluesselbundSperre and then notes the old values with merke before its first change. The
// camera double records the requests it gets, which shows how often a login was tried. One test
// spawns the program by hand on a pseudo-terminal to see what is echoed.
extern char** environ;

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string EINRICHTEN = TARNELLO_BIN "/pc/einrichtung/befehlszeile/tarnello-einrichten";
const std::string DESKTOP = TARNELLO_BIN "/pc/desktop/tarnello_desktop";
// Fixed because the program tries fixed ports; the key ring lock keeps the
// tests that use it apart.
constexpr int KAMERA_PORT = 8080;
const std::string BENUTZER = "admin";
const std::string PASSWORT = "Kam3ra-Pw!einrichten";
// "kamera:" plus the id that the setup reports for the double; the same id appears in the expected
// configuration.
const std::string KAMERA_EINTRAG = "kamera:onvif-sn123";
// The PIN follows on the same line, so tests cut it out by the length of this prefix. That length
// counts bytes, as does the cut, so the umlauts do no harm.
const std::string PIN_ZEILE = "PIN für die Weboberfläche (bitte notieren, wird nicht noch einmal angezeigt): ";
const std::string NEUE_PIN_ZEILE =
    "Neue PIN für die Weboberfläche (bitte notieren, wird nicht noch einmal angezeigt): ";
// The same message is expected for a refused login and for a port where no camera listens.
const std::string KEINE_ANTWORT =
    "Kamera 127.0.0.1 antwortet auf keinem bekannten ONVIF-Port/-Pfad (IP, Benutzer und Passwort "
    "pruefen; ONVIF in der Kamera-App aktivieren)";

// A missing file gives an empty string, so the comparison after it fails instead of the read
// throwing.
std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// getline drops the newlines, and a final newline adds no empty entry: "a\nb\n" gives a and b. So
// z.back() is the last line printed.
std::vector<std::string> zeilen(const std::string& text) {
  std::vector<std::string> z;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) z.push_back(l);
  return z;
}

// The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
std::size_t anzahl(const std::string& text, const std::string& teil) {
  std::size_t n = 0;
  for (std::size_t p = text.find(teil); p != std::string::npos; p = text.find(teil, p + 1)) ++n;
  return n;
}

using testhilfe::Ergebnis;
using testhilfe::fuehre_aus;
using testhilfe::SchluesselbundSperre;

// The desktop client started at the end opens a display: one of our own.
auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testhilfe::XvfbUmgebung);

// `umgebung` stands for the device being set up at the moment; a test moves to another one by
// assigning a new map.
class Einrichten : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X inside this string, so it holds the real folder name afterwards.
    std::string muster = (fs::temp_directory_path() / "einrichten.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      auto gleich = s.find('=');
      if (gleich != std::string::npos) basis_umgebung[s.substr(0, gleich)] = s.substr(gleich + 1);
    }
    // Both would take precedence over HOME, and konfig_von would then look in the wrong place.
    basis_umgebung.erase("XDG_STATE_HOME");
    basis_umgebung.erase("XDG_CONFIG_HOME");
    umgebung = umgebung_fuer("pc1");
    zugangsdatei = ordner / "zugang.env";
    // A comment line, a bare value and a quoted one, so each run with this file has the program
    // read all three forms.
    std::ofstream(zugangsdatei) << "# Kamera an der Tuer\nKAMERA_BENUTZER=" << BENUTZER
                                << "\nKAMERA_PASSWORT=\"" << PASSWORT << "\"\n";
  }

  void TearDown() override {
    // Only files are removed here; the key ring values are left to gemerkt.
    fs::remove_all(ordner);
  }

  // A private home (and runtime and temporary folder) per device.
  std::map<std::string, std::string> umgebung_fuer(const std::string& geraet) {
    fs::path heim = ordner / geraet / "home";
    fs::path lauf = ordner / geraet / "run";
    fs::create_directories(heim);
    fs::create_directories(ordner / geraet / "tmp");
    fs::create_directory(lauf);
    fs::permissions(lauf, fs::perms::owner_all);
    // Copies the untouched base, so a change made to one device's map does not reach the next
    // device.
    auto u = basis_umgebung;
    u["HOME"] = heim.string();
    u["XDG_RUNTIME_DIR"] = lauf.string();
    u["TMPDIR"] = (ordner / geraet / "tmp").string();
    return u;
  }
  static fs::path konfig_von(const std::map<std::string, std::string>& u) {
    // at() throws when HOME is missing, where an empty default would quietly give a relative path.
    return fs::path(u.at("HOME")) / ".config" / "tarnello" / "konfig.json";
  }

  // Keeps an entry's value to put it back after the test; call under the lock.
  void merke(const std::string& name) { gemerkt.merke(name); }

  // `eingabe` is the text the program reads from standard input. The environment is the one set at
  // the time of the call.
  Ergebnis einrichten(const std::vector<std::string>& args, const std::string& eingabe = "") {
    return fuehre_aus(EINRICHTEN, args, umgebung, eingabe);
  }
  // Tests depend on these positions: index 2 is the name, index 8 the credentials path, and
  // resize(7) cuts off --zugangsdatei together with its value. An option added in the middle would
  // break them.
  std::vector<std::string> pc_args() const {
    return {"pc", "--name", "Wohnzimmer", "--rang", "1", "--kamera-ip", "127.0.0.1", "--zugangsdatei",
            zugangsdatei.string()};
  }

  // Refused logins the camera double saw, by path.
  static std::vector<std::string> abgelehnt(const test::KameraDouble& k) {
    std::vector<std::string> pfade;
    // An entry without a status yields null, which is not equal to 401, so it is passed over
    // instead of throwing.
    for (const auto& e : k.protokoll())
      if (e.value("status", nlohmann::json()) == 401) pfade.push_back(e.at("pfad").get<std::string>());
    return pfade;
  }

  fs::path ordner, zugangsdatei;
  std::map<std::string, std::string> basis_umgebung, umgebung;
  // A member and not a local, so the noted values outlive the test body.
  testhilfe::GemerkteGeheimnisse gemerkt;
};

TEST_F(Einrichten, PcFindetKameraSchreibtAllesUndDerDesktopStartet) {
  SchluesselbundSperre sperre;
  // c_str() gives all three elements the type const char*, which the braced list needs for a
  // common type.
  for (auto name : {"gruppe", "pin_hash", KAMERA_EINTRAG.c_str()}) merke(name);
  // With an entry still present the setup would have a group already, and neither the key file nor
  // the line about it could be expected.
  loesche_geheimnis("gruppe");  // a new group
  test::KameraDouble kamera(BENUTZER, PASSWORT, KAMERA_PORT);

  auto e = einrichten(pc_args());
  ASSERT_EQ(e.code, 0) << e.err << e.aus;
  EXPECT_EQ(e.err, "");
  const fs::path konfig = konfig_von(umgebung);
  const fs::path datei = konfig.parent_path() / "gruppe.schluessel";
  auto z = zeilen(e.aus);
  // Four closing lines and at least one attempt. Asserted because the code below counts back four
  // from the end, which would leave the vector if there were fewer.
  ASSERT_GE(z.size(), 5u);
  // the camera answers on the first candidate with its port; each tried once
  std::vector<std::string> probiert(z.begin(), z.end() - 4);
  // The last attempt is the one that worked, so the search stops at the first answer.
  EXPECT_EQ(probiert.back(), "Probiere Port 8080 Pfad /onvif/device_service ...");
  for (const auto& p : probiert) EXPECT_THAT(p, StartsWith("Probiere Port "));
  EXPECT_EQ(std::set<std::string>(probiert.begin(), probiert.end()).size(), probiert.size());
  EXPECT_EQ(z[z.size() - 4], "Kamera erkannt: onvif-sn123 (Profil generic, Port 8080)");
  EXPECT_EQ(z[z.size() - 3], "Konfiguration gespeichert: " + konfig.string());
  EXPECT_EQ(z[z.size() - 2], "Neuer Gruppenschluessel liegt in " + datei.string() +
                                 ". Fuer jedes weitere Geraet wird er gebraucht (--gruppe-aus DATEI); "
                                 "danach koennen Sie die Datei loeschen.");
  ASSERT_THAT(z.back(), StartsWith(PIN_ZEILE));
  const std::string pin = z.back().substr(PIN_ZEILE.size());
  EXPECT_TRUE(pin_gueltig(pin)) << pin;

  // the key ring holds the three secrets, the key file the group key
  EXPECT_EQ(hole_geheimnis(KAMERA_EINTRAG), PASSWORT);
  // value_or turns a missing entry into an empty string, so the size check reports it instead of
  // an exception.
  const std::string gruppe = hole_geheimnis("gruppe").value_or("");
  ASSERT_EQ(gruppe.size(), 64u);
  // The file holds the 64 characters and a newline, 65 bytes in all.
  EXPECT_EQ(lies(datei), gruppe + "\n");
  struct stat st {};
  // lstat does not follow links, so a link in place of the file would show up in the type bits.
  ASSERT_EQ(::lstat(datei.c_str(), &st), 0);
  // The mask keeps the file type and all twelve mode bits, so only a regular file with exactly
  // 0600 passes; an extra set-user-id or sticky bit would fail too.
  EXPECT_EQ(st.st_mode & (S_IFMT | 07777), S_IFREG | 0600);
  const std::string pin_hash = hole_geheimnis("pin_hash").value_or("");
  EXPECT_TRUE(pruefe_pin(pin, pin_hash));

  // the configuration file, exactly
  const std::string text = lies(konfig);
  Konfig k = Konfig::lade(konfig);
  // Order of keys, indentation and defaults are all part of the comparison. Only the device id is
  // taken from the loaded file, because the test cannot know it beforehand.
  EXPECT_EQ(text, R"({
  "geraet_id": ")" + k.geraet_id + R"(",
  "name": "Wohnzimmer",
  "rang": 1,
  "kameras": [
    {
      "id": "onvif-sn123",
      "name": "Kamera",
      "ip": "127.0.0.1",
      "port": 8080,
      "pfad": "/onvif/device_service",
      "benutzer": "admin",
      "profil_id": "generic",
      "stream_uri": "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=1",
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
)");
  // The comparison above takes the id from the file itself, so this is the one check that says
  // something about it.
  EXPECT_EQ(k.geraet_id.size(), 36u);

  // no secret anywhere, the PIN once
  for (const auto& s : {e.aus, e.err, text}) {
    EXPECT_THAT(s, Not(HasSubstr(PASSWORT)));
    EXPECT_THAT(s, Not(HasSubstr(gruppe)));
    EXPECT_THAT(s, Not(HasSubstr(pin_hash)));
  }
  // Counted over both streams together, so a second copy on the error output would be noticed as
  // well.
  EXPECT_EQ(anzahl(e.aus + e.err, pin), 1u);

  // the desktop client starts from what was written
  auto d = fuehre_aus(DESKTOP, {"--konfig", konfig.string(), "--laufzeit", "1"}, umgebung);
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_THAT(d.aus, HasSubstr(" startet (Geraet " + k.geraet_id + ", Panel -)\n"));
  // The client ran with the same environment map as the setup, so its log lies below the same
  // home.
  const std::string desktop_log =
      lies(fs::path(umgebung.at("HOME")) / ".local" / "state" / "tarnello" / "log.txt");
  for (const auto& s : {d.aus, d.err, desktop_log}) {
    EXPECT_THAT(s, Not(HasSubstr(PASSWORT)));
    EXPECT_THAT(s, Not(HasSubstr(gruppe)));
  }

  // a second PC adopts the group from the key file: no warning, no new key file
  umgebung = umgebung_fuer("pc2");
  auto args = pc_args();
  // The key file path becomes the last argument, which the next run replaces through args.size() -
  // 1.
  args.insert(args.end(), {"--gruppe-aus", datei.string()});
  // Index 2 is the value after --name.
  args[2] = "Arbeitszimmer";
  auto zwei = einrichten(args);
  ASSERT_EQ(zwei.code, 0) << zwei.err;
  EXPECT_THAT(zwei.aus, Not(HasSubstr("WARNUNG")));
  EXPECT_THAT(zwei.aus, Not(HasSubstr("Neuer Gruppenschluessel")));
  EXPECT_FALSE(fs::exists(konfig_von(umgebung).parent_path() / "gruppe.schluessel"));
  // Both PCs use one key ring here, so the entry already held this key before the run. Adopting
  // the same key is no replacement, hence no warning.
  EXPECT_EQ(hole_geheimnis("gruppe"), gruppe);

  // a different key file replaces the group, with the warning
  const std::string anderer(64, 'e');
  // 64 times the letter e has the length of a real key and is valid hex, yet differs from the
  // generated one.
  std::ofstream(ordner / "anderer.schluessel") << anderer << "\n";
  args[args.size() - 1] = (ordner / "anderer.schluessel").string();
  auto drei = einrichten(args);
  ASSERT_EQ(drei.code, 0) << drei.err;
  EXPECT_THAT(zeilen(drei.aus),
              ::testing::Contains("WARNUNG: Gruppenschluessel ersetzt; dieses Geraet gehoert jetzt zur neuen Gruppe."));
  EXPECT_EQ(hole_geheimnis("gruppe"), anderer);
  // The warning must not quote the new key.
  EXPECT_THAT(drei.aus + drei.err, Not(HasSubstr(anderer)));
}

TEST_F(Einrichten, AbgelehnteAnmeldungEinmalJeKandidatUndNichtsGespeichert) {
  SchluesselbundSperre sperre;
  for (auto name : {"gruppe", "pin_hash", KAMERA_EINTRAG.c_str()}) merke(name);
  // Deleted first, so that finding no entry after the run proves the refused password was not
  // stored.
  loesche_geheimnis(KAMERA_EINTRAG);
  // Kept as optionals, so an entry that did not exist before the run must not exist after it
  // either.
  const auto gruppe_vorher = hole_geheimnis("gruppe");
  const auto pin_vorher = hole_geheimnis("pin_hash");
  test::KameraDouble kamera(BENUTZER, PASSWORT, KAMERA_PORT);
  const std::string falsch = "Falsch-Pw-77!";
  // the questions on the console; standard input is a pipe here
  auto args = pc_args();
  // Cuts the nine arguments to seven. Without a credentials file the program has to ask.
  args.resize(7);
  // One line for each question, in the order the program asks them.
  auto e = einrichten(args, BENUTZER + "\n" + falsch + "\n");
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "Fehler: " + KEINE_ANTWORT + "\n");
  // The questions follow each other directly, because input from a pipe is not echoed and brings
  // no line break into the output.
  EXPECT_THAT(e.aus, StartsWith("Kamera-Benutzer: Kamera-Passwort: "));
  EXPECT_THAT(abgelehnt(kamera), ElementsAre("/onvif/device_service", "/onvif/service"));
  // Equal to the number of refusals above: no path was tried again and no other request was made.
  EXPECT_EQ(kamera.protokoll().size(), 2u);
  EXPECT_FALSE(fs::exists(konfig_von(umgebung)));
  EXPECT_EQ(hole_geheimnis(KAMERA_EINTRAG), std::nullopt);
  EXPECT_EQ(hole_geheimnis("gruppe"), gruppe_vorher);
  EXPECT_EQ(hole_geheimnis("pin_hash"), pin_vorher);
  EXPECT_THAT(e.aus + e.err, Not(HasSubstr(falsch)));
}

TEST_F(Einrichten, SchluesselbundNichtErreichbarSpeichertNichts) {
  // The key ring is not reached in this test, but the camera double uses the fixed port, which the
  // same lock keeps free.
  SchluesselbundSperre sperre;
  // The camera answers, so the run gets past the search and the key ring is what makes it fail.
  test::KameraDouble kamera(BENUTZER, PASSWORT, KAMERA_PORT);
  umgebung["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (ordner / "kein-bus").string();
  auto e = einrichten(pc_args());
  EXPECT_EQ(e.code, 1);
  // Only the end is compared, which leaves room for other text on the error output before it.
  EXPECT_THAT(e.err, EndsWith("Fehler: Schluesselbund nicht verfuegbar (GeheimnisFehler); es wurde nichts "
                              "gespeichert\n"));
  // A PIN that could not be stored must not be shown, since the user would note one that does not
  // work.
  EXPECT_THAT(e.aus, Not(HasSubstr(PIN_ZEILE)));
  EXPECT_FALSE(fs::exists(konfig_von(umgebung)));
  EXPECT_FALSE(fs::exists(konfig_von(umgebung).parent_path() / "gruppe.schluessel"));
  EXPECT_THAT(e.aus + e.err, Not(HasSubstr(PASSWORT)));
}

TEST_F(Einrichten, PinEinmalGezeigtNurDerHashGespeichert) {
  SchluesselbundSperre sperre;
  merke("pin_hash");
  auto e = einrichten({"pin"});
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err, "");
  ASSERT_THAT(e.aus, StartsWith(NEUE_PIN_ZEILE));
  // Six digits and the newline make 7. Asserted before the cut below takes the six characters.
  ASSERT_EQ(e.aus.size(), NEUE_PIN_ZEILE.size() + 7);
  const std::string pin = e.aus.substr(NEUE_PIN_ZEILE.size(), 6);
  EXPECT_EQ(e.aus, NEUE_PIN_ZEILE + pin + "\n");
  EXPECT_TRUE(pin_gueltig(pin));
  const std::string hash = hole_geheimnis("pin_hash").value_or("");
  EXPECT_TRUE(hash_gueltig(hash));
  EXPECT_TRUE(pruefe_pin(pin, hash));
  EXPECT_THAT(e.aus, Not(HasSubstr(hash)));

  // The leading zeros show that the PIN is handled as text; as a number it would come back as
  // 7007.
  auto eigene = einrichten({"pin", "--pin", "007007"});
  EXPECT_EQ(eigene.code, 0);
  EXPECT_EQ(eigene.aus, NEUE_PIN_ZEILE + "007007\n");
  EXPECT_TRUE(pruefe_pin("007007", hole_geheimnis("pin_hash").value_or("")));

  // Five digits are one too few. The last check of this test makes sure the refusal left the
  // previous PIN in force.
  auto kurz = einrichten({"pin", "--pin", "12345"});
  EXPECT_EQ(kurz.code, 1);
  EXPECT_EQ(kurz.err, "Fehler: Die PIN muss aus genau 6 Ziffern bestehen\n");
  EXPECT_EQ(kurz.aus, "");
  EXPECT_TRUE(pruefe_pin("007007", hole_geheimnis("pin_hash").value_or("")));
}

TEST_F(Einrichten, HilfeUndFehlerhafteZeilen) {
  auto h = einrichten({"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_THAT(h.aus, StartsWith("Tarnello einrichten"));
  EXPECT_THAT(h.aus, HasSubstr("Dieses Windows-/Linux-Geraet einrichten"));
  EXPECT_THAT(h.aus, HasSubstr("Neue PIN fuer die Weboberflaeche dieses PCs setzen"));
  EXPECT_EQ(h.err, "");
  auto hp = einrichten({"pc", "--help"});
  EXPECT_EQ(hp.code, 0);
  EXPECT_THAT(hp.aus, HasSubstr("Fragt die Kamera per ONVIF, speichert Konfiguration und Geheimnisse."));
  EXPECT_THAT(hp.aus, HasSubstr("--gruppe-aus DATEI"));

  // In order: no command, an unknown option, an unknown command, a missing required option, a rank
  // that is no number, and an option without its value.
  const std::vector<std::vector<std::string>> falsch = {
      {},
      {"--unbekannt"},
      {"stick", "--ip", "192.168.1.30"},
      {"pc", "--name", "Wohnzimmer", "--rang", "1"},                              // no --kamera-ip
      {"pc", "--name", "Wohnzimmer", "--rang", "eins", "--kamera-ip", "127.0.0.1"},
      {"pin", "--pin"},
  };
  for (const auto& args : falsch) {
    auto f = einrichten(args);
    // A faulty command line gives 2, while a readable one whose work fails gives 1 in the other
    // tests.
    EXPECT_EQ(f.code, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(f.err, StartsWith("Aufruf: tarnello-einrichten"));
    EXPECT_EQ(f.aus, "");
  }
  // Checked once after the loop, so it covers all the refused lines together.
  EXPECT_FALSE(fs::exists(konfig_von(umgebung)));
}

// Reads the terminal's side until `muster` has appeared; false after the deadline.
bool lies_bis(int master, std::string& gesehen, const std::string& muster) {
  auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char puffer[512];
  // `gesehen` is kept between calls and searched from its start, so a pattern that has already
  // appeared returns at once. Successive calls need different patterns.
  while (gesehen.find(muster) == std::string::npos) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(frist - std::chrono::steady_clock::now());
    if (rest.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(rest.count())) <= 0) continue;
    ssize_t n = ::read(master, puffer, sizeof puffer);
    if (n <= 0) return gesehen.find(muster) != std::string::npos;  // EIO once the program has ended
    gesehen.append(puffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(Einrichten, PasswortfrageAmTerminalOhneEcho) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test program.
  // Close-on-exec keeps this end out of the child.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // grantpt and unlockpt must come before the other side can be opened.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // The error output gets a pipe of its own, so it can be compared exactly and does not mix with
  // what the terminal echoes.
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Duplicated descriptors lose the close-on-exec flag, so the child keeps exactly 0, 1 and 2
  // while the originals close.
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto args = pc_args();
  args.resize(7);  // no credentials file: the questions
  // The vector must be complete before pointers into its strings are taken, because growth moves
  // the strings. The same holds for env_text below.
  std::vector<std::string> argv_text = {EINRICHTEN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (auto& [k, v] : umgebung) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, EINRICHTEN.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  // The two closes that follow matter for the reading below: while the parent holds the slave or
  // the pipe's write end, neither side reports the end once the program has gone.
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);
  ::close(err[1]);

  const std::string geheim = "Tipp-Geheim-42";
  std::string gesehen;
  EXPECT_TRUE(lies_bis(master, gesehen, "Kamera-Benutzer: "));
  (void)!::write(master, "admin\n", 6);
  // The password may only be written after its question. Typed while the terminal still echoes, it
  // would appear in `gesehen` and fail the test.
  EXPECT_TRUE(lies_bis(master, gesehen, "Kamera-Passwort: "));
  {
    // it holds the password it is asked for: a crash must write no core file
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    const std::string grenzen((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_THAT(grenzen, ::testing::ContainsRegex("\nMax core file size +0 +0 "));
  }
  (void)!::write(master, (geheim + "\n").data(), geheim.size() + 1);
  EXPECT_TRUE(lies_bis(master, gesehen, "Probiere Port "));
  // This character is not expected in the output, so the call reads on until the terminal reports
  // the end, and its result does not matter. Draining also keeps the program from blocking on a
  // full terminal buffer.
  lies_bis(master, gesehen, "\x01");  // to the end
  int status = 0;
  waitpid(pid, &status, 0);
  std::string fehler;
  char puffer[4096];
  // The text stays in the pipe after the program has ended. The loop stops at 0, which read
  // returns once no writer is left.
  for (ssize_t n; (n = ::read(err[0], puffer, sizeof puffer)) > 0;) fehler.append(puffer, static_cast<std::size_t>(n));
  ::close(err[0]);
  ::close(master);

  // The terminal turns each newline into a carriage return and a newline, hence \r\n.
  EXPECT_THAT(gesehen, HasSubstr("Kamera-Benutzer: admin\r\n"));  // the user name is echoed
  EXPECT_THAT(gesehen, HasSubstr("Kamera-Passwort: \r\n"));       // the password is not
  EXPECT_THAT(gesehen, Not(HasSubstr(geheim)));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(fehler, "Fehler: " + KEINE_ANTWORT + "\n");  // no camera listens
}

TEST_F(Einrichten, FehlendeZugangsdatei) {
  auto args = pc_args();
  // The path is the last argument, so back() replaces exactly that.
  args.back() = (ordner / "fehlt.env").string();
  auto e = einrichten(args);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "Fehler: Zugangsdatei " + (ordner / "fehlt.env").string() + " nicht lesbar\n");
  // No "Probiere" line either, so the file is read before the camera search begins.
  EXPECT_EQ(e.aus, "");
}

TEST_F(Einrichten, NameMitZeilenumbruchWirdAbgelehnt) {
  auto args = pc_args();
  // The part after the break is shaped like an output line of its own, which is what a name must
  // not be able to add.
  args[2] = "Wohnzimmer\nGekoppelt: ja";
  auto e = einrichten(args);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err,
            "Fehler: Der Geraetename ist ungueltig: 1 bis 60 Zeichen, ohne Zeilenumbrueche und "
            "Steuerzeichen\n");
  EXPECT_EQ(e.aus, "");  // refused before any camera was tried
}

}  // namespace
}  // namespace tarnello
