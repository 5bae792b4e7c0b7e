// A test helper for the Windows build: prints every generic credential of
// the Credential Manager (the Wine prefix's, under Wine) as one JSON object
// per line: target, user name, the secret read as UTF-16 text (as
// the key ring writes it, absent when the blob is not valid UTF-16) and
// the blob's size. It reads with the system's own calls and none of
// ours, so a test sees what another tool would see under each target.
#include <windows.h>
#include <wincred.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string utf8(const wchar_t* w, int laenge) {
  if (!w || laenge == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, laenge, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, laenge, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  DWORD anzahl = 0;
  CREDENTIALW** liste = nullptr;
  if (!CredEnumerateW(nullptr, 0, &anzahl, &liste)) {
    const DWORD e = GetLastError();
    if (e == ERROR_NOT_FOUND) return 0;  // none at all
    std::fprintf(stderr, "CredEnumerateW: %lu\n", static_cast<unsigned long>(e));
    return 1;
  }
  for (DWORD i = 0; i < anzahl; ++i) {
    const CREDENTIALW& c = *liste[i];
    if (c.Type != CRED_TYPE_GENERIC) continue;
    nlohmann::json zeile{{"ziel", utf8(c.TargetName, static_cast<int>(wcslen(c.TargetName)))},
                         {"nutzer", c.UserName ? utf8(c.UserName, static_cast<int>(wcslen(c.UserName))) : ""},
                         {"bytes", c.CredentialBlobSize}};
    const auto* w = reinterpret_cast<const wchar_t*>(c.CredentialBlob);
    const int zeichen = static_cast<int>(c.CredentialBlobSize / 2);
    if (c.CredentialBlobSize % 2 == 0) {
      if (zeichen == 0)
        zeile["wert"] = "";
      else if (std::string s = utf8(w, zeichen); !s.empty())
        zeile["wert"] = s;
    }
    std::printf("%s\n", zeile.dump().c_str());
  }
  CredFree(liste);
  return 0;
}
