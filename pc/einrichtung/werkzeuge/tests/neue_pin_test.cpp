#include "einrichtung/werkzeuge/neue_pin.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/log.h"

namespace tarnello {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class NeuePin : public ::testing::Test {
 protected:
  void SetUp() override { nutze_geheimnis_speicher(std::map<std::string, std::string>{{"pin_hash", ALT}}); }
  void TearDown() override { nutze_geheimnis_speicher(std::nullopt); }
  const std::string ALT = hash_pin("999999");
};

TEST_F(NeuePin, ZufallOderEigeneSpeichertNurDenHash) {
  log::Mitschnitt m;
  for (std::optional<std::string> gegeben : {std::optional<std::string>(), std::optional<std::string>("000123")}) {
    std::string pin = setze_neue_pin(gegeben);
    if (gegeben) {
      EXPECT_EQ(pin, *gegeben);
    }
    EXPECT_TRUE(pin_gueltig(pin));
    auto hash = hole_geheimnis("pin_hash");
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash_gueltig(*hash));
    EXPECT_TRUE(pruefe_pin(pin, *hash));
    EXPECT_THAT(m.alles(), Not(HasSubstr(pin)));
    EXPECT_THAT(m.alles(), Not(HasSubstr(*hash)));
  }
}

TEST_F(NeuePin, UngueltigeLassenDenHashStehen) {
  for (std::string pin : {"12345", "12345a", "", "1234567", " 12345", "１２３４５６"}) {
    try {
      setze_neue_pin(pin);
      ADD_FAILURE() << pin;
    } catch (const EinrichtungsFehler& e) {
      EXPECT_STREQ(e.what(), "Die PIN muss aus genau 6 Ziffern bestehen");
    }
    EXPECT_EQ(hole_geheimnis("pin_hash"), ALT);
  }
}

TEST_F(NeuePin, SchluesselbundFehler) {
  std::string gesehen;
  try {
    setze_neue_pin("123456", [&](const std::string&, const std::string& wert) {
      gesehen = wert;
      throw GeheimnisFehler("Schluesselbund ist gesperrt: " + wert);
    });
    FAIL();
  } catch (const EinrichtungsFehler& e) {
    EXPECT_STREQ(e.what(), "Schluesselbund nicht verfuegbar (GeheimnisFehler); die PIN wurde nicht geaendert");
  }
  EXPECT_TRUE(pruefe_pin("123456", gesehen));
  EXPECT_EQ(hole_geheimnis("pin_hash"), ALT);
}

}  // namespace
}  // namespace tarnello
