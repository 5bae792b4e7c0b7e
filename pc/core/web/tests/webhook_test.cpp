/*
 * Checks the two token-protected display routes without a network: how their request targets are
 * parsed, how wrong tokens are counted and locked out, and how a request is decided from the Host
 * down to the callback. Time comes from a clock moved by hand, so lock-outs need no waiting. The
 * device fixtures join clock, counter, handler and a recording callback, so a test can preset the
 * callback's result and then see both the answer and whether anything was shown. The table tests
 * build a new device for each row; the lock-out tests keep one device and depend on the order of
 * their calls.
 */
#include "core/web/webhook.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/konfig/geraeteregeln.h"
#include "core/basis/krypto.h"
#include "core/basis/log.h"

namespace tarnello::webhook {
namespace {

using namespace std::string_literals;

TEST(Ziel, Gueltig) {
  struct Fall {
    std::string ziel;
    Ziel erwartet;
  };
  // A missing dauer gives 30 s. Zero-padding is accepted up to four digits, so 0600 is 600. Name
  // and value part at the first equals sign, which keeps a=b whole as a camera id. Repeating a
  // name is an error for kamera and dauer but not for an ignored name such as x.
  const std::vector<Fall> faelle = {
      {"/zeige?kamera=k1", {"k1", 30}},
      {"/zeige?dauer=600&kamera=k1", {"k1", 600}},
      {"/zeige?kamera=k1&dauer=1", {"k1", 1}},
      {"/zeige?kamera=k1&dauer=030", {"k1", 30}},
      {"/zeige?kamera=k1&dauer=0600", {"k1", 600}},
      {"/zeige?kamera=k%31&dauer=%35", {"k1", 5}},
      {"/zeige?kamera=a+b", {"a b", 30}},
      {"/zeige?kamera=k1&x=1&dauer=7", {"k1", 7}},
      {"/zeige?x=1&x=2&kamera=k1", {"k1", 30}},
      {"/zeige?&&kamera=k1&&", {"k1", 30}},
      {"/zeige?kamera=a=b", {"a=b", 30}},
      {"/zeige?kamera=K%C3%BCche", {"K\xC3\xBC" "che", 30}},
      {"/zeige?kamera=%3Cscript%3E", {"<script>", 30}},
  };
  for (const auto& f : faelle) {
    const ZielErgebnis r = lies_ziel(f.ziel);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(r.ziel) << f.ziel;
    EXPECT_EQ(*r.ziel, f.erwartet) << f.ziel;
  }
}

TEST(Ziel, Fehler) {
  struct Fall {
    std::string ziel;
    int status;
  };
  // 404 means the path differs, 400 that the query fails under the right path. An encoded question
  // mark does not separate, so /zeige%3Fkamera=k1 is one long unknown path. The duration +5 fails
  // because the plus decodes to a blank, %2B5 because it decodes to a plus sign, and 00030 because
  // it has five digits. A bad escape in the ignored parameter x still spoils the whole query.
  const std::vector<Fall> faelle = {
      {"/zeige2?kamera=k1", 404},
      {"/zeige/?kamera=k1", 404},
      {"/Zeige?kamera=k1", 404},
      {"/zeige%3Fkamera=k1", 404},
      {"", 404},
      {"zeige?kamera=k1", 404},
      {"/zeige", 400},
      {"/zeige?", 400},
      {"/zeige?kamera=", 400},
      {"/zeige?kamera", 400},
      {"/zeige?dauer=5", 400},
      {"/zeige?kamera=k1&kamera=k2", 400},
      {"/zeige?kamera=k1&kamera=k1", 400},
      {"/zeige?kamera=k1&dauer=5&dauer=5", 400},
      {"/zeige?kamera=k1&%64auer=5&dauer=5", 400},  // repeated after decoding
      {"/zeige?kamera=k1&dauer=00030", 400},
      {"/zeige?kamera=k1&dauer=0", 400},
      {"/zeige?kamera=k1&dauer=601", 400},
      {"/zeige?kamera=k1&dauer=", 400},
      {"/zeige?kamera=k1&dauer", 400},
      {"/zeige?kamera=k1&dauer=-5", 400},
      {"/zeige?kamera=k1&dauer=5.5", 400},
      {"/zeige?kamera=k1&dauer=abc", 400},
      {"/zeige?kamera=k1&dauer=%2B5", 400},
      {"/zeige?kamera=k1&dauer=+5", 400},
      {"/zeige?kamera=k1&dauer=99999999999999999999", 400},
      {"/zeige?kamera=%zz", 400},
      {"/zeige?kamera=%ff", 400},
      {"/zeige?kamera=k1&x=%zz", 400},
      {"/zeige?kamera=k1&%=1", 400},
      {"/zeige?kamera=%4", 400},
      {"/zeige?kamera=%ED%A0%80", 400},  // surrogate
      {"/zeige?kamera=\xFF", 400},
  };
  for (const auto& f : faelle) {
    const ZielErgebnis r = lies_ziel(f.ziel);
    EXPECT_FALSE(r.ziel) << f.ziel;
    EXPECT_EQ(r.status, f.status) << f.ziel;
  }
}

// A clock that stands still until plus moves it. The time sits behind a shared pointer that fn
// captures by value, so a counter holding the function sees later steps and does not depend on the
// lifetime of this object. Because plus is a separate load and store, one thread at a time may
// call it; reads may come from several.
struct Uhr {
  std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(5000.0);
  Fehlzaehler::Uhr fn() const {
    return [t = t] { return t->load(); };
  }
  void plus(double s) { t->store(t->load() + s); }
};

// The first 19 entries fall at 5000 to 5054 and the twentieth at 5057. The oldest is then 57 s old
// and still inside the window, so the lock runs until 5117.
TEST(Zaehler, ZwanzigImFensterSperrenEineMinute) {
  Uhr uhr;
  Fehlzaehler z(uhr.fn());
  for (int i = 0; i < 19; ++i) {
    z.falsch();
    uhr.plus(3.0);  // 19 entries over 57 s
  }
  EXPECT_EQ(z.rest_s(), 0);
  z.falsch();
  EXPECT_EQ(z.rest_s(), 60);
  uhr.plus(0.2);
  // 59.8 s are left. Rounding up keeps a client that waits the stated time from coming back too
  // early.
  EXPECT_EQ(z.rest_s(), 60) << "aufgerundet";
  uhr.plus(59.0);
  // 0.8 s are left, which must still read as 1, since 0 means open.
  EXPECT_EQ(z.rest_s(), 1);
  uhr.plus(0.8);
  EXPECT_EQ(z.rest_s(), 0);
  // Setting the lock emptied the list, so this is entry 1 of 20. Had the old entries stayed, the
  // earlier ones still inside the window would count towards a new lock.
  z.falsch();
  EXPECT_EQ(z.rest_s(), 0) << "nach der Sperre beginnt die Zaehlung neu";
}

TEST(Zaehler, AlteEintraegeFallenAusDemFenster) {
  Uhr uhr;
  Fehlzaehler z(uhr.fn());
  for (int i = 0; i < 19; ++i) z.falsch();
  // 60.5 s puts all 19 entries beyond the window, so the next failure stands alone instead of
  // being the twentieth.
  uhr.plus(60.5);
  z.falsch();
  EXPECT_EQ(z.rest_s(), 0);
  // exactly 60 s apart still counts inside the window
  Fehlzaehler y(uhr.fn());
  y.falsch();
  // The steps 60.5 and 60.0 are exact in binary, so the age of the first entry is exactly 60 and
  // the edge itself is tested, free of rounding. That entry must survive for the 19 that follow to
  // make 20.
  uhr.plus(60.0);
  for (int i = 0; i < 19; ++i) y.falsch();
  EXPECT_EQ(y.rest_s(), 60);
}

// The clock never moves here, so no entry can age out and the outcome depends on the number of
// calls alone. A single lost count would leave the run of 20 open, and a single double count would
// lock the run of 19.
TEST(Zaehler, Gleichzeitig) {
  for (int gesamt : {19, 20}) {
    Uhr uhr;
    Fehlzaehler z(uhr.fn());
    std::vector<std::thread> faeden;
    std::atomic<int> naechster{0};
    for (int f = 0; f < 4; ++f)
      faeden.emplace_back([&] {
        // Each thread draws a ticket before it calls, which makes the total exactly gesamt however
        // the threads interleave. The tickets drawn beyond it just end the loops.
        while (naechster.fetch_add(1) < gesamt) {
          z.falsch();
          (void)z.rest_s();
        }
      });
    // The result may be read only after the joins, once the last call has finished.
    for (auto& t : faeden) t.join();
    EXPECT_EQ(z.rest_s(), gesamt == 20 ? 60 : 0) << gesamt;
  }
}

// --- Webhook ---

const std::string& token() {
  // Built once and returned by reference, so string views of it stay valid for the whole run.
  static const std::string t = webhook_token(Bytes(32, 0x42));
  return t;
}
constexpr std::string_view HOST = "192.168.1.5:8765";

struct Aufruf {
  std::string kamera;
  int dauer;
};

// The members initialise in the order they are declared: the counter needs the clock, and the hook
// needs the counter. The callback captures this, so a device has to stay where it was built; the
// mutex member already rules out copying and moving.
struct Geraet {
  Uhr uhr;
  std::shared_ptr<Fehlzaehler> zaehler = std::make_shared<Fehlzaehler>(uhr.fn());
  // What the callback reports: true for shown, false for an unknown camera, absent when the device
  // cannot take it now. Tests set it before the call.
  std::optional<bool> ergebnis = true;
  std::vector<Aufruf> aufrufe;
  std::mutex m;
  Webhook hook{token(),
               [this](const std::string& k, int d) {
                 std::lock_guard g(m);
                 aufrufe.push_back({k, d});
                 return ergebnis;
               },
               zaehler};
};

// The rows pin the order of the checks as well as their answers. GET with a wrong token gets 403
// and not 405, so a caller without the token learns nothing about methods or paths. An unknown
// camera counts as gezeigt because the callback itself reports it and so must have been reached.
TEST(Webhook, Schritte) {
  using O = std::optional<std::string_view>;
  const std::string falsch = std::string(32, 'a');
  struct Fall {
    const char* warum;
    std::string methode, ziel;
    O host, tok;
    // -1 stands for a missing or unreadable Content-Length.
    long long laenge;
    bool chunked;
    std::optional<bool> ergebnis;
    int status;
    std::string text;
    std::vector<std::pair<std::string, std::string>> extra;
    bool gezeigt;
  };
  const std::vector<Fall> faelle = {
      {"ok", "POST", "/zeige?kamera=k1&dauer=45", HOST, token(), 0, false, true, 200, "ok dauer=45", {}, true},
      {"ok mit Rumpf", "POST", "/zeige?kamera=k1", HOST, token(), 4096, false, true, 200, "ok dauer=30", {}, true},
      {"fremder Host", "POST", "/zeige?kamera=k1", O("evil.com"), token(), 0, false, true, 403, "abgelehnt", {}, false},
      {"kein Host", "POST", "/zeige?kamera=k1", O(), token(), 0, false, true, 403, "abgelehnt", {}, false},
      {"falsches Token", "POST", "/zeige?kamera=k1", HOST, O(falsch), 0, false, true, 403, "abgelehnt", {}, false},
      {"kein Token", "POST", "/zeige?kamera=k1", HOST, O(), 0, false, true, 403, "abgelehnt", {}, false},
      {"Token gross", "POST", "/zeige?kamera=k1", HOST, O("A" + token().substr(1)), 0, false, true, 403, "abgelehnt", {}, false},
      {"GET falsches Token", "GET", "/zeige?kamera=k1", HOST, O(falsch), 0, false, true, 403, "abgelehnt", {}, false},
      {"GET", "GET", "/zeige?kamera=k1", HOST, token(), 0, false, true, 405, "nur POST", {{"Allow", "POST"}}, false},
      {"post klein", "post", "/zeige?kamera=k1", HOST, token(), 0, false, true, 405, "nur POST", {{"Allow", "POST"}}, false},
      {"chunked", "POST", "/zeige?kamera=k1", HOST, token(), 0, true, true, 411, "Content-Length fehlt oder ist ungueltig", {}, false},
      {"Laenge ungueltig", "POST", "/zeige?kamera=k1", HOST, token(), -1, false, true, 411, "Content-Length fehlt oder ist ungueltig", {}, false},
      {"zu gross", "POST", "/zeige?kamera=k1", HOST, token(), 5000, false, true, 413, "zu gross", {}, false},
      {"Pfad", "POST", "/zeige2?kamera=k1", HOST, token(), 0, false, true, 404, "unbekannt", {}, false},
      {"Parameter", "POST", "/zeige?kamera=k1&dauer=0", HOST, token(), 0, false, true, 400, "Parameter ungueltig", {}, false},
      {"Neustart", "POST", "/zeige?kamera=k1", HOST, token(), 0, false, std::nullopt, 503, "Gerät startet gerade neu", {{"Retry-After", "5"}}, true},
      {"unbekannt", "POST", "/zeige?kamera=k9", HOST, token(), 0, false, false, 404, "Kamera unbekannt", {}, true},
  };
  for (const auto& f : faelle) {
    // A new device per row, since the rows with wrong tokens would otherwise add up in one
    // counter.
    Geraet g;
    g.ergebnis = f.ergebnis;
    const Antwort a = g.hook.verarbeite(f.methode, f.ziel, f.host, f.tok, f.laenge, f.chunked);
    Antwort erwartet{f.status, "text/plain; charset=utf-8", f.text,
                     {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}};
    // The comparison includes the order of the headers, and extra ones come after the two fixed
    // ones.
    for (const auto& p : f.extra) erwartet.kopf.push_back(p);
    EXPECT_EQ(a, erwartet) << f.warum;
    EXPECT_EQ(g.aufrufe.size(), f.gezeigt ? 1u : 0u) << f.warum;
  }
  Geraet g;
  g.hook.verarbeite("POST", "/zeige?dauer=600&kamera=k%31", HOST, token(), 0);
  ASSERT_EQ(g.aufrufe.size(), 1u);
  EXPECT_EQ(g.aufrufe[0].kamera, "k1");
  EXPECT_EQ(g.aufrufe[0].dauer, 600);
}

TEST(Webhook, SperreNachZwanzigFalschenToken) {
  Geraet g;
  const std::string falsch = std::string(32, '0');
  for (int i = 0; i < 19; ++i) EXPECT_EQ(g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0).status, 403);
  // The lock is tested before the failure is counted, so the call that sets it is still answered
  // with 403; 429 starts with the next one.
  EXPECT_EQ(g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0).status, 403) << "der zwanzigste";
  g.uhr.plus(0.5);
  // GET, no token and no parameters at once: the lock answers first because the token is checked
  // before method and target.
  const Antwort gesperrt = g.hook.verarbeite("GET", "/zeige", HOST, std::nullopt, 0);
  EXPECT_EQ(gesperrt.status, 429);
  EXPECT_EQ(gesperrt.inhalt, "zu viele falsche Token");
  ASSERT_EQ(gesperrt.kopf.size(), 3u);
  // The indices 0 and 1 hold the two fixed headers.
  EXPECT_EQ(gesperrt.kopf[2].first, "Retry-After");
  const int warte = std::stoi(gesperrt.kopf[2].second);
  EXPECT_GE(warte, 1);
  EXPECT_LE(warte, 60);
  // the right token is decided normally during the lock-out
  EXPECT_EQ(g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, token(), 0).status, 200);
  // A 404 from the callback shows that the request went all the way through, not just past the
  // token check.
  g.ergebnis = false;
  EXPECT_EQ(g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, token(), 0).status, 404);
  // wrong tokens during the lock-out are not counted: after it, 19 more do not lock
  g.uhr.plus(59.6);
  // The clock is now at 5060.1, just past the lock that ended at 5060. The refused call at 5000.5
  // is 59.6 s old, so had it been counted it would still be in the window and these 19 would make
  // 20.
  EXPECT_EQ(g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0).status, 403);
  for (int i = 0; i < 18; ++i) g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0);
  EXPECT_EQ(g.zaehler->rest_s(), 0);
  // a wrong Host is refused before the token is looked at and not counted
  for (int i = 0; i < 30; ++i) g.hook.verarbeite("POST", "/zeige", "evil.com", falsch, 0);
  // The counter already holds 19 entries, so even one counted request with the foreign Host would
  // have locked it.
  EXPECT_EQ(g.zaehler->rest_s(), 0);
}

TEST(Webhook, PauseVerhindertSperre) {
  Geraet g;
  const std::string falsch = "x";
  for (int i = 0; i < 19; ++i) g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0);
  g.uhr.plus(61);
  // Two calls are needed: had the 19 old entries remained, the first would still get 403 while
  // setting the lock, and only the second would show 429.
  EXPECT_EQ(g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0).status, 403);
  EXPECT_EQ(g.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0).status, 403);
}

TEST(Webhook, AusnahmeImRueckrufWirdZu503) {
  // The recording must exist before the call whose log line it is to catch.
  log::Mitschnitt mitschnitt;
  Webhook hook(token(), [](const std::string&, int) -> std::optional<bool> {
    throw std::runtime_error("kaputt");
  });
  const Antwort a = hook.verarbeite("POST", "/zeige?kamera=k1", HOST, token(), 0);
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(mitschnitt.alles().find("Webhook"), std::string::npos);
  // A hook without a callback answers like one that is restarting, instead of calling an empty
  // function.
  Webhook ohne(token(), {});
  EXPECT_EQ(ohne.verarbeite("POST", "/zeige?kamera=k1", HOST, token(), 0).status, 503);
}

TEST(Webhook, TokenErscheintNirgends) {
  log::Mitschnitt mitschnitt;
  Geraet g;
  // Differs from the token in the last place only, so an echo of a nearly right guess would be
  // noticed too.
  const std::string fast = token().substr(0, 31) + "0";
  std::vector<Antwort> antworten;
  // the token also sent as a camera id and in the path must not be echoed either
  const std::vector<std::string> ziele = {"/zeige?kamera=k1", "/zeige?kamera=" + token(),
                                          "/" + token(), "/zeige?dauer=" + token() + "&kamera=k"};
  for (const auto& z : ziele)
    for (const auto& t : {token(), fast})
      for (const char* m : {"POST", "GET"}) {
        antworten.push_back(g.hook.verarbeite(m, z, HOST, t, 0));
        antworten.push_back(g.hook.verarbeite(m, z, HOST, t, -1, true));
      }
  // The loops above made 16 calls with the wrong token, since the right one neither counts nor
  // resets. The fourth call here is therefore the twentieth failure, and from the fifth on the
  // answer is 429, so that answer is searched as well.
  for (int i = 0; i < 25; ++i) antworten.push_back(g.hook.verarbeite("POST", "/zeige", HOST, fast, 0));
  EXPECT_EQ(antworten.back().status, 429);
  for (const auto& a : antworten) {
    std::string alles = a.typ + a.inhalt;
    for (const auto& [k, v] : a.kopf) alles += k + v;
    EXPECT_EQ(alles.find(token()), std::string::npos) << a.status;
    EXPECT_EQ(alles.find(fast), std::string::npos) << a.status;
  }
  EXPECT_EQ(mitschnitt.alles().find(token()), std::string::npos);
  EXPECT_EQ(mitschnitt.alles().find(fast), std::string::npos);
}

// --- Probe: the local test show ---

TEST(Probe, Dauer) {
  // Here a missing dauer means 15 and the upper limit is 60, so 600, valid for the webhook, is
  // refused. An empty dauer is an error and does not fall back to the default.
  const std::vector<std::pair<std::string, std::optional<int>>> faelle = {
      {"/probe", 15},
      {"/probe?", 15},
      {"/probe?dauer=1", 1},
      {"/probe?dauer=60", 60},
      {"/probe?dauer=007", 7},
      {"/probe?kamera=k1&dauer=%32%30", 20},  // other names are ignored, values decoded
      {"/probe?dauer=0", std::nullopt},
      {"/probe?dauer=61", std::nullopt},
      {"/probe?dauer=600", std::nullopt},
      {"/probe?dauer=-5", std::nullopt},
      {"/probe?dauer=", std::nullopt},
      {"/probe?dauer=1e1", std::nullopt},
      {"/probe?dauer=99999999999999999999", std::nullopt},
      {"/probe?dauer=5&dauer=6", std::nullopt},
      {"/probe?dauer=%zz", std::nullopt},
      {"/probe2", std::nullopt},
      {"/zeige?dauer=5", std::nullopt},
  };
  for (const auto& [ziel, dauer] : faelle) EXPECT_EQ(lies_probe_dauer(ziel), dauer) << ziel;
}

// The webhook device is declared first because the probe takes its counter. Each has its own list
// of calls, which shows which of the two callbacks was reached.
struct ProbeGeraet {
  Geraet webhook;  // its counter is the one the test show counts on
  std::optional<bool> ergebnis = true;
  std::vector<int> aufrufe;
  Probe probe{token(),
              [this](int d) {
                aufrufe.push_back(d);
                return ergebnis;
              },
              webhook.zaehler};
};

TEST(Probe, Schritte) {
  using O = std::optional<std::string_view>;
  const std::string falsch = std::string(32, 'a');
  struct Fall {
    const char* warum;
    std::string methode, ziel;
    O tok;
    long long laenge;
    bool lokal;
    std::optional<bool> ergebnis;
    int status;
    std::optional<int> gezeigt;
  };
  // The LAN row carries the right token and is still refused: the probe demands a local peer as
  // well as the token.
  const std::vector<Fall> faelle = {
      {"ok", "POST", "/probe?dauer=15", token(), 0, true, true, 200, 15},
      {"ohne Dauer", "POST", "/probe", token(), 0, true, true, 200, 15},
      {"mit Rumpf", "POST", "/probe?dauer=60", token(), 10, true, true, 200, 60},
      {"vom LAN", "POST", "/probe", token(), 0, false, true, 403, std::nullopt},
      {"falsches Token", "POST", "/probe", O(falsch), 0, true, true, 403, std::nullopt},
      {"kein Token", "POST", "/probe", O(), 0, true, true, 403, std::nullopt},
      {"GET", "GET", "/probe", token(), 0, true, true, 405, std::nullopt},
      {"Laenge ungueltig", "POST", "/probe", token(), -1, true, true, 411, std::nullopt},
      {"zu gross", "POST", "/probe", token(), 5000, true, true, 413, std::nullopt},
      {"zu lang", "POST", "/probe?dauer=61", token(), 0, true, true, 400, std::nullopt},
      {"Neustart", "POST", "/probe", token(), 0, true, std::nullopt, 503, 15},
  };
  for (const auto& f : faelle) {
    ProbeGeraet g;
    g.ergebnis = f.ergebnis;
    const Antwort a = g.probe.verarbeite(f.methode, f.ziel, HOST, f.tok, f.laenge, false, f.lokal);
    EXPECT_EQ(a.status, f.status) << f.warum << ": " << a.inhalt;
    EXPECT_EQ(g.aufrufe, f.gezeigt ? std::vector<int>{*f.gezeigt} : std::vector<int>{}) << f.warum;
    EXPECT_TRUE(g.webhook.aufrufe.empty()) << f.warum;  // nothing of it reaches the group's show
  }
  ProbeGeraet g;
  EXPECT_EQ(g.probe.verarbeite("POST", "/probe", "evil.com", token(), 0, false, true).status, 403);
  // A length of 0 does not help a chunked request; it gets 411 before the target is read.
  EXPECT_EQ(g.probe.verarbeite("POST", "/probe", HOST, token(), 0, true, true).status, 411);
}

// Wrong tokens of the test show and of the webhook count together; peers
// from the LAN are refused before the token and are not counted.
TEST(Probe, FalscheTokenZaehlenMitDemWebhook) {
  ProbeGeraet g;
  const std::string falsch = std::string(32, '0');
  for (int i = 0; i < 30; ++i) g.probe.verarbeite("POST", "/probe", HOST, falsch, 0, false, false);
  EXPECT_EQ(g.webhook.zaehler->rest_s(), 0);
  // Ten failures here and ten on the webhook make 20, the last still answered with 403. With
  // separate counters neither route would lock.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.probe.verarbeite("POST", "/probe", HOST, falsch, 0, false, true).status, 403);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.webhook.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0).status, 403);
  g.webhook.uhr.plus(0.5);
  EXPECT_EQ(g.webhook.hook.verarbeite("POST", "/zeige?kamera=k1", HOST, falsch, 0).status, 429);
  EXPECT_EQ(g.probe.verarbeite("POST", "/probe", HOST, falsch, 0, false, true).status, 429);
  // the right token still shows during the lock-out
  EXPECT_EQ(g.probe.verarbeite("POST", "/probe?dauer=3", HOST, token(), 0, false, true).status, 200);
  // Just the one accepted request reached the callback.
  EXPECT_EQ(g.aufrufe, std::vector<int>{3});
}

}  // namespace
}  // namespace tarnello::webhook
