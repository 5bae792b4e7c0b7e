#include "core/system/lokale_adressen.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnello {
namespace {

// In a network namespace of its own: each address comes with its interface
// and the prefix it was given, in host order.
TEST(LokaleAdressen, EigenerNetzraum) {
  std::optional<std::vector<sys::LokaleAdresse>> liste;
  std::string fehler;
  std::thread t([&] {
    // A namespace belongs to the thread that made it; the shell started from here inherits it.
    if (::unshare(CLONE_NEWNET) != 0) {
      fehler = "unshare";
      return;
    }
    for (const char* befehl : {"ip link set lo up", "ip addr add 10.77.3.4/24 dev lo",
                               "ip addr add 169.254.9.9/16 dev lo", "ip addr add 192.0.2.200/30 dev lo"}) {
      if (std::system(befehl) != 0) {
        fehler = befehl;
        return;
      }
    }
    liste = sys::lokale_adressen();
  });
  t.join();
  if (fehler == "unshare") GTEST_SKIP() << "no network namespace here";
  ASSERT_EQ(fehler, "");
  ASSERT_TRUE(liste);
  struct Erwartet {
    std::uint32_t adresse;
    int praefix;
  };
  for (const Erwartet e : {Erwartet{0x7F000001u, 8}, Erwartet{0x0A4D0304u, 24}, Erwartet{0xA9FE0909u, 16},
                           Erwartet{0xC00002C8u, 30}}) {
    const auto it = std::find_if(liste->begin(), liste->end(),
                                 [&](const sys::LokaleAdresse& a) { return a.adresse == e.adresse; });
    ASSERT_NE(it, liste->end()) << std::hex << e.adresse;
    EXPECT_EQ(it->praefix, e.praefix) << std::hex << e.adresse;
    EXPECT_EQ(it->schnittstelle, "lo");
  }
  EXPECT_EQ(liste->size(), 4u);
}

}  // namespace
}  // namespace tarnello
