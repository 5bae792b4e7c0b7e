/*
 * Tests storing, reading and deleting secrets against an in-memory map, a real key ring, and a bus
 * that is missing or silent. The chosen store is state of the whole process, so a test selects its
 * own before the first call. The ring tests use secret-tool, started through laufe, as an
 * independent second reader and writer. The tests without a service start this same binary again
 * through laufe, and the GeheimnisKind tests do their work only in that child. Several tests also
 * check that no secret text reaches an error message or the log.
 */
#include "core/konfig/geheimnis.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/krypto.h"
#include "core/basis/log.h"

extern char** environ;

namespace tarnello {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A real key ring is only touched inside the test environment (private bus,
// throw-away key ring), never the developer's own.
bool in_testumgebung() {
  // The flag must be exactly "1", while for the bus address it is enough that the variable is set.
  const char* t = std::getenv("TARNELLO_TESTNETZ");
  return t && std::string(t) == "1" && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}
// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function the test body would simply carry on.
#define NUR_IN_TESTUMGEBUNG() \
  if (!in_testumgebung()) GTEST_SKIP() << "braucht scripts/testumgebung"

struct Lauf {
  // Stays -1 when the program could not be started. Otherwise it is the exit status, or 128 plus
  // the signal number, such as 137 after signal 9.
  int code = -1;
  std::string ausgabe;  // stdout and stderr together
};

// Starts a program without a shell; the input goes to its stdin.
Lauf laufe(const std::vector<std::string>& argv, const std::string& eingabe,
           const std::vector<std::string>& zusatz_umgebung = {}) {
  int ein[2], aus[2];
  // The child keeps just the copies that dup2 puts on 0, 1 and 2, because dup2 clears
  // close-on-exec. Without the flag it would inherit the write end of its own stdin and never see
  // the end of its input.
  EXPECT_EQ(pipe2(ein, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(aus, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ein[0], 0);
  posix_spawn_file_actions_adddup2(&fa, aus[1], 1);
  posix_spawn_file_actions_adddup2(&fa, aus[1], 2);
  std::vector<std::string> umgebung;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    bool ersetzt = false;
    // Names are compared including the '=', so A=1 does not displace AB=2. The inherited entry is
    // left out because with two entries of one name the child could read the old value.
    for (const auto& z : zusatz_umgebung)
      if (s.substr(0, s.find('=') + 1) == z.substr(0, z.find('=') + 1)) ersetzt = true;
    if (!ersetzt) umgebung.push_back(s);
  }
  umgebung.insert(umgebung.end(), zusatz_umgebung.begin(), zusatz_umgebung.end());
  // These arrays only point into argv and umgebung, so neither may change before the program is
  // started.
  std::vector<char*> a, u;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : umgebung) u.push_back(const_cast<char*>(s.c_str()));
  u.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), u.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its copies of the child's ends. While it still held aus[1], the read loop
  // below would never reach the end of the output.
  close(ein[0]);
  close(aus[1]);
  Lauf l;
  if (rc != 0) {
    close(ein[1]);
    close(aus[0]);
    ADD_FAILURE() << "Start fehlgeschlagen: " << argv[0];
    return l;
  }
  // The whole input is written before any output is read, so it must be short enough to fit into
  // the pipe's buffer.
  EXPECT_EQ(write(ein[1], eingabe.data(), eingabe.size()), static_cast<ssize_t>(eingabe.size()));
  close(ein[1]);
  char puffer[4096];
  for (ssize_t n; (n = read(aus[0], puffer, sizeof puffer)) > 0;) l.ausgabe.append(puffer, n);
  close(aus[0]);
  int status = 0;
  // Waiting comes after the output has been drained: a child blocked on a full pipe would never
  // exit.
  waitpid(pid, &status, 0);
  l.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return l;
}

// The random part keeps a test from meeting entries that another test or an earlier run left in
// the same ring.
std::string neuer_name(const char* art) { return std::string("test-") + art + ":" + hex(zufall_bytes(6)); }

// secret-tool prints the value without a line feed when stdout is no terminal.
Lauf secret_tool_lookup(const std::string& name) {
  return laufe({"secret-tool", "lookup", "service", "tarnello", "username", name}, "");
}
// The value travels over stdin, so it does not appear in the argument list.
Lauf secret_tool_store(const std::string& name, const std::string& wert) {
  return laufe({"secret-tool", "store", "--label=x", "service", "tarnello", "username", name}, wert);
}

// ---------------------------------------------------------------- in-memory store

TEST(GeheimnisSpeicher, ErsetztDenSchluesselbundFuerAlleOperationen) {
  nutze_geheimnis_speicher(std::map<std::string, std::string>{{"gruppe", "ab12"},
                                                               {"kamera:tuer", "pw"}});
  EXPECT_EQ(hole_geheimnis("gruppe"), "ab12");
  // passwort_fuer looks under "kamera:" plus the id. It answers a missing entry with an empty
  // string, where hole_geheimnis returns an empty optional.
  EXPECT_EQ(passwort_fuer("tuer"), "pw");
  EXPECT_EQ(passwort_fuer("fehlt"), "");
  EXPECT_FALSE(hole_geheimnis("pin_hash"));
  setze_geheimnis("pin_hash", "h");
  setze_geheimnis("gruppe", "cd34");
  EXPECT_EQ(hole_geheimnis("pin_hash"), "h");
  EXPECT_EQ(hole_geheimnis("gruppe"), "cd34");
  loesche_geheimnis("gruppe");
  loesche_geheimnis("gibt-es-nicht");
  EXPECT_FALSE(hole_geheimnis("gruppe"));
  nutze_geheimnis_speicher(std::map<std::string, std::string>{});
  EXPECT_FALSE(hole_geheimnis("pin_hash"));  // a new store starts from its own map
  // The selected store outlives the test, so it is switched off again for the tests that follow in
  // this process.
  nutze_geheimnis_speicher(std::nullopt);
}

TEST(GeheimnisSpeicher, UngueltigeTexteWerdenAbgewiesenOhneDenWert) {
  nutze_geheimnis_speicher(std::map<std::string, std::string>{});
  // The length 16 counts 11 characters, the NUL and "rest". Without it the string would end before
  // the NUL and be a valid value.
  const std::string geheim = std::string("Geheim-9f1c\0rest", 16);
  try {
    setze_geheimnis("gruppe", geheim);
    FAIL();
  } catch (const GeheimnisFehler& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("Geheim-9f1c")));
  }
  // The byte ff never occurs in UTF-8, and c0 af is an overlong form of '/'. The two lines cover a
  // bad value and a bad name.
  EXPECT_THROW(setze_geheimnis("gruppe", "kaputt \xff"), GeheimnisFehler);
  EXPECT_THROW(hole_geheimnis("name \xc0\xaf"), GeheimnisFehler);
  nutze_geheimnis_speicher(std::nullopt);
}

// ---------------------------------------------------------------- real key ring

TEST(GeheimnisRing, SpeichernLesenUeberschreibenLoeschen) {
  NUR_IN_TESTUMGEBUNG();
  nutze_geheimnis_speicher(std::nullopt);
  log::Mitschnitt m;
  const std::string name = neuer_name("ring");
  EXPECT_FALSE(hole_geheimnis(name));
  // Holds a two-byte and a four-byte UTF-8 character, which must come back unchanged.
  setze_geheimnis(name, "erstes Geheimnis \xc3\xa4\xf0\x9f\x94\x91");
  EXPECT_EQ(hole_geheimnis(name), "erstes Geheimnis \xc3\xa4\xf0\x9f\x94\x91");
  setze_geheimnis(name, "zweites");
  EXPECT_EQ(hole_geheimnis(name), "zweites");
  setze_geheimnis(name, "");  // a camera password may be empty
  // An empty optional is not equal to "", so this tells a stored empty value from a missing entry.
  EXPECT_EQ(hole_geheimnis(name), "");
  loesche_geheimnis(name);
  EXPECT_FALSE(hole_geheimnis(name));
  loesche_geheimnis(name);  // nothing there is no failure

  const std::string kamera = hex(zufall_bytes(4));
  EXPECT_EQ(passwort_fuer(kamera), "");
  setze_geheimnis("kamera:" + kamera, "kamerapw");
  EXPECT_EQ(passwort_fuer(kamera), "kamerapw");
  loesche_geheimnis("kamera:" + kamera);
  // The word searched for is part of the first value stored above.
  EXPECT_THAT(m.alles(), Not(HasSubstr("Geheimnis")));
}

TEST(GeheimnisRing, SpeicherNimmtDenPlatzDesRingsEin) {
  NUR_IN_TESTUMGEBUNG();
  const std::string name = neuer_name("speicher");
  nutze_geheimnis_speicher(std::map<std::string, std::string>{});
  setze_geheimnis(name, "nur im Speicher");
  nutze_geheimnis_speicher(std::nullopt);
  // Had the value reached the ring, it would show after the switch, either here or to secret-tool
  // as an outside reader.
  EXPECT_FALSE(hole_geheimnis(name));
  EXPECT_NE(secret_tool_lookup(name).ausgabe, "nur im Speicher");
}

TEST(GeheimnisRing, ZusammenspielMitSecretToolInBeideRichtungen) {
  NUR_IN_TESTUMGEBUNG();
  nutze_geheimnis_speicher(std::nullopt);
  // secret-tool writes, we read.
  const std::string a = neuer_name("tool");
  ASSERT_EQ(secret_tool_store(a, "vom Werkzeug \xc3\xbc").code, 0);
  EXPECT_EQ(hole_geheimnis(a), "vom Werkzeug \xc3\xbc");

  // We write, secret-tool reads.
  const std::string b = neuer_name("wir");
  setze_geheimnis(b, "von tarnello 0123456789abcdef");
  Lauf l = secret_tool_lookup(b);
  EXPECT_EQ(l.code, 0);
  // ausgabe contains stderr too, so equality also rules out any extra message.
  EXPECT_EQ(l.ausgabe, "von tarnello 0123456789abcdef");

  // Overwriting an entry that secret-tool made leaves exactly one entry.
  setze_geheimnis(a, "neu");
  EXPECT_EQ(hole_geheimnis(a), "neu");
  EXPECT_EQ(secret_tool_lookup(a).ausgabe, "neu");
  Lauf suche = laufe({"secret-tool", "search", "--all", "service", "tarnello", "username", a}, "");
  std::size_t eintraege = 0;
  // The search prints one "secret = " line for each item found, so counting the matches counts the
  // items. ++p moves past the start of a match; otherwise find would return the same one forever.
  for (std::size_t p = 0; (p = suche.ausgabe.find("secret = ", p)) != std::string::npos; ++p)
    ++eintraege;
  EXPECT_EQ(eintraege, 1u) << suche.ausgabe;

  // And the other way round: secret-tool overwrites what we stored.
  ASSERT_EQ(secret_tool_store(b, "wieder vom Werkzeug").code, 0);
  EXPECT_EQ(hole_geheimnis(b), "wieder vom Werkzeug");
  EXPECT_EQ(secret_tool_lookup(b).ausgabe, "wieder vom Werkzeug");

  loesche_geheimnis(a);
  loesche_geheimnis(b);
  // A lookup that finds nothing prints nothing, so empty output shows that the entry is gone.
  EXPECT_EQ(secret_tool_lookup(a).ausgabe, "");
  EXPECT_EQ(secret_tool_lookup(b).ausgabe, "");
}

// Items of the same entry that other programs wrote (secret-tool, also under
// our schema name and with an attribute of their own) make a lookup return any one of them.
// After our store exactly one item remains, and it holds the new value.
TEST(GeheimnisRing, NachDemSpeichernBleibtGenauEinEintragWasImmerDieAnderenSchrieb) {
  NUR_IN_TESTUMGEBUNG();
  nutze_geheimnis_speicher(std::nullopt);
  const std::string name = neuer_name("doppel");
  ASSERT_EQ(secret_tool_store(name, "alt ohne Zusatz").code, 0);
  // The differing zusatz values keep these items from replacing each other or the first one, yet
  // all three match a search for service and username alone.
  for (const char* zusatz : {"eins", "zwei"})
    ASSERT_EQ(laufe({"secret-tool", "store", "--label=y", "service", "tarnello", "username", name,
                     "xdg:schema", "org.freedesktop.Secret.Generic", "zusatz", zusatz},
                    std::string("alt ") + zusatz)
                  .code,
              0);
  auto zaehle = [&] {
    Lauf suche = laufe({"secret-tool", "search", "--all", "service", "tarnello", "username", name}, "");
    std::size_t n = 0;
    for (std::size_t p = 0; (p = suche.ausgabe.find("secret = ", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  ASSERT_EQ(zaehle(), 3u);  // the starting point really holds duplicates

  setze_geheimnis(name, "neu nach Doppeln");
  EXPECT_EQ(zaehle(), 1u);
  // With duplicates left over, a single read could return the right item by chance, so both
  // readers ask repeatedly.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(hole_geheimnis(name), "neu nach Doppeln");
    EXPECT_EQ(secret_tool_lookup(name).ausgabe, "neu nach Doppeln");
  }
  // Storing the same value again (what a repeated setup does) keeps one item.
  setze_geheimnis(name, "neu nach Doppeln");
  EXPECT_EQ(zaehle(), 1u);
  loesche_geheimnis(name);
  EXPECT_EQ(zaehle(), 0u);
}

// ---------------------------------------------------------------- no service

// Runs one of the GeheimnisKind tests below in a fresh process, whose bus
// connection is not yet made.
void im_kindprozess(const std::string& test, const std::string& geheim) {
  Lauf l = laufe({"/proc/self/exe", "--gtest_filter=GeheimnisKind." + test}, "",
                 {"TARNELLO_GEHEIMNIS_KIND=1"});
  EXPECT_EQ(l.code, 0) << l.ausgabe;
  // The exit code alone proves little: it is also 0 when the filter matches no test or the test
  // skips itself. The output must therefore show one test that passed and none that was skipped.
  EXPECT_THAT(l.ausgabe, HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_THAT(l.ausgabe, Not(HasSubstr("[  SKIPPED ]")));
  EXPECT_THAT(l.ausgabe, Not(HasSubstr(geheim)));  // also no GLib warning with it
}

// Shared by both processes: the child looks for it in its exceptions and log, the parent in
// everything the child printed.
const std::string KIND_GEHEIMNIS = "Kind-Geheimnis-5e7a";

TEST(GeheimnisOhneDienst, UnerreichbarerBusScheitertMitGeheimnisFehler) {
  im_kindprozess("Unerreichbar", KIND_GEHEIMNIS);
}

TEST(GeheimnisOhneDienst, StummerBusWirdNachDemZeitlimitAbgebrochen) {
  im_kindprozess("Haengt", KIND_GEHEIMNIS);
}

// Set by im_kindprozess. In an ordinary run the GeheimnisKind tests skip, because they change the
// bus address, and one also the time limit, for the whole process.
bool ist_kind() { return std::getenv("TARNELLO_GEHEIMNIS_KIND") != nullptr; }

void erwarte_fehler_ohne_geheimnis(const char* grund) {
  // With an in-memory store active the calls would succeed without ever touching the bus.
  nutze_geheimnis_speicher(std::nullopt);
  log::Mitschnitt m;
  auto pruefe = [&](auto&& aufruf) {
    try {
      aufruf();
      ADD_FAILURE() << "kein Fehler";
    } catch (const GeheimnisFehler& e) {
      EXPECT_EQ(art(e), "GeheimnisFehler");
      EXPECT_THAT(e.what(), HasSubstr(grund));
      EXPECT_THAT(e.what(), Not(HasSubstr(KIND_GEHEIMNIS)));
    }
  };
  // All three operations run in one process, so a failed first attempt must not let the later ones
  // succeed or fail with another message.
  pruefe([] { setze_geheimnis("gruppe", KIND_GEHEIMNIS); });
  pruefe([] { hole_geheimnis("gruppe"); });
  pruefe([] { loesche_geheimnis("gruppe"); });
  EXPECT_THAT(m.alles(), Not(HasSubstr(KIND_GEHEIMNIS)));
}

TEST(GeheimnisKind, Unerreichbar) {
  if (!ist_kind()) GTEST_SKIP() << "laeuft nur als Kindprozess";
  fs::path sock = fs::temp_directory_path() / ("kein-bus-" + hex(zufall_bytes(6)));
  // No socket exists under this random name, so connecting fails. The address must be set before
  // the first call that needs the bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock.string()).c_str(), 1);
  erwarte_fehler_ohne_geheimnis("Schluesselbund nicht erreichbar");
}

TEST(GeheimnisKind, Haengt) {
  if (!ist_kind()) GTEST_SKIP() << "laeuft nur als Kindprozess";
  // A socket that takes connections (the kernel's backlog) but never answers,
  // like a frozen bus or key ring daemon.
  fs::path sock = fs::temp_directory_path() / ("stummer-bus-" + hex(zufall_bytes(6)));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un adr{};
  adr.sun_family = AF_UNIX;
  // adr starts zeroed, so copying at most one byte less than the array leaves a terminating NUL.
  // The temporary folder's path must be short enough to fit; a cut path would differ from the
  // address set below.
  std::strncpy(adr.sun_path, sock.c_str(), sizeof adr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock.string()).c_str(), 1);
  // Set before the first call, so that attempts which get no answer end soon and the test stays
  // short.
  detail::setze_geheimnis_zeitlimit(0.5);
  erwarte_fehler_ohne_geheimnis("Schluesselbund antwortet nicht");
  // The socket stays open until all calls are done; closed earlier, the bus would be unreachable
  // instead of silent and the message a different one. Closing does not delete the file that bind
  // created, so it is removed separately.
  close(fd);
  fs::remove(sock);
}

}  // namespace
}  // namespace tarnello
