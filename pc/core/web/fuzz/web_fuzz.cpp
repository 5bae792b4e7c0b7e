// The device web endpoints read form bodies, request targets and the Host,
// Origin and Content-Type headers from any client in the LAN: their parsers
// and checks must hold on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/web/einstellungen.h"
#include "core/web/einstellungen_seite.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/utf8.h"
#include "core/web/webhook.h"

namespace {

// Covers names, IPv4 addresses, bracketed IPv6 literals and a port. An accepted Host with any
// other byte counts as a failure below.
bool host_zeichen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == ':' || c == '-' || c == '[' || c == ']';
}

}  // namespace

// Each block feeds the same input to one parser or check and tests what must hold for an accepted
// result; abort is how a broken rule reaches the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace tarnello;
  const std::string_view s(reinterpret_cast<const char*>(daten), groesse);

  if (const auto felder = einstellungen::lies(s)) {
    if (s.size() > einstellungen::MAX_RUMPF || felder->size() > einstellungen::MAX_FELDER) std::abort();
    for (const auto& [k, v] : *felder)
      if (!utf8::gueltig(k) || !utf8::gueltig(v)) std::abort();
    const auto p = einstellungen::pruefe(*felder);
    // Exactly one side may be filled: values together with errors, or neither, both abort.
    if (p.werte.has_value() != p.fehler.empty()) std::abort();
    if (p.werte) {
      if (!name_gueltig(p.werte->name) || p.werte->name.front() == ' ' || p.werte->name.back() == ' ')
        std::abort();
      if (p.werte->platzierung.mindestens_s > p.werte->platzierung.hoechstens_s) std::abort();
    }
    // The message is the raw first 64 bytes, so it may hold markup, NUL bytes or a UTF-8 sequence
    // cut in half.
    const std::string seite = einstellungen::seite(
        *felder, std::optional<std::string>(std::string(s.substr(0, 64))), "fehler", p.fehler);
    if (seite.find("<script") != std::string::npos) std::abort();
  }
  const std::string e = einstellungen::esc(s);
  // The ampersand is left out of this set because the escapes themselves begin with it.
  if (e.find_first_of("<>\"'") != std::string::npos) std::abort();

  const auto z = webhook::lies_ziel(s);
  if (z.ziel) {
    if (z.ziel->kamera.empty() || !utf8::gueltig(z.ziel->kamera)) std::abort();
    if (z.ziel->dauer < webhook::DAUER_MIN || z.ziel->dauer > webhook::DAUER_MAX) std::abort();
  } else if (z.status != 400 && z.status != 404) {
    std::abort();
  }

  if (host_erlaubt(s)) {
    if (s.empty() || s.size() > HOST_MAX) std::abort();
    for (char c : s)
      if (!host_zeichen(c)) std::abort();
  }
  (void)einstellungen::ist_formular(s);

  // Origin and Host from one input: split at the first line feed.
  const std::size_t nl = s.find('\n');
  if (nl != std::string_view::npos) {
    const std::string_view origin = s.substr(0, nl), host = s.substr(nl + 1);
    if (herkunft_erlaubt(origin, host) && origin.size() != host.size() + 7) std::abort();
  }
  return 0;
}
