// The key ring locked and unlocked again, against the real gnome-keyring of
// the test environment. It locks the one key ring of its environment, so it
// runs in an environment of its own (see CMakeLists.txt), never beside the
// other key ring tests.
#define SECRET_API_SUBJECT_TO_CHANGE  // the session's secret encoding, for the unlock
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/konfig/geheimnis.h"
#include "core/konfig/konfig.h"
#include "core/system/schluesselbund.h"

namespace tarnello {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TEST_PASSWORT = "test-pass";  // scripts/testumgebung's key ring
constexpr const char* LOGIN = "/org/freedesktop/secrets/collection/login";

bool in_testumgebung() {
  const char* t = std::getenv("TARNELLO_TESTNETZ");
  return t && std::string(t) == "1" && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

GVariant* rufe(const char* methode, GVariant* parameter) {
  GError* e = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!s) {
    ADD_FAILURE() << (e ? e->message : "kein Secret Service");
    if (e) g_error_free(e);
    g_variant_unref(g_variant_ref_sink(parameter));
    return nullptr;
  }
  // A method name with its interface in front: GDBusProxy calls that interface.
  GVariant* r = g_dbus_proxy_call_sync(G_DBUS_PROXY(s), methode, parameter, G_DBUS_CALL_FLAGS_NONE, 10000,
                                       nullptr, &e);
  if (!r) {
    ADD_FAILURE() << methode << ": " << (e ? e->message : "?");
    if (e) g_error_free(e);
  }
  g_object_unref(s);
  return r;
}

// Locking asks nobody; gnome-keyring locks the default collection at once.
void sperre_standard() {
  const gchar* pfade[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
  if (GVariant* r = rufe("org.freedesktop.Secret.Service.Lock",
                         g_variant_new("(@ao)", g_variant_new_objv(pfade, -1))))
    g_variant_unref(r);
}

// Unlocking through the Secret Service would raise a prompt; gnome-keyring's
// own call takes the password, as the log-in does.
void entsperre() {
  GError* e = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  ASSERT_TRUE(s) << (e ? e->message : "");
  SecretValue* v = secret_value_new(TEST_PASSWORT, -1, "text/plain");
  GVariant* geheim = secret_service_encode_dbus_secret(s, v);
  secret_value_unref(v);
  g_object_unref(s);
  ASSERT_TRUE(geheim);
  if (GVariant* r = rufe("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface.UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", LOGIN, geheim)))
    g_variant_unref(r);
}

class Sperre : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_testumgebung()) GTEST_SKIP() << "braucht scripts/testumgebung";
    nutze_geheimnis_speicher(std::nullopt);
  }
  void TearDown() override {
    if (in_testumgebung()) entsperre();
  }
};

// A locked key ring is told apart from a missing entry: for a stored entry
// and for one that is not there, since a locked collection may hide it. It
// answers at once (no unlock prompt that waits for the user), and the
// message says what to do without the secret. Unlocked, the value is back.
TEST_F(Sperre, GesperrtIstNichtFehlendUndEntsperrtWiederLesbar) {
  const std::string wert = "gruppe-Wert-4711-geheim";
  setze_geheimnis("gruppe", wert);
  ASSERT_EQ(hole_geheimnis("gruppe"), wert);
  sperre_standard();

  for (const char* name : {"gruppe", "fehlt-ganz"}) {
    SCOPED_TRACE(name);
    const auto beginn = std::chrono::steady_clock::now();
    const sys::GelesenerEintrag e = sys::lies_eintrag(DIENST, name, 5.0);
    const double dauer = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
    EXPECT_FALSE(e.wert);
    ASSERT_TRUE(e.fehler);
    EXPECT_EQ(e.fehler->art, sys::SchluesselbundArt::gesperrt) << static_cast<int>(e.fehler->art);
    RecordProperty(std::string("dauer_s_") + name, std::to_string(dauer));
    try {
      hole_geheimnis(name);
      ADD_FAILURE() << "kein Fehler";
    } catch (const SchluesselbundGesperrt& f) {
      EXPECT_THAT(f.what(), HasSubstr("Schluesselbund ist gesperrt"));
      EXPECT_THAT(f.what(), HasSubstr("entsperren"));
      EXPECT_THAT(f.what(), Not(HasSubstr(wert)));
    }
  }

  entsperre();
  EXPECT_EQ(hole_geheimnis("gruppe"), wert);
  EXPECT_EQ(hole_geheimnis("fehlt-ganz"), std::nullopt);
  loesche_geheimnis("gruppe");
}

}  // namespace
}  // namespace tarnello
