// The key ring calls against the real store of each system: the Secret
// Service of the test environment here, Wine's Credential Manager there.
#include "core/system/schluesselbund.h"

#ifdef _WIN32
#include <windows.h>
#include <wincred.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/system/plattform.h"

namespace tarnello::sys {
namespace {

// Never the developer's own key ring: only inside scripts/testumgebung
// (private bus and throw-away key ring; under Wine the build folder's prefix).
bool in_testumgebung() {
  const char* t = std::getenv("TARNELLO_TESTNETZ");
  return t && std::string(t) == "1" && (WINDOWS || std::getenv("DBUS_SESSION_BUS_ADDRESS"));
}

// Each case has a service of its own: CTest runs the cases side by side
// against one store, and the plain "<dienst>" target is shared by a service.
std::string eigener_dienst() {
  return std::string("tarnello-rundreise-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}
constexpr double FRIST_S = 10.0;

// Stored, read back, overwritten, deleted: odd and even byte counts (a blob
// read in the wrong text form turns an even one into other characters),
// letters beyond ASCII and beyond the 16-bit plane.
TEST(SchluesselbundRundreise, SpeichernLesenUeberschreibenLoeschen) {
  if (!in_testumgebung()) GTEST_SKIP() << "braucht scripts/testumgebung";
  const std::string DIENST = eigener_dienst();
  const std::string name = "rundreise";
  const std::vector<std::string> werte = {"abcd", "abc", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\xf0\x9f\x90\x9f x",
                                          std::string(300, 'k')};
  for (const std::string& wert : werte) {
    SCOPED_TRACE(wert);
    const auto f = speichere_eintrag(DIENST, name, wert, FRIST_S);
    ASSERT_FALSE(f) << f->meldung;
    const GelesenerEintrag g = lies_eintrag(DIENST, name, FRIST_S);
    EXPECT_FALSE(g.fehler);
    EXPECT_EQ(g.wert, wert);
  }
  ASSERT_FALSE(loesche_eintrag(DIENST, name, FRIST_S));
  const GelesenerEintrag weg = lies_eintrag(DIENST, name, FRIST_S);
  EXPECT_FALSE(weg.wert);
  EXPECT_FALSE(weg.fehler);
  // Deleting what is not there, and reading what never was, are no failures.
  EXPECT_FALSE(loesche_eintrag(DIENST, name, FRIST_S));
  const GelesenerEintrag nie = lies_eintrag(DIENST, "nie-gespeichert", FRIST_S);
  EXPECT_FALSE(nie.wert);
  EXPECT_FALSE(nie.fehler);
}

// Two entries of one service are two items: storing one leaves the other.
TEST(SchluesselbundRundreise, EintraegeEinesDienstesGetrennt) {
  if (!in_testumgebung()) GTEST_SKIP() << "braucht scripts/testumgebung";
  const std::string DIENST = eigener_dienst();
  ASSERT_FALSE(speichere_eintrag(DIENST, "erster", "eins", FRIST_S));
  ASSERT_FALSE(speichere_eintrag(DIENST, "zweiter", "zwei", FRIST_S));
  EXPECT_EQ(lies_eintrag(DIENST, "erster", FRIST_S).wert, "eins");
  EXPECT_EQ(lies_eintrag(DIENST, "zweiter", FRIST_S).wert, "zwei");
  ASSERT_FALSE(loesche_eintrag(DIENST, "erster", FRIST_S));
  EXPECT_FALSE(lies_eintrag(DIENST, "erster", FRIST_S).wert);
  EXPECT_EQ(lies_eintrag(DIENST, "zweiter", FRIST_S).wert, "zwei");
  ASSERT_FALSE(loesche_eintrag(DIENST, "zweiter", FRIST_S));
}

// UTF-16 as Python's keyring writes a secret.
std::vector<unsigned char> utf16le(const std::wstring& w) {
  std::vector<unsigned char> b;
  for (const wchar_t c : w) {
    b.push_back(static_cast<unsigned char>(c & 0xFF));
    b.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
  }
  return b;
}

#ifdef _WIN32
// A generic credential with the given blob.
bool schreibe_roh(const std::wstring& ziel, const std::wstring& nutzer, std::vector<unsigned char> blob) {
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(ziel.c_str());
  c.UserName = const_cast<wchar_t*>(nutzer.c_str());
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = blob.data();
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return CredWriteW(&c, 0);
}

struct Roh {
  std::wstring nutzer;
  std::vector<unsigned char> blob;
};
std::optional<Roh> lies_roh(const std::wstring& ziel) {
  CREDENTIALW* c = nullptr;
  if (!CredReadW(ziel.c_str(), CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
  Roh r{c->UserName ? c->UserName : L"",
        std::vector<unsigned char>(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize)};
  CredFree(c);
  return r;
}
#else
bool schreibe_roh(const std::wstring&, const std::wstring&, std::vector<unsigned char>) { return false; }
struct Roh {
  std::wstring nutzer;
  std::vector<unsigned char> blob;
};
std::optional<Roh> lies_roh(const std::wstring&) { return std::nullopt; }
#endif

// What Python's keyring finds: our entry as "<name>@<dienst>" with the name
// as user and the secret as UTF-16; and what it wrote under its plain
// "<dienst>" target is read by us, and replaced (not shadowed) by a store.
TEST(SchluesselbundRundreise, WieKeyringUnterWindows) {
  if (!WINDOWS) GTEST_SKIP() << "Credential Manager only";
  if (!in_testumgebung()) GTEST_SKIP() << "braucht scripts/testumgebung";
  const std::string DIENST = eigener_dienst();
  const std::wstring dienst(DIENST.begin(), DIENST.end());  // ASCII
  ASSERT_FALSE(speichere_eintrag(DIENST, "gruppe", "abcd", FRIST_S));
  const auto unser = lies_roh(L"gruppe@" + dienst);
  ASSERT_TRUE(unser);
  EXPECT_EQ(unser->nutzer, L"gruppe");
  EXPECT_EQ(unser->blob, utf16le(L"abcd"));

  ASSERT_TRUE(schreibe_roh(dienst, L"kamera:1", utf16le(L"von-keyring \u00e4")));
  EXPECT_EQ(lies_eintrag(DIENST, "kamera:1", FRIST_S).wert, "von-keyring \xc3\xa4");
  // The plain target belongs to another entry of the service: not ours.
  EXPECT_FALSE(lies_eintrag(DIENST, "pin_hash", FRIST_S).wert);
  ASSERT_FALSE(speichere_eintrag(DIENST, "kamera:1", "neu", FRIST_S));
  EXPECT_EQ(lies_eintrag(DIENST, "kamera:1", FRIST_S).wert, "neu");
  EXPECT_FALSE(lies_roh(dienst));

  // Another tool's UTF-8 blob that is no UTF-16 (odd length) is read as UTF-8.
  ASSERT_TRUE(schreibe_roh(L"pin_hash@" + dienst, L"pin_hash", {'x', 0xc3, 0xa4}));
  EXPECT_EQ(lies_eintrag(DIENST, "pin_hash", FRIST_S).wert, "x\xc3\xa4");
  ASSERT_FALSE(loesche_eintrag(DIENST, "pin_hash", FRIST_S));
  ASSERT_FALSE(loesche_eintrag(DIENST, "gruppe", FRIST_S));
  ASSERT_FALSE(loesche_eintrag(DIENST, "kamera:1", FRIST_S));
  EXPECT_FALSE(lies_roh(L"gruppe@" + dienst));
  EXPECT_FALSE(lies_roh(L"kamera:1@" + dienst));
}

}  // namespace
}  // namespace tarnello::sys
