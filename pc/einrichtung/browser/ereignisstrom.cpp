#include "einrichtung/browser/ereignisstrom.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/basis/faden.h"
#include "core/basis/log.h"
#include "core/basis/uhr.h"

namespace tarnello {
namespace {

using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";
// How long after the server's stop a stream waits for its work's last
// events before it ends; well within the frame's closing time.
constexpr double STOPP_NACHLAUF_S = 1.0;

// What a stream's work thread and its connection share.
struct SseLauf {
  std::mutex m;
  std::condition_variable cv;
  struct Eintrag {
    std::string name;
    ojson daten;
    Emit::Zugestellt zugestellt;
  };
  std::deque<Eintrag> eintraege;
  bool fertig = false;
  std::optional<double> stopp_seit;  // the server stops: end soon (monotonic)
  Stoppsignal halt;
  std::atomic<bool> verlassen{false};  // the connection dropped the stream: events go nowhere
  std::mutex faden_lock;
  std::thread faden;
};

// Held by the connection's source alone: when the frame drops the stream,
// the work is told to halt and its thread is joined.
struct SseWache {
  explicit SseWache(std::shared_ptr<SseLauf> l) : lauf(std::move(l)) {}
  SseWache(const SseWache&) = delete;
  SseWache& operator=(const SseWache&) = delete;
  std::shared_ptr<SseLauf> lauf;
  ~SseWache() {
    lauf->verlassen.store(true);
    lauf->halt.setze();
    std::lock_guard<std::mutex> g(lauf->faden_lock);
    if (lauf->faden.joinable()) lauf->faden.join();
  }
};

}  // namespace

std::string sse_ereignis(std::string_view name, const ojson& daten, const Schwaerzung& s) {
  // The JSON text is one line: dump escapes line breaks inside strings.
  return "event: " + std::string(name) + "\ndata: " + s.sauber_ereignis(daten) + "\n\n";
}

http::Strom ereignisstrom(StromArbeit arbeit, const Schwaerzung& schwaerzung, double herzschlag_s,
                          std::shared_ptr<void> mitlaufend) {
  auto lauf = std::make_shared<SseLauf>();
  auto wache = std::make_shared<SseWache>(lauf);
  {
    std::lock_guard<std::mutex> g(lauf->faden_lock);
    lauf->faden = std::thread([lauf, arbeit = std::move(arbeit), mitlaufend = std::move(mitlaufend)] {
      setze_fadenname("setup-sse");
      const Emit emit = Emit::mit_zustellung([lauf](const std::string& name, const ojson& daten,
                                                    Emit::Zugestellt zugestellt) {
        // Also after a halt at the server's stop: those last events are
        // still written.
        if (lauf->verlassen.load()) return;
        {
          std::lock_guard<std::mutex> g(lauf->m);
          lauf->eintraege.push_back({name, daten, std::move(zugestellt)});
        }
        lauf->cv.notify_all();
      });
      try {
        arbeit(emit, lauf->halt);
      } catch (const std::exception& e) {
        log::warnung(L, "SSE-Arbeit fehlgeschlagen: " + art(e));
        emit("fehler", ojson{{"meldung", "Unerwarteter Fehler (" + art(e) + ")"}});
      } catch (...) {
        log::warnung(L, "SSE-Arbeit fehlgeschlagen: unbekannt");
        emit("fehler", ojson{{"meldung", "Unerwarteter Fehler (unbekannt)"}});
      }
      {
        std::lock_guard<std::mutex> g(lauf->m);
        lauf->fertig = true;
      }
      lauf->cv.notify_all();
    });
  }
  http::Strom s;
  const Schwaerzung* schw = &schwaerzung;
  auto still_seit = std::make_shared<double>(monoton_jetzt());
  auto zu_ende = std::make_shared<bool>(false);
  // The delivery notice of the piece returned last: the frame calls again
  // only after that piece was written with the page still connected.
  auto offen = std::make_shared<Emit::Zugestellt>();
  s.quelle = [wache, schw, herzschlag_s, still_seit, zu_ende, offen](double warte_s) -> std::optional<std::string> {
    if (*offen) {
      const Emit::Zugestellt z = std::exchange(*offen, {});
      try {
        z();
      } catch (...) {
        log::verschluckt(log::Stufe::warnung, L, "Zustellung nicht vermerkt");
      }
    }
    if (*zu_ende) return std::nullopt;
    SseLauf& l = *wache->lauf;
    std::unique_lock<std::mutex> g(l.m);
    double rest = std::max(0.0, *still_seit + herzschlag_s - monoton_jetzt());
    if (l.stopp_seit) rest = std::min(rest, std::max(0.0, *l.stopp_seit + STOPP_NACHLAUF_S - monoton_jetzt()));
    l.cv.wait_for(g, std::chrono::duration<double>(std::min(warte_s, rest)),
                  [&] { return !l.eintraege.empty() || l.fertig; });
    if (!l.eintraege.empty()) {
      SseLauf::Eintrag e = std::move(l.eintraege.front());
      l.eintraege.pop_front();
      g.unlock();
      *still_seit = monoton_jetzt();
      *offen = std::move(e.zugestellt);
      return sse_ereignis(e.name, e.daten, *schw);
    }
    // At the stop the end comes when the work is done or, should it not
    // notice its halt in time, after a short while all the same.
    if (l.fertig || (l.stopp_seit && monoton_jetzt() >= *l.stopp_seit + STOPP_NACHLAUF_S)) {
      *zu_ende = true;
      return std::string(SSE_ENDE);
    }
    if (monoton_jetzt() >= *still_seit + herzschlag_s) {
      *still_seit = monoton_jetzt();
      return std::string(SSE_HERZSCHLAG);
    }
    return std::string();
  };
  s.beim_stopp = [lauf] {
    lauf->halt.setze();
    {
      std::lock_guard<std::mutex> g(lauf->m);
      lauf->stopp_seit = monoton_jetzt();
    }
    lauf->cv.notify_all();
  };
  return s;
}

}  // namespace tarnello
