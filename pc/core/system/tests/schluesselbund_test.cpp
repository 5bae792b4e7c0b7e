#include "core/system/schluesselbund.h"

#include <glib.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnello::sys {
namespace {

// A real key ring is only touched inside the test environment (private bus,
// throw-away key ring), never the developer's own.
bool in_testumgebung() {
  const char* t = std::getenv("TARNELLO_TESTNETZ");
  return t && std::string(t) == "1" && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

constexpr std::string_view DIENST = "tarnello-test";

// How many sources were attached to the process's default main context since
// the last call. Source ids count up per context, so a probe source of our
// own brackets what others attached in between.
class DefaultKontextZaehler {
 public:
  DefaultKontextZaehler() : letzte_(sonde()) {}
  unsigned neue() {
    const unsigned jetzt = sonde();
    const unsigned n = jetzt - letzte_ - 1;
    letzte_ = jetzt;
    return n;
  }

 private:
  static unsigned sonde() {
    GSource* s = g_idle_source_new();
    const unsigned id = g_source_attach(s, nullptr);
    g_source_destroy(s);
    g_source_unref(s);
    return id;
  }
  unsigned letzte_;
};

// The setup program runs no GLib main loop, so whatever a key ring call
// leaves in the default main context is never run and never freed: the
// clean-up of every released D-Bus proxy stayed there, a few hundred bytes
// per read, growing with every status request of the page.
TEST(Schluesselbund, AufrufeLassenNichtsImStandardKontextLiegen) {
  if (!in_testumgebung()) GTEST_SKIP() << "braucht scripts/testumgebung";
  const std::string vorhanden = "kontext-vorhanden", fehlt = "kontext-fehlt";
  ASSERT_FALSE(speichere_eintrag(DIENST, vorhanden, "wert", 5.0));
  ASSERT_FALSE(loesche_eintrag(DIENST, fehlt, 5.0));
  // The first calls may set up what the process keeps for good.
  lies_eintrag(DIENST, vorhanden, 5.0);
  lies_eintrag(DIENST, fehlt, 5.0);

  struct Fall {
    const char* was;
    std::function<void()> aufruf;
  };
  const Fall faelle[] = {
      {"lesen, Eintrag da",
       [&] { EXPECT_EQ(lies_eintrag(DIENST, vorhanden, 5.0).wert, std::optional<std::string>("wert")); }},
      {"lesen, Eintrag fehlt", [&] { EXPECT_FALSE(lies_eintrag(DIENST, fehlt, 5.0).wert); }},
      {"speichern", [&] { EXPECT_FALSE(speichere_eintrag(DIENST, vorhanden, "wert", 5.0)); }},
      {"loeschen", [&] { EXPECT_FALSE(loesche_eintrag(DIENST, fehlt, 5.0)); }},
  };
  for (const Fall& f : faelle) {
    DefaultKontextZaehler zaehler;
    for (int i = 0; i < 20; ++i) f.aufruf();
    EXPECT_EQ(zaehler.neue(), 0u) << f.was << ": Quellen im Standard-Kontext nach 20 Aufrufen";
  }
  EXPECT_FALSE(loesche_eintrag(DIENST, vorhanden, 5.0));
}

}  // namespace
}  // namespace tarnello::sys
