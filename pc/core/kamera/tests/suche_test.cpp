/*
 * Tests the search for cameras by WS-Discovery, first on text alone, then over a network. The
 * first group feeds hand-built datagrams to parse_antwort and scopes to scope_wert, merges finds
 * in a Fundkarte and checks the Probe messages. The second runs suche inside network namespaces
 * against simulated cameras and compares both the finds and what the cameras logged. An answer
 * counts when its RelatesTo names one of our Probes; if no address it lists fits the interface's
 * networks, the sender's address is used.
 */
#include "core/kamera/suche.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/suchnetz.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using detail::Fundkarte;
using detail::parse_antwort;
using detail::scope_wert;
using testhilfe::SuchKamera;
using testhilfe::Suchnetz;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string treffer(const std::string& innen, const std::string& praefix = "d") {
  return "<" + praefix + ":ProbeMatch>" + innen + "</" + praefix + ":ProbeMatch>";
}
// A bare frame around ready-made matches. Tests put KOPF in front of it, before the XML
// declaration, so the datagram is no well-formed document; parse_antwort has to find the elements
// in the text regardless.
std::string antwort(const std::string& treffer_text) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body><d:ProbeMatches>" +
         treffer_text + "</d:ProbeMatches></s:Body></s:Envelope>";
}

// What every answer below carries: it answers our Probe.
const std::string KOPF = "<s:Header><a:RelatesTo>uuid:probe-1</a:RelatesTo></s:Header>";

// Describes how an answer came in: its sender, the ids of the two Probes and the networks of the
// receiving interface. The default prefix 8 makes any ordinary 10.x address local; 24 narrows that
// to 10.0.0.x.
detail::Empfang empfang(const std::string& von, int praefix = 8) {
  return {von, {"uuid:probe-1", "uuid:probe-2"}, {{*ipv4::lies("10.0.0.1"), praefix}}};
}

// Compares whole Fund values in the order ip, xaddrs, scopes, name, hardware. A match with neither
// addresses nor scopes yields no find, and addresses that can't become the ip still stay listed in
// xaddrs.
TEST(SucheAntwort, Faelle) {
  struct Fall {
    std::string was;
    std::string datagramm;
    std::vector<Fund> erwartet;
  };
  const std::string von = "169.254.1.2";
  const std::string lang(5000, 'x');
  // The ip is the first usable IPv4 address in XAddrs, without credentials and port. Host names,
  // IPv6, an octet of 999, a leading zero as in 010 and a URL with one slash are passed over; if
  // nothing is left, the sender is taken. A match ends at the first closing tag, so the nested
  // case loses its second address, and without a closing tag there is no find. Each invalid byte
  // becomes one U+FFFD.
  const Fall faelle[] = {
      {"eine Kamera",
       antwort(treffer("<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>\n onvif://www.onvif.org/type/video "
                       "onvif://www.onvif.org/name/Hof%20Tor onvif://www.onvif.org/hardware/DK-1 </d:Scopes>"
                       "<d:XAddrs>http://10.1.2.3/onvif/device_service http://[fe80::1]/x</d:XAddrs>")),
       {{"10.1.2.3",
         {"http://10.1.2.3/onvif/device_service", "http://[fe80::1]/x"},
         {"onvif://www.onvif.org/type/video", "onvif://www.onvif.org/name/Hof%20Tor",
          "onvif://www.onvif.org/hardware/DK-1"},
         "Hof Tor",
         "DK-1"}}},
      {"zwei Treffer, einer ohne Adressen und Scopes",
       antwort(treffer("<d:XAddrs>http://10.0.0.1/</d:XAddrs>") + treffer("<d:Types>x</d:Types>") +
               treffer("<d:Scopes>onvif://www.onvif.org/name/B</d:Scopes>")),
       {{"10.0.0.1", {"http://10.0.0.1/"}, {}, std::nullopt, std::nullopt},
        {von, {}, {"onvif://www.onvif.org/name/B"}, "B", std::nullopt}}},
      {"Rechnername, IPv6, falsche und führende Null: die Absenderadresse",
       antwort(treffer("<d:XAddrs>http://kamera.local/ http://[::1]:80/ http://999.1.1.1/ "
                       "http://010.0.0.1/ ftp:/10.0.0.9/</d:XAddrs>")),
       {{von,
         {"http://kamera.local/", "http://[::1]:80/", "http://999.1.1.1/", "http://010.0.0.1/", "ftp:/10.0.0.9/"},
         {},
         std::nullopt,
         std::nullopt}}},
      {"die erste IPv4-Adresse zählt, Zugang und Port fallen weg",
       antwort(treffer("<d:XAddrs>http://cam/ http://u:p@10.9.8.7:8080/a?b http://10.0.0.2/</d:XAddrs>")),
       {{"10.9.8.7", {"http://cam/", "http://u:p@10.9.8.7:8080/a?b", "http://10.0.0.2/"}, {}, std::nullopt,
         std::nullopt}}},
      {"beliebiges Präfix, Attribute, Leerraum vor '>', Entitäten",
       "<wsdd.x-1:ProbeMatch a=\"1\"><q:XAddrs>http://10.0.0.3/?a=1&amp;b=2</q:XAddrs></wsdd.x-1:ProbeMatch \n>",
       {{"10.0.0.3", {"http://10.0.0.3/?a=1&b=2"}, {}, std::nullopt, std::nullopt}}},
      {"kein Präfix", "<ProbeMatch><XAddrs>http://10.0.0.4/</XAddrs></ProbeMatch>",
       {{"10.0.0.4", {"http://10.0.0.4/"}, {}, std::nullopt, std::nullopt}}},
      {"fremdes Präfixzeichen", "<a+b:ProbeMatch><XAddrs>http://10.0.0.5/</XAddrs></a+b:ProbeMatch>", {}},
      {"ProbeMatches ist kein ProbeMatch", "<d:ProbeMatches><d:XAddrs>http://10.0.0.6/</d:XAddrs></d:ProbeMatches>",
       {}},
      {"abgeschnitten", "<d:ProbeMatch><d:XAddrs>http://10.0.0.7/</d:XAddrs></d:ProbeMat", {}},
      {"verschachtelt: bis zum ersten Ende",
       "<d:ProbeMatch><d:ProbeMatch><d:XAddrs>http://10.0.0.8/</d:XAddrs></d:ProbeMatch>"
       "<d:XAddrs>http://10.0.0.9/</d:XAddrs></d:ProbeMatch>",
       {{"10.0.0.8", {"http://10.0.0.8/"}, {}, std::nullopt, std::nullopt}}},
      {"kein UTF-8",
       treffer("<d:Scopes>onvif://www.onvif.org/name/K\xff\xfe" "am</d:Scopes>"),
       {{von,
         {},
         {"onvif://www.onvif.org/name/K\xEF\xBF\xBD\xEF\xBF\xBD" "am"},
         "K\xEF\xBF\xBD\xEF\xBF\xBD" "am",
         std::nullopt}}},
      {"ein Drucker antwortet auf die Probe ohne Typ",
       antwort(treffer("<d:Types>wprt:PrintDeviceType wsdp:Device</d:Types>"
                       "<d:XAddrs>http://10.0.0.20:3911/</d:XAddrs>")),
       {{"10.0.0.20", {"http://10.0.0.20:3911/"}, {}, std::nullopt, std::nullopt}}},
  };
  for (const auto& f : faelle) EXPECT_EQ(parse_antwort(KOPF + f.datagramm, empfang(von)), f.erwartet) << f.was;

  // name before scopes and the invalid bytes as U+FFFD, in the name too
  const auto k =
      parse_antwort(KOPF + treffer("<d:Scopes>onvif://www.onvif.org/name/K%FFam</d:Scopes>"), empfang(von));
  ASSERT_EQ(k.size(), 1u);
  // %FF decodes to one invalid byte, hence one replacement character. The literal is split because
  // the a of "am" would continue the hex escape.
  EXPECT_EQ(k[0].name, "K\xEF\xBF\xBD" "am");

  // An element's text counts at most MAX_TEXT characters.
  const auto gross = parse_antwort(
      KOPF + treffer("<d:XAddrs>http://10.0.0.1/" + lang + " http://10.0.0.2/</d:XAddrs>"), empfang(von));
  // The first address alone has 16 + 5000 = 5016 characters, so the cut falls inside it: the
  // shortened address is kept and the second one doesn't appear.
  ASSERT_EQ(gross.size(), 1u);
  ASSERT_EQ(gross[0].xaddrs.size(), 1u);
  EXPECT_EQ(gross[0].xaddrs[0].size(), detail::MAX_TEXT);
}

// A missing or foreign RelatesTo drops the whole answer, while an unusable address costs just that
// address: the find then carries the sender's. The prefix of 24 is what separates local addresses
// from others here.
TEST(SucheAntwort, NurAntwortenAufUnsereProbenUndErreichbareAdressen) {
  struct Fall {
    std::string was, kopf, xaddrs;
    std::optional<std::string> ip;  // absent: no find
  };
  const std::string von = "10.0.0.99";
  const std::string ok = KOPF;
  // RelatesTo counts inside the header, trimmed, and for either Probe. In a /24 the last octets 0
  // and 255 name the network and its broadcast, not a device. In the last case the first three
  // addresses are skipped, the one ending in .7 is the first that fits, and the one ending in .8
  // comes too late.
  const Fall faelle[] = {
      {"fremde RelatesTo", "<s:Header><a:RelatesTo>uuid:probe-3</a:RelatesTo></s:Header>", "http://10.0.0.7/", {}},
      {"keine RelatesTo", "<s:Header><a:MessageID>uuid:probe-1</a:MessageID></s:Header>", "http://10.0.0.7/", {}},
      {"kein Kopf", "", "http://10.0.0.7/", {}},
      {"RelatesTo nur im Rumpf", "<s:Header/><s:Body><a:RelatesTo>uuid:probe-1</a:RelatesTo></s:Body>",
       "http://10.0.0.7/", {}},
      {"leere RelatesTo", "<s:Header><a:RelatesTo></a:RelatesTo></s:Header>", "http://10.0.0.7/", {}},
      {"RelatesTo der zweiten Probe, Leerraum", "<s:Header><a:RelatesTo>\n uuid:probe-2 </a:RelatesTo></s:Header>",
       "http://10.0.0.7/", "10.0.0.7"},
      {"0.0.0.0", ok, "http://0.0.0.0/onvif", von},
      {"Rundruf", ok, "http://255.255.255.255/onvif", von},
      {"Rundruf des Netzes", ok, "http://10.0.0.255/onvif", von},
      {"Netzadresse", ok, "http://10.0.0.0/onvif", von},
      {"Multicast", ok, "http://239.255.255.250:3702/", von},
      {"link-local", ok, "http://169.254.10.10/onvif/device_service", von},
      {"Loopback", ok, "http://127.0.0.1/", von},
      {"gute Adresse außerhalb des Netzes", ok, "http://192.168.5.5/onvif", von},
      {"die erste im Netz nach schlechten", ok,
       "http://169.254.10.10/ http://0.0.0.0/ http://192.168.5.5/ http://10.0.0.7:8080/onvif http://10.0.0.8/",
       "10.0.0.7"},
  };
  for (const auto& f : faelle) {
    const auto funde = parse_antwort(
        f.kopf + antwort(treffer("<d:XAddrs>" + f.xaddrs + "</d:XAddrs>")), empfang(von, 24));
    if (!f.ip) {
      EXPECT_TRUE(funde.empty()) << f.was;
      continue;
    }
    ASSERT_EQ(funde.size(), 1u) << f.was;
    EXPECT_EQ(funde[0].ip, *f.ip) << f.was;
  }
  // A single-host network has no network or broadcast address to refuse.
  const auto eins = parse_antwort(KOPF + treffer("<d:XAddrs>http://10.0.0.1/</d:XAddrs>"),
                                  detail::Empfang{von, {"uuid:probe-1"}, {{*ipv4::lies("10.0.0.1"), 32}}});
  // With /32 the network and the broadcast address both work out to the host itself, so applying
  // those two checks would turn away the one valid address.
  ASSERT_EQ(eins.size(), 1u);
  EXPECT_EQ(eins[0].ip, "10.0.0.1");
}

// scope_wert returns the decoded value if the scope is of the wanted kind, else std::nullopt.
// Scheme, host and kind compare without case, and the kind has to be a whole path segment: named/x
// and namex don't count as name.
TEST(SucheAntwort, ScopeWerte) {
  struct Fall {
    std::string scope, art;
    std::optional<std::string> wert;
  };
  const std::string hundert(100, 'n');
  // Percent codes are decoded as UTF-8, and a broken one such as %zz stays as written. Control,
  // direction and zero-width characters are dropped with no space in their place, so Vor%0A%7Fder
  // becomes Vorder; outer blanks go, even the wide U+3000. Values are cut to 64 characters, and
  // one with nothing visible left counts as absent.
  const Fall faelle[] = {
      {"onvif://www.onvif.org/name/Haus%20T%C3%BCr", "name", "Haus Tür"},
      {"ONVIF://WWW.ONVIF.ORG/Name/Gro%C3%9F", "name", "Groß"},
      {"onvif://www.onvif.org/hardware/DK-1", "hardware", "DK-1"},
      {"onvif://www.onvif.org/hardware/DK-1", "name", std::nullopt},
      {"onvif://www.onvif.org/name/%20%01Vor%0A%7Fder%20T%C3%BCr%1F%20", "name", "Vorder Tür"},
      {"onvif://www.onvif.org/name/%C2%A0%E3%80%80Mitte%C2%A0", "name", "Mitte"},
      {"onvif://www.onvif.org/name/Hof%E2%80%AE(roT)%E2%81%A6x%E2%81%A9%E2%80%8B%EF%BB%BF", "name", "Hof(roT)x"},
      {"onvif://www.onvif.org/name/%EF%BB%BF%E2%80%8B", "name", std::nullopt},
      {"onvif://www.onvif.org/name/" + hundert, "name", std::string(64, 'n')},
      {"onvif://www.onvif.org/name/" + std::string(70, 'x') + "%C3%BC", "name", std::string(64, 'x')},
      {"onvif://www.onvif.org/name/%zz%4", "name", "%zz%4"},
      {"onvif://www.onvif.org/name/", "name", std::nullopt},
      {"onvif://www.onvif.org/name/%20%0A", "name", std::nullopt},
      {"onvif://www.onvif.org/named/x", "name", std::nullopt},
      {"onvif://www.onvif.org/namex", "name", std::nullopt},
      {"http://www.onvif.org/name/x", "name", std::nullopt},
  };
  for (const auto& f : faelle) EXPECT_EQ(scope_wert(f.scope, f.art), f.wert) << f.scope;
}

// fuege_ein merges by ip. A known find keeps its place, gains the addresses and scopes it lacks
// and fills name or hardware if still absent: Eins is taken, but HW is not overwritten by Anders.
TEST(SucheAntwort, ZusammenfuehrenNachIp) {
  Fundkarte k;
  k.fuege_ein({"10.0.0.1", {"http://10.0.0.1/a"}, {"s1", "s2"}, std::nullopt, "HW"});
  k.fuege_ein({"10.0.0.2", {"http://10.0.0.2/"}, {}, "Zwei", std::nullopt});
  k.fuege_ein({"10.0.0.1", {"http://10.0.0.1/b", "http://10.0.0.1/a"}, {"s2", "s3"}, "Eins", "Anders"});
  ASSERT_EQ(k.funde().size(), 2u);
  EXPECT_EQ(k.funde()[0], (Fund{"10.0.0.1", {"http://10.0.0.1/a", "http://10.0.0.1/b"}, {"s1", "s2", "s3"}, "Eins",
                                "HW"}));

  // The 257th IP is dropped; known ones still take more.
  for (int i = 0; k.funde().size() < detail::MAX_FUNDE; ++i)
    k.fuege_ein({"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), {}, {"s"}, {}, {}});
  k.fuege_ein({"10.2.0.1", {}, {"s"}, {}, {}});
  k.fuege_ein({"10.0.0.2", {}, {"neu"}, {}, {}});
  EXPECT_EQ(k.funde().size(), detail::MAX_FUNDE);
  // Two finds exist before the loop, so 254 more reach the limit of 256. The last has i = 253, and
  // 253 / 250 = 1 with 253 % 250 = 3 gives the ending 1.3.
  EXPECT_EQ(k.funde().back().ip, "10.1.1.3");
  EXPECT_THAT(k.funde()[1].scopes, ElementsAre("neu"));

  // Answers with ever new scopes fill a find's list only up to what one answer can hold.
  for (int i = 0; i < 2000; ++i) k.fuege_ein({"10.0.0.2", {}, {"scope-" + std::to_string(i)}, {}, {}});
  std::size_t zeichen = 0;
  for (const auto& s : k.funde()[1].scopes) zeichen += s.size();
  EXPECT_LE(zeichen, detail::MAX_TEXT);
  // The 2000 scopes add up to 18890 characters, far beyond the limit, and the longest, scope-1999,
  // has 10. A list that is filled until the next scope doesn't fit therefore ends close below the
  // limit; a wider gap would mean it stopped too early.
  EXPECT_GT(zeichen, detail::MAX_TEXT - 20);

  // The same device answering from another network joins its find.
  Fundkarte zwei;
  zwei.fuege_ein({"10.0.0.2", {"http://10.0.0.2/"}, {}, "Zwei", std::nullopt});
  // This answer has another ip but lists an address the first find already holds. It joins that
  // find, which keeps its ip and appends the new address.
  zwei.fuege_ein({"10.9.0.1", {"http://10.9.0.1/", "http://10.0.0.2/"}, {"s9"}, std::nullopt, "HW"});
  ASSERT_EQ(zwei.funde().size(), 1u);
  EXPECT_EQ(zwei.funde()[0], (Fund{"10.0.0.2", {"http://10.0.0.2/", "http://10.9.0.1/"}, {"s9"}, "Zwei", "HW"}));
}

TEST(SucheAntwort, ProbeNachrichten) {
  const std::string id = detail::neue_message_id();
  // uuid:xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower-case hex
  ASSERT_EQ(id.size(), 41u);
  EXPECT_EQ(id.substr(0, 5), "uuid:");
  for (std::size_t i = 5; i < id.size(); ++i) {
    if (i == 13 || i == 18 || i == 23 || i == 28)
      EXPECT_EQ(id[i], '-') << id;
    else
      EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos) << id;
  }
  EXPECT_EQ(id[19], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[24]), std::string_view::npos) << id;
  EXPECT_NE(id, detail::neue_message_id());
  const std::string mit = detail::probe(true, "uuid:1");
  // The untyped Probe has an empty element, so devices other than cameras may answer it too, as
  // the printer in Faelle does.
  const std::string ohne = detail::probe(false, "uuid:1");
  EXPECT_EQ(mit.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope ", 0), 0u);
  EXPECT_THAT(mit, HasSubstr("<e:Header><w:MessageID>uuid:1</w:MessageID>"
                             "<w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
                             "<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>"));
  EXPECT_THAT(mit, HasSubstr("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>"));
  EXPECT_THAT(ohne, HasSubstr("<e:Body><d:Probe/></e:Body>"));
  EXPECT_EQ(mit.find('\n'), std::string::npos);
  EXPECT_EQ(mit.find("> <"), std::string::npos);
}

// ---------------------------------------------------------------- in the network

class SucheImNetz : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the namespaces can't be created, the tests are skipped instead of failing. The macro
    // returns from SetUp, and the test body doesn't run.
    if (!netz_.angelegt()) GTEST_SKIP() << "keine Netz-Namensraeume: " << netz_.fehler();
    fs::remove_all(ordner_);
  }
  void TearDown() override { fs::remove_all(ordner_); }

  // Starts camera i with one address in each network named by a letter of netze, so "ab" puts it
  // in two. The returned reference stays valid when more cameras are added, since the vector holds
  // pointers.
  SuchKamera& kamera(int i, const std::string& netze, std::vector<std::string> extra = {}) {
    const std::string ns = netz_.kamera_netz(i, netze);
    EXPECT_FALSE(ns.empty()) << netz_.fehler();
    std::vector<std::string> adressen;
    for (char n : netze) adressen.push_back(Suchnetz::kamera_ip(n, i));
    kameras_.push_back(std::make_unique<SuchKamera>(ns, adressen, extra, ordner_ / ("k" + std::to_string(i))));
    EXPECT_TRUE(kameras_.back()->bereit()) << kameras_.back()->ausgabe();
    return *kameras_.back();
  }
  // Runs suche inside the searching computer's namespace and hands back its finds. schnittstellen
  // is moved out within the lambda, so the lambda is good for a single call.
  std::vector<Fund> suche_hier(std::optional<std::vector<std::string>> schnittstellen, double timeout_s = 1.5) {
    return testhilfe::im_netz(netz_.pc_ns(),
                              [&] { return suche(timeout_s, std::nullopt, ZIEL, std::move(schnittstellen)); });
  }

  // Declared before kameras_ and therefore destroyed after it: the cameras go first, then the
  // namespaces they were started in.
  Suchnetz netz_;
  fs::path ordner_ = fs::path(::testing::TempDir()) / ("suche-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::vector<std::unique_ptr<SuchKamera>> kameras_;
};

// Camera 0 stands in both networks, camera 1 answers the untyped Probe alone, camera 2 the typed
// one. Finding all three takes both Probes and both interfaces.
TEST_F(SucheImNetz, BeideProbenAufJederSchnittstelleZusammengefuehrtNachIp) {
  auto& zwei_netze = kamera(0, "ab", {"--suche-name", "Hof\x01 Tor \x7f", "--suche-hardware", "DK-1"});
  kamera(1, "a", {"--suche-nur", "ohne-typ", "--suche-name", std::string(80, 'L')});
  auto& nur_typ = kamera(2, "b", {"--suche-nur", "typisiert", "--suche-scope", "onvif://www.onvif.org/location/x"});
  // An address that is not this computer's: that interface's search fails alone.
  const auto funde = suche_hier(std::vector<std::string>{Suchnetz::pc_ip('a'), "169.254.99.99", Suchnetz::pc_ip('b')});

  ASSERT_EQ(funde.size(), 3u);
  const std::string a0 = Suchnetz::kamera_ip('a', 0), b0 = Suchnetz::kamera_ip('b', 0);
  const std::string p0 = std::to_string(zwei_netze.port());
  // What camera 0 answers over the two networks ends in one find: a single ip, with the addresses
  // of both networks in xaddrs.
  EXPECT_EQ(funde[0].ip, a0);
  EXPECT_THAT(funde[0].xaddrs, ElementsAre("http://" + a0 + ":" + p0 + "/onvif/device_service",
                                           "http://" + b0 + ":" + p0 + "/onvif/device_service"));
  EXPECT_THAT(funde[0].scopes, ElementsAre("onvif://www.onvif.org/type/video_encoder",
                                           "onvif://www.onvif.org/Profile/Streaming",
                                           "onvif://www.onvif.org/name/Hof%01%20Tor%20%7F",
                                           "onvif://www.onvif.org/hardware/DK-1"));
  EXPECT_EQ(funde[0].name, "Hof Tor");
  EXPECT_EQ(funde[0].hardware, "DK-1");
  EXPECT_EQ(funde[1].ip, Suchnetz::kamera_ip('a', 1));
  EXPECT_EQ(funde[1].name, std::string(64, 'L'));
  EXPECT_EQ(funde[1].hardware, std::nullopt);
  EXPECT_EQ(funde[2].ip, Suchnetz::kamera_ip('b', 2));
  EXPECT_EQ(funde[2].scopes.back(), "onvif://www.onvif.org/location/x");
  EXPECT_EQ(funde[2].name, std::nullopt);

  // What reached the cameras: a typed and an untyped Probe from each
  // interface, and nothing else (no announcement of the searcher).
  std::multiset<std::string> gesehen;
  for (const auto& e : zwei_netze.protokoll())
    if (e.contains("suche")) gesehen.insert(e["suche"].get<std::string>() + " " + e["von"].get<std::string>());
  // A multiset keeps repeats, so a Probe sent twice would fail here.
  EXPECT_EQ(gesehen, (std::multiset<std::string>{"typisiert " + Suchnetz::pc_ip('a'), "ohne-typ " + Suchnetz::pc_ip('a'),
                                                 "typisiert " + Suchnetz::pc_ip('b'),
                                                 "ohne-typ " + Suchnetz::pc_ip('b')}));
  std::multiset<std::string> nur_b;
  for (const auto& e : nur_typ.protokoll())
    if (e.contains("suche")) nur_b.insert(e["suche"].get<std::string>());
  // Camera 2 answers just the typed Probe but logs both, so --suche-nur limits its answers, not
  // its log.
  EXPECT_EQ(nur_b, (std::multiset<std::string>{"typisiert", "ohne-typ"}));
}

TEST_F(SucheImNetz, HoechstensMaxFundeProSuche) {
  // The flood names cameras in 10.250/16: a network of the interface, so each is taken.
  ASSERT_TRUE(netz_.weiteres_netz('a', "10.250.0.1/16")) << netz_.fehler();
  // The flood of 300 exceeds the limit of 256. Without the extra network its addresses would be
  // refused in favour of the sender's, and the finds would merge into one.
  kamera(0, "a", {"--suche-flut", "300"});
  const auto funde = suche_hier(std::vector<std::string>{Suchnetz::pc_ip('a')});
  ASSERT_EQ(funde.size(), detail::MAX_FUNDE);
  EXPECT_EQ(funde.front().ip, Suchnetz::kamera_ip('a', 0));
  EXPECT_EQ(funde.back().ip, "10.250.1.5");  // the 255th of the others
  std::set<std::string> ips;
  for (const auto& f : funde) ips.insert(f.ip);
  EXPECT_EQ(ips.size(), detail::MAX_FUNDE);
}

TEST_F(SucheImNetz, OhneSchnittstelleEineSucheAufDemStandardweg) {
  kamera(0, "a", {"--suche-name", "Einfahrt"});
  // An empty list doesn't mean no search: one still runs, over the default route.
  const auto funde = suche_hier(std::vector<std::string>{});
  ASSERT_EQ(funde.size(), 1u);
  EXPECT_EQ(funde[0].ip, Suchnetz::kamera_ip('a', 0));
  EXPECT_EQ(funde[0].name, "Einfahrt");
}

}  // namespace
}  // namespace tarnello
