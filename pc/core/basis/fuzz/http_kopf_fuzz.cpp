// Every client in the LAN sends request heads to the device server: finding
// the end of a head and reading it must hold on any bytes, and what passes
// must be the plain parts the endpoints rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/basis/http_server.h"

namespace {

bool ohne_steuerzeichen(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace tarnello::http;
  const std::string_view s(reinterpret_cast<const char*>(daten), groesse);

  const auto ende = detail::kopf_ende(s);
  if (ende) {
    if (*ende > s.size() || *ende < 2 || s[*ende - 1] != '\n') std::abort();
    // Searching on from just before it, as the reading loop does, finds it again.
    if (detail::kopf_ende(s, *ende > 3 ? *ende - 3 : 0) != ende) std::abort();
  }

  Anfrage a;
  const int status = detail::zerlege_kopf(ende ? s.substr(0, *ende) : s, a);
  if (status != 0 && status != 400 && status != 505) std::abort();
  if (status == 0) {
    if (a.methode.empty() || a.ziel.empty()) std::abort();
    if (a.version.size() != 8 || a.version.rfind("HTTP/1.", 0) != 0) std::abort();
    for (char c : a.methode + a.ziel)
      if (static_cast<unsigned char>(c) <= 0x20) std::abort();
    for (const auto& [name, wert] : a.kopf) {
      if (name.empty() || name.find(':') != std::string::npos || !ohne_steuerzeichen(name)) std::abort();
      if (!ohne_steuerzeichen(wert)) std::abort();
      if (!wert.empty() && (wert.front() == ' ' || wert.back() == ' ')) std::abort();
    }
  }
  return 0;
}
