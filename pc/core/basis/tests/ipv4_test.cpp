#include "core/basis/ipv4.h"

#ifndef _WIN32
#include <sched.h>
#endif

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/basis/programmlauf.h"

namespace tarnello {
namespace {

using Liste = std::vector<std::string>;

TEST(Ipv4, LiesTabelle) {
  struct Fall {
    std::string text;
    std::optional<std::uint32_t> wert;
  };
  const std::string lang = "1.2.3." + std::string(5000, '4');
  const Fall faelle[] = {
      {"0.0.0.0", 0u},
      {"127.0.0.1", 0x7F000001u},
      {"192.168.1.20", 0xC0A80114u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0.1", 0x0A000001u},
      {"1.20.199.0", 0x0114C700u},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"01.2.3.4", std::nullopt},  // leading zero: octal to some readers
      {"1.2.3.00", std::nullopt},
      {"1.2.3.0004", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2 .3.4", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {std::string("1.2.3.4\0", 8), std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"1234.1.1.1", std::nullopt},
      {"4294967297.0.0.1", std::nullopt},  // past every integer type's wrap
      {"1.2.3.99999999999999999999", std::nullopt},
      {"\xd9\xa1.2.3.4", std::nullopt},     // Arabic-Indic one
      {"\xef\xbc\x91.2.3.4", std::nullopt},  // full-width one
      {"2130706433", std::nullopt},         // 127.0.0.1 as one number
      {"127.1", std::nullopt},
      {lang, std::nullopt},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(ipv4::lies(f.text), f.wert) << f.text;
    EXPECT_EQ(ipv4::gueltig(f.text), f.wert.has_value()) << f.text;
    if (f.wert) {
      EXPECT_EQ(ipv4::text(*f.wert), f.text);
    }
  }
}

TEST(Ipv4, Klassen) {
  struct Fall {
    const char* ip;
    bool unbestimmt, null_netz, loopback, link_local, privat, nicht_global;
  };
  const Fall faelle[] = {
      {"0.0.0.0", true, true, false, false, false, true},
      {"0.1.2.3", false, true, false, false, false, true},
      {"1.0.0.0", false, false, false, false, false, false},
      {"127.0.0.1", false, false, true, false, false, true},
      {"127.255.255.255", false, false, true, false, false, true},
      {"128.0.0.1", false, false, false, false, false, false},
      {"169.254.1.1", false, false, false, true, false, true},
      {"169.253.255.255", false, false, false, false, false, false},
      {"169.255.0.0", false, false, false, false, false, false},
      {"10.0.0.5", false, false, false, false, true, true},
      {"11.0.0.0", false, false, false, false, false, false},
      {"172.16.0.9", false, false, false, false, true, true},
      {"172.31.255.255", false, false, false, false, true, true},
      {"172.32.0.1", false, false, false, false, false, false},
      {"172.15.255.255", false, false, false, false, false, false},
      {"192.168.1.10", false, false, false, false, true, true},
      {"192.169.0.0", false, false, false, false, false, false},
      {"100.64.3.4", false, false, false, false, false, false},  // shared space: left out
      {"192.0.0.8", false, false, false, false, false, true},
      {"192.0.0.9", false, false, false, false, false, false},
      {"192.0.0.10", false, false, false, false, false, false},
      {"192.0.2.1", false, false, false, false, false, true},
      {"198.18.0.1", false, false, false, false, false, true},
      {"198.19.255.255", false, false, false, false, false, true},
      {"198.20.0.0", false, false, false, false, false, false},
      {"198.51.100.7", false, false, false, false, false, true},
      {"203.0.113.7", false, false, false, false, false, true},
      {"224.0.0.251", false, false, false, false, false, false},
      {"240.0.0.1", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false, false},
  };
  for (const auto& f : faelle) {
    const std::uint32_t a = *ipv4::lies(f.ip);
    EXPECT_EQ(ipv4::ist_unbestimmt(a), f.unbestimmt) << f.ip;
    EXPECT_EQ(ipv4::ist_null_netz(a), f.null_netz) << f.ip;
    EXPECT_EQ(ipv4::ist_loopback(a), f.loopback) << f.ip;
    EXPECT_EQ(ipv4::ist_link_local(a), f.link_local) << f.ip;
    EXPECT_EQ(ipv4::ist_privat(a), f.privat) << f.ip;
    EXPECT_EQ(ipv4::nicht_global(a), f.nicht_global) << f.ip;
  }
}

TEST(Ipv4, NetzUndMaske) {
  EXPECT_EQ(ipv4::maske(0), 0u);
  EXPECT_EQ(ipv4::maske(-3), 0u);
  EXPECT_EQ(ipv4::maske(1), 0x80000000u);
  EXPECT_EQ(ipv4::maske(24), 0xFFFFFF00u);
  EXPECT_EQ(ipv4::maske(32), 0xFFFFFFFFu);
  EXPECT_EQ(ipv4::maske(40), 0xFFFFFFFFu);
  const std::uint32_t netz = *ipv4::lies("192.168.1.0");
  EXPECT_TRUE(ipv4::im_netz(*ipv4::lies("192.168.1.255"), netz, 24));
  EXPECT_FALSE(ipv4::im_netz(*ipv4::lies("192.168.2.1"), netz, 24));
  EXPECT_TRUE(ipv4::im_netz(*ipv4::lies("192.168.2.1"), netz, 22));
  EXPECT_TRUE(ipv4::im_netz(*ipv4::lies("8.8.8.8"), netz, 0));
  EXPECT_FALSE(ipv4::im_netz(*ipv4::lies("192.168.1.1"), netz, 32));
}

TEST(Ipv4, Nachbarn24) {
  auto als_text = [](const std::vector<std::uint32_t>& l) {
    Liste t;
    for (auto a : l) t.push_back(ipv4::text(a));
    return t;
  };
  const auto zwei = als_text(ipv4::nachbarn_24({*ipv4::lies("192.168.1.10"), *ipv4::lies("10.0.0.5")}));
  ASSERT_EQ(zwei.size(), 253u * 2);
  EXPECT_EQ(zwei.front(), "192.168.1.1");
  EXPECT_EQ(zwei[252], "192.168.1.254");
  EXPECT_EQ(zwei[253], "10.0.0.1");
  EXPECT_EQ(zwei.back(), "10.0.0.254");
  EXPECT_EQ(std::count(zwei.begin(), zwei.end(), "192.168.1.10"), 0);
  EXPECT_EQ(std::count(zwei.begin(), zwei.end(), "10.0.0.5"), 0);
  // Two own addresses in one network: each host once, neither own address;
  // an own address ending in 0 or 255 still scans its network.
  const auto eins = als_text(ipv4::nachbarn_24(
      {*ipv4::lies("192.168.1.10"), *ipv4::lies("192.168.1.20"), *ipv4::lies("192.168.1.255")}));
  EXPECT_EQ(eins.size(), 252u);
  EXPECT_EQ(std::set<std::string>(eins.begin(), eins.end()).size(), 252u);
  EXPECT_EQ(std::count(eins.begin(), eins.end(), "192.168.1.20"), 0);
  EXPECT_TRUE(ipv4::nachbarn_24({}).empty());
}

TEST(LokaleIpv4, NurEigeneAdressenInFundfolge) {
  EXPECT_EQ(ipv4::nur_eigene({"127.0.1.1", "192.168.1.20", "169.254.3.3", "0.0.0.0", "10.0.0.7",
                              "192.168.1.20", "kein.name", "", "100.64.0.1", "300.1.1.1", "1.2.3",
                              "192.168.1.2000"}),
            (Liste{"192.168.1.20", "10.0.0.7", "100.64.0.1"}));
}

#ifndef _WIN32
// In a network namespace of its own with two addresses on its loopback
// device: the interface's address is found, loopback and link-local are left out.
TEST(LokaleIpv4, EigenerNetzraum) {
  Liste gefunden;
  std::string fehler;
  std::thread t([&] {
    // A namespace belongs to the thread that made it; `ip` started from here inherits it.
    if (::unshare(CLONE_NEWNET) != 0) {
      fehler = "unshare";
      return;
    }
    for (const Liste& befehl : {Liste{"ip", "link", "set", "lo", "up"},
                                Liste{"ip", "addr", "add", "10.77.3.4/24", "dev", "lo"},
                                Liste{"ip", "addr", "add", "169.254.9.9/16", "dev", "lo"}}) {
      if (fuehre_programm_aus(befehl, 10).code != 0) {
        fehler = befehl[1];
        return;
      }
    }
    gefunden = ipv4::lokale();
  });
  t.join();
  if (fehler == "unshare") GTEST_SKIP() << "no network namespace here";
  ASSERT_EQ(fehler, "");
  EXPECT_NE(std::find(gefunden.begin(), gefunden.end(), "10.77.3.4"), gefunden.end());
  for (const auto& ip : gefunden) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
  }
}
#endif  // network namespaces are Linux's

}  // namespace
}  // namespace tarnello
