#include "overlay/rtsp_leser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tarnello {
namespace {

TEST(Kopf, Felder) {
  EXPECT_EQ(detail::lies_cseq("OPTIONS * RTSP/1.0\r\ncseq:  17\r\nCSeq: 3\r\n\r\n"), "17");
  EXPECT_FALSE(detail::lies_cseq("OPTIONS * RTSP/1.0\r\nX-CSeq: 3\r\n\r\n"));
  EXPECT_EQ(detail::lies_status("RTSP/1.0 401 Unauthorized\r\n"), 401);
  EXPECT_EQ(detail::lies_status("RTSP/1.0  401 x\r\n"), 0);
  EXPECT_EQ(detail::lies_status("RTSP/1.0 4x1\r\n"), 0);
  EXPECT_EQ(detail::lies_status("RTSP/1.0\r\n"), 0);
  EXPECT_EQ(detail::lies_inhaltslaenge("X\r\nContent-Length: 99999999999999999999999\r\n\r\n").value() >
                RUMPF_MAX,
            true);
}

// A source that hands out the given bytes in pieces of at most `stueck`.
detail::Leser::Quelle aus_text(std::string daten, std::size_t stueck) {
  auto d = std::make_shared<std::string>(std::move(daten));
  auto pos = std::make_shared<std::size_t>(0);
  return [d, pos, stueck](char* p, std::size_t n) -> long {
    std::size_t k = std::min({n, stueck, d->size() - *pos});
    std::copy_n(d->data() + *pos, k, p);
    *pos += k;
    return static_cast<long>(k);
  };
}

TEST(Leser, EinheitenInBeliebigenStuecken) {
  std::string rahmen0("$\x01\x00\x00", 4);
  std::string rahmen("$\x00\x00\x03" "abc", 7);
  std::string a = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\n";
  std::string daten = rahmen0 + a + "v=0\r\n" + rahmen + "OPTIONS * RTSP/1.0\r\n\r\n";
  for (std::size_t stueck : {std::size_t(1), std::size_t(3), std::size_t(65536)}) {
    detail::Leser l(aus_text(daten, stueck));
    auto n1 = l.naechste();
    ASSERT_TRUE(n1 && n1->rahmen);
    EXPECT_EQ(*n1->rahmen, rahmen0);
    auto n2 = l.naechste();
    ASSERT_TRUE(n2 && !n2->rahmen);
    EXPECT_EQ(n2->kopf, a);
    EXPECT_EQ(n2->rumpf, "v=0\r\n");
    EXPECT_EQ(*l.naechste()->rahmen, rahmen);
    EXPECT_EQ(l.naechste()->kopf, "OPTIONS * RTSP/1.0\r\n\r\n");
    EXPECT_FALSE(l.naechste());
    EXPECT_EQ(l.grund(), "");
  }
}

TEST(Leser, GrenzenUndAbbrueche) {
  struct Fall {
    std::string daten;
    std::string grund;
  };
  const std::vector<Fall> faelle = {
      {"OPTIONS * RTSP/1.0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "RTSP-Kopf zu lang"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n", "RTSP-Rumpf zu lang"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", ""},
      {std::string("$\x00\x01\x00", 4) + "kurz", ""},
      {"$\x00", ""},
      {"OPTIONS * RTSP/1.0\r\n", ""},
  };
  for (const auto& f : faelle) {
    detail::Leser l(aus_text(f.daten, 4096));
    EXPECT_FALSE(l.naechste());
    EXPECT_EQ(l.grund(), f.grund);
  }
  // exactly at the limit the head is still read
  std::string kopf = "OPTIONS * RTSP/1.0\r\nX: ";
  kopf += std::string(KOPF_MAX - kopf.size() - 4, 'a') + "\r\n\r\n";
  detail::Leser l(aus_text(kopf, 65536));
  auto n = l.naechste();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kopf.size(), KOPF_MAX);
  detail::Leser fehler([](char*, std::size_t) -> long { return -1; });
  EXPECT_FALSE(fehler.naechste());
  EXPECT_EQ(fehler.grund(), "Empfangsfehler");
}

}  // namespace
}  // namespace tarnello
