#include "core/gruppe/lauscher.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"
#include "core/gruppe/transport.h"
#include "tests/fixtures/netz.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using testhilfe::warte_bis;

const double WAND0 = 1700000000.0;

json hallo(const std::string& id, long long t, long long rang, json kameras = json::object(),
           json mehr = json::object()) {
  json m{{"typ", "hallo"}, {"id", id}, {"t", t}, {"rang", rang}, {"wach", true},
         {"erreicht", json::array()}, {"kameras", kameras}};
  m.update(mehr);
  return m;
}
json ereignis(const std::string& id, long long t, const std::string& kamera, bool bewegung,
              json anlass, json seit_s = nullptr) {
  return {{"typ", "ereignis"}, {"id", id}, {"t", t}, {"kamera", kamera},
          {"bewegung", bewegung}, {"anlass", anlass}, {"seit_s", seit_s}};
}
json tschuess(const std::string& id, long long t) { return {{"typ", "tschuess"}, {"id", id}, {"t", t}}; }
json eintrag(const std::string& rolle, bool bewegung = false, json anlass = nullptr) {
  return {{"rolle", rolle}, {"bewegung", bewegung}, {"anlass", anlass}, {"seit_s", nullptr}};
}

// A listener whose receive thread is never started: the tests feed it opened
// messages with their receive times, so nothing depends on timing.
struct Fix {
  std::shared_ptr<SpeicherNetz> netz = std::make_shared<SpeicherNetz>();
  std::atomic<double> mono{100.0};
  Lauscher l{std::make_shared<Gruppe>(Bytes(32, 7)), netz->anschluss(),
             Lauscher::Uhren{[] { return WAND0; }, [this] { return mono.load(); }}};

  void rein(const json& m, double t = -1, const std::string& ip = "192.0.2.20") {
    l.verarbeite(m, t < 0 ? mono.load() : t, ip);
  }
  std::vector<json> alle() {
    std::vector<json> r;
    while (auto e = l.ereignisse().nimm()) r.push_back(json::parse(als_json(*e).dump()));
    return r;
  }
};

TEST(Lauscher, NeuesGeraetRollenUndErsteLagen) {
  Fix f;
  f.rein(hallo("pc-a", 1000, 2,
               {{"tuer", eintrag("fragt", true, "person")}, {"hof", eintrag("liest")}},
               {{"name", "Küche"}, {"plattform", "linux"}, {"version", "0.1.0"}}));
  // The first states are not news (not a fresh trigger); the roles are.
  EXPECT_EQ(f.alle(), (std::vector<json>{
                          {{"typ", "geraet_neu"}, {"geraet", "pc-a"}, {"name", "Küche"}, {"rang", 2}},
                          {{"typ", "rolle"}, {"geraet", "pc-a"}, {"kamera", "hof"}, {"rolle", "liest"}},
                          {{"typ", "rolle"}, {"geraet", "pc-a"}, {"kamera", "tuer"}, {"rolle", "fragt"}},
                      }));
  const json z = f.l.zustand();
  const json& g = z["geraete"]["pc-a"];
  EXPECT_EQ(g["name"], "Küche");
  EXPECT_EQ(g["plattform"], "linux");
  EXPECT_EQ(g["ip"], "192.0.2.20");
  EXPECT_EQ(g["weg"], false);
  EXPECT_EQ(g["lagen"]["tuer"]["anlass"], "person");
  EXPECT_EQ(z["abrufer"], (json{{"tuer", "pc-a"}}));

  // The poller's next reports: a change is news, the same state again is not;
  // an unknown reason of a newer peer shows as motion.
  f.rein(ereignis("pc-a", 1001, "tuer", false, nullptr));
  f.rein(ereignis("pc-a", 1002, "tuer", false, nullptr));
  f.rein(ereignis("pc-a", 1003, "tuer", true, "einhorn"));
  EXPECT_EQ(f.alle(), (std::vector<json>{
                          {{"typ", "lage"}, {"geraet", "pc-a"}, {"kamera", "tuer"}, {"bewegung", false},
                           {"anlass", nullptr}},
                          {{"typ", "lage"}, {"geraet", "pc-a"}, {"kamera", "tuer"}, {"bewegung", true},
                           {"anlass", "bewegung"}},
                      }));
  // A state in a hallo of a device that only reads is kept but not reported.
  f.rein(hallo("pc-a", 1004, 2, {{"tuer", eintrag("liest", false)}, {"hof", eintrag("liest", true)}}));
  EXPECT_EQ(f.alle(), (std::vector<json>{
                          {{"typ", "rolle"}, {"geraet", "pc-a"}, {"kamera", "tuer"}, {"rolle", "liest"}}}));
  EXPECT_EQ(f.l.zustand()["abrufer"], json::object());
}

TEST(Lauscher, AusloeserSofortUndVerschwundeneKameras) {
  Fix f;
  // An ereignis as the very first packet: named by its id, no rank, and an
  // active trigger is news at once.
  f.rein(ereignis("tv-1", 500, "klingel", true, "ausgeloest", 1.0));
  EXPECT_EQ(f.alle(), (std::vector<json>{
                          {{"typ", "geraet_neu"}, {"geraet", "tv-1"}, {"name", "tv-1"}, {"rang", nullptr}},
                          {{"typ", "lage"}, {"geraet", "tv-1"}, {"kamera", "klingel"}, {"bewegung", true},
                           {"anlass", "ausgeloest"}},
                      }));
  f.mono = 102.5;
  EXPECT_EQ(f.l.zustand()["geraete"]["tv-1"]["lagen"]["klingel"]["seit_s"], 3.5);
  EXPECT_EQ(f.l.zustand()["geraete"]["tv-1"]["rang"], nullptr);

  // The next hallo lists one camera with a role, then none: the role goes
  // with an absent role; the stream-only state goes without an event.
  f.rein(hallo("tv-1", 501, 1, {{"tuer", eintrag("liest")}}));
  f.rein(hallo("tv-1", 502, 1, {{"tuer", {{"rolle", 7}}}}));  // no string role: not counted
  EXPECT_EQ(f.alle(), (std::vector<json>{
                          {{"typ", "rolle"}, {"geraet", "tv-1"}, {"kamera", "tuer"}, {"rolle", "liest"}},
                          {{"typ", "rolle"}, {"geraet", "tv-1"}, {"kamera", "tuer"}, {"rolle", nullptr}},
                      }));
  EXPECT_EQ(f.l.zustand()["geraete"]["tv-1"]["lagen"], json::object());
}

TEST(Lauscher, StilleAbschiedUndReihenfolge) {
  Fix f;
  f.rein(hallo("pc-a", 1000, 1), 100.0);
  f.alle();
  f.l.pruefe_stille(115.0);  // exactly the silence limit: still there
  EXPECT_TRUE(f.alle().empty());
  f.mono = 115.1;
  EXPECT_EQ(f.l.zustand()["geraete"]["pc-a"]["weg"], true) << "silent beyond the limit, before the check ran";
  f.l.pruefe_stille(115.1);
  EXPECT_EQ(f.alle(), (std::vector<json>{{{"typ", "geraet_weg"}, {"geraet", "pc-a"}, {"name", "pc-a"}}}));
  f.l.pruefe_stille(130.0);
  EXPECT_TRUE(f.alle().empty()) << "gone once";
  // Its next packet makes it new again.
  f.rein(hallo("pc-a", 1001, 1));
  EXPECT_EQ(f.alle().at(0)["typ"], "geraet_neu");

  // A packet 1..5000 ms older than the last one from that sender is late; a
  // larger step back is a new clock.
  f.rein(hallo("pc-a", 1001 - 1, 9, json::object(), {{"name", "spaet"}}));
  EXPECT_EQ(f.l.zustand()["geraete"]["pc-a"]["name"], "pc-a");
  f.rein(hallo("pc-a", 1001 - 5001, 9, json::object(), {{"name", "neue Uhr"}}));
  EXPECT_EQ(f.l.zustand()["geraete"]["pc-a"]["name"], "neue Uhr");

  // Packets that fail the packet check change nothing.
  f.rein({{"typ", "hallo"}, {"id", "pc-b"}, {"t", "1"}});
  f.rein({{"typ", "ereignis"}, {"id", ""}, {"t", 1}});
  f.rein(json::array());
  EXPECT_FALSE(f.l.zustand()["geraete"].contains("pc-b"));

  // tschuess removes the device; a second one raises nothing.
  f.alle();
  f.rein(tschuess("pc-a", 20000));
  f.rein(tschuess("pc-a", 20001));
  EXPECT_EQ(f.alle(), (std::vector<json>{{{"typ", "geraet_weg"}, {"geraet", "pc-a"}, {"name", "neue Uhr"}}}));
  EXPECT_EQ(f.l.zustand()["geraete"], json::object());
}

TEST(Lauscher, AbruferNachRangUndId) {
  Fix f;
  f.rein(hallo("b", 1, 2, {{"tuer", eintrag("fragt")}}));
  f.rein(hallo("c", 1, 1, {{"tuer", eintrag("fragt")}, {"hof", eintrag("fragt")}}));
  f.rein(hallo("a", 1, 1, {{"hof", eintrag("fragt")}}));
  EXPECT_EQ(f.l.zustand()["abrufer"], (json{{"tuer", "c"}, {"hof", "a"}}));
  // A gone device is no poller.
  f.rein(tschuess("c", 2));
  EXPECT_EQ(f.l.zustand()["abrufer"], (json{{"tuer", "b"}, {"hof", "a"}}));
}

TEST(LauscherSchlange, VolleSchlangeVerliertDieAeltesten) {
  LauscherSchlange s(500);
  for (int i = 0; i < 501; ++i) {
    LauscherEreignis e;
    e.typ = "geraet_neu";
    e.geraet = std::to_string(i);
    s.lege(e);
  }
  EXPECT_EQ(s.groesse(), 500u);
  EXPECT_EQ(s.nimm()->geraet, "1");
}

// A transport that counts what it is asked to send.
class ZaehlenderTransport : public Transport {
 public:
  explicit ZaehlenderTransport(std::shared_ptr<Transport> innen) : innen_(std::move(innen)) {}
  void sende(const Bytes& p) override {
    ++gesendet;
    innen_->sende(p);
  }
  std::optional<Datagramm> empfange(double t) override { return innen_->empfange(t); }
  void merke(const std::string& a) override {
    ++gemerkt;
    innen_->merke(a);
  }
  void schliesse() override { innen_->schliesse(); }
  std::atomic<int> gesendet{0}, gemerkt{0};

 private:
  std::shared_ptr<Transport> innen_;
};

// Real UDP on the group port beside a device's own socket (address reuse):
// the listener hears the device's multicast and never sends a byte.
TEST(Lauscher, HoertNebenEinemGeraetUndSendetNie) {
  if (!testhilfe::nur_testnetz())
    GTEST_SKIP() << "nicht im Netz-Namensraum der Testumgebung (scripts/testumgebung)";
  const int port = testhilfe::freier_port();
  auto gruppe = std::make_shared<Gruppe>(Bytes(32, 9));
  auto geraet = std::make_shared<UdpTransport>(port);
  auto zaehler = std::make_shared<ZaehlenderTransport>(std::make_shared<UdpTransport>(port));
  Lauscher l(std::make_shared<Gruppe>(Bytes(32, 9)), zaehler);
  l.starte();
  l.starte();  // a second start changes nothing
  Gruppe fremd(Bytes(32, 1));
  int gesendet = 0;
  bool gehoert = warte_bis(
      [&] {
        geraet->sende(fremd.verpacke(hallo("fremd", 0, 1)));  // another group's key: dropped
        geraet->sende(gruppe->verpacke(hallo("pc-a", 0, 3, {{"tuer", eintrag("fragt")}})));
        gesendet += 2;
        return l.zustand()["abrufer"].value("tuer", "") == "pc-a";
      },
      20.0, 0.1);
  ASSERT_TRUE(gehoert);
  auto e = l.ereignisse().nimm(1.0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->typ, "geraet_neu");
  EXPECT_EQ(e->rang, 3);
  EXPECT_FALSE(l.zustand()["geraete"].contains("fremd"));
  l.stoppe();
  // The device's own socket hears its own packets coming back by the
  // multicast loop, and nothing else.
  int gehoert_vom_geraet = 0;
  while (geraet->empfange(0.2)) ++gehoert_vom_geraet;
  EXPECT_EQ(gehoert_vom_geraet, gesendet);
  EXPECT_EQ(zaehler->gesendet.load(), 0);
  EXPECT_EQ(zaehler->gemerkt.load(), 0) << "no unicast partner is ever learnt";
}

// Which packets tell of another group: only the clear header is read, so a
// damaged packet of the format or a stray datagram counts as nothing, and a
// packet with our id but a broken tag is ours gone bad, not another group.
TEST(Lauscher, ZaehltNurPaketeEinerAnderenGruppe) {
  auto netz = std::make_shared<SpeicherNetz>();
  auto unsere = std::make_shared<Gruppe>(Bytes(32, 7));
  Gruppe andere(Bytes(32, 8));
  Lauscher mit(unsere, netz->anschluss());
  Lauscher ohne(nullptr, netz->anschluss());
  ASSERT_FALSE(mit.ohne_schluessel());
  ASSERT_TRUE(ohne.ohne_schluessel());

  const Bytes eigen = unsere->verpacke(hallo("pc-a", 0, 1));
  const Bytes fremd = andere.verpacke(hallo("pc-x", 0, 1));
  Bytes falscher_tag = eigen;
  falscher_tag.back() ^= 1;
  Bytes falsche_magie = fremd;
  falsche_magie[2] = '2';
  const Bytes zu_kurz(fremd.begin(), fremd.begin() + Gruppe::MINDEST_LAENGE - 1);
  struct Fall {
    const char* was;
    Bytes paket;
    std::size_t fremd_mit, fremd_ohne;
    bool geoeffnet;
  };
  const std::vector<Fall> faelle = {
      {"leer", {}, 0, 0, false},
      {"38 Byte", zu_kurz, 0, 0, false},
      {"andere Magie", falsche_magie, 0, 0, false},
      {"fremder Text", als_bytes(std::string(60, 'x')), 0, 0, false},
      {"unser Kopf, kaputter Tag", falscher_tag, 0, 1, false},
      {"andere Gruppe", fremd, 1, 1, false},
      {"unsere Gruppe", eigen, 0, 1, true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.was);
    const std::size_t mit0 = mit.fremde_pakete(), ohne0 = ohne.fremde_pakete();
    EXPECT_EQ(mit.nimm_paket(f.paket).has_value(), f.geoeffnet);
    EXPECT_FALSE(ohne.nimm_paket(f.paket).has_value());
    EXPECT_EQ(mit.fremde_pakete() - mit0, f.fremd_mit);
    EXPECT_EQ(ohne.fremde_pakete() - ohne0, f.fremd_ohne);
  }
}

// Over real UDP: both listeners hear another group's multicast, neither
// counts a damaged datagram, and only the keyless one counts ours.
TEST(Lauscher, HoertEineAndereGruppeMitUndOhneSchluessel) {
  if (!testhilfe::nur_testnetz())
    GTEST_SKIP() << "nicht im Netz-Namensraum der Testumgebung (scripts/testumgebung)";
  const int port = testhilfe::freier_port();
  auto gruppe = std::make_shared<Gruppe>(Bytes(32, 9));
  Gruppe andere(Bytes(32, 1));
  auto sender = std::make_shared<UdpTransport>(port);
  Lauscher mit(gruppe, std::make_shared<UdpTransport>(port));
  Lauscher ohne(nullptr, std::make_shared<UdpTransport>(port));
  mit.starte();
  ohne.starte();
  // Until both hear us, each round sends junk, then one packet of each group.
  int runden = 0;
  const bool gehoert = warte_bis(
      [&] {
        ++runden;
        sender->sende(Bytes(Gruppe::MINDEST_LAENGE - 1, 'D'));
        sender->sende(als_bytes("DP2" + std::string(40, '\x01')));
        sender->sende(andere.verpacke(hallo("fremd", 0, 1)));
        sender->sende(gruppe->verpacke(hallo("pc-a", 0, 3)));
        return mit.zustand()["geraete"].contains("pc-a") && ohne.fremde_pakete() >= 2;
      },
      20.0, 0.1);
  ASSERT_TRUE(gehoert);
  mit.stoppe();
  ohne.stoppe();
  EXPECT_GE(mit.fremde_pakete(), 1u);
  EXPECT_LE(mit.fremde_pakete(), static_cast<std::size_t>(runden));
  EXPECT_LE(ohne.fremde_pakete(), static_cast<std::size_t>(2 * runden));
  EXPECT_TRUE(ohne.zustand()["geraete"].empty());
}

}  // namespace
}  // namespace tarnello
