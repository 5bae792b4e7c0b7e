// The device web server: routing and length rules as tables, the status text,
// and the settings page and webhook end to end over real sockets on
// 127.0.0.1 with the secrets in the in-memory store.
#include "desktop/status_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"
#include "core/basis/tests/roh_klient.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

using detail::Route;
using test::Klient;

bool enthaelt(const std::string& s, std::string_view teil) { return s.find(teil) != std::string::npos; }

// Returns what follows the first blank line. An answer without one gives an empty string, so a
// comparison with the expected body fails instead of reading out of range.
std::string koerper(const std::string& antwort) {
  const auto p = antwort.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : antwort.substr(p + 4);
}

// "HTTP/1.0 " is nine characters long, so the three status digits sit at positions 9 to 11 and
// twelve characters are the least that can be read. A shorter answer, such as the empty one of a
// dropped connection, or another protocol version gives 0, which equals no expected status.
int status_von(const std::string& antwort) {
  if (antwort.size() < 12 || antwort.rfind("HTTP/1.0 ", 0) != 0) return 0;
  return std::stoi(antwort.substr(9, 3));
}

// The method is judged before the path: PUT, HEAD, DELETE and lower-case get are
// nicht_unterstuetzt even on a known path. Only then must the path match exactly, case included,
// after everything from the question mark on is cut off. An escaped %3F is not a question mark and
// stays part of the path.
TEST(StatusRoute, Tabelle) {
  struct Fall {
    std::string methode, ziel;
    // Whether the server has the settings page and the webhook. A path whose part is absent is
    // answered like an unknown one, so GET /einstellungen with einst false is nicht_gefunden.
    bool einst, hook;
    Route route;
  };
  const std::vector<Fall> faelle = {
      {"GET", "/status", true, true, Route::status},
      {"GET", "/status?x=1", false, false, Route::status},
      {"GET", "/Status", true, true, Route::nicht_gefunden},
      {"GET", "/status/", true, true, Route::nicht_gefunden},
      {"GET", "/status%3F", true, true, Route::nicht_gefunden},
      {"POST", "/status", true, true, Route::nicht_gefunden},
      {"PUT", "/status", true, true, Route::nicht_unterstuetzt},
      {"get", "/status", true, true, Route::nicht_unterstuetzt},
      {"HEAD", "/status", true, true, Route::nicht_unterstuetzt},
      {"GET", "/einstellungen", true, false, Route::einstellungen_get},
      {"GET", "/einstellungen?a", true, false, Route::einstellungen_get},
      {"POST", "/einstellungen", true, false, Route::einstellungen_post},
      {"GET", "/einstellungen", false, true, Route::nicht_gefunden},
      {"POST", "/einstellungen", false, true, Route::nicht_gefunden},
      {"GET", "/zeige?kamera=a", false, true, Route::zeige_get},
      {"POST", "/zeige?kamera=a", false, true, Route::zeige_post},
      {"POST", "/zeige", true, false, Route::nicht_gefunden},
      {"DELETE", "/zeige", true, true, Route::nicht_unterstuetzt},
      {"GET", "/", true, true, Route::nicht_gefunden},
      {"GET", "", true, true, Route::nicht_gefunden},
  };
  for (const Fall& f : faelle)
    EXPECT_EQ(detail::route(f.methode, f.ziel, f.einst, f.hook), f.route) << f.methode << " " << f.ziel;
}

// Both functions give -1 for a length that cannot be used. They differ where no Content-Length was
// sent: the settings page needs one and gets -1, while the webhook takes it as an empty body and
// gets 0.
TEST(StatusLaenge, Tabelle) {
  struct Fall {
    http::Kopfzeilen kopf;
    long long laenge;
    long long webhook;
  };
  // At most nine digits are taken, so the value cannot overflow: 999999999 passes, 1000000000 does
  // not. The rule counts digits, not size, which is why 0000000012 is refused as well. Surrounding
  // blanks and tabs are dropped, but signs, inner blanks and non-ASCII digits are refused. Two
  // Content-Length headers are refused even when they agree, and header names are compared without
  // regard to case.
  const std::vector<Fall> faelle = {
      {{}, -1, 0},
      {{{"Content-Length", "0"}}, 0, 0},
      {{{"content-length", "42"}}, 42, 42},
      {{{"Content-Length", " \t17 "}}, 17, 17},
      {{{"Content-Length", "999999999"}}, 999999999, 999999999},
      {{{"Content-Length", "1000000000"}}, -1, -1},
      {{{"Content-Length", "0000000012"}}, -1, -1},
      {{{"Content-Length", ""}}, -1, -1},
      {{{"Content-Length", "+5"}}, -1, -1},
      {{{"Content-Length", "5 5"}}, -1, -1},
      {{{"Content-Length", "0x10"}}, -1, -1},
      {{{"Content-Length", "５"}}, -1, -1},
      {{{"Content-Length", "5"}, {"Content-Length", "5"}}, -1, -1},
      {{{"Content-Length", "5"}, {"CONTENT-LENGTH", "6"}}, -1, -1},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, -1, -1},
      {{{"Transfer-Encoding", "identity"}}, -1, 0},
      {{{"Host", "pc"}, {"Content-Length", "3"}, {"X-Tarnello-Token", "t"}}, 3, 3},
  };
  for (const Fall& f : faelle) {
    std::string text;
    for (const auto& [k, w] : f.kopf) text += k + ": " + w + "; ";
    EXPECT_EQ(detail::laenge(f.kopf), f.laenge) << text;
    EXPECT_EQ(detail::webhook_laenge(f.kopf), f.webhook) << text;
  }
}

TEST(StatusLokal, NurLoopback) {
  const std::vector<std::pair<std::string, bool>> faelle = {
      {"127.0.0.1", true},        {"127.255.0.9", true},      {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::1%lo", true},           {"192.168.1.5", false},
      {"::ffff:192.168.1.5", false}, {"fe80::1%eth0", false}, {"128.0.0.1", false},
      {"", false},                {"localhost", false},       {"127.0.0.1:80", false},
      {"%127.0.0.1", false},      {"0.0.0.0", false},         {"::", false},
  };
  for (const auto& [adresse, lokal] : faelle) EXPECT_EQ(ist_lokale_adresse(adresse), lokal) << adresse;
}

// The sources of a running node with fixed values, so that the status text can be compared as a
// whole. The lambdas hold copies and refer to nothing in the caller, so a server may keep them
// after this function has returned.
StatusQuellen quellen_mit_knoten(std::optional<std::string> video = std::nullopt) {
  StatusQuellen q;
  q.version = "1.2.3";
  q.knoten = [] {
    KnotenStand k;
    k.geraet_id = "5b0c-aa";
    k.name = "Büro-PC";
    k.rang = 20;
    k.partner = 2;
    // One camera for each form of the status line: with a role and counts, without a role (printed
    // as a question mark), and stream only, where the true flag replaces role and counts by a
    // fixed text.
    k.kameras = {{"haustuer", false, "liest", 12, 3},
                 {"hof", false, std::nullopt, 0, 0},
                 {"klingel", true, std::nullopt, 0, 0}};
    return std::optional<KnotenStand>(k);
  };
  q.letzter_fehler = [] { return std::string("keiner"); };
  q.video = [video] { return video; };
  return q;
}

// The video line is printed only when the second argument asks for it, and then between the
// partner line and the cameras. The first check shows that a known video state alone does not
// bring it out.
TEST(StatusText, MitKnotenOhneUndMitVideozeile) {
  const StatusQuellen q = quellen_mit_knoten("laeuft");
  const std::string kameras =
      "Kamera haustuer: Rolle liest, Abrufe ok 12, gescheitert 3\n"
      "Kamera hof: Rolle ?, Abrufe ok 0, gescheitert 0\n"
      "Kamera klingel: nur Stream (Webhook), kein Abruf\n";
  const std::string kopf = "Tarnello Desktop 1.2.3\nGeraet: 5b0c-aa (Büro-PC), Rang 20\nPartner: 2\n";
  EXPECT_EQ(status_text(q), kopf + kameras + "Letzter Fehler: keiner\n");
  EXPECT_EQ(status_text(q, true), kopf + "Video: laeuft\n" + kameras + "Letzter Fehler: keiner\n");
  // A video source that has nothing to report is printed as "aus" and does not drop the line.
  EXPECT_TRUE(enthaelt(status_text(quellen_mit_knoten(), true), "\nVideo: aus\n"));
}

// Without a node a single line stands in for device, partners and cameras. The video line is
// missing too, even when it is asked for and its source has a value, so both calls must give the
// same text.
TEST(StatusText, OhneKnotenDreiZeilen) {
  StatusQuellen q = quellen_mit_knoten("laeuft");
  q.knoten = [] { return std::optional<KnotenStand>(); };
  q.letzter_fehler = [] { return std::string("12:00:01 Knoten nicht startbar: Systemfehler"); };
  const std::string erwartet =
      "Tarnello Desktop 1.2.3\nKnoten: neu startend/fehlgeschlagen\n"
      "Letzter Fehler: 12:00:01 Knoten nicht startbar: Systemfehler\n";
  EXPECT_EQ(status_text(q, false), erwartet);
  EXPECT_EQ(status_text(q, true), erwartet);
}

// ------------------------------------------------------------ over the wire

constexpr std::string_view PIN = "482915";
// The key in its hex form, as baue_webhook and baue_probe take it. webhook_token works on the
// decoded bytes instead, hence the von_hex in SetUp.
constexpr std::string_view SCHLUESSEL =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Computed at the first call and kept in a static, so the returned reference stays valid until the
// program ends.
const std::string& pin_hash() {
  // One derivation for the whole program, with a fixed salt.
  static const std::string h = hash_pin(PIN, Bytes(16, 7));
  return h;
}

// The state behind the served device, shared by the test and the server's callbacks. The callbacks
// run while the test is waiting on a socket, so they take m around the settings and records. The
// clock has its own mutex, so reading the time never waits for a callback that holds m.
struct Geraet {
  std::mutex m;
  einstellungen::Einstellungen werte{"Büro-PC", Platzierung{"unten-rechts", 40, 10, 15, 600}};
  // One entry for each save that went through; a save that throws leaves none.
  std::vector<einstellungen::Einstellungen> angewandt;
  int neustarts = 0;
  bool speichern_scheitert = false;
  // Camera and duration of each show the webhook asked for, entered whatever zeige_ergebnis then
  // answers.
  std::vector<std::pair<std::string, int>> gezeigt;
  // What the show reports back to the webhook: true becomes 200, false 404 and an empty value 503.
  std::optional<bool> zeige_ergebnis = true;
  // The monotonic clock of the server; it moves only when the test moves it.
  std::mutex uhr_m;
  double jetzt = 500.0;
  double uhr() {
    std::lock_guard<std::mutex> l(uhr_m);
    return jetzt;
  }
  void vorstellen(double s) {
    std::lock_guard<std::mutex> l(uhr_m);
    jetzt += s;
  }
};

// Runs a real server on a loopback port, with the settings page and the webhook bound to one
// Geraet. Tests send raw HTTP, most of them through frage, and then look at the Geraet, the
// collected answers and the log. SetUp fills the secret store before the server starts, and
// TearDown stops the server before it gives the store up.
class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nutze_geheimnis_speicher(std::map<std::string, std::string>{{"pin_hash", pin_hash()}});
    // The callbacks hold a shared_ptr of their own, so the state lives as long as any copy of the
    // options or the server that uses it.
    auto g = geraet;
    WebOberflaeche teile;
    teile.lies = [g] {
      std::lock_guard<std::mutex> l(g->m);
      return g->werte;
    };
    teile.anwenden = [g](const einstellungen::Einstellungen& neu) {
      std::lock_guard<std::mutex> l(g->m);
      // Throws before anything is changed, so a failed save leaves both werte and angewandt as
      // they were. The text is looked for later: it must reach neither an answer nor the log.
      if (g->speichern_scheitert) throw std::runtime_error("Platte voll");
      g->werte = neu;
      g->angewandt.push_back(neu);
    };
    teile.bei_namensaenderung = [g] {
      std::lock_guard<std::mutex> l(g->m);
      ++g->neustarts;
    };
    StatusServerOptionen o;
    o.adresse = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test programs can run side by side. The real
    // number is known only from server->port().
    o.port = 0;
    o.einstellungen = baue_weboberflaeche(std::move(teile));
    o.webhook = baue_webhook(SCHLUESSEL, [g](const std::string& kamera, int dauer) {
      std::lock_guard<std::mutex> l(g->m);
      g->gezeigt.emplace_back(kamera, dauer);
      return g->zeige_ergebnis;
    });
    o.uhr = [g] { return g->uhr(); };
    // Kept so that neu_starten can begin from the same options.
    optionen = o;
    server = starte_status_server(quellen_mit_knoten(), o);
    ASSERT_TRUE(server);
    // What a caller has to send in X-Tarnello-Token; it is derived from the key and is not the key
    // itself.
    token = webhook_token(*von_hex(SCHLUESSEL));
  }
  // The same device served with changed options.
  void neu_starten(const std::function<void(StatusServerOptionen&)>& aendern) {
    // The old server ends before the new one starts, and the change is made on a copy, so optionen
    // keeps its first values. Port 0 applies again: the new server may have another port, and a
    // string built from host() before this call must be built anew.
    server.reset();
    StatusServerOptionen o = optionen;
    aendern(o);
    server = starte_status_server(quellen_mit_knoten(), o);
    ASSERT_TRUE(server);
  }
  // Takes the lock because the webhook callback may be appending at the same moment.
  std::size_t gezeigt() {
    std::lock_guard<std::mutex> l(geraet->m);
    return geraet->gezeigt.size();
  }
  void TearDown() override {
    server.reset();
    nutze_geheimnis_speicher(std::nullopt);
  }

  std::string frage(const std::string& roh, const char* von = "127.0.0.1") {
    Klient k(server->port(), von);
    k.sende(roh);
    std::string a = k.lies_alles();
    antworten += a;
    return a;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  // Sends a form as a browser on the page itself would, with an Origin that matches the Host.
  // Extra header lines must each end in CRLF, because the blank line follows them directly.
  std::string formular_post(const std::string& rumpf, const std::string& extra = "") {
    return frage("POST /einstellungen HTTP/1.1\r\nHost: " + host() +
                 "\r\nOrigin: http://" + host() +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(rumpf.size()) + "\r\n" + extra + "\r\n" + rumpf);
  }
  // Adds no length of its own: the caller puts Content-Length, the token and anything else into
  // kopf, each line ending in CRLF. That leaves room for headers that contradict the body.
  std::string zeige(const std::string& methode, const std::string& ziel, const std::string& kopf,
                    const std::string& rumpf = "") {
    return frage(methode + " " + ziel + " HTTP/1.1\r\nHost: " + host() + "\r\n" + kopf + "\r\n" +
                 rumpf);
  }

  std::shared_ptr<Geraet> geraet = std::make_shared<Geraet>();
  StatusServerOptionen optionen;
  std::unique_ptr<StatusServer> server;
  std::string token;
  std::string antworten;  // every answer of the test, for the secret check
  // A member exists before SetUp runs, so the lines of the server's start are captured too.
  log::Mitschnitt mitschnitt;
};

TEST_F(StatusServerTest, StatusseiteUndVideozeileNurLokalUndMitErlaubtemHost) {
  struct Fall {
    std::string host;
    const char* von;
    bool video;
  };
  // The port in the Host header is not compared with the server's own: localhost:8765 is accepted
  // on whatever port the system picked.
  const std::vector<Fall> faelle = {
      {"127.0.0.1", "127.0.0.1", true},
      {"localhost:8765", "127.0.0.2", true},
      {"buero-pc.local", "127.0.0.1", true},
      // A page that rebinds its own name to 127.0.0.1 must not learn when
      // the overlay shows.
      {"angreifer.example.com", "127.0.0.1", false},
      {"", "127.0.0.1", false},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.host);
    // An empty host stands for a request without a Host header, not for a header with an empty
    // value.
    const std::string kopf = f.host.empty() ? "" : "Host: " + f.host + "\r\n";
    const std::string a = frage("GET /status?x=1 HTTP/1.0\r\n" + kopf + "\r\n", f.von);
    EXPECT_EQ(status_von(a), 200) << a;
    EXPECT_TRUE(enthaelt(a, "\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_TRUE(enthaelt(a, "\r\nConnection: close\r\n"));
    EXPECT_TRUE(enthaelt(koerper(a), "Geraet: 5b0c-aa (Büro-PC), Rang 20\n"));
    // The page itself is answered with 200 in every case; only the presence of the video line
    // depends on the caller.
    EXPECT_EQ(enthaelt(koerper(a), "\nVideo: aus\n"), f.video);
  }

  // The same request judged as from another machine of the LAN.
  StatusServerOptionen o;
  o.adresse = "127.0.0.1";
  o.port = 0;
  std::vector<std::string> gesehen;
  std::mutex m;
  o.ist_lokal = [&](std::string_view adresse) {
    std::lock_guard<std::mutex> l(m);
    gesehen.emplace_back(adresse);
    return false;
  };
  // Declared after gesehen and m, and therefore destroyed before them: the check of this server
  // refers to both.
  auto fern = starte_status_server(quellen_mit_knoten(), o);
  ASSERT_TRUE(fern);
  Klient k(fern->port());
  k.sende("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string a = k.lies_alles();
  EXPECT_EQ(status_von(a), 200);
  EXPECT_FALSE(enthaelt(a, "Video:"));
  // Asked exactly once for the request, with the bare address and no port.
  EXPECT_EQ(gesehen, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(StatusServerTest, StandardantwortenUndBelegterPort) {
  EXPECT_EQ(status_von(frage("GET /Status HTTP/1.1\r\nHost: pc\r\n\r\n")), 404);
  EXPECT_EQ(status_von(frage("GET /status/ HTTP/1.1\r\nHost: pc\r\n\r\n")), 404);
  EXPECT_EQ(status_von(frage("PUT /status HTTP/1.1\r\nHost: pc\r\nContent-Length: 0\r\n\r\n")), 501);
  EXPECT_EQ(status_von(frage("GET /status HTTP/1.1\r\n\r\n")), 200);  // whatever the Host

  StatusServerOptionen o;
  o.adresse = "127.0.0.1";
  // The port of the running server, so the second start has to fail. It reports that by an empty
  // pointer and one warning that names only the kind of error, and it does not throw.
  o.port = server->port();
  EXPECT_FALSE(starte_status_server(quellen_mit_knoten(), o));
  const std::string erwartet =
      "Status-Server auf Port " + std::to_string(o.port) + " nicht startbar: ServerFehler";
  bool gefunden = false;
  for (const auto& e : mitschnitt.eintraege())
    gefunden = gefunden || (e.stufe == log::Stufe::warnung && e.text == erwartet);
  EXPECT_TRUE(gefunden) << mitschnitt.alles();
}

TEST_F(StatusServerTest, EinstellungenSeiteUndSpeichernMitPinAusDemSchluesselbund) {
  const std::string seite = frage("GET /einstellungen HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(status_von(seite), 200) << seite;
  EXPECT_TRUE(enthaelt(seite, "Content-Security-Policy: default-src 'none'"));
  EXPECT_TRUE(enthaelt(koerper(seite), "Büro-PC"));
  // Even reading the page is refused under a foreign Host, unlike /status, which merely leaves a
  // line out.
  EXPECT_EQ(status_von(frage("GET /einstellungen HTTP/1.1\r\nHost: evil.example.com\r\n\r\n")), 403);

  // Ends in "pin=" so that each request only has to append the PIN it tries.
  const std::string felder =
      "name=Wohnzimmer&ecke=oben-links&groesse_prozent=30&nachlauf_s=5&mindestens_s=10&"
      "hoechstens_s=300&pin=";
  const std::string falsch = formular_post(felder + "000000");
  EXPECT_EQ(status_von(falsch), 403) << falsch;
  // The first miss leaves 4 tries, so the right PIN that follows is still accepted.
  EXPECT_TRUE(enthaelt(koerper(falsch), "Die PIN stimmt nicht. Es bleiben noch 4 Versuche."));

  const std::string richtig = formular_post(felder + std::string(PIN));
  EXPECT_EQ(status_von(richtig), 200) << richtig;
  EXPECT_TRUE(enthaelt(koerper(richtig), "Gespeichert."));
  {
    std::lock_guard<std::mutex> l(geraet->m);
    // One entry after two requests: the one with the wrong PIN changed nothing.
    ASSERT_EQ(geraet->angewandt.size(), 1u);
    EXPECT_EQ(geraet->angewandt[0],
              (einstellungen::Einstellungen{"Wohnzimmer", Platzierung{"oben-links", 30, 5, 10, 300}}));
    // The name went from Büro-PC to Wohnzimmer, which asks for one restart of the node.
    EXPECT_EQ(geraet->neustarts, 1);
  }

  // A PIN set later by the setup program applies at the next request.
  setze_geheimnis("pin_hash", hash_pin("111111", Bytes(16, 9)));
  const std::string felder2 =
      "name=Wohnzimmer&ecke=unten-links&groesse_prozent=30&nachlauf_s=5&mindestens_s=10&"
      "hoechstens_s=300&pin=";
  // The server was not restarted, yet the old PIN is refused at once: the hash is looked up for
  // each request and not kept from the start.
  EXPECT_EQ(status_von(formular_post(felder2 + std::string(PIN))), 403);
  EXPECT_EQ(status_von(formular_post(felder2 + "111111")), 200);
  {
    std::lock_guard<std::mutex> l(geraet->m);
    EXPECT_EQ(geraet->werte.platzierung.ecke, "unten-links");
    EXPECT_EQ(geraet->neustarts, 1);  // same name: no restart
    geraet->speichern_scheitert = true;
  }
  // The name changes here, but the save throws, so the answer is 500 and the restart count stays
  // at 1. A restart may follow only a save that succeeded.
  const std::string gescheitert = formular_post(
      "name=Keller&ecke=unten-links&groesse_prozent=30&nachlauf_s=5&mindestens_s=10&"
      "hoechstens_s=300&pin=111111");
  EXPECT_EQ(status_von(gescheitert), 500);
  {
    std::lock_guard<std::mutex> l(geraet->m);
    EXPECT_EQ(geraet->neustarts, 1);
  }
  EXPECT_TRUE(enthaelt(mitschnitt.alles(), "Einstellungen speichern fehlgeschlagen: Fehler"));

  // Both PINs, the hash, the token, the key and the text of the exception. An error reaches the
  // log only by its kind, as the "Fehler" in the line above shows.
  for (const std::string& secret : {std::string(PIN), std::string("111111"), pin_hash(), token,
                                    std::string(SCHLUESSEL), std::string("Platte voll")}) {
    EXPECT_FALSE(enthaelt(antworten, secret)) << secret;
    EXPECT_FALSE(enthaelt(mitschnitt.alles(), secret)) << secret;
  }
}

TEST_F(StatusServerTest, EinstellungenLaengenregelnUndRumpfFrist) {
  const std::string kopf = "POST /einstellungen HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // A length that is doubled, replaced by chunked coding or absent gets 411, since the page must
  // know the size before it reads the form.
  EXPECT_EQ(status_von(frage(kopf + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc")), 411);
  EXPECT_EQ(status_von(frage(kopf + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")), 411);
  EXPECT_EQ(status_von(frage(kopf + "\r\n")), 411);
  // Refused before any body byte: the announced body is never sent.
  EXPECT_EQ(status_von(frage(kopf + "Content-Length: 4097\r\n\r\n")), 413);

  // A body that is not complete in time is answered 408 and not applied.
  // The deadline itself is the frame's (its own tests move a clock through
  // it); here it is 0, so a body still missing at the end of the head is
  // given up at once, without another byte.
  neu_starten([](StatusServerOptionen& o) { o.rumpf_frist_s = 0; });
  // Built again and not taken from kopf, because the restart may have changed the port in the
  // Host.
  const std::string h = "POST /einstellungen HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" +
                        host() + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  Klient k(server->port());
  // Announces 10 bytes and sends 5, then stays silent with the connection open.
  k.sende(h + "Content-Length: 10\r\n\r\n12345");
  bool zu = false;
  const std::string a = k.lies_alles(&zu);
  EXPECT_TRUE(zu);
  EXPECT_EQ(status_von(a), 408) << a;
  EXPECT_TRUE(enthaelt(a, "\r\nConnection: close\r\n"));
  std::lock_guard<std::mutex> l(geraet->m);
  EXPECT_TRUE(geraet->angewandt.empty());
}

// What the wire must carry for an answer after its status line: Content-Type,
// the answer's headers in their order, Content-Length, Connection: close.
std::string ohne_statuszeile(const Antwort& a) {
  std::string t = "Content-Type: " + a.typ + "\r\n";
  for (const auto& [name, wert] : a.kopf) t += name + ": " + wert + "\r\n";
  return t + "Content-Length: " + std::to_string(a.inhalt.size()) + "\r\nConnection: close\r\n\r\n" +
         a.inhalt;
}

// Asks the endpoints directly what they answer to an unusable length and requires the same bytes
// on the wire. This holds only if the HTTP layer passes a broken Content-Length on as -1 and does
// not refuse the request with an answer of its own.
TEST_F(StatusServerTest, KaputteInhaltslaengeErreichtDieLaengenregelnDerEndpunkte) {
  const std::string typ = "application/x-www-form-urlencoded";
  const std::string origin = "http://" + host();
  const std::string t = "X-Tarnello-Token: " + token + "\r\n";
  const Antwort einst = *optionen.einstellungen->vorab(host(), origin, typ, -1);
  const Antwort hook = optionen.webhook->verarbeite("POST", "/zeige?kamera=klingel", host(), token, -1);
  const Antwort status{200, "text/plain; charset=utf-8", status_text(quellen_mit_knoten(), true), {}};
  ASSERT_EQ(einst.status, 411);
  ASSERT_EQ(hook.status, 411);
  // The fourth value has twenty digits and exceeds a long long. The last one carries a line break,
  // so it arrives as two Content-Length headers, 5 and 6.
  for (const std::string laenge : {"+5", "abc", "-1", "99999999999999999999", "5\r\nContent-Length: 6"}) {
    const std::string cl = "Content-Length: " + laenge + "\r\n";
    SCOPED_TRACE(cl);
    struct Fall {
      std::string roh;
      const Antwort& erwartet;
    };
    const std::vector<Fall> faelle = {
        {"POST /einstellungen HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin +
             "\r\nContent-Type: " + typ + "\r\n" + cl + "\r\nhallo",
         einst},
        {"POST /zeige?kamera=klingel HTTP/1.1\r\nHost: " + host() + "\r\n" + t + cl + "\r\nhallo", hook},
        {"GET /status HTTP/1.1\r\nHost: " + host() + "\r\n" + cl + "\r\n", status},
    };
    for (const Fall& f : faelle) {
      const std::string a = frage(f.roh);
      EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(f.erwartet.status) + " ", 0), 0u) << a;
      // Compares everything after the status line, so a header that is added, lost or moved fails
      // as well. /status has no use for a body and stays at 200 with its full text.
      EXPECT_EQ(a.substr(a.find("\r\n") + 2), ohne_statuszeile(f.erwartet)) << a;
    }
  }
  // Counts the direct call to verarbeite above too: an unusable length is refused before the show
  // is reached.
  EXPECT_EQ(gezeigt(), 0u);
}

TEST_F(StatusServerTest, WebhookAntwortet200AuchWennDerVerworfeneRumpfSpaetOderNieKommt) {
  // The camera is shown from the head alone; a caller that got no answer
  // would retry and announce it once more.
  neu_starten([](StatusServerOptionen& o) { o.pruef_takt_s = 0.005; });
  for (bool rest_kommt : {false, true}) {
    SCOPED_TRACE(rest_kommt);
    // The list keeps the show of the first round, so the second has to wait for one more entry and
    // not for any entry.
    const std::size_t vorher = gezeigt();
    Klient k(server->port());
    k.sende("POST /zeige?kamera=klingel&dauer=7 HTTP/1.1\r\nHost: " + host() +
            "\r\nX-Tarnello-Token: " + token + "\r\nContent-Length: 10\r\n\r\n12345");
    // The show proves that the head has been read. Were the clock moved earlier, the wait for the
    // body could begin at the new time, and its deadline would never pass because the clock stands
    // still otherwise.
    ASSERT_TRUE(testhilfe::warte_bis([&] { return gezeigt() > vorher; }));
    geraet->vorstellen(WEB_RUMPF_FRIST_S + 0.5);
    // Five bytes complete the announced ten, but only after the deadline; in the other round they
    // never come. Both must end in the same answer.
    if (rest_kommt) k.sende("67890");
    bool zu = false;
    const std::string a = k.lies_alles(&zu);
    EXPECT_TRUE(zu);
    EXPECT_EQ(status_von(a), 200) << a;
    EXPECT_EQ(koerper(a), "ok dauer=7");
  }
  std::lock_guard<std::mutex> l(geraet->m);
  // One entry for each round: the late rest of a body does not show the camera a second time.
  EXPECT_EQ(geraet->gezeigt,
            (std::vector<std::pair<std::string, int>>{{"klingel", 7}, {"klingel", 7}}));
}

TEST_F(StatusServerTest, TroepfelndeKoepfeHaltenDasGeraetNichtBesetzt) {
  std::vector<std::unique_ptr<Klient>> troepfler;
  for (int i = 0; i < STATUS_MAX_VERBINDUNGEN; ++i) {
    troepfler.push_back(std::make_unique<Klient>(server->port(), i < 8 ? "127.0.0.1" : "127.0.0.2"));
    troepfler.back()->sende("GET /sta");
  }
  {
    // All places are taken, so every trickler's head deadline runs; a new
    // connection displaces the oldest trickler and is answered.
    Klient k(server->port(), "127.0.0.3");
    k.sende("GET /status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    bool zu = false;
    EXPECT_EQ(status_von(k.lies_alles(&zu)), 200);
    EXPECT_TRUE(zu);
  }
  // One byte each well within the read limit, but past the head deadline.
  geraet->vorstellen(6);
  for (auto& t : troepfler) t->sende("t");
  // Together with the 6 seconds before, the clock has moved by WEB_KOPF_FRIST_S + 1. The byte sent
  // in between must not have extended the deadline, which runs for the head as a whole.
  geraet->vorstellen(WEB_KOPF_FRIST_S - 5);
  for (auto& t : troepfler) t->sende("u");
  for (auto& t : troepfler) {
    bool zu = false;
    // Closed without a single byte of answer, the displaced connection as well as those that ran
    // out of time.
    EXPECT_EQ(t->lies_alles(&zu), "");
    EXPECT_TRUE(zu);
  }
  troepfler.clear();
  // The places come back once the connection threads have ended.
  EXPECT_TRUE(testhilfe::warte_bis(
      [&] { return status_von(frage("GET /status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n")) == 200; },
      10.0, 0.02));
}

TEST_F(StatusServerTest, WebhookEndeZuEnde) {
  const std::string t = "X-Tarnello-Token: " + token + "\r\n";
  struct Fall {
    std::string methode, ziel, kopf, rumpf;
    int status;
  };
  // The token is judged before the parameters: /zeige without a camera but with a wrong token is
  // 403, not 400. A body is accepted and dropped, and a missing length is fine, but an unclear or
  // too large one is refused.
  const std::vector<Fall> faelle = {
      {"POST", "/zeige?kamera=klingel&dauer=5", t, "", 200},
      {"POST", "/zeige?kamera=klingel", t + "Content-Length: 10\r\n", "0123456789", 200},
      {"POST", "/zeige?kamera=klingel", t + "Content-Length: 0\r\n", "", 200},
      {"GET", "/zeige?kamera=klingel", t, "", 405},
      {"POST", "/zeige?kamera=klingel", t + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 411},
      {"POST", "/zeige?kamera=klingel", t + "Content-Length: 1\r\nContent-Length: 1\r\n", "x", 411},
      {"POST", "/zeige?kamera=klingel", t + "Content-Length: 4097\r\n", "", 413},
      {"POST", "/zeige?kamera=klingel&dauer=0", t, "", 400},
      {"POST", "/zeige", "X-Tarnello-Token: falsch\r\n", "", 403},
      {"POST", "/zeige?kamera=klingel", "", "", 403},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.methode + " " + f.ziel + " " + f.kopf);
    const std::string a = zeige(f.methode, f.ziel, f.kopf, f.rumpf);
    EXPECT_EQ(status_von(a), f.status) << a;
    if (f.status == 405) {
      EXPECT_TRUE(enthaelt(a, "\r\nAllow: POST\r\n"));
    }
  }
  {
    std::lock_guard<std::mutex> l(geraet->m);
    // Of the ten requests only the three answered with 200 reached the show. The first brought its
    // 5 seconds along; the others named no duration and got 30.
    EXPECT_EQ(geraet->gezeigt, (std::vector<std::pair<std::string, int>>{
                                   {"klingel", 5}, {"klingel", 30}, {"klingel", 30}}));
    geraet->zeige_ergebnis = false;
  }
  EXPECT_EQ(status_von(zeige("POST", "/zeige?kamera=hof", t)), 404);
  {
    std::lock_guard<std::mutex> l(geraet->m);
    geraet->zeige_ergebnis = std::nullopt;
  }
  EXPECT_EQ(status_von(zeige("POST", "/zeige?kamera=klingel", t)), 503);
  EXPECT_FALSE(enthaelt(antworten, token));
  EXPECT_FALSE(enthaelt(antworten, SCHLUESSEL));
  EXPECT_FALSE(enthaelt(mitschnitt.alles(), token));
  // A key that cannot be used is refused when the webhook is built, not at the first request.
  EXPECT_THROW(baue_webhook("abc", {}), TokenFehler);
}

// The test show over real sockets: only from this PC, with the token, and
// a server without it knows no such path.
TEST_F(StatusServerTest, ProbeNurVonDiesemPcMitToken) {
  const std::string t = "X-Tarnello-Token: " + token + "\r\n";
  // The fixture's server was built without the test show, so the path is unknown even with the
  // right token.
  EXPECT_EQ(status_von(zeige("POST", "/probe", t)), 404);
  std::vector<int> gezeigt;
  std::mutex m;
  bool lokal = true;
  std::optional<bool> ergebnis = true;
  neu_starten([&](StatusServerOptionen& o) {
    // The test show is given the webhook's zaehler and the same key, so one token opens both
    // paths.
    o.probe = baue_probe(SCHLUESSEL, o.webhook->zaehler(), [&](int d) {
      std::lock_guard<std::mutex> l(m);
      gezeigt.push_back(d);
      return ergebnis;
    });
    o.ist_lokal = [&](std::string_view) {
      std::lock_guard<std::mutex> l(m);
      return lokal;
    };
  });
  EXPECT_EQ(status_von(zeige("POST", "/probe?dauer=15", t)), 200);
  // Without dauer the test show runs 15 seconds, not the 30 of the webhook, and a small body is
  // dropped here too.
  EXPECT_EQ(status_von(zeige("POST", "/probe", t + "Content-Length: 3\r\n", "abc")), 200);
  EXPECT_EQ(status_von(zeige("POST", "/probe?dauer=61", t)), 400);
  EXPECT_EQ(status_von(zeige("POST", "/probe", "X-Tarnello-Token: falsch\r\n")), 403);
  {
    std::lock_guard<std::mutex> l(m);
    ergebnis = std::nullopt;
  }
  EXPECT_EQ(status_von(zeige("POST", "/probe", t)), 503);
  {
    std::lock_guard<std::mutex> l(m);
    lokal = false;
  }
  // The token is still right; only the origin of the connection has changed, and that alone is
  // enough for the refusal.
  EXPECT_EQ(status_von(zeige("POST", "/probe", t)), 403);
  {
    std::lock_guard<std::mutex> l(m);
    // The given 15, the default 15, and the default of the call answered with 503, which did reach
    // the show. The calls answered with 400 and 403 never got that far.
    EXPECT_EQ(gezeigt, (std::vector<int>{15, 15, 15}));
  }
  EXPECT_TRUE(geraet->gezeigt.empty());  // the group's show heard nothing of it
  EXPECT_FALSE(enthaelt(antworten, token));
  EXPECT_THROW(baue_probe("abc", nullptr, {}), TokenFehler);
}

TEST_F(StatusServerTest, NamensaenderungDieNichtEingereihtWerdenKannGiltAlsGespeichert) {
  StatusServerOptionen o;
  o.adresse = "127.0.0.1";
  o.port = 0;
  auto g = geraet;
  WebOberflaeche teile;
  teile.lies = [g] {
    std::lock_guard<std::mutex> l(g->m);
    return g->werte;
  };
  teile.anwenden = [g](const einstellungen::Einstellungen& neu) {
    std::lock_guard<std::mutex> l(g->m);
    g->werte = neu;
  };
  // Stands for a restart that cannot be queued. The settings are already saved at this point, so
  // the error may only be logged and must not turn the answer into a failure.
  teile.bei_namensaenderung = [] { throw std::runtime_error("voll"); };
  // Gives the hash directly; the pages built in SetUp leave this out and take it from the secret
  // store.
  teile.pin_hash = [] { return std::optional<std::string>(pin_hash()); };
  o.einstellungen = baue_weboberflaeche(std::move(teile));
  auto s = starte_status_server(quellen_mit_knoten(), o);
  ASSERT_TRUE(s);
  const std::string h = "127.0.0.1:" + std::to_string(s->port());
  const std::string rumpf =
      "name=Keller&ecke=oben-links&groesse_prozent=30&nachlauf_s=5&mindestens_s=10&"
      "hoechstens_s=300&pin=" + std::string(PIN);
  Klient k(s->port());
  // Sent without an Origin header. The answer is still 200, so a missing Origin alone is no reason
  // to refuse.
  k.sende("POST /einstellungen HTTP/1.1\r\nHost: " + h +
          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(rumpf.size()) + "\r\n\r\n" + rumpf);
  const std::string a = k.lies_alles();
  EXPECT_EQ(status_von(a), 200) << a;
  EXPECT_TRUE(enthaelt(mitschnitt.alles(),
                       "Knoten-Neustart nach Namensaenderung konnte nicht eingereiht werden"));
  std::lock_guard<std::mutex> l(geraet->m);
  EXPECT_EQ(geraet->werte.name, "Keller");
}

}  // namespace
}  // namespace tarnello
