#include "core/gruppe/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"
#include "tests/fixtures/netz.h"
#include "tests/fixtures/programm.h"

namespace tarnello {
namespace {

using testhilfe::freier_port;
using testhilfe::nur_testnetz;

Bytes b(std::string_view s) { return als_bytes(s); }

// ---- in-memory network ----

TEST(SpeicherNetz, AdressenUndVerteilung) {
  SpeicherNetz netz;
  auto a = netz.anschluss(), c = netz.anschluss(), d = netz.anschluss();
  EXPECT_EQ(a->adresse, "10.0.0.1");
  EXPECT_EQ(c->adresse, "10.0.0.2");
  EXPECT_EQ(d->adresse, "10.0.0.3");
  c->sende(b("eins"));
  c->sende(b("zwei"));
  for (auto& t : {a, d}) {
    auto x = t->empfange(0), y = t->empfange(0);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(als_text(x->paket), "eins");  // in order
    EXPECT_EQ(als_text(y->paket), "zwei");
    EXPECT_EQ(x->absender, "10.0.0.2");
    EXPECT_FALSE(t->empfange(0));  // exactly once
  }
  EXPECT_FALSE(c->empfange(0));  // never back to the sender
  netz.verteile(*a, b("drei"));
  EXPECT_EQ(c->empfange(0)->absender, "10.0.0.1");
}

TEST(SpeicherNetz, GeschlossenerTransport) {
  SpeicherNetz netz;
  auto a = netz.anschluss(), c = netz.anschluss();
  a->sende(b("vorher"));
  c->schliesse();
  a->sende(b("nachher"));
  c->sende(b("vom geschlossenen"));
  EXPECT_FALSE(c->offen());
  auto x = c->empfange(3600);  // what came before the close is still there
  ASSERT_TRUE(x);
  EXPECT_EQ(als_text(x->paket), "vorher");
  EXPECT_FALSE(c->empfange(3600));  // then absent at once
  EXPECT_FALSE(a->empfange(0));
}

TEST(SpeicherNetz, UeberlebtDasNetzUndDieAnderen) {
  std::shared_ptr<SpeicherTransport> a;
  {
    SpeicherNetz netz;
    a = netz.anschluss();
    auto c = netz.anschluss();
  }
  a->sende(b("ins Leere"));
  EXPECT_FALSE(a->empfange(0));
}

TEST(SpeicherNetz, NebenlaeufigesSendenUndEmpfangen) {
  SpeicherNetz netz;
  auto ziel = netz.anschluss();
  std::vector<std::shared_ptr<SpeicherTransport>> sender;
  for (int i = 0; i < 3; ++i) sender.push_back(netz.anschluss());
  std::atomic<int> gezaehlt{0};
  std::thread leser([&] {
    while (gezaehlt < 300)
      if (ziel->empfange(5)) ++gezaehlt;
  });
  std::vector<std::thread> t;
  for (auto& s : sender)
    t.emplace_back([&s] {
      for (int k = 0; k < 100; ++k) s->sende(b("x"));
    });
  std::thread zusatz([&] { netz.anschluss(); });  // attaching while sending
  for (auto& x : t) x.join();
  zusatz.join();
  leser.join();
  EXPECT_EQ(gezaehlt.load(), 300);
}

// ---- UDP ----

// A plain socket bound to one loopback address, standing in for a partner.
struct Horcher {
  int fd = -1;
  Horcher(const char* ip, int port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int eins = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &eins, sizeof eins);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
  }
  ~Horcher() { ::close(fd); }
  // Datagrams already queued; loopback delivers within sendto.
  int anzahl() {
    int n = 0;
    char buf[70000];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }
};

#define NUR_IM_TESTNETZ()                                                                 \
  if (!nur_testnetz()) GTEST_SKIP() << "nicht im Netz-Namensraum der Testumgebung (scripts/testumgebung)"

TEST(UdpTransport, JedesPaketAnGruppeUndAnJedenPartner) {
  NUR_IM_TESTNETZ();
  const int port = freier_port();
  ASSERT_GT(port, 0);
  Horcher h2("127.0.0.2", port), h3("127.0.0.3", port), h4("127.0.0.4", port);
  UdpTransport t(port, "0.0.0.0", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.3"});
  EXPECT_EQ(t.partner(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  t.sende(b("paket"));
  // The multicast copy comes back to the group's own socket (loop on) ...
  auto x = t.empfange(5);
  ASSERT_TRUE(x);
  EXPECT_EQ(als_text(x->paket), "paket");
  // (its source address on loopback is whatever the route gives; the test
  // across namespaces checks real source addresses)
  EXPECT_FALSE(t.empfange(0));
  // ... and each partner gets its unicast copy: four sends in all.
  EXPECT_EQ(h2.anzahl(), 1);
  EXPECT_EQ(h3.anzahl(), 1);
  EXPECT_EQ(h4.anzahl(), 1);
}

TEST(UdpTransport, HoechstensVierundsechzigPartner) {
  NUR_IM_TESTNETZ();
  UdpTransport t(freier_port());
  t.merke("kein-ip");
  t.merke("10.1.0.300");
  EXPECT_TRUE(t.partner().empty());
  for (int i = 1; i <= 65; ++i) t.merke("10.1.0." + std::to_string(i));
  t.merke("10.1.0.1");
  auto p = t.partner();
  ASSERT_EQ(p.size(), MAX_PARTNER);
  EXPECT_EQ(std::count(p.begin(), p.end(), "10.1.0.65"), 0);
  EXPECT_EQ(std::count(p.begin(), p.end(), "10.1.0.64"), 1);
}

TEST(UdpTransport, NachDemSchliessenStill) {
  NUR_IM_TESTNETZ();
  const int port = freier_port();
  Horcher h("127.0.0.2", port);
  UdpTransport t(port, "0.0.0.0", {"127.0.0.2"});
  EXPECT_TRUE(t.offen());
  t.schliesse();
  EXPECT_FALSE(t.offen());
  t.sende(b("paket"));
  EXPECT_EQ(h.anzahl(), 0);
  EXPECT_FALSE(t.empfange(3600));  // at once, not after an hour
  t.schliesse();                   // twice is harmless
}

TEST(UdpTransport, SchliessenWecktDenEmpfangsfaden) {
  NUR_IM_TESTNETZ();
  UdpTransport t(freier_port());
  std::atomic<bool> fertig{false};
  std::thread f([&] {
    while (t.empfange(3600)) {
    }
    fertig = true;
  });
  t.schliesse();
  f.join();
  EXPECT_TRUE(fertig);
}

TEST(UdpTransport, AufbaufehlerErreichenDenAufrufer) {
  EXPECT_THROW(UdpTransport(70000), TransportFehler);
  EXPECT_THROW(UdpTransport(0, "keine-adresse"), TransportFehler);
  // No interface holds this address: the membership cannot be taken.
  NUR_IM_TESTNETZ();
  EXPECT_THROW(UdpTransport(0, "192.0.2.77"), TransportFehler);
}

// ---- two devices in two network namespaces ----


// Two namespaces joined by a veth pair with link-local addresses and the
// multicast route over the veth; removed again however the test ends.
struct ZweiNetze {
  std::string ns_a, ns_b, veth_a, veth_b;
  bool angelegt = false;
  ZweiNetze() {
    std::random_device r;
    char kennung[16];
    std::snprintf(kennung, sizeof kennung, "%06x", r() & 0xffffff);
    const std::string k = std::to_string(getpid()) + "-" + kennung;
    ns_a = "tarnello-test-a-" + k;
    ns_b = "tarnello-test-b-" + k;
    veth_a = std::string("tgv") + kennung + "a";
    veth_b = std::string("tgv") + kennung + "b";
  }
  // False when this environment cannot make namespaces.
  bool lege_an() {
    if (testhilfe::befehl({"ip", "netns", "add", ns_a}) != 0) return false;
    angelegt = true;
    if (testhilfe::befehl({"ip", "netns", "add", ns_b}) != 0) return false;
    const std::vector<std::vector<std::string>> schritte = {
        {"ip", "link", "add", veth_a, "type", "veth", "peer", "name", veth_b},
        {"ip", "link", "set", veth_a, "netns", ns_a},
        {"ip", "link", "set", veth_b, "netns", ns_b},
        {"ip", "-n", ns_a, "addr", "add", "169.254.77.1/24", "dev", veth_a},
        {"ip", "-n", ns_b, "addr", "add", "169.254.77.2/24", "dev", veth_b},
        {"ip", "-n", ns_a, "link", "set", veth_a, "up"},
        {"ip", "-n", ns_b, "link", "set", veth_b, "up"},
        {"ip", "-n", ns_a, "route", "add", "224.0.0.0/4", "dev", veth_a},
        {"ip", "-n", ns_b, "route", "add", "224.0.0.0/4", "dev", veth_b},
    };
    for (const auto& s : schritte) {
      EXPECT_EQ(testhilfe::befehl(s), 0) << s[3] << " " << s[4];
      if (::testing::Test::HasFailure()) return true;
    }
    return true;
  }
  ~ZweiNetze() {
    if (!angelegt) return;
    testhilfe::befehl({"ip", "netns", "del", ns_a});
    testhilfe::befehl({"ip", "netns", "del", ns_b});
    testhilfe::befehl({"ip", "link", "del", veth_a});  // only if the move failed
  }
};

// Builds the transport on a thread that entered the namespace: a socket stays
// in the namespace it was made in, whichever thread uses it later.
std::unique_ptr<UdpTransport> transport_in(const std::string& ns, std::vector<std::string> partner) {
  std::unique_ptr<UdpTransport> t;
  std::string fehler;
  std::thread f([&] {
    try {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        fehler = "setns";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      t = std::make_unique<UdpTransport>(PORT, "0.0.0.0", partner);
    } catch (const std::exception& e) {
      fehler = e.what();
    }
  });
  f.join();
  EXPECT_EQ(fehler, "");
  return t;
}

TEST(UdpTransport, ZweiGeraeteInZweiNamensraeumen) {
  NUR_IM_TESTNETZ();
  ZweiNetze netze;
  if (!netze.lege_an()) GTEST_SKIP() << "keine Netz-Namensraeume anlegbar (nicht root-faehig)";
  ASSERT_FALSE(HasFailure());
  auto a = transport_in(netze.ns_a, {"169.254.77.2"});
  auto c = transport_in(netze.ns_b, {});
  ASSERT_TRUE(a && c);

  const Bytes schluessel(32, 5);
  Gruppe sender(schluessel), empfaenger(schluessel);
  // The fresh link may need a moment before it carries anything.
  bool verbunden = false;
  for (int i = 0; i < 100 && !verbunden; ++i) {
    a->sende(sender.verpacke({{"typ", "probe"}}));
    verbunden = c->empfange(0.1).has_value();
  }
  ASSERT_TRUE(verbunden);
  while (c->empfange(0.5)) {
  }

  const Bytes paket = sender.verpacke({{"typ", "ereignis"}, {"kamera", "hof"}});
  a->sende(paket);
  auto erst = c->empfange(5), zweit = c->empfange(5);
  ASSERT_TRUE(erst && zweit) << "Multicast und Unicast-Kopie erwartet";
  EXPECT_EQ(erst->paket, paket);
  EXPECT_EQ(zweit->paket, paket);
  EXPECT_EQ(erst->absender, "169.254.77.1");
  EXPECT_EQ(zweit->absender, "169.254.77.1");
  EXPECT_FALSE(c->empfange(0.5));
  ASSERT_TRUE(empfaenger.entpacke(erst->paket));
  EXPECT_FALSE(empfaenger.entpacke(zweit->paket));  // the replay memory drops the copy

  // The other direction, learnt like the node does: by remembering the sender.
  c->merke(erst->absender);
  c->sende(b("antwort"));
  int angekommen = 0;
  while (auto x = a->empfange(0.5))
    if (als_text(x->paket) == "antwort") ++angekommen;
  EXPECT_EQ(angekommen, 2);
}

}  // namespace
}  // namespace tarnello
