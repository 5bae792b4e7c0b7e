// Arbitrary bytes as a received datagram. The first byte picks the way in:
// even: the bytes go to entpacke as they are (header, tag and length checks);
// odd: the rest is sealed correctly as the plaintext, so the JSON reading, the
// object and time checks and the replay memory see hostile text too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/gruppe/gruppe.h"
#include "core/basis/krypto.h"

using namespace tarnello;

namespace {
const Bytes& schluessel() {
  static const Bytes k(32, 0x42);
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  Gruppe g(schluessel());  // fresh replay memory for every input
  const double jetzt = 1700000000.0;
  if (n == 0) return 0;
  if ((daten[0] & 1) == 0) {
    (void)g.entpacke(Bytes(daten + 1, daten + n), jetzt);
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(daten + 1), n - 1);
  Bytes nonce = sha256(text);
  nonce.resize(12);
  std::string kopf = "DP1";
  kopf.append(g.id.begin(), g.id.end());
  Bytes paket(kopf.begin(), kopf.end());
  paket.insert(paket.end(), nonce.begin(), nonce.end());
  Bytes c = aes_gcm_verschluessele(schluessel(), nonce, kopf, text);
  paket.insert(paket.end(), c.begin(), c.end());
  auto m = g.entpacke(paket, jetzt);
  if (m) {
    // What was accepted must seal again and open to the same message.
    Gruppe h(schluessel());
    auto wieder = h.entpacke(h.verpacke(*m, jetzt, nonce), jetzt);
    if (!wieder) __builtin_trap();
    (*wieder)["t"] = (*m)["t"];  // sealing sets its own time
    // Reals keep their value; the text form may differ from the sender's.
    if (detail::kanonisch(*wieder) != detail::kanonisch(*m)) __builtin_trap();
  }
  return 0;
}
