#include "einrichtung/werkzeuge/tv_app.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnello {
namespace {

TEST(TvApp, NameAusDemStatus) {
  const std::string zu_lang(61, 'x');
  struct Fall {
    std::string text;
    std::optional<std::string> name;
  };
  const Fall faelle[] = {
      {"Tarnello\nGeraet: pc-1 (Küche), Rang 2\nName: Anders\n", "Küche"},
      {"Geraet: pc-1 (Büro (oben)), Rang 12  \r\n", "Büro (oben)"},
      {"Geraet: pc-1 ( Flur ), Rang 3\n", "Flur"},
      // a PC line whose name breaks the rule falls through to the Name line
      {"Geraet: pc-1 (" + zu_lang + "), Rang 2\nName: Wohnzimmer-Stick\n", "Wohnzimmer-Stick"},
      {"Tarnello TV\nGekoppelt: ja\nName: Wohnzimmer-Stick  \nModell: AFTMM\n", "Wohnzimmer-Stick"},
      // not the PC form: no rank number, text after it, no id
      {"Geraet: pc-1 (Küche), Rang zwei\n", std::nullopt},
      {"Geraet: pc-1 (Küche), Rang 2 und mehr\n", std::nullopt},
      {"Geraet:  (Küche), Rang 2\n", std::nullopt},
      {"Geraet: pc-1 (" + zu_lang + "), Rang 2\n", std::nullopt},
      {"Gekoppelt: ja\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& f : faelle) EXPECT_EQ(name_aus_status(f.text), f.name) << f.text;
}

}  // namespace
}  // namespace tarnello
