#include "core/system/schluesselbund.h"

#include <windows.h>
#include <wincred.h>

#include <memory>

#include "core/system/breit_windows.h"

// The Windows Credential Manager, as generic credentials. An entry is the
// target "<name>@<dienst>" with the user name <name>: the form Python's
// keyring stores an entry under once its service's plain target is taken,
// and the second place its lookup tries, so `keyring.get_password(dienst,
// name)` finds ours. Its plain target "<dienst>" (one per service, with the
// entry's name as the user name) is read as well, first, as keyring reads it.
//
// The secret is stored as UTF-16 text, as keyring, cmdkey and the Control
// Panel write it and as keyring reads it first: a UTF-8 blob of even length
// would decode there as UTF-16 into other characters. A blob that is not
// valid UTF-16 is taken as UTF-8, keyring's fallback.
//
// The Credential Manager is a local call into the security subsystem that is
// never locked for the user who is logged in and answers at once: there is
// no unlock and no daemon to wait for, so `gesperrt` and `abgebrochen` never
// occur here and `frist_s` is not needed. Nor are there library messages.

namespace tarnello::sys {
namespace {

// The limit since Windows 7 (MinGW's header still has Vista's 512 bytes).
constexpr std::size_t GROESSTER_BLOB = 5 * 512;

std::wstring ziel(std::string_view dienst, std::string_view name) {
  std::string t(name);
  t += '@';
  t += dienst;
  return detail::breit(t);
}

SchluesselbundFehler fehler_aus(DWORD code) {
  SchluesselbundFehler f;
  switch (code) {
    case ERROR_ACCESS_DENIED:
      f.art = SchluesselbundArt::verweigert;
      break;
    case ERROR_NO_SUCH_LOGON_SESSION:  // no profile loaded (a service account)
      f.art = SchluesselbundArt::unerreichbar;
      break;
    default:
      f.art = SchluesselbundArt::sonstig;
  }
  // The system's text names the code, never the call's data.
  f.meldung = detail::systemtext(code);
  return f;
}

// Wipes a secret's copy before it is freed.
struct Geheim16 {
  std::wstring text;
  ~Geheim16() { SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }
};

struct CredFrei {
  void operator()(CREDENTIALW* c) const {
    if (c->CredentialBlob) SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
    CredFree(c);
  }
};
using Credential = std::unique_ptr<CREDENTIALW, CredFrei>;

// The credential of `target`; empty with `fehler` unset when there is none.
Credential lies_roh(const std::wstring& target, std::optional<SchluesselbundFehler>& fehler) {
  CREDENTIALW* c = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) {
    const DWORD e = GetLastError();
    if (e != ERROR_NOT_FOUND) fehler = fehler_aus(e);
    return nullptr;
  }
  return Credential(c);
}

std::string text_aus(const CREDENTIALW& c) {
  const auto* b = c.CredentialBlob;
  const DWORD n = c.CredentialBlobSize;
  if (!b || n == 0) return {};
  if (n % 2 == 0) {
    const auto* w = reinterpret_cast<const wchar_t*>(b);
    const int laenge = static_cast<int>(n / 2);
    const int m = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, laenge, nullptr, 0, nullptr, nullptr);
    if (m > 0) {
      std::string s(static_cast<std::size_t>(m), '\0');
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, laenge, s.data(), m, nullptr, nullptr);
      return s;
    }
  }
  return std::string(reinterpret_cast<const char*>(b), n);
}

bool gehoert(const CREDENTIALW& c, const std::wstring& name) {
  return c.UserName && name == c.UserName;
}

}  // namespace

void leite_bibliotheksmeldungen(Bibliotheksmeldung) {}

std::optional<SchluesselbundFehler> speichere_eintrag(std::string_view dienst, std::string_view name,
                                                      const std::string& wert, double) {
  Geheim16 geheim;
  if (!wert.empty()) {
    // Refused rather than stored with replacement characters: the stored
    // secret would no longer be the one given.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, wert.data(), static_cast<int>(wert.size()),
                                      nullptr, 0);
    if (n <= 0) return SchluesselbundFehler{SchluesselbundArt::sonstig, "Geheimnis ist kein UTF-8-Text"};
    geheim.text.assign(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, wert.data(), static_cast<int>(wert.size()),
                        geheim.text.data(), n);
  }
  if (geheim.text.size() * sizeof(wchar_t) > GROESSTER_BLOB)
    return SchluesselbundFehler{SchluesselbundArt::sonstig, "Geheimnis zu lang für die Anmeldeinformationsverwaltung"};
  const std::wstring target = ziel(dienst, name);
  std::wstring nutzer = detail::breit(name);
  std::wstring kommentar = detail::breit(std::string(dienst) + ": " + std::string(name));
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(target.c_str());
  c.UserName = nutzer.data();
  c.Comment = kommentar.data();
  c.CredentialBlobSize = static_cast<DWORD>(geheim.text.size() * sizeof(wchar_t));
  c.CredentialBlob = reinterpret_cast<LPBYTE>(geheim.text.data());
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&c, 0)) return fehler_aus(GetLastError());

  // The plain target holding this entry (written by keyring) would be read
  // first and give the old value: it goes, so that ours is the one left.
  std::optional<SchluesselbundFehler> fehler;
  const std::wstring dienst_ziel = detail::breit(dienst);
  if (Credential alt = lies_roh(dienst_ziel, fehler); alt && gehoert(*alt, nutzer)) {
    if (!CredDeleteW(dienst_ziel.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
      return fehler_aus(GetLastError());
  }
  if (fehler) return fehler;
  Credential neu = lies_roh(target, fehler);
  if (fehler) return fehler;
  if (!neu || text_aus(*neu) != wert) return SchluesselbundFehler{SchluesselbundArt::verschwunden, {}};
  return std::nullopt;
}

GelesenerEintrag lies_eintrag(std::string_view dienst, std::string_view name, double) {
  GelesenerEintrag aus;
  const std::wstring nutzer = detail::breit(name);
  if (Credential c = lies_roh(detail::breit(dienst), aus.fehler); c && gehoert(*c, nutzer)) {
    aus.wert = text_aus(*c);
    return aus;
  }
  if (aus.fehler) return aus;
  if (Credential c = lies_roh(ziel(dienst, name), aus.fehler)) aus.wert = text_aus(*c);
  return aus;
}

std::optional<SchluesselbundFehler> loesche_eintrag(std::string_view dienst, std::string_view name, double) {
  const std::wstring nutzer = detail::breit(name);
  const std::wstring dienst_ziel = detail::breit(dienst);
  std::optional<SchluesselbundFehler> fehler;
  if (Credential c = lies_roh(dienst_ziel, fehler); c && gehoert(*c, nutzer)) {
    if (!CredDeleteW(dienst_ziel.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
      return fehler_aus(GetLastError());
  }
  if (fehler) return fehler;
  if (!CredDeleteW(ziel(dienst, name).c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
    return fehler_aus(GetLastError());
  return std::nullopt;
}

}  // namespace tarnello::sys
