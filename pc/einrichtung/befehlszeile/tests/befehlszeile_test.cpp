#include "einrichtung/befehlszeile/befehlszeile.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnello {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string PIN_ZEILE = "PIN für die Weboberfläche (bitte notieren, wird nicht noch einmal angezeigt): ";

struct Lauf {
  int code;
  std::string aus, err;
};

// The command line with tools that record what they were given.
struct EinrichtenZeile : ::testing::Test {
  Lauf starte(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/tarnello-einrichten");
    std::ostringstream aus, err;
    int code = einrichten_main(args, aus, err, werkzeuge);
    return {code, aus.str(), err.str()};
  }
  void SetUp() override {
    werkzeuge.pc = [this](const PcArgs& a, const Ausgabe& ausgabe, std::map<std::string, std::string>& e) {
      pc_aufrufe.push_back(a);
      ausgabe("Fortschritt");
      if (pc_pin) e["pin"] = *pc_pin;
      if (pc_fehler) throw EinrichtungsFehler(*pc_fehler);
    };
    werkzeuge.stick = [this](const StickArgs& a, const Ausgabe& ausgabe, std::map<std::string, std::string>& e) {
      stick_aufrufe.push_back(a);
      for (const auto& z : stick_zeilen) ausgabe(z);
      if (stick_pin) e["pin"] = *stick_pin;
      if (stick_fehler) throw EinrichtungsFehler(*stick_fehler);
    };
    werkzeuge.pin = [this](const std::optional<std::string>& p) {
      pin_aufrufe.push_back(p);
      if (p && *p == "12345") throw EinrichtungsFehler("Die PIN muss aus genau 6 Ziffern bestehen");
      return p.value_or("004711");
    };
  }
  EinrichtenWerkzeuge werkzeuge;
  std::vector<StickArgs> stick_aufrufe;
  std::vector<std::string> stick_zeilen = {"Verbunden mit 10.0.0.9:5555", "Gekoppelt: ja"};
  std::optional<std::string> stick_pin = "246810";
  std::optional<std::string> stick_fehler;
  std::vector<PcArgs> pc_aufrufe;
  std::vector<std::optional<std::string>> pin_aufrufe;
  std::optional<std::string> pc_pin = "123456";
  std::optional<std::string> pc_fehler;
};

TEST_F(EinrichtenZeile, PcReichtAlleOptionenWeiter) {
  auto l = starte({"pc", "--name", "Wohnzimmer-PC", "--rang", "-2", "--kamera-ip", "192.168.1.20",
                   "--kamera-name", "Tuer", "--partner", "192.168.1.5", "--partner", "192.168.1.6",
                   "--partner", "192.168.1.7", "--panel", "links", "--zugangsdatei", "~/z.env",
                   "--gruppe-aus", "/tmp/g"});
  EXPECT_EQ(l.code, 0) << l.err;
  ASSERT_EQ(pc_aufrufe.size(), 1u);
  const PcArgs& a = pc_aufrufe[0];
  EXPECT_EQ(a.name, "Wohnzimmer-PC");
  EXPECT_EQ(a.rang, -2);
  EXPECT_EQ(a.kamera_ip, "192.168.1.20");
  EXPECT_EQ(a.kamera_name, "Tuer");
  EXPECT_THAT(a.partner, ElementsAre("192.168.1.5", "192.168.1.6", "192.168.1.7"));
  EXPECT_EQ(a.panel, "links");
  EXPECT_EQ(a.zugangsdatei, std::filesystem::path("~/z.env"));
  EXPECT_EQ(a.gruppe_aus, std::filesystem::path("/tmp/g"));
  EXPECT_FALSE(a.pin);  // always a new random PIN
  EXPECT_EQ(a.platzierung, Platzierungsangabe{});
  EXPECT_EQ(l.aus, "Fortschritt\n" + PIN_ZEILE + "123456\n");
  EXPECT_EQ(l.err, "");

  auto knapp = starte({"pc", "--name", "W", "--rang", "1", "--kamera-ip", "10.0.0.2"});
  EXPECT_EQ(knapp.code, 0);
  const PcArgs& b = pc_aufrufe.back();
  EXPECT_FALSE(b.kamera_name);
  EXPECT_FALSE(b.panel);
  EXPECT_FALSE(b.zugangsdatei);
  EXPECT_FALSE(b.gruppe_aus);
  EXPECT_TRUE(b.partner.empty());
}

TEST_F(EinrichtenZeile, FehlerDesWerkzeugs) {
  pc_fehler = "Zugangsdatei /x nicht lesbar";
  pc_pin.reset();
  auto l = starte({"pc", "--name", "W", "--rang", "1", "--kamera-ip", "10.0.0.2"});
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.aus, "Fortschritt\n");
  EXPECT_EQ(l.err, "Fehler: Zugangsdatei /x nicht lesbar\n");

  // a PIN already in force is still shown once, on the error output
  pc_pin = "654321";
  l = starte({"pc", "--name", "W", "--rang", "1", "--kamera-ip", "10.0.0.2"});
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.err, "Fehler: Zugangsdatei /x nicht lesbar\n"
                   "Neue PIN des Geräts (wird nicht noch einmal angezeigt): 654321\n");
  EXPECT_EQ(l.aus, "Fortschritt\n");
}

TEST_F(EinrichtenZeile, StickReichtAlleOptionenWeiter) {
  auto l = starte({"stick", "--ip", "192.168.1.30", "--name", "Wohnzimmer-Stick", "--rang", "3", "--partner",
                   "192.168.1.5", "--partner", "192.168.1.6", "--partner", "192.168.1.7", "--nachlauf-s", "45",
                   "--apk", "/tmp/app.apk", "--adb", "/opt/adb"});
  EXPECT_EQ(l.code, 0) << l.err;
  ASSERT_EQ(stick_aufrufe.size(), 1u);
  const StickArgs& a = stick_aufrufe[0];
  EXPECT_EQ(a.ip, "192.168.1.30");
  EXPECT_EQ(a.name, "Wohnzimmer-Stick");
  EXPECT_EQ(a.rang, 3);
  EXPECT_THAT(a.partner, ElementsAre("192.168.1.5", "192.168.1.6", "192.168.1.7"));
  EXPECT_EQ(a.platzierung.nachlauf_s, 45);
  EXPECT_EQ(a.apk, std::filesystem::path("/tmp/app.apk"));
  EXPECT_EQ(a.adb, "/opt/adb");
  // always a new random PIN on the stick, never a placement
  EXPECT_FALSE(a.pin);
  EXPECT_FALSE(a.pin_behalten);
  EXPECT_EQ(a.platzierung, (Platzierungsangabe{.nachlauf_s = 45}));
  EXPECT_EQ(l.aus, "Verbunden mit 10.0.0.9:5555\nGekoppelt: ja\n" + PIN_ZEILE + "246810\n");
  EXPECT_EQ(l.err, "");

  auto knapp = starte({"stick", "--ip", "kein-ip", "--name", "S", "--rang", "1"});
  EXPECT_EQ(knapp.code, 0);  // the tool checks the address, not the command line
  const StickArgs& b = stick_aufrufe.back();
  EXPECT_EQ(b.ip, "kein-ip");
  EXPECT_FALSE(b.platzierung.nachlauf_s);
  EXPECT_FALSE(b.apk);
  EXPECT_FALSE(b.adb);
  EXPECT_TRUE(b.partner.empty());
  EXPECT_TRUE(pc_aufrufe.empty());
}

TEST_F(EinrichtenZeile, StickFehlerZeigtEinePinDieSchonGilt) {
  const std::string NICHT =
      "Der Stick meldet nach 30 s nicht 'Gekoppelt: ja' (die Konfiguration wurde gesendet, eine neue PIN gilt "
      "bereits)";
  stick_fehler = NICHT;
  stick_zeilen = {"Verbunden mit 10.0.0.9:5555", "Konfiguration uebertragen"};
  auto l = starte({"stick", "--ip", "10.0.0.9", "--name", "S", "--rang", "1"});
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.aus, "Verbunden mit 10.0.0.9:5555\nKonfiguration uebertragen\n");
  EXPECT_EQ(l.err, "Fehler: " + NICHT + "\nNeue PIN des Geräts (wird nicht noch einmal angezeigt): 246810\n");

  stick_pin.reset();
  stick_fehler = "APK nicht gefunden: /x.apk";
  l = starte({"stick", "--ip", "10.0.0.9", "--name", "S", "--rang", "1"});
  EXPECT_EQ(l.code, 1);
  EXPECT_EQ(l.err, "Fehler: APK nicht gefunden: /x.apk\n");
}

TEST_F(EinrichtenZeile, StickHilfe) {
  auto h = starte({"--help"});
  EXPECT_THAT(h.aus, HasSubstr("Fire-TV-Stick per adb einrichten und koppeln"));
  auto s = starte({"stick", "--help"});
  EXPECT_EQ(s.code, 0);
  EXPECT_THAT(s.aus, HasSubstr("Installiert die App per adb, setzt das Overlay-Recht und uebertraegt die "
                               "Konfiguration (Kameras, Gruppenschluessel) verschluesselt per Einmal-Code."));
  EXPECT_THAT(s.aus, HasSubstr("APK (Standard: " + standard_apk().string() + ")"));
  EXPECT_THAT(s.aus, HasSubstr("--adb PFAD"));
  EXPECT_THAT(s.aus, HasSubstr("die eigene PC-IP kommt automatisch dazu"));
  EXPECT_THAT(s.aus, HasSubstr("Nachlauf in Sekunden (Standard: Wert der PC-Konfiguration)"));
  EXPECT_TRUE(stick_aufrufe.empty());
}

TEST_F(EinrichtenZeile, Pin) {
  auto zufall = starte({"pin"});
  EXPECT_EQ(zufall.code, 0);
  EXPECT_EQ(zufall.aus,
            "Neue PIN für die Weboberfläche (bitte notieren, wird nicht noch einmal angezeigt): 004711\n");
  auto kurz = starte({"pin", "--pin", "12345"});
  EXPECT_EQ(kurz.code, 1);
  EXPECT_EQ(kurz.err, "Fehler: Die PIN muss aus genau 6 Ziffern bestehen\n");
  EXPECT_EQ(kurz.aus, "");
  starte({"pin", "--pin", ""});
  EXPECT_THAT(pin_aufrufe, ElementsAre(std::nullopt, "12345", ""));
}

TEST_F(EinrichtenZeile, FalscheZeilenEndenMit2OhneWerkzeug) {
  const std::vector<std::vector<std::string>> faelle = {
      {},
      {"pc", "--name", "W", "--rang", "1"},
      {"pc", "--rang", "1", "--kamera-ip", "10.0.0.2"},
      {"pc", "--name", "W", "--rang", "1.5", "--kamera-ip", "10.0.0.2"},
      {"pc", "--name", "W", "--rang", "1", "--kamera-ip", "10.0.0.2", "--neu"},
      {"pin", "--pin"},
      {"pin", "extra"},
      {"stick"},
      {"stick", "--ip", "10.0.0.9", "--name", "S"},
      {"stick", "--ip", "10.0.0.9", "--rang", "1"},
      {"stick", "--name", "S", "--rang", "1"},
      {"stick", "--ip", "10.0.0.9", "--name", "S", "--rang", "zwei"},
      {"stick", "--ip", "10.0.0.9", "--name", "S", "--rang", "1", "--nachlauf-s", "1.5"},
      {"stick", "--ip", "10.0.0.9", "--name", "S", "--rang", "1", "--pin", "123456"},
      {"stick", "--ip", "10.0.0.9", "--name", "S", "--rang", "1", "--apk"},
  };
  for (const auto& f : faelle) {
    auto l = starte(f);
    EXPECT_EQ(l.code, 2) << ::testing::PrintToString(f);
    EXPECT_THAT(l.err, StartsWith("Aufruf: tarnello-einrichten"));
    EXPECT_THAT(l.err, HasSubstr("tarnello-einrichten: Fehler: "));
    EXPECT_EQ(l.aus, "");
  }
  EXPECT_TRUE(pc_aufrufe.empty());
  EXPECT_TRUE(pin_aufrufe.empty());
  EXPECT_TRUE(stick_aufrufe.empty());
  EXPECT_THAT(starte({"stick", "--ip", "10.0.0.9"}).err, StartsWith("Aufruf: tarnello-einrichten stick"));
  EXPECT_THAT(starte({"pc", "--name", "W", "--rang", "1"}).err, StartsWith("Aufruf: tarnello-einrichten pc"));
  // a PIN given without its option is never echoed back
  EXPECT_THAT(starte({"pin", "482915"}).err, Not(HasSubstr("482915")));
  EXPECT_THAT(starte({"pin", "--pin", "48291x"}).err, Not(HasSubstr("48291x")));
}

// Every usage error ends with 2 and a German text of our own: nothing of
// CLI11's English wording, nothing of the values given. Whole numbers are
// decimal and within range ("0x10" is not 16, twenty digits are not the
// largest number).
TEST_F(EinrichtenZeile, FalscheZeilenBekommenDeutscheMeldungen) {
  const std::vector<std::string> pc = {"pc", "--name", "W", "--kamera-ip", "10.0.0.2"};
  auto mit = [&](std::vector<std::string> dazu) {
    std::vector<std::string> a = pc;
    a.insert(a.end(), dazu.begin(), dazu.end());
    return a;
  };
  const std::string zahl = "--rang: ganze Dezimalzahl im gueltigen Bereich erwartet";
  const std::vector<std::pair<std::vector<std::string>, std::string>> faelle = {
      {{}, "ein Befehl fehlt ("},
      {{"pc", "--rang", "1", "--kamera-ip", "10.0.0.2"}, "Pflichtangabe fehlt: --name"},
      {{"pc", "--name", "W", "--rang", "1"}, "Pflichtangabe fehlt: --kamera-ip"},
      {{"pc", "--rang", "1"}, "Pflichtangaben fehlen: --name, --kamera-ip"},
      {pc, "Pflichtangabe fehlt: --rang"},
      {mit({"--rang", "0x10"}), zahl},
      {mit({"--rang", "0X1f"}), zahl},
      {mit({"--rang", "0b11"}), zahl},
      {mit({"--rang", "12345678901234567890"}), zahl},
      {mit({"--rang", "-12345678901234567890"}), zahl},
      {mit({"--rang", "1.5"}), zahl},
      {mit({"--rang", "1e3"}), zahl},
      {mit({"--rang", " 7"}), zahl},
      {mit({"--rang", "+7"}), zahl},
      {mit({"--rang", "7abc"}), zahl},
      {mit({"--rang="}), "--rang: Wert fehlt"},
      {mit({"--rang", "1", "--rang", "2"}), "--rang: nur ein Wert erlaubt (mehrfach angegeben)"},
      {mit({"--rang"}), "--rang: Wert fehlt"},
      {mit({"--rang", "1", "--neu"}), "unbekannte Option oder ueberzaehliges Argument"},
      {{"pin", "--pin"}, "--pin: Wert fehlt"},
      {{"pin", "482915"}, "unbekannte Option oder ueberzaehliges Argument"},
      {{"gibtsnicht"}, "unbekannter Befehl (moeglich: "},
      {{"--neu", "pc"}, "Pflichtangaben fehlen: --name, --rang, --kamera-ip"},
  };
  for (const auto& [argumente, meldung] : faelle) {
    auto l = starte(argumente);
    const std::string fall = ::testing::PrintToString(argumente);
    EXPECT_EQ(l.code, 2) << fall;
    EXPECT_THAT(l.err, HasSubstr("\ntarnello-einrichten: Fehler: " + meldung)) << fall << "\n" << l.err;
    for (const char* englisch : {"required", "subcommand", "Could not", "not expected", "Expected", "At Most",
                                 "At least", "allowed value", "argument", "missing", "received", "Run with"})
      EXPECT_THAT(l.err, Not(HasSubstr(englisch))) << fall << "\n" << l.err;
    for (const char* wert : {"0x10", "12345678901234567890", "482915", "gibtsnicht", "7abc"})
      EXPECT_THAT(l.err, Not(HasSubstr(wert))) << fall;
    EXPECT_EQ(l.aus, "") << fall;
  }
  EXPECT_TRUE(pc_aufrufe.empty());
  EXPECT_TRUE(pin_aufrufe.empty());

  // Decimal digits are read as decimal, also with leading zeros and a sign.
  for (const auto& [rang, erwartet] : std::vector<std::pair<std::string, long long>>{
           {"7", 7}, {"010", 10}, {"-3", -3}, {"0", 0}, {"9223372036854775807", 9223372036854775807LL}}) {
    pc_aufrufe.clear();
    auto l = starte(mit({"--rang=" + rang}));
    EXPECT_EQ(l.code, 0) << rang << "\n" << l.err;
    ASSERT_EQ(pc_aufrufe.size(), 1u) << rang;
    EXPECT_EQ(pc_aufrufe[0].rang, erwartet);
  }
}

TEST_F(EinrichtenZeile, Hilfe) {
  auto l = starte({"--help"});
  EXPECT_EQ(l.code, 0);
  EXPECT_THAT(l.aus, StartsWith("Tarnello einrichten\n"));
  auto p = starte({"pin", "--help"});
  EXPECT_EQ(p.code, 0);
  EXPECT_THAT(p.aus, HasSubstr("Erzeugt eine neue 6-stellige PIN"));
  EXPECT_THAT(p.aus, HasSubstr("--pin 123456"));
  EXPECT_TRUE(pin_aufrufe.empty());
}

}  // namespace
}  // namespace tarnello
