#pragma once
// The desktop client on this PC as the setup program sees it: started on
// what a PC setup wrote (a running one is ended first, so the new one reads
// the new configuration), asked whether it answers, and asked for its local
// test show on its device server.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/basis/http_klient.h"
#include "core/basis/stopp.h"
#include "core/system/prozess.h"
#include "core/system/sperre.h"

namespace tarnello {

inline constexpr int KLIENT_PORT = 8765;            // the client's device server
inline constexpr double KLIENT_ENDE_FRIST_S = 15.0;  // a running client's ordered end
inline constexpr double KLIENT_START_FRIST_S = 20.0; // until its device server answers
inline constexpr long long TEST_DAUER_S = 15;
inline constexpr double KLIENT_FRAGE_S = 1.0;  // "does it run" for the pages: never longer

// The outcome for the household: `grund` says why not, in its words.
struct Klientstand {
  bool ok = false;
  std::string grund;
};

struct KlientTeile {
  std::filesystem::path programm;    // the tarnello_desktop beside the setup program
  std::filesystem::path sperrdatei;  // its single-instance lock
  std::function<sys::Sperrhalter(const std::filesystem::path&, std::string_view, double)> beende;
  std::function<std::optional<sys::Kindfehler>(const std::vector<std::string>&)> starte;
  std::function<HttpAntwort(const HttpAnfrage&)> http;
  std::function<void(double)> schlafe;
  std::function<double()> uhr;  // monotonic seconds
  int port = KLIENT_PORT;
};

// The program's own parts: the client beside this program (in the
// development tree the built one), the lock file of this user's session, the
// system's process calls, libcurl, real time.
KlientTeile standard_klient_teile();

class Klientstart {
 public:
  explicit Klientstart(KlientTeile t);
  // Ends this user's running client (only when its lock holder is the
  // client program), starts the client detached on `konfig` and waits until
  // its device server answers, or until `halt` (the program's end) is set.
  Klientstand starte(const std::filesystem::path& konfig, const Stoppsignal& halt);
  // Whether a client answers on 127.0.0.1 at its port now (within
  // KLIENT_FRAGE_S).
  Klientstand laeuft();
  // The running client's test show of its camera on this PC only, with the
  // group's webhook token (never shown to the page).
  Klientstand zeige(const std::string& token);

 private:
  KlientTeile t_;
  std::mutex lock_;  // one start at a time: two would race for the lock
};

namespace detail {
// The query component with everything but unreserved characters as %XX.
std::string url_teil(std::string_view s);
}  // namespace detail

}  // namespace tarnello
