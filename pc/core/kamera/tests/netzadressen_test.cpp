#include "core/kamera/netzadressen.h"

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/basis/programm.h"

namespace tarnello {
namespace {

using Liste = std::vector<std::string>;

TEST(LokaleIpv4, AdressenAusIpAusgabe) {
  const std::string ausgabe =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\\ valid_lft 80000sec\n"
      "3: wlan0    inet 10.0.0.7/8 scope global wlan0\n"
      "4: x    inet 300.1.1.1/24 scope global x\n"       // not an address
      "5: y    inet 1.2.3/24\n"                          // too short
      "6: z    inet6 fe80::1/64\n"                       // no IPv4
      "7: w    inet 192.168.1.2000/24\n";                // runs on: not taken
  EXPECT_EQ(detail::ipv4_aus_ip_ausgabe(ausgabe), (Liste{"127.0.0.1", "192.168.1.20", "10.0.0.7"}));
  EXPECT_TRUE(detail::ipv4_aus_ip_ausgabe("").empty());
  EXPECT_TRUE(detail::ipv4_aus_ip_ausgabe("inet ").empty());
  EXPECT_TRUE(detail::ipv4_aus_ip_ausgabe(std::string(100000, 'x') + "inet \xff\xfe").empty());
}

TEST(LokaleIpv4, NurEigeneAdressenInFundfolge) {
  EXPECT_EQ(detail::nur_eigene_ipv4({"127.0.1.1", "192.168.1.20", "169.254.3.3", "0.0.0.0", "10.0.0.7",
                                     "192.168.1.20", "kein.name", "", "100.64.0.1"}),
            (Liste{"192.168.1.20", "10.0.0.7", "100.64.0.1"}));
}

// In a network namespace of its own with two addresses on its loopback
// device: both sources are read, loopback and link-local are left out.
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
    gefunden = lokale_ipv4();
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

}  // namespace
}  // namespace tarnello
