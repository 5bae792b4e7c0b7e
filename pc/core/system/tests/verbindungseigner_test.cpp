#include "core/system/verbindungseigner.h"

#include "core/system/netz.h"
#include "core/system/plattform.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnello::sys {
namespace {

TEST(Verbindungseigner, EigentuemerAusProcNetTcp) {
  const std::string tabelle =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:D431 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:9C40 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
      "   3: 0100007F:D432 0100007F:9C40 01 00000000:00000000 00:00000000 00000000   abc        0 4 1\n";
  EXPECT_EQ(detail::tcp_eigentuemer(tabelle, "0100007F:D431", "0100007F:9C40"), 1000u);
  EXPECT_EQ(detail::tcp_eigentuemer(tabelle, "0100007F:9C40", "0100007F:D431"), 0u);
  EXPECT_FALSE(detail::tcp_eigentuemer(tabelle, "0100007F:D432", "0100007F:9C40"));  // broken uid
  EXPECT_FALSE(detail::tcp_eigentuemer(tabelle, "0100007F:D433", "0100007F:9C40"));  // no line
  EXPECT_FALSE(detail::tcp_eigentuemer("", "0100007F:D431", "0100007F:9C40"));
  EXPECT_FALSE(detail::tcp_eigentuemer("kaputt\n\n   1: x", "0100007F:D431", "0100007F:9C40"));
  // Ten digits past the range of a user id are no owner, not a wrapped one.
  const std::string zu_gross =
      "   4: 0100007F:D434 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 4294968296 0 5 1\n";
  EXPECT_FALSE(detail::tcp_eigentuemer(zu_gross, "0100007F:D434", "0100007F:9C40"));
}

// The system's own connection table, on both systems: a client of this
// process is of the same user; a socket without a TCP peer is no one's.
TEST(Verbindungseigner, EigeneVerbindungUndKeine) {
  auto lauscher = Socket::tcp();
  ASSERT_TRUE(lauscher);
  ASSERT_TRUE(lauscher.wert.binde(Adresse::v4(IPV4_LOOPBACK)));
  ASSERT_TRUE(lauscher.wert.lausche(4));
  const std::uint16_t port = lauscher.wert.lokale_adresse().wert.port;
  auto client = Socket::tcp();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client.wert.verbinde(Adresse::v4(IPV4_LOOPBACK, port), 5.0));
  auto angenommen = lauscher.wert.nimm_an(Modus::blockierend);
  ASSERT_TRUE(angenommen);
  // The listening socket and a UDP socket have no peer in the table.
  EXPECT_FALSE(vom_selben_nutzer(lauscher.wert.roh()));
  auto udp = Socket::udp();
  ASSERT_TRUE(udp);
  EXPECT_FALSE(vom_selben_nutzer(udp.wert.roh()));
  if (sys::WINDOWS) GTEST_SKIP() << "Wine's connection table names no owner process (pid 0) for any row";
  EXPECT_TRUE(vom_selben_nutzer(angenommen.wert.socket.roh()));
}

}  // namespace
}  // namespace tarnello::sys
