#include "core/basis/faden.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarnello {
namespace {

TEST(Fadenname, SchneidetAuf15ByteOhneUtf8ZuTeilen) {
  struct Fall {
    std::string name;
    std::string erwartet;
  };
  const Fall faelle[] = {
      {"", ""},
      {"kurz", "kurz"},
      {"genau-15-zeichn", "genau-15-zeichn"},
      {"arbeiter-kamera-1", "arbeiter-kamera"},
      // "ä" (2 bytes) at bytes 14 and 15: the whole letter goes.
      {"abcdefghijklmn\xC3\xA4xyz", "abcdefghijklmn"},
      // "€" (3 bytes) at bytes 13 to 15.
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},
      // A letter that ends exactly at byte 15 stays.
      {"abcdefghijklm\xC3\xA4-rest", "abcdefghijklm\xC3\xA4"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fadenname(f.name), f.erwartet);
  }
}

TEST(Fadenname, DasSystemZeigtDenGekuerztenNamen) {
  std::string gesehen;
  std::thread([&] {
    setze_fadenname("wdh-\xC3\xA4\xC3\xB6\xC3\xBC-geraet-lang");
    char puffer[32] = {};
    pthread_getname_np(pthread_self(), puffer, sizeof puffer);
    gesehen = puffer;
  }).join();
  EXPECT_EQ(gesehen, "wdh-\xC3\xA4\xC3\xB6\xC3\xBC-gera");
}

}  // namespace
}  // namespace tarnello
