// The server frame against a client written on plain sockets, so that every
// byte on the wire is the test's own: limits, raw targets, duplicate headers,
// early answers, the body deadline and event streams. Loopback only.
#include "core/basis/http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/basis/tests/roh_klient.h"
#include "core/system/netz.h"
#include "tests/fixtures/faeden.h"
#include "tests/fixtures/warten.h"

namespace tarnello::http {
namespace {

using test::Klient;

std::string anfrage(std::string_view methode, std::string_view ziel, std::string_view kopf = "") {
  return std::string(methode) + " " + std::string(ziel) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(kopf) + "\r\n";
}

Optionen lokal() {
  Optionen o;
  o.adresse = "127.0.0.1";
  o.port = 0;
  o.name = "test-http";
  return o;
}

// A gate the handler threads wait at; counts who has arrived.
struct Tor {
  std::mutex m;
  std::condition_variable cv;
  int angekommen = 0;
  bool offen = false;
  void warte_drin() {
    std::unique_lock<std::mutex> g(m);
    ++angekommen;
    cv.notify_all();
    cv.wait(g, [&] { return offen; });
  }
  bool warte_auf(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return angekommen >= n; });
  }
  void oeffne() {
    std::lock_guard<std::mutex> g(m);
    offen = true;
    cv.notify_all();
  }
};

TEST(HttpServer, AntwortIstHttp10MitConnectionCloseUndEndetDieVerbindung) {
  Server s(lokal(), [](const Anfrage&) {
    return Schritt::antworte(Antwort{200, "text/plain; charset=utf-8", "hallo", {{"X-Eins", "1"}}});
  });
  Klient k(s.port());
  k.sende(anfrage("GET", "/"));
  bool zu = false;
  const std::string a = k.lies_alles(&zu);
  EXPECT_TRUE(zu);
  EXPECT_EQ(a.rfind("HTTP/1.0 200", 0), 0u) << a;
  EXPECT_NE(a.find("\r\nConnection: close\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(a.find("\r\nX-Eins: 1\r\n"), std::string::npos);
  EXPECT_NE(a.find("\r\nContent-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(a.substr(a.size() - 9), "\r\n\r\nhallo");
}

TEST(HttpServer, ZielUnverandertKopfzeilenVollstaendigUndMethodeBeliebig) {
  std::mutex m;
  std::vector<Anfrage> gesehen;
  Server s(lokal(), [&](const Anfrage& a) {
    std::lock_guard<std::mutex> g(m);
    gesehen.push_back(a);
    const int status = (a.methode == "GET" || a.methode == "POST") ? 200 : 501;
    return Schritt::antworte(text_antwort(status, std::string(a.pfad())));
  });
  {
    Klient k(s.port());
    k.sende(anfrage("GET", "/a%2Fb%20c?x=%41&&y=1=2",
                    "X-Doppelt: eins\r\nx-doppelt: zwei\r\nContent-Length: 0\r\n"
                    "Content-Length: 0\r\n"));
    const std::string a = k.lies_alles();
    EXPECT_EQ(a.rfind("HTTP/1.0 200", 0), 0u) << a;
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "/a%2Fb%20c");
  }
  {
    Klient k(s.port());
    k.sende(anfrage("BREW", "/kanne"));
    const std::string a = k.lies_alles();
    EXPECT_EQ(a.rfind("HTTP/1.0 501", 0), 0u) << a;
  }
  {
    Klient k(s.port());
    k.sende(anfrage("POST", "/te", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n");
    k.lies_alles();
  }
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(gesehen.size(), 3u);
  const Anfrage& a = gesehen[0];
  EXPECT_EQ(a.methode, "GET");
  EXPECT_EQ(a.ziel, "/a%2Fb%20c?x=%41&&y=1=2");
  EXPECT_EQ(a.adresse, "127.0.0.1");
  EXPECT_EQ(a.anzahl("x-DOPPELT"), 2u);
  EXPECT_EQ(a.anzahl("Content-Length"), 2u);
  EXPECT_EQ(a.wert("X-Doppelt"), "eins");
  std::vector<std::string> namen;
  for (const auto& [k, w] : a.kopf) namen.push_back(k + "=" + w);
  EXPECT_EQ(namen, (std::vector<std::string>{"Host=127.0.0.1", "X-Doppelt=eins", "x-doppelt=zwei",
                                             "Content-Length=0", "Content-Length=0"}));
  EXPECT_EQ(gesehen[1].methode, "BREW");
  EXPECT_EQ(gesehen[2].wert("transfer-encoding"), "chunked");
}

TEST(HttpServer, AntwortVorDemRumpfOhneEinBytezuLesen) {
  std::atomic<bool> rumpf_gelesen{false};
  Server s(lokal(), [&](const Anfrage& a) {
    if (a.pfad() == "/nein") return Schritt::antworte(text_antwort(413, "zu gross"));
    return Schritt::lies_rumpf(100, [&](std::string) {
      rumpf_gelesen = true;
      return Ergebnis(text_antwort(200, "ok"));
    });
  });
  Klient k(s.port());
  // The head announces a body that never comes; the answer must not wait for it.
  k.sende(anfrage("POST", "/nein", "Content-Length: 4000\r\n"));
  bool zu = false;
  const std::string a = k.lies_alles(&zu);
  EXPECT_TRUE(zu);
  EXPECT_EQ(a.rfind("HTTP/1.0 413", 0), 0u) << a;
  EXPECT_FALSE(rumpf_gelesen);
}

TEST(HttpServer, RumpfFristAnJedemStueckGeprueft) {
  std::mutex m;
  std::condition_variable cv;
  int koepfe = 0;
  auto jetzt = std::make_shared<std::atomic<double>>(1000.0);
  Optionen o = lokal();
  o.uhr = [jetzt] { return jetzt->load(); };
  Server s(o, [&](const Anfrage&) {
    {
      std::lock_guard<std::mutex> g(m);
      ++koepfe;
    }
    cv.notify_all();
    return Schritt::lies_rumpf(10, [](std::string rumpf) {
      return Ergebnis(text_antwort(200, "rumpf=" + rumpf));
    });
  });
  auto warte_kopf = [&](int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return koepfe >= n; });
  };
  struct Fall {
    double vorlauf_s;
    bool beantwortet;
  };
  int n = 0;
  for (Fall f : {Fall{9.5, true}, Fall{10.5, false}}) {
    SCOPED_TRACE(f.vorlauf_s);
    Klient k(s.port());
    k.sende(anfrage("POST", "/", "Content-Length: 10\r\n") + "12345");
    ASSERT_TRUE(warte_kopf(++n));
    jetzt->store(jetzt->load() + f.vorlauf_s);
    k.sende("67890");
    bool zu = false;
    const std::string a = k.lies_alles(&zu);
    EXPECT_TRUE(zu);
    if (f.beantwortet) {
      EXPECT_EQ(a.rfind("HTTP/1.0 200", 0), 0u) << a;
      EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "rumpf=1234567890");
    } else {
      EXPECT_EQ(a, "");  // closed without any answer
    }
  }
  {
    // A body longer than the handler allows closes the connection unanswered.
    Klient k(s.port());
    k.sende(anfrage("POST", "/", "Content-Length: 11\r\n") + "12345678901");
    bool zu = false;
    EXPECT_EQ(k.lies_alles(&zu), "");
    EXPECT_TRUE(zu);
  }
}

// A clock the test moves. The accept thread reads it exactly once per taken
// connection (the start of the head deadline), so a read after a connect
// tells that the connection has been taken.
struct Testuhr {
  std::mutex m;
  std::condition_variable cv;
  double jetzt = 1000.0;
  long lesungen = 0;
  double lies() {
    std::lock_guard<std::mutex> g(m);
    ++lesungen;
    cv.notify_all();
    return jetzt;
  }
  long gelesen() {
    std::lock_guard<std::mutex> g(m);
    return lesungen;
  }
  bool warte_auf(long n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return lesungen >= n; });
  }
  void vor(double s) {
    std::lock_guard<std::mutex> g(m);
    jetzt += s;
  }
};

Optionen mit_uhr(const std::shared_ptr<Testuhr>& uhr) {
  Optionen o = lokal();
  o.uhr = [uhr] { return uhr->lies(); };
  // The connection threads look at the test clock often, so that a deadline
  // passed by a jump is seen without another byte arriving.
  o.pruef_takt_s = 0.005;
  return o;
}

// The text after the status line: the headers in their order and the body.
std::string nach_statuszeile(const std::string& a) {
  const auto p = a.find("\r\n");
  return p == std::string::npos ? std::string() : a.substr(p + 2);
}

TEST(HttpServer, JedeInhaltslaengeErreichtDenBehandlerUndDieAntwortIstDessenEigene) {
  // A frame that judged Content-Length itself would answer these with a
  // status of its own; the endpoints apply their own length rules.
  std::mutex m;
  std::vector<Kopfzeilen> gesehen;
  Server s(lokal(), [&](const Anfrage& a) {
    {
      std::lock_guard<std::mutex> g(m);
      gesehen.push_back(a.kopf);
    }
    return Schritt::antworte(
        Antwort{411, "text/plain; charset=utf-8", "eigene", {{"X-Eigen", "1"}, {"X-Zwei", "2"}}});
  });
  struct Fall {
    std::string methode;
    std::vector<std::string> werte;
  };
  const std::vector<Fall> faelle = {
      {"POST", {"+5"}},  {"POST", {"abc"}}, {"POST", {"-1"}}, {"POST", {"99999999999999999999"}},
      {"POST", {"5", "6"}}, {"POST", {"5 5"}}, {"POST", {""}},  {"GET", {"abc"}},
      {"GET", {"18446744073709551616"}},
  };
  const std::string erwartet =
      "Content-Type: text/plain; charset=utf-8\r\nX-Eigen: 1\r\nX-Zwei: 2\r\n"
      "Content-Length: 6\r\nConnection: close\r\n\r\neigene";
  for (const Fall& f : faelle) {
    std::string kopf;
    for (const std::string& w : f.werte) kopf += "Content-Length: " + w + "\r\n";
    SCOPED_TRACE(f.methode + " " + kopf);
    Klient k(s.port());
    k.sende(anfrage(f.methode, "/laenge", kopf) + "hallo");
    bool zu = false;
    const std::string a = k.lies_alles(&zu);
    EXPECT_TRUE(zu);
    // One head, HTTP/1.0, the headers in the order the endpoints rely on.
    EXPECT_EQ(a.substr(0, a.find("\r\n")), "HTTP/1.0 411 Length Required") << a;
    EXPECT_EQ(nach_statuszeile(a), erwartet) << a;
    std::lock_guard<std::mutex> g(m);
    ASSERT_FALSE(gesehen.empty());
    std::vector<std::string> laengen;
    for (const auto& [name, wert] : gesehen.back())
      if (name == "Content-Length") laengen.push_back(wert);
    EXPECT_EQ(laengen, f.werte);
  }
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(gesehen.size(), faelle.size());
}

TEST(HttpServer, KaputterKopfGibtEineEigeneAntwortOhneDenBehandler) {
  std::atomic<int> behandelt{0};
  Server s(lokal(), [&](const Anfrage&) {
    ++behandelt;
    return Schritt::antworte(text_antwort(200, "ok"));
  });
  struct Fall {
    std::string roh;
    int status;
  };
  const std::vector<Fall> faelle = {
      {"KAPUTT\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nOhneDoppelpunkt\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n gefaltet\r\n\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), 400},
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + std::string(40000, 'X') + ": 1\r\n\r\n", 431},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.roh.substr(0, 40));
    Klient k(s.port());
    k.sende(f.roh);
    bool zu = false;
    const std::string a = k.lies_alles(&zu);
    EXPECT_TRUE(zu);
    EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(f.status) + " ", 0), 0u) << a.substr(0, 200);
    EXPECT_EQ(a.find("HTTP/1.1"), std::string::npos) << a.substr(0, 200);
    EXPECT_NE(a.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
  }
  EXPECT_EQ(behandelt.load(), 0);
  // A blank line before the request line is allowed, and LF alone ends lines.
  Klient k(s.port());
  k.sende("\r\nGET / HTTP/1.0\nHost: a\n\n");
  EXPECT_EQ(k.lies_alles().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

TEST(HttpServer, KopfFristAbDerAnnahmeAuchWennJedesBytePuenktlichKommt) {
  // One header byte every few seconds keeps the inactivity limit happy; the
  // head still has to be complete ten seconds after the connection was taken.
  auto uhr = std::make_shared<Testuhr>();
  Server s(mit_uhr(uhr), [](const Anfrage&) { return Schritt::antworte(text_antwort(200, "ok")); });
  struct Fall {
    double schritt_s;
    bool beantwortet;
  };
  for (Fall f : {Fall{3.0, true}, Fall{4.0, false}}) {
    SCOPED_TRACE(f.schritt_s);
    const long vorher = uhr->gelesen();
    Klient k(s.port());
    ASSERT_TRUE(uhr->warte_auf(vorher + 1));  // taken: the head deadline runs
    k.sende("GET /");
    for (const char* byte : {"s", "t", "a"}) {
      uhr->vor(f.schritt_s);
      k.sende(byte);
    }
    k.sende("tus HTTP/1.1\r\nHost: a\r\n\r\n");
    bool zu = false;
    const std::string a = k.lies_alles(&zu);
    EXPECT_TRUE(zu);
    if (f.beantwortet) {
      EXPECT_EQ(a.rfind("HTTP/1.0 200", 0), 0u) << a;
    } else {
      EXPECT_EQ(a, "");  // closed unanswered
    }
  }
}

TEST(HttpServer, VollerServerMitTroepfelndenKoepfenGibtSichNachDerFristFrei) {
  auto uhr = std::make_shared<Testuhr>();
  Server s(mit_uhr(uhr), [](const Anfrage&) { return Schritt::antworte(text_antwort(200, "ok")); });
  std::vector<std::unique_ptr<Klient>> troepfler;
  for (int i = 0; i < 16; ++i) {
    troepfler.push_back(std::make_unique<Klient>(s.port(), i < 8 ? "127.0.0.1" : "127.0.0.2"));
    troepfler.back()->sende("GET /sta");
  }
  {
    // Every place is taken (which also means every trickler's deadline
    // runs): a new connection displaces the oldest trickler.
    Klient k(s.port(), "127.0.0.3");
    k.sende(anfrage("GET", "/"));
    bool zu = false;
    EXPECT_EQ(k.lies_alles(&zu).rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_TRUE(zu);
  }
  uhr->vor(6.0);
  for (auto& t : troepfler) t->sende("t");
  uhr->vor(5.0);  // no byte after this one: the deadline alone ends them
  for (auto& t : troepfler) {
    bool zu = false;
    EXPECT_EQ(t->lies_alles(&zu), "");
    EXPECT_TRUE(zu);
  }
  // The places come back once the connection threads have ended; that takes
  // a moment that no clock of the test drives.
  bool bedient = false;
  for (int versuch = 0; versuch < 200 && !bedient; ++versuch) {
    Klient k(s.port(), "127.0.0.1");
    k.sende(anfrage("GET", "/"));
    bedient = k.lies_alles().rfind("HTTP/1.0 200", 0) == 0;
    if (!bedient) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(bedient);
}

// Two sources holding every place with unfinished heads: each new
// connection takes the place of the oldest of them; a request that is
// being answered keeps its place.
TEST(HttpServer, VollerServerVerdraengtDenAeltestenUnfertigenKopf) {
  Optionen o = lokal();
  o.max_verbindungen = 4;
  o.max_pro_adresse = 2;
  std::mutex m;
  std::condition_variable cv;
  bool frei = false;
  int wartend = 0;
  Server s(o, [&](const Anfrage& a) {
    if (a.pfad() == "/warte") {
      std::unique_lock<std::mutex> g(m);
      ++wartend;
      cv.notify_all();
      cv.wait(g, [&] { return frei; });
    }
    return Schritt::antworte(text_antwort(200, "ok"));
  });
  std::vector<std::unique_ptr<Klient>> troepfler;
  auto fuelle = [&] {
    troepfler.clear();
    for (int i = 0; i < 4; ++i) {
      troepfler.push_back(std::make_unique<Klient>(s.port(), i < 2 ? "127.0.0.1" : "127.0.0.2"));
      troepfler.back()->sende("GET /sta");
    }
  };
  int beantwortet = 0;
  auto frage = [&] {
    Klient k(s.port(), "127.0.0.3");
    k.sende(anfrage("GET", "/"));
    beantwortet += k.lies_alles().rfind("HTTP/1.0 200", 0) == 0;
  };
  fuelle();
  for (int i = 0; i < 3; ++i) frage();
  // The oldest trickler went first, closed without an answer. (Checked
  // before the refill: which place a later request takes depends on how
  // fast the threads of the closed tricklers end.)
  bool zu = false;
  EXPECT_EQ(troepfler.front()->lies_alles(&zu), "");
  EXPECT_TRUE(zu);
  fuelle();  // the attackers come back at once
  for (int i = 0; i < 3; ++i) frage();
  EXPECT_EQ(beantwortet, 6);
  troepfler.clear();

  // Four requests being answered hold every place: a fifth gets none.
  std::vector<std::unique_ptr<Klient>> bediente;
  for (int i = 0; i < 4; ++i) {
    bool da = false;
    for (int versuch = 0; versuch < 200 && !da; ++versuch) {
      // the places of the closed tricklers come back when their threads end
      auto k = std::make_unique<Klient>(s.port(), i < 2 ? "127.0.0.4" : "127.0.0.5");
      k->sende(anfrage("GET", "/warte"));
      std::unique_lock<std::mutex> g(m);
      da = cv.wait_for(g, std::chrono::seconds(1), [&] { return wartend == i + 1; });
      if (da) bediente.push_back(std::move(k));
    }
    ASSERT_TRUE(da);
  }
  {
    Klient k(s.port(), "127.0.0.6");
    k.sende(anfrage("GET", "/"));
    bool zu6 = false;
    EXPECT_EQ(k.lies_alles(&zu6), "");
    EXPECT_TRUE(zu6);
  }
  {
    std::lock_guard<std::mutex> g(m);
    frei = true;
  }
  cv.notify_all();
  for (auto& k : bediente) EXPECT_EQ(k->lies_alles().rfind("HTTP/1.0 200", 0), 0u);
}

TEST(HttpServer, RumpfFristGiltAmFristendeSelbstOhneWeiteresStueck) {
  auto uhr = std::make_shared<Testuhr>();
  Optionen o = mit_uhr(uhr);
  o.timeout_s = 60;  // only the body deadline can end these connections
  std::mutex m;
  std::condition_variable cv;
  int koepfe = 0;
  Server s(o, [&](const Anfrage& a) {
    {
      std::lock_guard<std::mutex> g(m);
      ++koepfe;
    }
    cv.notify_all();
    std::optional<Antwort> sonst;
    if (a.pfad() == "/antwort") sonst = text_antwort(408, "zu spaet");
    return Schritt::lies_rumpf(
        10, [](std::string) { return Ergebnis(text_antwort(200, "ok")); }, sonst);
  });
  auto warte_kopf = [&](int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return koepfe >= n; });
  };
  struct Fall {
    std::string ziel;
    std::string antwort;
  };
  const std::vector<Fall> faelle = {
      {"/still", ""},
      {"/antwort",
       "HTTP/1.0 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 8\r\nConnection: close\r\n\r\nzu spaet"},
  };
  int n = 0;
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.ziel);
    Klient k(s.port());
    k.sende(anfrage("POST", f.ziel, "Content-Length: 10\r\n") + "12345");
    ASSERT_TRUE(warte_kopf(++n));
    uhr->vor(10.5);
    bool zu = false;
    EXPECT_EQ(k.lies_alles(&zu), f.antwort);
    EXPECT_TRUE(zu);
  }
}

TEST(HttpServer, StilleVerbindungEndetNachDemLeseLimit) {
  auto uhr = std::make_shared<Testuhr>();
  Optionen o = mit_uhr(uhr);
  o.kopf_frist_s = 60;
  o.rumpf_frist_s = 60;
  std::atomic<int> koepfe{0};
  Server s(o, [&](const Anfrage&) {
    ++koepfe;
    return Schritt::lies_rumpf(10, [](std::string) { return Ergebnis(text_antwort(200, "ok")); });
  });
  // Silent from the start, and silent after the head: bytes that arrive
  // while the clock jumps would restart the limit, so none are sent then.
  for (bool mit_kopf : {false, true}) {
    SCOPED_TRACE(mit_kopf);
    const int vorher = koepfe.load();
    const long gelesen = uhr->gelesen();
    Klient k(s.port());
    ASSERT_TRUE(uhr->warte_auf(gelesen + 1));
    if (mit_kopf) {
      k.sende(anfrage("POST", "/", "Content-Length: 10\r\n"));
      ASSERT_TRUE(testhilfe::warte_bis([&] { return koepfe.load() > vorher; }));
    }
    uhr->vor(10.5);
    bool zu = false;
    EXPECT_EQ(k.lies_alles(&zu), "");
    EXPECT_TRUE(zu);
  }
}

TEST(HttpServer, SiebzehnteVerbindungUnbeantwortetGeschlossenDanachWiederBedient) {
  Tor tor;
  Server s(lokal(), [&](const Anfrage& a) {
    if (a.pfad() == "/halte") tor.warte_drin();
    return Schritt::antworte(text_antwort(200, "ok"));
  });
  std::vector<std::unique_ptr<Klient>> gehalten;
  // Four addresses of the loopback net, four connections each: the per-address
  // limit of 8 stays out of the way.
  for (int i = 0; i < 16; ++i) {
    const std::string von = "127.0.0." + std::to_string(1 + i / 4);
    gehalten.push_back(std::make_unique<Klient>(s.port(), von.c_str()));
    gehalten.back()->sende(anfrage("GET", "/halte"));
  }
  ASSERT_TRUE(tor.warte_auf(16));
  {
    Klient siebzehnte(s.port(), "127.0.0.5");
    ASSERT_TRUE(siebzehnte.verbunden());
    siebzehnte.sende(anfrage("GET", "/"));
    bool zu = false;
    EXPECT_EQ(siebzehnte.lies_alles(&zu), "");
    EXPECT_TRUE(zu);
  }
  tor.oeffne();
  for (auto& k : gehalten) EXPECT_EQ(k->lies_alles().rfind("HTTP/1.0 200", 0), 0u);
  gehalten.clear();
  // The places come back once the connection threads have ended; that takes
  // a moment that no clock of the test drives.
  bool bedient = false;
  for (int versuch = 0; versuch < 200 && !bedient; ++versuch) {
    Klient k(s.port());
    k.sende(anfrage("GET", "/"));
    bedient = k.lies_alles().rfind("HTTP/1.0 200", 0) == 0;
    if (!bedient) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(bedient);
}

TEST(HttpServer, NeunteVerbindungEinerAdresseUnbeantwortetAndereAdresseBedient) {
  Tor tor;
  Server s(lokal(), [&](const Anfrage& a) {
    if (a.pfad() == "/halte") tor.warte_drin();
    return Schritt::antworte(text_antwort(200, "ok"));
  });
  std::vector<std::unique_ptr<Klient>> gehalten;
  for (int i = 0; i < 8; ++i) {
    gehalten.push_back(std::make_unique<Klient>(s.port(), "127.0.0.1"));
    gehalten.back()->sende(anfrage("GET", "/halte"));
  }
  ASSERT_TRUE(tor.warte_auf(8));
  // The accept thread carries the server's name, each connection thread the
  // name with "-verb".
  EXPECT_EQ(testhilfe::faeden_namens("test-http"), 1);
  EXPECT_EQ(testhilfe::faeden_namens("test-http-verb"), 8);
  {
    Klient neunte(s.port(), "127.0.0.1");
    neunte.sende(anfrage("GET", "/"));
    bool zu = false;
    EXPECT_EQ(neunte.lies_alles(&zu), "");
    EXPECT_TRUE(zu);
  }
  {
    Klient andere(s.port(), "127.0.0.2");
    andere.sende(anfrage("GET", "/"));
    EXPECT_EQ(andere.lies_alles().rfind("HTTP/1.0 200", 0), 0u);
  }
  tor.oeffne();
  for (auto& k : gehalten) EXPECT_EQ(k->lies_alles().rfind("HTTP/1.0 200", 0), 0u);
}

// Events handed to a stream one at a time by the test.
struct Ereignisse {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> warteschlange;
  bool ende_gesehen = false;
  void gib(std::optional<std::string> e) {
    std::lock_guard<std::mutex> g(m);
    warteschlange.push_back(std::move(e));
    cv.notify_all();
  }
  std::optional<std::string> hole(double warte_s) {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::duration<double>(warte_s),
                     [&] { return !warteschlange.empty(); }))
      return std::string();
    auto e = std::move(warteschlange.front());
    warteschlange.pop_front();
    return e;
  }
};

TEST(HttpServer, EreignisstromLiefertJedesEreignisEinzeln) {
  auto ev = std::make_shared<Ereignisse>();
  Server s(lokal(), [ev](const Anfrage&) {
    Strom st;
    st.kopf = {{"Cache-Control", "no-store"}};
    st.quelle = [ev](double w) { return ev->hole(w); };
    return Schritt::antworte(std::move(st));
  });
  Klient k(s.port());
  k.sende(anfrage("GET", "/ereignisse"));
  ev->gib("data: eins\n\n");
  const std::string kopf_und_eins = k.lies_bis("data: eins\n\n");
  EXPECT_EQ(kopf_und_eins.rfind("HTTP/1.0 200", 0), 0u) << kopf_und_eins;
  EXPECT_NE(kopf_und_eins.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos);
  // The second event exists only after the first has arrived: nothing waits
  // for a full buffer.
  ev->gib("data: zwei\n\n");
  EXPECT_EQ(k.lies_bis("data: zwei\n\n"), "data: zwei\n\n");
  ev->gib(std::nullopt);
  bool zu = false;
  EXPECT_EQ(k.lies_alles(&zu), "");
  EXPECT_TRUE(zu);
}

// Tells when the stream's source has been let go.
struct Freigabe {
  std::mutex m;
  std::condition_variable cv;
  bool frei = false;
};
struct Merker {
  std::shared_ptr<Freigabe> f;
  ~Merker() {
    std::lock_guard<std::mutex> g(f->m);
    f->frei = true;
    f->cv.notify_all();
  }
};

TEST(HttpServer, VerschwundenerKlientStoertDenServerNicht) {
  // No SIGPIPE handling here: a write to a closed peer must not end the process.
  auto freigabe = std::make_shared<Freigabe>();
  Server s(lokal(), [freigabe](const Anfrage& a) {
    if (a.pfad() == "/strom") {
      auto merker = std::make_shared<Merker>(Merker{freigabe});
      Strom st;
      st.quelle = [merker](double) -> std::optional<std::string> {
        return std::string(1000, 'x') + "\n\n";
      };
      return Schritt::antworte(std::move(st));
    }
    return Schritt::lies_rumpf(100, [](std::string) { return Ergebnis(text_antwort(200, "ok")); });
  });
  {
    Klient k(s.port());
    k.sende(anfrage("GET", "/strom"));
    k.lies_bis("xxxx");
  }
  {
    Klient k(s.port());
    k.sende(anfrage("POST", "/", "Content-Length: 50\r\n") + "nur ein Teil");
  }
  {
    Klient k(s.port());
    k.sende("GET /halb");
  }
  {
    std::unique_lock<std::mutex> g(freigabe->m);
    EXPECT_TRUE(freigabe->cv.wait_for(g, std::chrono::seconds(10), [&] { return freigabe->frei; }));
  }
  Klient k(s.port());
  k.sende(anfrage("POST", "/", "Content-Length: 2\r\n") + "ok");
  EXPECT_EQ(k.lies_alles().rfind("HTTP/1.0 200", 0), 0u);
}

TEST(HttpServer, StoppBeendetLaufendeStroeme) {
  Server s(lokal(), [](const Anfrage&) {
    Strom st;
    st.quelle = [](double w) -> std::optional<std::string> {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(w, 0.05)));
      return std::string();
    };
    return Schritt::antworte(std::move(st));
  });
  Klient k(s.port());
  k.sende(anfrage("GET", "/"));
  k.lies_bis("\r\n\r\n");
  s.stoppe();  // returns although the source never ends by itself
  bool zu = false;
  k.lies_alles(&zu);
  EXPECT_TRUE(zu);
  s.stoppe();
}

TEST(HttpServer, BehandlerFehlerGibt500UndBelegterPortServerFehler) {
  Server s(lokal(), [](const Anfrage&) -> Schritt { throw std::runtime_error("geheim"); });
  Klient k(s.port());
  k.sende(anfrage("GET", "/"));
  const std::string a = k.lies_alles();
  EXPECT_EQ(a.rfind("HTTP/1.0 500", 0), 0u) << a;
  EXPECT_EQ(a.find("geheim"), std::string::npos);

  Optionen o = lokal();
  o.port = s.port();
  EXPECT_THROW(Server(o, [](const Anfrage&) { return Schritt::antworte(text_antwort(200, "")); }),
               ServerFehler);
  o.adresse = "nicht-ip";
  o.port = 0;
  EXPECT_THROW(Server(o, [](const Anfrage&) { return Schritt::antworte(text_antwort(200, "")); }),
               ServerFehler);
}

// The listening socket's failure says why, in words the user can act on: a
// port that another program holds, otherwise the system's own reason.
// The system's own failure for an address on no interface, in its own words.
sys::Netzfehler adresse_nicht_verfuegbar() {
  sys::Netzfehler f;
#ifdef _WIN32
  f.code = WSAEADDRNOTAVAIL;
#else
  f.code = EADDRNOTAVAIL;
#endif
  return f;
}

TEST(HttpServer, NichtBelegbarerPortNenntDenGrund) {
  Server belegt(lokal(), [](const Anfrage&) { return Schritt::antworte(text_antwort(200, "")); });
  struct Fall {
    std::string adresse;
    int port;
    std::string erwartet;
  } faelle[] = {
      {"127.0.0.1", belegt.port(), "Port " + std::to_string(belegt.port()) + " ist bereits belegt"},
      // TEST-NET-1 is on no interface: nothing is sent, the bind alone fails
      {"192.0.2.1", 0, "Port 0 nicht belegbar (" + adresse_nicht_verfuegbar().text() + ")"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.adresse);
    Optionen o = lokal();
    o.adresse = f.adresse;
    o.port = f.port;
    try {
      Server s(o, [](const Anfrage&) { return Schritt::antworte(text_antwort(200, "")); });
      ADD_FAILURE() << "bound " << s.port();
    } catch (const ServerFehler& e) {
      EXPECT_EQ(std::string(e.what()), f.erwartet);
    }
  }
}

}  // namespace
}  // namespace tarnello::http
