// A TV stick's bytes as our ADB client reads them: the connection set-up, a
// shell stream, a push with its sync answers and a second shell stream. The
// first byte chooses whether the input starts at the set-up or after a valid
// CNXN (with the maximum payload taken from the next four bytes), so the
// fuzzer reaches the streams without forging a whole handshake. Every read
// is checked against the maximum agreed at that moment; running out of bytes
// is a time-out, as with a device that falls silent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "einrichtung/werkzeuge/adb_protokoll.h"
#include "einrichtung/werkzeuge/adb_speicher_transport.h"

namespace {

using namespace tarnello;

class PruefTransport : public adb::Transport {
 public:
  PruefTransport(std::string daten, adb::Verbindung** v) : innen_(std::move(daten)), v_(v) {}
  void schreibe(std::string_view d, double f) override { innen_.schreibe(d, f); }
  void lies(char* ziel, std::size_t n, double f) override {
    // A header is 24 bytes; any data read must fit the agreed maximum.
    if (n > 24 && (!*v_ || n > (*v_)->max_daten() || n > adb::MAX_ANGEBOT)) std::abort();
    innen_.lies(ziel, n, f);
  }
  void schliesse() override { innen_.schliesse(); }

 private:
  adb::SpeicherTransport innen_;
  adb::Verbindung** v_;
};

void versuche(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fehler&) {
    // refused, as it must be: any other exception escapes and is a finding
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t laenge) {
  static const auto schluessel = AdbSchluessel::erzeuge();
  if (laenge < 1) return 0;
  std::string geraet;
  const char* rest = reinterpret_cast<const char*>(daten) + 1;
  std::size_t rest_laenge = laenge - 1;
  if (daten[0] & 1) {
    std::uint32_t max = 4096;
    if (rest_laenge >= 4) {
      std::memcpy(&max, rest, 4);
      rest += 4;
      rest_laenge -= 4;
    }
    geraet = adb::kodiere({adb::A_CNXN, adb::VERSION, max, std::string("device::\0", 9)});
  }
  geraet.append(rest, rest_laenge);

  adb::Verbindung* zeiger = nullptr;
  adb::Verbindung v(std::make_unique<PruefTransport>(geraet, &zeiger));
  zeiger = &v;
  int gefragt = 0;
  versuche([&] { v.verbinde(*schluessel, 1, 1, [&] { ++gefragt; }); });
  if (!v.verbunden()) return 0;
  versuche([&] { (void)v.shell("getprop ro.product.model", 1, 1); });
  int stuecke = 0;
  versuche([&] {
    v.push_strom([&] { return ++stuecke <= 3 ? std::string(70000, 'a') : std::string(); }, "/data/local/tmp/x",
                 0100644, 0, 1, 1);
  });
  versuche([&] { (void)v.shell("echo", 1, 1); });
  return 0;
}
