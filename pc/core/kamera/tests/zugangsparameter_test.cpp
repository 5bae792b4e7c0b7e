/*
 * Checks that credential-like query parameters are recognised, split off and read out, using
 * tables of literal queries with the expected result beside each. A failing table row prints its
 * query, so one loop can serve many cases. The recognition table is used twice, once as a bare
 * query and once wrapped in a full address.
 */
#include "core/kamera/zugangsparameter.h"

#include <gtest/gtest.h>

namespace tarnello {
namespace {

namespace zp = zugangsparameter;

TEST(Zugangsparameter, JederNameDerListe) {
  for (auto name : zp::NAMEN) {
    EXPECT_TRUE(zp::ist_name(name)) << name;
    std::string gross(name);
    // This letter arithmetic holds only while the list contains nothing but a to z; a digit or
    // hyphen in a new name would turn into some other character.
    for (char& c : gross) c = static_cast<char>(c - 'a' + 'A');
    EXPECT_TRUE(zp::ist_name(" " + gross + "\t")) << gross;
  }
}

TEST(Zugangsparameter, Erkennung) {
  struct Fall {
    std::string_view query;
    bool zugang;
  };
  const Fall faelle[] = {
      {"", false},
      {"channel=1&subtype=0", false},
      {"user=admin&password=x", true},
      {"User=admin", true},
      {"x=1&pwd=", true},           // a blank value counts
      {"token", true},              // so does a name without '='
      {" PassWord =x", true},       // trimmed, any case
      {"pass%77ord=x", true},       // as the camera decodes it
      {"passwords=x", false},       // only whole names
      {"x=user&y=password", false}, // values are no names
      {"userid=3", false},
      {"&&key=1&&", true},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(zp::in_query(f.query), f.zugang) << f.query;
    // The appended fragment has to be cut off before the query is split, otherwise "token" would
    // be compared as "token#f" and missed.
    EXPECT_EQ(zp::in_adresse("rtsp://cam/s?" + std::string(f.query) + "#f"), f.zugang) << f.query;
  }
  EXPECT_FALSE(zp::in_adresse("rtsp://cam/s#?user=a"));
  EXPECT_FALSE(zp::in_adresse("rtsp://u:p@cam/s"));
}

TEST(Zugangsparameter, TrennenBehaeltReihenfolgeUndBytes) {
  struct Fall {
    std::string_view query, offen, geheim;
  };
  const Fall faelle[] = {
      {"user=admin&password=x", "", "user=admin&password=x"},
      {"channel=1&user=admin&subtype=0&pwd=a%26b", "channel=1&subtype=0", "user=admin&pwd=a%26b"},
      {"x=1", "x=1", ""},
      {"", "", ""},
      {"a&&Token&b=2", "a&b=2", "Token"},
  };
  for (const auto& f : faelle) {
    auto t = zp::trenne(f.query);
    EXPECT_EQ(t.offen, f.offen) << f.query;
    EXPECT_EQ(t.geheim, f.geheim) << f.query;
  }
  // The bare "key" is a listed name but has no '=', so it adds no entry.
  EXPECT_EQ(zp::werte("a=1&user=admin&password=Geheim-9&key"),
            (std::vector<std::string>{"admin", "Geheim-9"}));
}

}  // namespace
}  // namespace tarnello
