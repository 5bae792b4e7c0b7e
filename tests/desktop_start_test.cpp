// The real tarnello_desktop, started without a shell, each run with a private
// home, runtime, state and temporary folder. The key ring is the test
// environment's real Secret Service.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/gruppe/gruppe.h"
#include "core/basis/krypto.h"
#include "core/gruppe/nachrichten.h"
#include "core/gruppe/transport.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/netz.h"
#include "tests/fixtures/programm.h"

// Runs the desktop client as a child process and judges it from outside, by its exit code, both
// output streams, the log file, its HTTP port and the messages it sends to the group over UDP. The
// fixture gives a test its own folder tree and environment map; the test stores the secrets it
// needs, writes a configuration and only then spawns the program. The key ring is shared between
// tests and the entry gruppe has the same name in all of them, so a test that stores secrets takes
// the SchluesselbundSperre first. Tests with group traffic open a Mithoerer before the program
// starts and read its messages in the order they were sent.
extern char** environ;

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// TARNELLO_BIN is a string literal that the compiler joins to the path, so no search path decides
// which program is tested.
const std::string PROGRAMM = TARNELLO_BIN "/pc/desktop/tarnello_desktop";
using testhilfe::Ergebnis;

// Normal starts open the overlay's window on a display of their own.
auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testhilfe::XvfbUmgebung);

// The program with a fixed environment.
class Prozess : public testhilfe::Prozess {
 public:
  // Fixes only the program path; arguments and environment go on to the shared helper, which
  // supplies the pid() and warte() used below.
  Prozess(const std::vector<std::string>& args, const std::map<std::string, std::string>& umgebung)
      : testhilfe::Prozess(PROGRAMM, args, umgebung) {}
};

// Compared with the whole error output, so the newline and the umlaut count. The log line for the
// same event is spelled with "laeuft".
const std::string ZWEITE_INSTANZ = "Tarnello läuft bereits, eine zweite Instanz wird nicht gestartet.\n";

// A file that does not exist yet reads as an empty string, which lets warte_auf_log poll before
// the program has created its log.
std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using testhilfe::SchluesselbundSperre;
using testhilfe::freier_port;

// One request to 127.0.0.1:port, the whole answer until the server closes;
// empty when nobody answers.
std::string http(int port, const std::string& anfrage) {
  // Close-on-exec keeps this socket out of programs the test spawns.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Port and address must both be in network byte order; INADDR_LOOPBACK is a host order constant,
  // hence the conversion.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string antwort;
  // A refused connection skips the block and leaves the answer empty, which the last request in
  // NormalbetriebMitKnotenUndStatusseite relies on. MSG_NOSIGNAL turns a connection closed by the
  // server into an error; without it SIGPIPE would end the whole test program. A short send counts
  // as a failure.
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(anfrage.size())) {
    char puffer[4096];
    for (;;) {
      pollfd p{s, POLLIN, 0};
      // The 15 s limit one wait, not the whole answer: each chunk received starts a new wait.
      // After a timeout the caller gets what has arrived so far.
      if (::poll(&p, 1, 15000) <= 0) break;
      ssize_t n = ::recv(s, puffer, sizeof puffer, 0);
      // 0 means the server has closed the connection and a negative value is an error; both end
      // the answer.
      if (n <= 0) break;
      antwort.append(puffer, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return antwort;
}

// Holds the folders, environment and stored secret names of one test. Each start reads umgebung as
// it is at that moment, so a test changes the map before it starts the program.
class DesktopStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the six X in place, so it needs a writable string, and
    // muster holds the finished path afterwards.
    std::string muster = (fs::temp_directory_path() / "desktop_start.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
    heim = ordner / "home";
    lauf = ordner / "run";
    tmp = ordner / "tmp";
    fs::create_directories(heim);
    fs::create_directories(tmp);
    fs::create_directory(lauf);
    // The XDG base directory rules ask for mode 0700 on the runtime folder, while create_directory
    // leaves the mode to the umask.
    fs::permissions(lauf, fs::perms::owner_all);
    // Begins with the test's own environment, because the program needs parts of it, such as the
    // session bus address, to reach the key ring. The entries set below replace those that would
    // lead to the real home.
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      // Splits at the first equals sign only, so "A=b=c" becomes the name A with the value "b=c".
      auto gleich = s.find('=');
      if (gleich != std::string::npos) umgebung[s.substr(0, gleich)] = s.substr(gleich + 1);
    }
    // If these were set, state and configuration would follow them instead of HOME, and the paths
    // the tests expect under heim would be wrong.
    umgebung.erase("XDG_STATE_HOME");
    umgebung.erase("XDG_CONFIG_HOME");
    umgebung["HOME"] = heim.string();
    umgebung["XDG_RUNTIME_DIR"] = lauf.string();
    umgebung["TMPDIR"] = tmp.string();
    umgebung["NO_AT_BRIDGE"] = "1";  // no accessibility daemons for a test
    log = heim / ".local" / "state" / "tarnello" / "log.txt";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name makes the key ring entry differ from test to test, for example
    // kamera:systest-LaufzeitEndetMitAbschied.
    kamera_id = std::string("systest-") + info->name();
  }
  void TearDown() override {
    for (const auto& name : geschrieben) {
      // Each deletion has its own try, so one that throws stops neither the remaining deletions
      // nor the removal of the folder.
      try {
        loesche_geheimnis(name);
      } catch (...) {
      }
    }
    fs::remove_all(ordner);
  }

  // Blocks until the program has ended, so it suits runs that stop by themselves. Tests that must
  // act on a running client create a Prozess instead.
  Ergebnis starte(const std::vector<std::string>& args) { return Prozess(args, umgebung).warte(); }

  // Until the log holds `text`; bounded.
  bool warte_auf_log(const std::string& text) {
    // The steady clock keeps the deadline right even if the system time is set during the wait.
    auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lies(log).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > frist) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // `kameras` is the raw inside of the JSON array: an empty string gives an empty list, and
  // several cameras are joined with a comma by the caller. Each call overwrites the same file.
  fs::path konfig(const std::string& kameras) {
    fs::path p = ordner / "konfig.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program can read the file.
    std::ofstream(p) << R"({"geraet_id": "pc-systest", "name": "Wohnzimmer", "rang": 1, "kameras": [)"
                     << kameras << R"(], "partner_ips": []})";
    return p;
  }
  std::string kamera() const { return kamera(kamera_id); }
  // The id is pasted in without escaping, so it may hold no quotes or backslashes. Ids made from
  // test names meet this.
  static std::string kamera(const std::string& id) {
    return R"({"id": ")" + id +
           R"(", "name": "Tuer", "ip": "127.0.0.1", "port": 8000, "profil_id": "generic",
               "stream_uri": "rtsp://127.0.0.1:8554/s"})";
  }
  // Notes the name so that TearDown deletes the entry; a test that called setze_geheimnis directly
  // would leave it behind.
  void geheimnis(const std::string& name, const std::string& wert) {
    setze_geheimnis(name, wert);
    geschrieben.push_back(name);
  }
  // Makes sure an entry is missing. Nothing is noted, as there is nothing to delete later.
  void ohne_geheimnis(const std::string& name) { loesche_geheimnis(name); }

  // Looks for the fixture's two fixed secrets only, so a test must store exactly these values for
  // the check to mean anything. An empty text passes.
  void kein_geheimnis_in(const std::vector<std::string>& texte) {
    for (const auto& t : texte) {
      EXPECT_THAT(t, Not(HasSubstr(passwort)));
      EXPECT_THAT(t, Not(HasSubstr(schluessel)));
    }
  }

  fs::path ordner, heim, lauf, tmp, log;
  std::map<std::string, std::string> umgebung;
  std::string kamera_id;
  std::vector<std::string> geschrieben;
  const std::string passwort = "Kam3ra-Pw!systest";
  // Must be valid hex, because the tests also pass it through von_hex to join the same group and
  // to work out the webhook token.
  const std::string schluessel = "5f1e0a7c93b24d6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
};

TEST_F(DesktopStart, FehlendeKonfiguration) {
  auto e = starte({});
  EXPECT_EQ(e.code, 2);
  // Without --konfig the program looks in the default place below HOME, which is empty in a fresh
  // fixture.
  std::string ziel = (heim / ".config" / "tarnello" / "konfig.json").string();
  EXPECT_THAT(e.err, StartsWith("Keine Konfiguration gefunden: " + ziel +
                                ". Bitte zuerst die Einrichtung starten: "));
  EXPECT_THAT(e.err, EndsWith("\n"));
  // Cuts off the newline so that the same text can be searched for in the log, where a time stamp
  // and " tarnello " stand before it.
  std::string text = e.err.substr(0, e.err.size() - 1);
  EXPECT_THAT(lies(log), HasSubstr(" tarnello " + text + "\n"));
  EXPECT_THAT(e.aus, Not(HasSubstr("Keine Konfiguration")));  // written once, on the error output
}

TEST_F(DesktopStart, KaputteKonfiguration) {
  fs::path p = ordner / "kaputt.json";
  // The JSON ends right after the colon, so the parser runs out of input in the middle of an
  // object.
  std::ofstream(p) << "{\"geraet_id\": ";
  auto e = starte({"--konfig", p.string()});
  EXPECT_EQ(e.code, 2);
  // Only the text around the parentheses is compared, which leaves the parser's own wording inside
  // them free to change.
  EXPECT_THAT(e.err, StartsWith("Konfiguration " + p.string() + " ist nicht lesbar ("));
  EXPECT_THAT(e.err, HasSubstr("). Bitte die Einrichtung erneut starten: "));
  EXPECT_THAT(lies(log), HasSubstr(" tarnello Konfiguration " + p.string() + " ist nicht lesbar ("));
}

TEST_F(DesktopStart, KonfigurationOhneKameras) {
  auto e = starte({"--konfig", konfig("").string()});
  EXPECT_EQ(e.code, 2);
  EXPECT_THAT(lies(log), HasSubstr(" tarnello Keine Kamera konfiguriert\n"));
  // Equality rather than a substring: the message must be the only thing on standard output.
  EXPECT_EQ(e.aus, "Keine Kamera konfiguriert\n");  // the console sink
}

TEST_F(DesktopStart, GueltigeKonfigurationIstBereit) {
  SchluesselbundSperre sperre;
  geheimnis("kamera:" + kamera_id, passwort);
  geheimnis("gruppe", schluessel);
  // The second camera's id ends in "-zwei" and gets no password in the key ring. The run must
  // still end with 0, as the overlay shows only the first one.
  auto e = starte({"--konfig", konfig(kamera() + ", " + kamera(kamera_id + "-zwei")).string(),
                   "--laufzeit", "0.2"});
  EXPECT_EQ(e.code, 0) << e.err;
  // The expected version comes from the source tree at run time. Trailing white space is trimmed
  // below, since the file's final newline would otherwise land in the middle of the expected line.
  std::string version = lies(TARNELLO_QUELLE "/VERSION");
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
  std::string bereit = "Tarnello Desktop " + version + " startet (Geraet pc-systest, Panel -)";
  std::string datei = lies(log);
  EXPECT_THAT(datei, HasSubstr(" tarnello " + bereit + "\n"));
  EXPECT_THAT(datei, HasSubstr(" tarnello Mehrere Kameras konfiguriert, Overlay zeigt nur " + kamera_id + "\n"));
  EXPECT_THAT(e.aus, HasSubstr(bereit + "\n"));
  kein_geheimnis_in({datei, e.aus, e.err});
}

TEST_F(DesktopStart, LeeresKamerapasswortReicht) {
  SchluesselbundSperre sperre;
  // An entry with an empty value is not a missing entry: this one lets the client start, while
  // FehlendesKamerapasswort expects code 2.
  geheimnis("kamera:" + kamera_id, "");
  geheimnis("gruppe", schluessel);
  // --laufzeit 0 is no limit: the client runs until the session ends it.
  Prozess p({"--konfig", konfig(kamera()).string(), "--laufzeit", "0"}, umgebung);
  // The signal may only follow the start line. Sent too early, it could meet the default action,
  // which ends the process without the exit code 0 expected below.
  ASSERT_TRUE(warte_auf_log(" startet (Geraet pc-systest, Panel -)\n"));
  ::kill(p.pid(), SIGTERM);
  auto e = p.warte();
  EXPECT_EQ(e.code, 0) << e.err;
}

TEST_F(DesktopStart, FehlendesKamerapasswort) {
  SchluesselbundSperre sperre;
  ohne_geheimnis("kamera:" + kamera_id);
  geheimnis("gruppe", schluessel);
  auto e = starte({"--konfig", konfig(kamera()).string()});
  EXPECT_EQ(e.code, 2);
  std::string datei = lies(log);
  EXPECT_THAT(datei, HasSubstr(" tarnello Kein Kamera-Passwort im Schluesselbund\n"));
  // Without this line a client that started first and failed afterwards would pass as well.
  EXPECT_THAT(datei, Not(HasSubstr(" startet (Geraet ")));
  kein_geheimnis_in({datei, e.aus, e.err});
}

TEST_F(DesktopStart, LeererGruppenschluessel) {
  SchluesselbundSperre sperre;
  geheimnis("kamera:" + kamera_id, passwort);
  // Unlike the camera password, an empty group key is treated like a missing one.
  geheimnis("gruppe", "");
  auto e = starte({"--konfig", konfig(kamera()).string()});
  EXPECT_EQ(e.code, 2);
  std::string datei = lies(log);
  EXPECT_THAT(datei, HasSubstr(" tarnello Kein Gruppenschluessel im Schluesselbund\n"));
  kein_geheimnis_in({datei, e.aus, e.err});
}

TEST_F(DesktopStart, SchluesselbundNichtErreichbar) {
  // Names a socket that does not exist in the fresh folder, so the connection fails. The shared
  // key ring is not reached, which is why this test takes no lock.
  umgebung["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (ordner / "kein-bus").string();
  auto e = starte({"--konfig", konfig(kamera()).string()});
  EXPECT_EQ(e.code, 2);
  EXPECT_THAT(e.err, StartsWith("Schluesselbund nicht erreichbar ("));
  EXPECT_THAT(lies(log), HasSubstr(" tarnello Schluesselbund nicht erreichbar ("));
}

TEST_F(DesktopStart, ZweiteInstanzHaengtEineZeileAn) {
  SchluesselbundSperre sperre;
  geheimnis("kamera:" + kamera_id, passwort);
  geheimnis("gruppe", schluessel);
  fs::path k = konfig(kamera());
  // Five seconds must cover the second start and the comparisons after it, as the first instance
  // has to hold the lock all that time.
  Prozess erste({"--konfig", k.string(), "--laufzeit", "5"}, umgebung);
  // the first one holds the lock once it logs its start line
  ASSERT_TRUE(warte_auf_log(" startet (Geraet "));
  // The size check below expects exactly one new line, so the first instance must log nothing
  // between this read and the next one.
  std::string vorher = lies(log);
  struct stat alt{};
  ASSERT_EQ(stat(log.c_str(), &alt), 0);

  auto zweite = starte({"--konfig", k.string()});
  // A second start is no error for whoever launched it, hence 0 and not 2.
  EXPECT_EQ(zweite.code, 0);
  EXPECT_EQ(zweite.err, ZWEITE_INSTANZ);
  EXPECT_EQ(zweite.aus, "");
  std::string nachher = lies(log);
  ASSERT_THAT(nachher, StartsWith(vorher));
  // Whatever was added since the first read. 19 characters of date and time plus a blank make 20,
  // and the message with its newline has 33, so 53 bytes are expected.
  std::string neu = nachher.substr(vorher.size());
  // "YYYY-MM-DD HH:MM:SS tarnello Tarnello laeuft bereits\n"
  EXPECT_EQ(neu.size(), 20 + std::string("tarnello Tarnello laeuft bereits\n").size()) << neu;
  EXPECT_THAT(neu, EndsWith(" tarnello Tarnello laeuft bereits\n"));
  // The inode number tells whether the path still names the same file. The prefix check alone
  // would also accept a copy with the new line added.
  struct stat jetzt{};
  ASSERT_EQ(stat(log.c_str(), &jetzt), 0);
  EXPECT_EQ(jetzt.st_ino, alt.st_ino);  // not renamed
  EXPECT_FALSE(fs::exists(log.string() + ".1"));

  auto e = erste.warte();
  EXPECT_EQ(e.code, 0) << e.err;
  kein_geheimnis_in({lies(log), e.aus, e.err, zweite.aus, zweite.err});
}

TEST_F(DesktopStart, UntergeschobeneSperrdateiImGemeinsamenTempOrdner) {
  // Without a runtime folder the lock lives in the shared temporary folder,
  // where someone else may have placed a link.
  umgebung.erase("XDG_RUNTIME_DIR");
  // The known content shows whether the program followed the link: truncating or writing to its
  // target would change "bleibt".
  fs::path ziel = ordner / "fremd.txt";
  std::ofstream(ziel) << "bleibt";
  // The name holds the user id, for example tarnello-1000.lock for user 1000, and must match the
  // one the program builds.
  fs::create_symlink(ziel, tmp / ("tarnello-" + std::to_string(getuid()) + ".lock"));
  auto e = starte({"--konfig", konfig(kamera()).string()});
  EXPECT_EQ(e.code, 2);
  EXPECT_THAT(e.err, HasSubstr("symbolischer Verweis"));
  // A refused link must not be mistaken for a lock held by another instance, which would end with
  // 0.
  EXPECT_THAT(e.err, Not(HasSubstr("läuft bereits")));
  EXPECT_EQ(lies(ziel), "bleibt");

  // Removes the link itself, not its target, so the next start finds the name free.
  fs::remove(tmp / ("tarnello-" + std::to_string(getuid()) + ".lock"));
  auto ok = starte({"--konfig", konfig("").string()});
  EXPECT_EQ(ok.code, 2);  // got past the lock, stopped at the empty camera list
  // The program has now created the file itself, and it remains after the program has ended.
  EXPECT_TRUE(fs::is_regular_file(tmp / ("tarnello-" + std::to_string(getuid()) + ".lock")));
}

TEST_F(DesktopStart, HilfeUndFehlerhafteZeile) {
  auto h = starte({"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_THAT(h.aus, HasSubstr("Tarnello Desktop"));
  EXPECT_THAT(h.aus, HasSubstr("--laufzeit"));
  EXPECT_EQ(h.err, "");

  // "zwei" is no number, so the line is refused with the usage text and code 2.
  auto f = starte({"--port", "zwei"});
  EXPECT_EQ(f.code, 2);
  EXPECT_THAT(f.err, StartsWith("Aufruf: tarnello_desktop"));
  EXPECT_THAT(f.err, HasSubstr("--port"));
  EXPECT_EQ(f.aus, "");
  EXPECT_FALSE(fs::exists(log));  // nothing started
}

// Listens on the group port like another device of the household.
class Mithoerer {
 public:
  Mithoerer(int port, const std::string& schluessel_hex)
      : transport_(port), gruppe_(*von_hex(schluessel_hex)) {}
  // The next message of `typ` from `geraet`, within 30 s.
  std::optional<Nachricht> naechste(Typ typ, const std::string& geraet) {
    auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < frist) {
      // The short wait brings the loop back to its deadline even when the group is silent.
      auto d = transport_.empfange(0.5);
      if (!d) continue;
      // A packet that does not open with this group's key is passed over and does not end the
      // search.
      auto m = gruppe_.entpacke(d->paket);
      if (!m) continue;
      // Recorded before the filter, so the later search for secrets also covers messages that no
      // test waited for.
      gehoert.push_back(m->dump());
      auto n = lies_nachricht(*m);
      // Messages that do not match are used up and not offered again, so calls must ask in the
      // order of sending: the hello before the goodbye.
      if (n && n->typ == typ && n->id == geraet) return n;
    }
    return std::nullopt;
  }
  std::vector<std::string> gehoert;  // every message opened, as text

 private:
  UdpTransport transport_;
  Gruppe gruppe_;
};

TEST_F(DesktopStart, NormalbetriebMitKnotenUndStatusseite) {
  SchluesselbundSperre sperre;
  geheimnis("kamera:" + kamera_id, passwort);
  geheimnis("gruppe", schluessel);
  const int udp = freier_port(SOCK_DGRAM);
  const int tcp = freier_port(SOCK_STREAM);
  ASSERT_GT(udp, 0);
  ASSERT_GT(tcp, 0);
  // Must exist before the program starts, because datagrams sent before this socket is bound are
  // lost, and with them perhaps the first hello.
  Mithoerer nachbar(udp, schluessel);
  Prozess p({"--konfig", konfig(kamera()).string(), "--port", std::to_string(udp), "--status-port",
             std::to_string(tcp)},
            umgebung);
  std::string version = lies(TARNELLO_QUELLE "/VERSION");
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
  ASSERT_TRUE(warte_auf_log(" tarnello Tarnello Desktop " + version +
                            " startet (Geraet pc-systest, Panel -)\n"));

  // The running client holds the group key and camera passwords: a crash
  // must write no core file of them (both limits 0, not only the soft one).
  EXPECT_THAT(lies("/proc/" + std::to_string(p.pid()) + "/limits"),
              ::testing::ContainsRegex("\nMax core file size +0 +0 "));

  // The server is up before the start line.
  const std::string status = http(tcp, "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(status, StartsWith("HTTP/1.0 200"));
  // The blank line in front ties the program name to the first line of the body.
  EXPECT_THAT(status, HasSubstr("\r\n\r\nTarnello Desktop " + version + "\n"));
  EXPECT_THAT(status, HasSubstr("\nGeraet: pc-systest (Wohnzimmer), Rang 1\n"));
  EXPECT_THAT(status, HasSubstr("\nVideo: aus\n"));  // asked from this PC, nothing shown
  EXPECT_THAT(status, HasSubstr("\nKamera " + kamera_id + ": Rolle "));
  EXPECT_THAT(status, HasSubstr("\nLetzter Fehler: "));

  // The settings page reads the running configuration.
  const std::string seite =
      http(tcp, "GET /einstellungen HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(tcp) + "\r\n\r\n");
  EXPECT_THAT(seite, StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(seite, HasSubstr("Wohnzimmer"));
  // The webhook exists and refuses a wrong token.
  const std::string zeige = http(tcp,
                                 "POST /zeige?kamera=" + kamera_id +
                                     " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Tarnello-Token: falsch\r\n"
                                     "Content-Length: 0\r\n\r\n");
  EXPECT_THAT(zeige, StartsWith("HTTP/1.0 403"));
  // With the right token the request reaches the node, which shows only
  // stream-only cameras on request: 404 for this one, not 503 (no node).
  const std::string richtig =
      http(tcp, "POST /zeige?kamera=" + kamera_id + " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Tarnello-Token: " +
                    webhook_token(*von_hex(schluessel)) + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_THAT(richtig, StartsWith("HTTP/1.0 404"));
  EXPECT_THAT(richtig, Not(HasSubstr(webhook_token(*von_hex(schluessel)))));

  // The node announces itself to the group with the configured name.
  auto hallo = nachbar.naechste(Typ::hallo, "pc-systest");
  // Asserted, not expected, since the next lines dereference the result.
  ASSERT_TRUE(hallo);
  EXPECT_EQ(hallo->name, "Wohnzimmer");
  EXPECT_EQ(hallo->rang, 1);

  ::kill(p.pid(), SIGTERM);
  // the clean-up lets the node leave the group in order
  EXPECT_TRUE(nachbar.naechste(Typ::tschuess, "pc-systest"));
  auto e = p.warte();
  EXPECT_EQ(e.code, 0) << e.err;
  // http returns an empty string when nobody accepts the connection.
  EXPECT_EQ(http(tcp, "GET /status HTTP/1.0\r\n\r\n"), "");  // the server is gone

  std::vector<std::string> alles = {lies(log), e.aus, e.err, status, seite, zeige};
  // The neighbour's opened messages are searched too, so a secret sent inside an encrypted packet
  // would be found.
  alles.insert(alles.end(), nachbar.gehoert.begin(), nachbar.gehoert.end());
  kein_geheimnis_in(alles);
}

TEST_F(DesktopStart, NamensaenderungUeberDieSeiteMeldetNeuAn) {
  SchluesselbundSperre sperre;
  const std::string pin = "493817";
  const std::string pin_hash = hash_pin(pin);
  geheimnis("kamera:" + kamera_id, passwort);
  geheimnis("gruppe", schluessel);
  // Only the hash goes into the key ring, and it has to be there before the client starts and the
  // form is sent.
  geheimnis("pin_hash", pin_hash);
  const int udp = freier_port(SOCK_DGRAM);
  const int tcp = freier_port(SOCK_STREAM);
  Mithoerer nachbar(udp, schluessel);
  const fs::path datei = konfig(kamera());
  Prozess p({"--konfig", datei.string(), "--port", std::to_string(udp), "--status-port",
             std::to_string(tcp)},
            umgebung);
  // The hello doubles as the sign that the node is running, so this test does not wait for the
  // log.
  auto erstes = nachbar.naechste(Typ::hallo, "pc-systest");
  ASSERT_TRUE(erstes);
  EXPECT_EQ(erstes->name, "Wohnzimmer");

  const std::string host = "127.0.0.1:" + std::to_string(tcp);
  // Builds the request a browser would send from the page itself, with an Origin that matches
  // Host. The length is counted from the body: 98 bytes of fields plus a six-digit PIN make 104.
  const auto sende = [&](const std::string& rumpf) {
    return http(tcp, "POST /einstellungen HTTP/1.0\r\nHost: " + host + "\r\nOrigin: http://" + host +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(rumpf.size()) + "\r\n\r\n" + rumpf);
  };
  // Ends at "pin=", so the two requests differ in nothing but the PIN.
  const std::string felder =
      "name=Kueche&ecke=oben-links&groesse_prozent=30&nachlauf_s=12&mindestens_s=15&hoechstens_s=600&pin=";
  // Six digits, so the form is right and the 403 comes from the wrong value.
  const std::string falsch = sende(felder + "000000");
  EXPECT_THAT(falsch, StartsWith("HTTP/1.0 403"));
  EXPECT_THAT(lies(datei), HasSubstr("Wohnzimmer"));  // nothing changed

  const std::string richtig = sende(felder + pin);
  EXPECT_THAT(richtig, StartsWith("HTTP/1.0 200"));
  // Read straight after the answer: the file must already be written when the page reports
  // success.
  const std::string gespeichert = lies(datei);
  EXPECT_THAT(gespeichert, HasSubstr("\"Kueche\""));
  EXPECT_THAT(gespeichert, HasSubstr("\"oben-links\""));

  // The node leaves and comes back under the new name, without a restart of
  // the program; the status page follows.
  EXPECT_TRUE(nachbar.naechste(Typ::tschuess, "pc-systest"));
  // Waiting for the goodbye has used up any earlier hello, so the next one must come from the node
  // under its new name.
  auto neu = nachbar.naechste(Typ::hallo, "pc-systest");
  ASSERT_TRUE(neu);
  EXPECT_EQ(neu->name, "Kueche");
  const std::string status = http(tcp, "GET /status HTTP/1.0\r\n\r\n");
  EXPECT_THAT(status, HasSubstr("\nGeraet: pc-systest (Kueche), Rang 1\n"));

  ::kill(p.pid(), SIGTERM);
  auto e = p.warte();
  EXPECT_EQ(e.code, 0) << e.err;
  const std::vector<std::string> texte = {lies(log), e.aus, e.err, falsch, richtig, status};
  for (const auto& t : texte) {
    EXPECT_THAT(t, Not(HasSubstr(pin_hash)));
    EXPECT_THAT(t, Not(HasSubstr(pin)));
  }
  std::vector<std::string> alles = texte;
  alles.insert(alles.end(), nachbar.gehoert.begin(), nachbar.gehoert.end());
  kein_geheimnis_in(alles);
}

TEST_F(DesktopStart, LaufzeitEndetMitAbschied) {
  SchluesselbundSperre sperre;
  geheimnis("kamera:" + kamera_id, passwort);
  geheimnis("gruppe", schluessel);
  const int udp = freier_port(SOCK_DGRAM);
  const int tcp = freier_port(SOCK_STREAM);
  Mithoerer nachbar(udp, schluessel);
  // The time limit, not a signal, ends this run; the goodbye must be sent on that way out too.
  Prozess p({"--konfig", konfig(kamera()).string(), "--port", std::to_string(udp), "--status-port",
             std::to_string(tcp), "--laufzeit", "2"},
            umgebung);
  EXPECT_TRUE(nachbar.naechste(Typ::hallo, "pc-systest"));
  EXPECT_TRUE(nachbar.naechste(Typ::tschuess, "pc-systest"));
  auto e = p.warte();
  EXPECT_EQ(e.code, 0) << e.err;
  kein_geheimnis_in({lies(log), e.aus, e.err});
}

}  // namespace
}  // namespace tarnello
