/*
 * Checks how Bewegungslage folds batches of topic reports into one motion state with a reason and
 * a start time. Time is a plain number handed in by the test, so no clock is involved. The tests
 * feed verarbeite and then ask bewegung(now); that question also clears anlass and seit once the
 * motion has run out, which is why the fields are read after it.
 */
#include "core/kamera/bewegung.h"

#include <gtest/gtest.h>

namespace tarnello {
namespace {

const std::string BEWEGUNG = "tns1:RuleEngine/CellMotionDetector/Motion";
const std::string PERSON = "tns1:RuleEngine/PeopleDetector/People";
const std::string FAHRZEUG = "tns1:RuleEngine/VehicleDetector/Vehicle";
const std::string ANDERE_BEWEGUNG = "tns1:VideoSource/Motion";

Profil profil() {
  Profil p;
  p.id = "generic";
  // The entry for tamper has no reason: the topic is known but switched off.
  p.themen = {{"motion", "bewegung"}, {"people", "person"}, {"vehicle", "fahrzeug"},
              {"tamper", std::nullopt}};
  return p;
}

TEST(Bewegungslage, PersonErsetztDenAnlassSonstNichts) {
  // A person report takes over the reason from motion or vehicle, a vehicle does not replace
  // motion, and the start stays at 10 in each row.
  struct Fall {
    std::vector<std::pair<std::string, bool>> erst, dann;
    const char* anlass_erst;
    const char* anlass_dann;
  } faelle[] = {
      {{{BEWEGUNG, true}}, {{PERSON, true}}, "bewegung", "person"},
      {{{PERSON, true}}, {{BEWEGUNG, true}}, "person", "person"},
      {{{BEWEGUNG, true}}, {{FAHRZEUG, true}}, "bewegung", "bewegung"},
      {{{FAHRZEUG, true}}, {{PERSON, true}}, "fahrzeug", "person"},
  };
  for (const auto& f : faelle) {
    Bewegungslage b(profil());
    b.verarbeite(f.erst, 10);
    EXPECT_EQ(b.anlass, f.anlass_erst);
    b.verarbeite(f.dann, 12);
    EXPECT_EQ(b.anlass, f.anlass_dann);
    EXPECT_EQ(b.seit, 10.0);
    EXPECT_TRUE(b.bewegung(12));
  }
}

TEST(Bewegungslage, EndetDreissigSekundenNachDerLetztenMeldung) {
  Bewegungslage b(profil());
  b.verarbeite({{BEWEGUNG, true}}, 0);
  // The hold time is inclusive: a report at 0 still counts at 30 and has lapsed at 30.1.
  EXPECT_TRUE(b.bewegung(30));
  EXPECT_EQ(b.anlass, "bewegung");
  EXPECT_FALSE(b.bewegung(30.1));
  EXPECT_FALSE(b.anlass);
  EXPECT_FALSE(b.seit);
  // A repeated "on" report keeps the motion alive and its start.
  Bewegungslage c(profil());
  c.verarbeite({{BEWEGUNG, true}}, 0);
  c.verarbeite({{BEWEGUNG, true}}, 25);
  // The report at 25 moves the end to 55, so 50 is still inside.
  EXPECT_TRUE(c.bewegung(50));
  EXPECT_EQ(c.seit, 0.0);
  // A pull after the expiry starts a new motion at its own time.
  c.verarbeite({{PERSON, true}}, 60);
  EXPECT_EQ(c.anlass, "person");
  EXPECT_EQ(c.seit, 60.0);
  // The second argument replaces the 30 seconds by 5.
  Bewegungslage d(profil(), 5);
  d.verarbeite({{BEWEGUNG, true}}, 0);
  EXPECT_FALSE(d.bewegung(5.5));
}

TEST(Bewegungslage, AusmeldungenUndUnbekannteThemen) {
  Bewegungslage b(profil());
  b.verarbeite({{BEWEGUNG, true}, {BEWEGUNG, false}}, 1);
  EXPECT_FALSE(b.bewegung(1));
  EXPECT_FALSE(b.anlass);

  b.verarbeite({{FAHRZEUG, true}, {ANDERE_BEWEGUNG, true}}, 2);
  b.verarbeite({{FAHRZEUG, false}}, 3);
  EXPECT_TRUE(b.bewegung(3));  // same last segment, yet a topic of its own
  EXPECT_EQ(b.anlass, "fahrzeug");
  EXPECT_EQ(b.seit, 2.0);

  b.verarbeite({{PERSON, false}, {"tns1:VideoSource/Tamper", true}, {"tns1:Unbekannt", true}}, 4);
  // Person was reported off, tamper is switched off and the last topic has no entry, so the one
  // active topic left is ANDERE_BEWEGUNG.
  EXPECT_EQ(b.aktiv.size(), 1u);
  EXPECT_EQ(b.anlass, "fahrzeug");
  b.verarbeite({{ANDERE_BEWEGUNG, false}}, 5);
  EXPECT_FALSE(b.bewegung(5));
  EXPECT_FALSE(b.seit);

  Bewegungslage leer(profil());
  leer.verarbeite({{"tns1:VideoSource/Tamper", true}}, 0);
  EXPECT_FALSE(leer.bewegung(0));
  EXPECT_FALSE(leer.anlass);
}

}  // namespace
}  // namespace tarnello
