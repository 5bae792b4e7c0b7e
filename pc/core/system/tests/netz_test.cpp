// What the users' tests do not reach: the error kinds the system's failures
// map to, connecting within a deadline, and a wait that another thread
// wakes. Traffic only on 127.0.0.1.
#include "core/system/netz.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace tarnello::sys {
namespace {

using Uhr = std::chrono::steady_clock;

double sekunden_seit(Uhr::time_point t) { return std::chrono::duration<double>(Uhr::now() - t).count(); }

// Binds without naming a port, so callers ask lokale_adresse() which one the system chose.
Socket lauschender(int warteschlange = 4) {
  Ergebnis<Socket> s = Socket::tcp();
  EXPECT_TRUE(s);
  EXPECT_TRUE(s.wert.binde(Adresse::v4(IPV4_LOOPBACK)));
  EXPECT_TRUE(s.wert.lausche(warteschlange));
  // A member of a local variable is not moved implicitly on return, hence the explicit move.
  return std::move(s.wert);
}

// A loopback port that nobody listens on: bound, so no other test takes it
// meanwhile, but not listening, so a connect is refused.
struct FreierPort {
  // Keeps the port bound for as long as the FreierPort lives.
  Socket halter;
  std::uint16_t port = 0;
  FreierPort() {
    Ergebnis<Socket> s = Socket::tcp();
    EXPECT_TRUE(s);
    EXPECT_TRUE(s.wert.binde(Adresse::v4(IPV4_LOOPBACK)));
    // Read before the move below takes the socket out of s.
    port = s.wert.lokale_adresse().wert.port;
    halter = std::move(s.wert);
  }
};

TEST(Netz, AbgewiesenerVerbindungsaufbauHatSeineArtUndDenSystemtext) {
  FreierPort frei;
  Ergebnis<Socket> s = Socket::tcp();
  ASSERT_TRUE(s);
  // No deadline is given here; the next test covers the refusal with one.
  const Ergebnis<> r = s.wert.verbinde(Adresse::v4(IPV4_LOOPBACK, frei.port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.fehler->art, Fehlerart::abgewiesen);
  EXPECT_EQ(r.fehler->name(), "ECONNREFUSED");
  EXPECT_EQ(r.fehler->text(), "Connection refused");
}

TEST(Netz, VerbindenMitFristZuLauschendemUndZuGeschlossenemPort) {
  Socket lauscher = lauschender();
  const std::uint16_t offen = lauscher.lokale_adresse().wert.port;
  FreierPort frei;
  struct Fall {
    std::uint16_t port;
    std::optional<Fehlerart> erwartet;
  };
  // The listener's port expects no error, the bound but silent one abgewiesen.
  for (const Fall& f : {Fall{offen, std::nullopt}, Fall{frei.port, Fehlerart::abgewiesen}}) {
    Ergebnis<Socket> s = Socket::tcp();
    ASSERT_TRUE(s);
    const auto beginn = Uhr::now();
    const Ergebnis<> r = s.wert.verbinde(Adresse::v4(IPV4_LOOPBACK, f.port), 5.0);
    // Well below the deadline of 5 s, so a connect that only returns when its time is up fails
    // here.
    EXPECT_LT(sekunden_seit(beginn), 2.0) << f.port;  // loopback answers at once either way
    if (f.erwartet) {
      ASSERT_FALSE(r) << f.port;
      EXPECT_EQ(r.fehler->art, *f.erwartet);
    } else {
      ASSERT_TRUE(r) << r.fehler->name();
      EXPECT_EQ(s.wert.gegenstelle().wert.port, f.port);
      // The connect above could succeed before this call because the system completes the
      // handshake in the listener's queue. Accepting now must give the same connection, seen from
      // the other end: the peer's port is the client's local port.
      Ergebnis<Angenommen> a = lauscher.nimm_an(Modus::blockierend);
      ASSERT_TRUE(a);
      EXPECT_EQ(adresse_text(a.wert.von), "127.0.0.1");
      EXPECT_EQ(a.wert.von.port, s.wert.lokale_adresse().wert.port);
    }
  }
}

TEST(Netz, BelegterPortUndNichtsZuTun) {
  Socket lauscher = lauschender();
  Ergebnis<Socket> zweiter = Socket::tcp();
  ASSERT_TRUE(zweiter);
  const Ergebnis<> r = zweiter.wert.binde(Adresse::v4(IPV4_LOOPBACK, lauscher.lokale_adresse().wert.port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.fehler->art, Fehlerart::belegt);

  // Nothing waiting on a non-blocking socket: "would block", not an error.
  ASSERT_TRUE(lauscher.setze_modus(Modus::nicht_blockierend));
  // The listener's own mode decides whether this call waits; the blockierend passed here does not
  // make it wait.
  const Ergebnis<Angenommen> a = lauscher.nimm_an(Modus::blockierend);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.fehler->art, Fehlerart::blockiert);
}

TEST(Netz, WarteEndetAnDerFristOderWennEinAndererFadenWeckt) {
  Wecker w;
  ASSERT_TRUE(w.gueltig());
  Socket lauscher = lauschender();
  // Index 0 is the listener, to which nobody connects in this test, and index 1 the waker.
  Posten p[2] = {Posten(lauscher, true), Posten(w)};

  auto beginn = Uhr::now();
  Ergebnis<int> r = warte(p, 0.05);
  ASSERT_TRUE(r);
  // The value counts the ready entries, so reaching the deadline is a success with 0, not an
  // error.
  EXPECT_EQ(r.wert, 0);
  EXPECT_GE(sekunden_seit(beginn), 0.05);
  EXPECT_FALSE(p[0].bereit());
  EXPECT_FALSE(p[1].bereit());

  beginn = Uhr::now();
  std::thread wecker([&w] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.wecke();
  });
  r = warte(p, 30.0);
  // Joined before the next ASSERT, which may leave the test: destroying a joinable std::thread
  // ends the program.
  wecker.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.wert, 1);
  // The wake comes after about 50 ms; 10 s leaves room for a slow machine and still lies clearly
  // below the 30 s deadline.
  EXPECT_LT(sekunden_seit(beginn), 10.0);
  EXPECT_TRUE(p[1].lesbar);
  EXPECT_FALSE(p[0].bereit());

  // Woken for good: every later wait returns at once.
  Posten nur(w);
  // Nothing calls wecke() again and the wait has no deadline, so it would hang if the first wait
  // had used up the signal.
  r = warte(std::span(&nur, 1), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(r);
  EXPECT_TRUE(nur.lesbar);
}

TEST(Netz, DatagrammKommtMitDerAdresseSeinesAbsenders) {
  Ergebnis<Socket> empfaenger = Socket::udp();
  Ergebnis<Socket> sender = Socket::udp();
  ASSERT_TRUE(empfaenger && sender);
  ASSERT_TRUE(empfaenger.wert.binde(Adresse::v4(IPV4_LOOPBACK)));
  // Binding the sender too fixes its address to loopback and gives it a port to compare with
  // below.
  ASSERT_TRUE(sender.wert.binde(Adresse::v4(IPV4_LOOPBACK)));
  const Adresse an = empfaenger.wert.lokale_adresse().wert;
  const Ergebnis<std::size_t> n = sender.wert.sende_an("hallo", 5, an);
  ASSERT_TRUE(n);
  EXPECT_EQ(n.wert, 5u);
  char puffer[16] = {};
  const Ergebnis<Empfangen> e = empfaenger.wert.empfange_von(puffer, sizeof puffer);
  ASSERT_TRUE(e);
  // The datagram carries no terminating zero, so the text is cut by the reported length.
  EXPECT_EQ(std::string(puffer, e.wert.laenge), "hallo");
  EXPECT_EQ(e.wert.von.ipv4, IPV4_LOOPBACK);
  EXPECT_EQ(e.wert.von.port, sender.wert.lokale_adresse().wert.port);
}

TEST(Netz, AdresstextHinUndZurueck) {
  struct Fall {
    std::string text;
    std::optional<std::string> zurueck;  // absent: not an address
  };
  // Accepted text comes back in canonical form: "FE80::0001" turns into "fe80::1". Too few parts,
  // a trailing space, a part above 255, a zone suffix and empty text are refused.
  const Fall faelle[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::ffff:127.0.0.2", "::ffff:127.0.0.2"},
      {"FE80::0001", "fe80::1"},
      {"1.2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"fe80::1%2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Fall& f : faelle) {
    const std::optional<Adresse> a = lies_adresse(f.text);
    // Stops at a mismatch, so the dereference of f.zurueck below is reached only when both hold a
    // value.
    ASSERT_EQ(a.has_value(), f.zurueck.has_value()) << f.text;
    if (a) {
      EXPECT_EQ(adresse_text(*a), *f.zurueck) << f.text;
    }
  }
  // The first part is the highest byte of the number: 10 is 0x0a, giving 0x0a010203.
  EXPECT_EQ(lies_adresse("10.1.2.3")->ipv4, 0x0a010203u);
  // The zone works in one direction only: adresse_text writes it, while lies_adresse refuses
  // "fe80::1%2" in the table above.
  Adresse v6 = *lies_adresse("fe80::1");
  v6.zone = 3;
  EXPECT_EQ(adresse_text(v6), "fe80::1%3");
}

TEST(Netz, NamensaufloesungLiefertDieAdressenMitPort) {
  // A numeric address needs no name server, so the result does not depend on the machine's
  // network.
  const Ergebnis<std::vector<Adresse>> r = loese_auf("127.0.0.1", 8080);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r.wert.empty());
  EXPECT_EQ(r.wert.front().ipv4, IPV4_LOOPBACK);
  EXPECT_EQ(r.wert.front().port, 8080);
}

}  // namespace
}  // namespace tarnello::sys
