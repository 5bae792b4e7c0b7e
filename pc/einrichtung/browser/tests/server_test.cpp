/*
 * Drives the setup server as a browser would: raw HTTP text goes over a loopback socket, and the
 * status line, header order and body that come back are compared as strings. Fix builds a
 * throwaway web folder and a running server whose key store and desktop client are stubs, while
 * its helpers assemble requests with or without the token. The program tests call einrichtung_main
 * with injected open and wait hooks, so no browser starts and the loop ends on demand. The group
 * tests build their own server around an in-memory network; there a view has to be requested
 * before packets are sent, and stops run beside a reading client to check how streams end.
 */
#include "einrichtung/browser/server.h"
#include "einrichtung/browser/zusammenbau.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/basis/tests/roh_klient.h"
#include "core/gruppe/gruppe.h"
#include "core/gruppe/transport.h"
#include "einrichtung/browser/anwendung.h"
#include "tests/fixtures/faeden.h"
#include "tests/fixtures/testordner.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Shared by the server options and the request helpers, so a test can authenticate without cutting
// the token out of url().
const std::string TOKEN = "testtoken-0123456789abcdefghijkl";
#ifdef _WIN32
// A macro and not a std::string, because the expected state JSON joins it with the neighbouring
// raw literals at compile time.
#define PLATTFORM "windows"
#else
#define PLATTFORM "linux"
#endif

// Has to be created inside a running TEST: the folder name comes from current_test_info(), which
// is null outside one. The server is held by pointer because it can start only after the
// constructor body has written the files and filled the options.
struct Fix {
  fs::path ordner = testhilfe::neuer_testordner(std::string("setup-server-") +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<EinrichtungsServer> s;
  explicit Fix(unsigned max_verbindungen = MAX_VERBINDUNGEN, bool ffmpeg_da = true) {
    // Clears whatever an earlier, aborted run left under this name, so the tests start from known
    // files.
    fs::remove_all(ordner);
    fs::create_directories(ordner / "web" / "js");
    // The streams are temporaries, closed and flushed at the end of each statement, so the content
    // is on disk before the server starts.
    std::ofstream(ordner / "web" / "index.html") << "<!doctype html><p>Tarnello</p>";
    // Exactly ten bytes; the HEAD check in StatischeDateien expects this length.
    std::ofstream(ordner / "web" / "js" / "app.js") << "export {};";
    // Lies beside web, not in it. The path tests try to climb up to it and search the answers for
    // its word, so the text must not occur in a normal answer.
    std::ofstream(ordner / "geheim.txt") << "nein";
    ServerVorgaben o;
    o.token = TOKEN;
    o.web = ordner / "web";
    o.max_verbindungen = max_verbindungen;
    // The konfig folder is never created here, so the state answer expects "eingerichtet":false
    // and "konfig":null.
    o.umfeld.konfig_pfad = ordner / "konfig" / "konfig.json";
    o.umfeld.version = "1.2.3";
    o.umfeld.ffmpeg_vorhanden = [ffmpeg_da] { return ffmpeg_da; };
    // The lookup finds nothing whatever name is asked for, so results don't depend on keys stored
    // on the machine that runs the tests.
    o.umfeld.schluesselbund = Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
    // no desktop client answers: nothing may reach a device port of the shared test network
    KlientTeile k;
    // Throwing plays the part of a refused connection. ZustandMitFestenKopfzeilen still expects a
    // 200, with "laeuft":false and a reason in the body.
    k.http = [](const HttpAnfrage&) -> HttpAntwort { throw std::runtime_error("keine Verbindung"); };
    o.umfeld.klient = k;
    s = std::make_unique<EinrichtungsServer>(server_optionen(std::move(o)));
  }
  ~Fix() {
    // Stop first: the server's web root is inside the folder, and no request should still be
    // reading there while it is deleted.
    s->stoppe();
    fs::remove_all(ordner);
  }
  // Carries the real port, since the server refuses a Host without a port or with a different one.
  std::string host() const { return "127.0.0.1:" + std::to_string(s->port()); }
  // kopf must consist of whole lines, each ending in \r\n, because the blank line that closes the
  // head follows directly. No Content-Length is added: a caller that passes a rumpf has to state
  // its length in kopf, which lets the tests send wrong lengths on purpose.
  std::string frage(const std::string& methode, const std::string& ziel, const std::string& kopf = "",
                    const std::string& rumpf = "") {
    test::Klient k(s->port());
    k.sende(methode + " " + ziel + " HTTP/1.1\r\nHost: " + host() + "\r\n" + kopf + "\r\n" + rumpf);
    return k.lies_alles();
  }
  // The token line goes before kopf, so extra headers such as Origin are added to an otherwise
  // valid request.
  std::string api(const std::string& methode, const std::string& ziel, const std::string& kopf = "",
                  const std::string& rumpf = "") {
    return frage(methode, ziel, "X-Tarnello-Token: " + TOKEN + "\r\n" + kopf, rumpf);
  }
};

// Without a \r\n, find gives npos and the whole text is returned; an empty answer stays empty and
// fails the comparison instead of throwing.
std::string status(const std::string& antwort) { return antwort.substr(0, antwort.find("\r\n")); }
// Cuts at the first blank line, so blank lines inside an event stream stay in the body. An answer
// whose head never ends yields "", the same as an empty body; check the status too where that
// matters.
std::string rumpf(const std::string& antwort) {
  const auto p = antwort.find("\r\n\r\n");
  return p == std::string::npos ? "" : antwort.substr(p + 4);
}
// The header names of an answer, in order.
std::vector<std::string> kopfnamen(const std::string& antwort) {
  std::vector<std::string> r;
  // Stops before the blank line, so it can't show up as an empty name.
  std::istringstream ein(antwort.substr(0, antwort.find("\r\n\r\n")));
  std::string zeile;
  // Drops the status line, which is no header. The later lines keep their trailing \r from
  // getline, but the cut at the colon removes it.
  std::getline(ein, zeile);
  while (std::getline(ein, zeile)) r.push_back(zeile.substr(0, zeile.find(':')));
  return r;
}

// The start page warns when this PC's client would find no ffmpeg.
TEST(EinrichtungsServer, ZustandSagtObFfmpegDaIst) {
  for (const bool da : {true, false}) {
    // A new server for each value; f is destroyed at the end of the pass, which stops the server
    // and removes the folder before the next one is built.
    Fix f(MAX_VERBINDUNGEN, da);
    EXPECT_THAT(rumpf(f.api("GET", "/api/zustand")), HasSubstr(std::string("\"ffmpeg_vorhanden\":") + (da ? "true" : "false")));
  }
}

TEST(EinrichtungsServer, ZustandMitFestenKopfzeilen) {
  Fix f;
  EXPECT_THAT(f.s->url(), StartsWith("http://127.0.0.1:" + std::to_string(f.s->port()) + "/#t=" + TOKEN));
  const std::string a = f.api("GET", "/api/zustand");
  // The request says HTTP/1.1, the answer HTTP/1.0.
  EXPECT_EQ(status(a), "HTTP/1.0 200 OK");
  // Compares the full list in order, so an added, missing or moved header fails here.
  EXPECT_EQ(kopfnamen(a), (std::vector<std::string>{"Server", "Date", "Content-Type", "Cache-Control",
                                                    "X-Content-Type-Options", "Referrer-Policy",
                                                    "Content-Length", "Connection"}));
  EXPECT_THAT(a, HasSubstr("Server: TarnelloSetup\r\n"));
  EXPECT_THAT(a, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
  // A byte-for-byte comparison: key order and the absence of spaces count, and a new field in the
  // state answer has to be added here as well.
  EXPECT_EQ(rumpf(a), R"({"eingerichtet":false,"version":"1.2.3","anleitung_fire_tv":)"
                      R"("https://tarnello.invalid/hilfe/fire-tv","konfig":null,"gruppe_vorhanden":false,)"
                      R"("webhook_token":null,"plattform":")" PLATTFORM R"(","adressen":[],"tv_app_vorhanden":false,)"
                      R"("ffmpeg_vorhanden":true,"klient":{"laeuft":false,"grund":"Tarnello läuft auf diesem PC gerade nicht."}})");
  // Sent with neither body nor Content-Length, which must count as a valid call.
  const std::string l = f.api("POST", "/api/lebenszeichen");
  EXPECT_EQ(rumpf(l), R"({"ok":true})");
}

// Each refusal is a 403, so only the text tells which check spoke. The case with both a wrong
// token and a foreign Origin expects the token message, which fixes the token check before the
// origin check. The localhost cases show that this name passes with the right port but not without
// one.
TEST(EinrichtungsServer, HostTokenUndHerkunftInDieserReihenfolge) {
  Fix f;
  const std::string p = std::to_string(f.s->port());
  struct Fall {
    std::string kopf;
    std::string erwartet;
  };
  // Raw heads: the Host line is part of each case.
  const Fall faelle[] = {
      {"Host: localhost\r\nX-Tarnello-Token: " + TOKEN + "\r\n", "Ungültiger Host."},
      {"Host: 127.0.0.1:1\r\nX-Tarnello-Token: " + TOKEN + "\r\n", "Ungültiger Host."},
      {"Host: boese.example:" + p + "\r\nX-Tarnello-Token: " + TOKEN + "\r\n", "Ungültiger Host."},
      {"X-Tarnello-Token: " + TOKEN + "\r\n", "Ungültiger Host."},
      {"Host: localhost:" + p + "\r\n", "Token fehlt oder ist falsch."},
      {"Host: localhost:" + p + "\r\nX-Tarnello-Token: falsch\r\nOrigin: http://boese.example\r\n",
       "Token fehlt oder ist falsch."},
      {"Host: localhost:" + p + "\r\nX-Tarnello-Token: " + TOKEN + "\r\nOrigin: http://boese.example\r\n",
       "Fremde Herkunft."},
  };
  for (const auto& fall : faelle) {
    test::Klient k(f.s->port());
    // Written by hand, because frage would put its own valid Host line in front of the one under
    // test.
    k.sende("GET /api/zustand HTTP/1.1\r\n" + fall.kopf + "\r\n");
    const std::string a = k.lies_alles();
    EXPECT_EQ(status(a), "HTTP/1.0 403 Forbidden") << fall.kopf;
    EXPECT_EQ(rumpf(a), "{\"fehler\":\"" + fall.erwartet + "\"}") << fall.kopf;
  }
  // The same page's origin and a static file without token are fine; the
  // static file also refuses a foreign host.
  EXPECT_EQ(status(f.api("GET", "/api/zustand", "Origin: http://127.0.0.1:" + p + "\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(status(f.frage("GET", "/")), "HTTP/1.0 200 OK");
  test::Klient k(f.s->port());
  k.sende("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(status(k.lies_alles()), "HTTP/1.0 403 Forbidden");
}

// The first two cases share an unknown address: with broken JSON the answer is 400, without a body
// 404, so the body is parsed before the route is looked up. 65537 is one byte more than 64 KiB and
// is refused although no body follows, so the server must not wait for one. A length of -1 counts
// as too large, while abc counts as malformed.
TEST(EinrichtungsServer, KoerperUndRouten) {
  Fix f;
  struct Fall {
    std::string methode, ziel, kopf, rumpf;
    std::string status, fehler;
  };
  const Fall faelle[] = {
      {"POST", "/api/gibtsnicht", "Content-Length: 5\r\n", "{kapu", "400 Bad Request", "Ungültiges JSON."},
      {"POST", "/api/gibtsnicht", "", "", "404 Not Found", "Unbekannte Adresse."},
      {"POST", "/api/lebenszeichen", "Content-Length: 3\r\n", "[1]", "400 Bad Request", "JSON-Objekt erwartet."},
      {"POST", "/api/lebenszeichen", "Content-Length: abc\r\n", "", "400 Bad Request", "Ungültige Anfrage."},
      {"POST", "/api/lebenszeichen", "Content-Length: -1\r\n", "", "413 Content Too Large", "Anfrage zu groß."},
      {"POST", "/api/lebenszeichen", "Content-Length: 65537\r\n", "", "413 Content Too Large", "Anfrage zu groß."},
      {"GET", "/api/kamera/Gross/standbild", "", "", "404 Not Found", "Unbekannte Adresse."},
      {"HEAD", "/api/zustand", "", "", "405 Method Not Allowed", "Methode nicht erlaubt."},
      {"DELETE", "/api/zustand", "", "", "405 Method Not Allowed", "Methode nicht erlaubt."},
  };
  for (const auto& fall : faelle) {
    const std::string a = f.api(fall.methode, fall.ziel, fall.kopf, fall.rumpf);
    EXPECT_EQ(status(a), "HTTP/1.0 " + fall.status) << fall.methode << " " << fall.ziel << " " << fall.kopf;
    // An answer to HEAD has no body, so only its status can be compared.
    if (fall.methode != "HEAD") {
      EXPECT_EQ(rumpf(a), "{\"fehler\":\"" + fall.fehler + "\"}") << fall.ziel << " " << fall.kopf;
    }
  }
  // Twelve characters cover "HTTP/1.0 501" and leave the reason phrase open.
  EXPECT_EQ(status(f.api("OPTIONS", "/api/zustand")).substr(0, 12), "HTTP/1.0 501");
  // Sent without a token: the static side refuses the method itself, with 405 and not 403.
  EXPECT_EQ(status(f.frage("POST", "/index.html")), "HTTP/1.0 405 Method Not Allowed");
  // A body in pieces is read whole.
  test::Klient k(f.s->port());
  // The length covers both pieces: {"a": is 5 bytes and "bcde"} is 7, together 12.
  k.sende("POST /api/lebenszeichen HTTP/1.1\r\nHost: " + f.host() + "\r\nX-Tarnello-Token: " + TOKEN +
          "\r\nContent-Length: 12\r\n\r\n{\"a\":");
  // Gives the server time to see the first piece alone. Without the pause both could arrive in one
  // read and the test would no longer exercise the waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  k.sende("\"bcde\"}");
  EXPECT_EQ(rumpf(k.lies_alles()), R"({"ok":true})");
}

// The body length by the frame's one rule: what the API accepts the frame
// reads, and what it refuses gets an answer instead of a silent close.
TEST(EinrichtungsServer, JedeInhaltslaengeWirdBeantwortet) {
  Fix f;
  struct Fall {
    std::string kopf, rumpf;
    std::string status, rumpf_erwartet;
  };
  // A sign before the number is refused although +2 matches the body. Two equal length lines count
  // as one. Transfer-Encoding is refused with or without a length, even though the chunked body in
  // the last case is well formed.
  const Fall faelle[] = {
      {"Content-Length: +2\r\n", "{}", "400 Bad Request", R"({"fehler":"Ungültige Anfrage."})"},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", "{}", "200 OK", R"({"ok":true})"},
      {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "{}", "400 Bad Request",
       R"({"fehler":"Ungültige Anfrage."})"},
      {"Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", "400 Bad Request",
       R"({"fehler":"Ungültige Anfrage."})"},
  };
  for (const auto& fall : faelle) {
    const std::string a = f.api("POST", "/api/lebenszeichen", fall.kopf, fall.rumpf);
    EXPECT_EQ(status(a), "HTTP/1.0 " + fall.status) << fall.kopf;
    EXPECT_EQ(rumpf(a), fall.rumpf_erwartet) << fall.kopf;
    // Refusals carry the cache header too, so a browser doesn't keep an error answer.
    EXPECT_THAT(a, HasSubstr("Cache-Control: no-store\r\n")) << fall.kopf;
  }
}

// A second Host or Origin line could carry a foreign name past the check of
// the first one.
TEST(EinrichtungsServer, ZweiterHostOderHerkunftWirdAbgelehnt) {
  Fix f;
  const std::string p = std::to_string(f.s->port());
  const std::string t = "X-Tarnello-Token: " + TOKEN + "\r\n";
  struct Fall {
    std::string kopf;
    std::string status, rumpf_erwartet;
  };
  const Fall faelle[] = {
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n" + t, "400 Bad Request",
       R"({"fehler":"Ungültige Anfrage."})"},
      {"Host: evil.example\r\nHost: 127.0.0.1:" + p + "\r\n" + t, "400 Bad Request",
       R"({"fehler":"Ungültige Anfrage."})"},
      {"Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n" + t, "400 Bad Request",
       R"({"fehler":"Ungültige Anfrage."})"},
      {"Host: 127.0.0.1:" + p + "\r\n" + t + "Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n",
       "403 Forbidden", R"({"fehler":"Fremde Herkunft."})"},
      {"Host: 127.0.0.1:" + p + "\r\n" + t + "Origin: http://evil.example\r\nOrigin: http://127.0.0.1:" + p + "\r\n",
       "403 Forbidden", R"({"fehler":"Fremde Herkunft."})"},
  };
  for (const auto& fall : faelle) {
    test::Klient k(f.s->port());
    k.sende("GET /api/zustand HTTP/1.1\r\n" + fall.kopf + "\r\n");
    const std::string a = k.lies_alles();
    EXPECT_EQ(status(a), "HTTP/1.0 " + fall.status) << fall.kopf;
    EXPECT_EQ(rumpf(a), fall.rumpf_erwartet) << fall.kopf;
  }
}

// The frame's own answers look like every other answer of the program.
TEST(EinrichtungsServer, EigeneAntwortenDesRahmensMitFestenKopfzeilen) {
  Fix f;
  // The same names in the same order as in ZustandMitFestenKopfzeilen; a change to the fixed
  // headers has to be made in both lists.
  const std::vector<std::string> namen = {"Server", "Date", "Content-Type", "Cache-Control",
                                          "X-Content-Type-Options", "Referrer-Policy", "Content-Length",
                                          "Connection"};
  struct Fall {
    std::string roh;
    std::string status, rumpf_erwartet;
  };
  // None of these requests has a token, yet the answers name the fault in the head, so it is
  // judged before the token check. The faults are a line without a colon, an unsupported version
  // and a header of 40000 bytes.
  const Fall faelle[] = {
      {"GET /api/zustand HTTP/1.1\r\nkaputt\r\n\r\n", "400 Bad Request", R"({"fehler":"Ungültige Anfrage."})"},
      {"GET /api/zustand HTTP/2.0\r\nHost: " + f.host() + "\r\n\r\n", "505 HTTP Version Not Supported",
       R"({"fehler":"HTTP-Version nicht unterstützt."})"},
      {"GET /api/zustand HTTP/1.1\r\nHost: " + f.host() + "\r\nX-Gross: " + std::string(40000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", R"({"fehler":"Anfragekopf zu groß."})"},
  };
  for (const auto& fall : faelle) {
    test::Klient k(f.s->port());
    k.sende(fall.roh);
    const std::string a = k.lies_alles();
    EXPECT_EQ(status(a), "HTTP/1.0 " + fall.status) << fall.status;
    EXPECT_EQ(kopfnamen(a), namen) << fall.status;
    EXPECT_THAT(a, HasSubstr("Content-Type: application/json; charset=utf-8\r\n")) << fall.status;
    EXPECT_EQ(rumpf(a), fall.rumpf_erwartet) << fall.status;
  }
}

TEST(EinrichtungsServer, StatischeDateien) {
  Fix f;
  const std::string i = f.frage("GET", "/");
  EXPECT_THAT(i, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_EQ(rumpf(i), "<!doctype html><p>Tarnello</p>");
  // The query must not take part in finding the file or choosing its type, otherwise a versioned
  // script address would give 404.
  EXPECT_THAT(f.frage("GET", "/js/app.js?v=2"), HasSubstr("Content-Type: text/javascript; charset=utf-8\r\n"));
  // HEAD reports the length of the file but sends none of it.
  const std::string h = f.frage("HEAD", "/js/app.js");
  EXPECT_THAT(h, HasSubstr("Content-Length: 10\r\n"));
  EXPECT_EQ(rumpf(h), "");
  // Tries to leave the web root with plain dots, from a subfolder, with encoded dots and with an
  // encoded backslash, which is a separator on Windows. A folder and a missing file get the same
  // 404, so the answer doesn't reveal which case applied.
  for (const char* weg : {"/../geheim.txt", "/js/../../geheim.txt", "/%2e%2e/geheim.txt", "/js", "/fehlt.html",
                          "/..%5cgeheim.txt"}) {
    const std::string a = f.frage("GET", weg);
    EXPECT_EQ(status(a), "HTTP/1.0 404 Not Found") << weg;
    EXPECT_THAT(a, Not(HasSubstr("nein"))) << weg;
  }
}

TEST(EinrichtungsServer, LeerlaufNachDerFristOhneArbeit) {
  // A clock the test sets by hand, so a minute passes without sleeping. The watcher's lambda holds
  // a reference to it, so it is declared before the watcher and the server and outlives both.
  double jetzt = 0;
  auto w = std::make_shared<LeerlaufWaechter>(60.0, [&] { return jetzt; });
  // Needed here for its folder. It is declared before s, so the folder is removed after the second
  // server is gone.
  Fix f;
  ServerVorgaben o;
  o.token = TOKEN;
  o.web = f.ordner / "web";
  o.leerlauf = w;
  o.umfeld.konfig_pfad = f.ordner / "konfig.json";
  o.umfeld.schluesselbund = Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
  EinrichtungsServer s(server_optionen(std::move(o)));
  jetzt = 30;
  EXPECT_FALSE(s.pruefe_leerlauf());
  jetzt = 59;
  EXPECT_FALSE(s.pruefe_leerlauf());
  // A request is a sign of life.
  test::Klient k(s.port());
  // Arrives while the clock reads 59, which moves the end from 60 to 59 + 60 = 119.
  k.sende("POST /api/lebenszeichen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
          "\r\nX-Tarnello-Token: " + TOKEN + "\r\n\r\n");
  EXPECT_EQ(rumpf(k.lies_alles()), R"({"ok":true})");
  // Past the first deadline of 60: without the request at 59 this check would already report the
  // end.
  jetzt = 100;
  EXPECT_FALSE(s.pruefe_leerlauf());
  // Half a second short is still too early; the next check at exactly 119 ends it, so the limit
  // itself counts as idle.
  jetzt = 118.5;
  EXPECT_FALSE(s.pruefe_leerlauf());
  jetzt = 119;  // 60 s after the request
  EXPECT_TRUE(s.pruefe_leerlauf());
  EXPECT_TRUE(s.leerlauf_beendet());
}

// The program: the printed address carries the token, the browser gets a
// private file (never the token on its command line), the idle end prints its
// line and leaves nothing behind.
TEST(EinrichtungsProgramm, BrowserUeberPrivateDateiUndLeerlaufende) {
  Fix f;
  const fs::path lauf = f.ordner / "lauf";
  fs::create_directories(lauf);
  std::vector<fs::path> geoeffnet;
  std::string inhalt;
  // Only the POSIX branches set and check it, so a Windows build would otherwise warn.
  [[maybe_unused]] unsigned modus = 0;
  EinrichtungsUmfeld u;
  u.web = f.ordner / "web";
  u.laufzeit = lauf;
  u.log_datei = f.ordner / "einrichtung.txt";
  // Has to read content and mode during the call, because the file is deleted before
  // einrichtung_main returns.
  u.oeffne = [&](const fs::path& d) {
    geoeffnet.push_back(d);
    std::ifstream ein(d);
    inhalt.assign(std::istreambuf_iterator<char>(ein), std::istreambuf_iterator<char>());
#ifndef _WIN32  // the owner-only mode; Windows has no POSIX modes
    struct stat st {};
    ::stat(d.c_str(), &st);
    modus = st.st_mode & 0777;
#endif
  };
  int runden = 0;
  // Each wait stands for one idle check; the fourth one brings Ctrl+C.
  u.warte_auf_ende = [&](double) { return ++runden > 3; };
  std::ostringstream aus, err;
  const int rc = einrichtung_main({"tarnello-einrichtung", "--konfig", (f.ordner / "k.json").string(),
                                   "--leerlauf", "0"},
                                  aus, err, u);
  EXPECT_EQ(rc, 0) << err.str();
  // ASSERT and not EXPECT, because the following lines index geoeffnet[0], which would be
  // undefined on an empty vector.
  ASSERT_EQ(geoeffnet.size(), 1u);
  EXPECT_EQ(geoeffnet[0].parent_path(), lauf);
  EXPECT_THAT(geoeffnet[0].string(), Not(HasSubstr("#t=")));
#ifndef _WIN32
  // Read and write for the owner alone: the file holds the token, and other users of the PC must
  // not be able to read it.
  EXPECT_EQ(modus, 0600u);
#endif
  EXPECT_THAT(inhalt, HasSubstr("/#t="));
  EXPECT_FALSE(fs::exists(geoeffnet[0])) << "the redirect file is removed at the end";
  EXPECT_THAT(aus.str(), HasSubstr("Einrichtung: http://127.0.0.1:"));
  EXPECT_THAT(aus.str(), HasSubstr("  (Strg+C beendet)"));
  EXPECT_THAT(aus.str(), Not(HasSubstr("Einrichtung beendet"))) << "--leerlauf 0 never ends by itself";
  const auto t = aus.str().find("#t=");
  ASSERT_NE(t, std::string::npos);
  // substr shortens at the end of the text, so a size of 32 proves that at least that many
  // characters follow the "#t=" marker.
  EXPECT_EQ(aus.str().substr(t + 3, 32).size(), 32u);
  // the log file names the port, never the token of the printed address
  std::ifstream ein(f.ordner / "einrichtung.txt");
  // The extra parentheses keep the compiler from reading this as the declaration of a function
  // named log.
  const std::string log((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr("tarnello.setup Einrichtung gestartet auf 127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("tarnello.setup Einrichtung beendet\n"));
  // Searches the log for the very token that was printed in this run, not just for the marker in
  // front of it.
  EXPECT_THAT(log, Not(HasSubstr(aus.str().substr(t + 3, 32))));
}

TEST(EinrichtungsProgramm, FalscheBefehlszeile) {
  for (const std::vector<std::string>& falsch :
       {std::vector<std::string>{"x", "--port", "0x10"}, {"x", "--port", "70000"}, {"x", "--leerlauf", "-"},
        {"x", "--gibtsnicht"}, {"x", "ueberzaehlig"}}) {
    std::ostringstream aus, err;
    EinrichtungsUmfeld u;
    // Ends the wait at once: should a wrong command line be accepted, the test fails on the return
    // code instead of hanging.
    u.warte_auf_ende = [](double) { return true; };
    // Element 0 stands for the program name, so falsch[1] is the argument that identifies the
    // case.
    EXPECT_EQ(einrichtung_main(falsch, aus, err, u), 2) << falsch[1];
    EXPECT_THAT(err.str(), HasSubstr("Fehler:"));
    EXPECT_THAT(err.str(), Not(HasSubstr("required"))) << err.str();
  }
  // The quote in the address has to become &quot; in both places, the refresh content and the
  // link; a bare quote would close the attribute early and cut the address at a.
  EXPECT_EQ(weiterleitung("http://127.0.0.1:1/#t=a\"b"),
            "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
            "content=\"0; url=http://127.0.0.1:1/#t=a&quot;b\"><title>Tarnello einrichten</title></head><body><p><a "
            "href=\"http://127.0.0.1:1/#t=a&quot;b\">Tarnello einrichten</a></p></body></html>\n");
}

}  // namespace
}  // namespace tarnello

namespace tarnello {
namespace {

using testhilfe::faeden_namens;

// The group view over an in-memory network: a device's hallo reaches the
// listener, and the stream carries the event and the new picture.
TEST(Gruppenstrom, HoertGeraeteUndEndetMitDerVerbindung) {
  auto netz = std::make_shared<SpeicherNetz>();
  // Has to use the same key as the Gruppe in lauscher_fabrik below, otherwise the listener could
  // not open the device's packet and no event would come.
  auto gruppe = std::make_shared<Gruppe>(Bytes(32, 3));
  auto geraet = netz->anschluss();
  const fs::path ordner = testhilfe::neuer_testordner("gruppenstrom");
  fs::create_directories(ordner / "web");
  ServerVorgaben o;
  o.token = TOKEN;
  o.web = ordner / "web";
  // Short, so that the wait for a keep-alive comment takes a fraction of a second.
  o.herzschlag_s = 0.2;
  o.umfeld.konfig_pfad = ordner / "konfig.json";
  o.umfeld.schluesselbund = Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
  // Holds netz by value, so the network lives as long as the factory, and gives the listener a
  // connection of its own beside the device's.
  o.lauscher_fabrik = [netz] { return std::make_shared<Lauscher>(std::make_shared<Gruppe>(Bytes(32, 3)), netz->anschluss()); };
  EinrichtungsServer s(server_optionen(std::move(o)));
  const std::string kopf = "GET /api/gruppe/ereignisse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                           "\r\nX-Tarnello-Token: " + TOKEN + "\r\n\r\n";
  {
    test::Klient k(s.port());
    k.sende(kopf);
    // The head ends in \r\n\r\n, which doesn't contain \n\n, so this reads past it to the end of
    // the first event.
    const std::string anfang = k.lies_bis("\n\n");
    EXPECT_THAT(anfang, HasSubstr("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(anfang, HasSubstr("Content-Type: text/event-stream; charset=utf-8\r\n"));
    // The length of an open-ended stream isn't known when the head is sent.
    EXPECT_THAT(anfang, Not(HasSubstr("Content-Length")));
    EXPECT_THAT(anfang, HasSubstr("event: gruppe\ndata: {\"aktiv\":true,\"geraete\":{},\"abrufer\":{}}\n\n"));
    // Nothing happens: keep-alive comments.
    EXPECT_EQ(k.lies_bis(": herzschlag\n\n"), ": herzschlag\n\n");
    nlohmann::json hallo{{"typ", "hallo"}, {"id", "pc-a"}, {"rang", 2}, {"wach", true}, {"erreicht", nlohmann::json::array()},
                         {"kameras", {{"tuer", {{"rolle", "fragt"}, {"bewegung", false}, {"anlass", nullptr}, {"seit_s", nullptr}}}}},
                         {"name", "Küche"}};
    geraet->sende(gruppe->verpacke(hallo));
    // Reads up to the next picture and expects the device event in that stretch, so the event has
    // to come before the picture that includes the device. Keep-alive comments in between do no
    // harm because only a part is matched.
    const std::string neu = k.lies_bis("event: gruppe\n");
    EXPECT_THAT(neu, HasSubstr("event: ereignis\ndata: {\"typ\":\"geraet_neu\",\"geraet\":\"pc-a\",\"name\":\"Küche\",\"rang\":2}"));
    EXPECT_THAT(k.lies_bis("\n\n"), HasSubstr("\"abrufer\":{\"tuer\":\"pc-a\"}"));
    // Taken while the stream is open; it gives meaning to the later wait for zero, which would
    // also pass if the thread name were wrong.
    EXPECT_EQ(faeden_namens("setup-sse"), 1);
  }  // the browser goes away
  EXPECT_TRUE(testhilfe::warte_bis([] { return faeden_namens("setup-sse") == 0; }, 10.0))
      << "a closed stream leaves no work thread behind";
  // The plain view has the same picture and the known devices.
  test::Klient k(s.port());
  k.sende("GET /api/gruppe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\nX-Tarnello-Token: " + TOKEN +
          "\r\n\r\n");
  const std::string g = rumpf(k.lies_alles());
  EXPECT_THAT(g, HasSubstr("\"aktiv\":true"));
  EXPECT_THAT(g, HasSubstr("\"bekannt\":{}"));
  s.stoppe();
  // Counted right after stoppe without waiting, so stoppe must not return before this thread has
  // ended.
  EXPECT_EQ(faeden_namens("setup-verteiler"), 0);
  fs::remove_all(ordner);
}

// Before a new group is made the page asks whether another group is heard:
// without a key the keyless listener counts every packet of the group
// format, with a key only those of another group; junk counts in neither.
TEST(Gruppenansicht, MeldetEineAndereGruppeImNetz) {
  const fs::path ordner = testhilfe::neuer_testordner("fremde-gruppe");
  fs::create_directories(ordner / "web");
  // Each pass has its own network and server, so packets from the first can't count in the second.
  for (const bool mit_schluessel : {false, true}) {
    SCOPED_TRACE(mit_schluessel ? "mit Schluessel" : "ohne Schluessel");
    auto netz = std::make_shared<SpeicherNetz>();
    auto sender = netz->anschluss();
    // unsere has the key of the server's listener, andere a different one; both send the same
    // hallo, so the key alone makes the difference.
    Gruppe unsere(Bytes(32, 3)), andere(Bytes(32, 4));
    ServerVorgaben o;
    o.token = TOKEN;
    o.web = ordner / "web";
    o.umfeld.konfig_pfad = ordner / "konfig.json";
    o.umfeld.schluesselbund = Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
    // A null listener stands for a missing group key. The return type is spelled out because
    // nullptr and a shared_ptr would otherwise be deduced as different types.
    o.lauscher_fabrik = [netz, mit_schluessel]() -> std::shared_ptr<Lauscher> {
      if (!mit_schluessel) return nullptr;
      return std::make_shared<Lauscher>(std::make_shared<Gruppe>(Bytes(32, 3)), netz->anschluss());
    };
    o.horcher_fabrik = [netz] { return std::make_shared<Lauscher>(nullptr, netz->anschluss()); };
    EinrichtungsServer s(server_optionen(std::move(o)));
    const auto frage = [&s] {
      test::Klient k(s.port());
      k.sende("GET /api/gruppe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
              "\r\nX-Tarnello-Token: " + TOKEN + "\r\n\r\n");
      return nlohmann::json::parse(rumpf(k.lies_alles()));
    };
    // Has to come before the first packet is sent, since nothing sent earlier would be heard.
    const nlohmann::json anfang = frage();  // starts the listening
    EXPECT_EQ(anfang.at("aktiv"), mit_schluessel);
    EXPECT_EQ(anfang.at("fremde_gruppe_gehoert"), false);
    const nlohmann::json hallo{{"typ", "hallo"}, {"id", "pc-b"}, {"rang", 1}, {"wach", true},
                               {"erreicht", nlohmann::json::array()}, {"kameras", nlohmann::json::object()}};
    sender->sende(Bytes(60, 0x44));  // junk
    // Waiting until pc-b appears proves that our own packet has been processed, so the false that
    // follows is a result and not just an early look. Without a key this packet would count as a
    // group heard, so that branch doesn't send it.
    if (mit_schluessel) {
      sender->sende(unsere.verpacke(hallo));  // our own group is no warning
      ASSERT_TRUE(testhilfe::warte_bis([&] { return frage().at("geraete").contains("pc-b"); }, 10.0));
      EXPECT_EQ(frage().at("fremde_gruppe_gehoert"), false);
    } else {
      EXPECT_EQ(frage().at("fremde_gruppe_gehoert"), false);
    }
    sender->sende(andere.verpacke(hallo));
    // Polled because the packet may be handled after sende has returned; 10 s is the upper limit,
    // not the usual wait.
    EXPECT_TRUE(testhilfe::warte_bis([&] { return frage().at("fremde_gruppe_gehoert") == true; }, 10.0));
    s.stoppe();
  }
  fs::remove_all(ordner);
}

// Ctrl+C during a running stream: the browser still reads its end.
TEST(Gruppenstrom, EndetBeimStoppDesProgrammsMitEnde) {
  auto netz = std::make_shared<SpeicherNetz>();
  const fs::path ordner = testhilfe::neuer_testordner("gruppenstrom-stopp");
  fs::create_directories(ordner / "web");
  ServerVorgaben o;
  o.token = TOKEN;
  o.web = ordner / "web";
  o.herzschlag_s = 0.2;
  o.umfeld.konfig_pfad = ordner / "konfig.json";
  o.umfeld.schluesselbund = Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
  o.lauscher_fabrik = [netz] { return std::make_shared<Lauscher>(std::make_shared<Gruppe>(Bytes(32, 3)), netz->anschluss()); };
  EinrichtungsServer s(server_optionen(std::move(o)));
  test::Klient k(s.port());
  k.sende("GET /api/gruppe/ereignisse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
          "\r\nX-Tarnello-Token: " + TOKEN + "\r\n\r\n");
  // Stops after the event's name line, so the next read begins with its data line.
  EXPECT_THAT(k.lies_bis("event: gruppe\n"), HasSubstr("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(k.lies_bis(": herzschlag\n\n").substr(0, 6), "data: ");
  // Runs beside the reader, so this thread can take in the rest of the stream while the stop is
  // under way.
  std::thread stopp([&s] { s.stoppe(); });
  const std::string rest = k.lies_alles();
  // Join before s and the folder go away, since the thread works on s.
  stopp.join();
  EXPECT_THAT(rest, HasSubstr("event: ende\ndata: {}\n\n"));
  // The closing event is 22 bytes long: 11 + 1 + 8 + 2. The min keeps the subtraction from
  // wrapping below zero when less was read, so a short answer fails the comparison instead of
  // throwing.
  EXPECT_EQ(rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 22)), "event: ende\ndata: {}\n\n");
  fs::remove_all(ordner);
}

// The frame's stop halts a running stream's work and still writes the
// stream to its end: the work's last event, then "ende".
TEST(Ereignisstrom, EndetBeimStoppDesRahmensMitEnde) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  Schwaerzung schwaerzung;
  http::Optionen o;
  o.adresse = "127.0.0.1";
  http::Server server(o, [&schwaerzung](const http::Anfrage&) {
    return http::Schritt::antworte(ereignisstrom(
        [](const Emit& emit, Stoppsignal& halt) {
          emit("anfang", nlohmann::ordered_json::object());
          while (!halt.gesetzt()) halt.warte(60);
          // Emitted after the halt was seen: what the work sends while winding down still has to
          // reach the client ahead of the closing event.
          emit("schluss", nlohmann::ordered_json::object());
        },
        schwaerzung));
  });
  test::Klient k(server.port());
  k.sende("GET /strom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(k.lies_bis("event: anfang\ndata: {}\n\n"), HasSubstr("HTTP/1.0 200 OK\r\n"));
  std::thread stopp([&server] { server.stoppe(); });
  const std::string rest = k.lies_alles();
  stopp.join();
  // Compares the whole remainder, so nothing may come between the two events or after the last.
  EXPECT_EQ(rest, "event: schluss\ndata: {}\n\nevent: ende\ndata: {}\n\n");
}

TEST(Gruppenstrom, OhneGruppenschluesselEinBildUndEnde) {
  Fix f;
  // Fix sets no lauscher_fabrik, so the stream sends one empty picture and ends by itself;
  // otherwise this call, which reads the answer to its end, would not return.
  const std::string a = f.api("GET", "/api/gruppe/ereignisse");
  EXPECT_THAT(a, HasSubstr("event: gruppe\ndata: {\"aktiv\":false,\"geraete\":{},\"abrufer\":{}}\n\n"
                           "event: ende\ndata: {}\n\n"));
  EXPECT_EQ(rumpf(f.api("GET", "/api/gruppe")), R"({"aktiv":false,"geraete":{},"abrufer":{},"bekannt":{},"fremde_gruppe_gehoert":false})");
}

}  // namespace
}  // namespace tarnello
