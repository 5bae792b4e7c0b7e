#pragma once
// The setup server's event streams (server-sent events). A stream's work runs
// on a thread "setup-sse" of its own and emits events into the stream's queue
// (unbounded: the work puts, the connection takes); the connection's thread
// writes them redacted, one line of JSON each, a keep-alive comment after a
// silence and "ende" when the work is done or the server stops (then after
// the events already queued). When the frame drops the stream
// (its end, a failed write, the server's stop) the work's halt is set and its
// thread joined. An event counts as delivered when the frame asks for the
// next piece after writing it (it asks only while the page is connected).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/basis/http_server.h"
#include "core/basis/stopp.h"
#include "einrichtung/browser/schwaerzung.h"

namespace tarnello {

inline constexpr double HERZSCHLAG_S = 15;
inline constexpr std::string_view SSE_HERZSCHLAG = ": herzschlag\n\n";
inline constexpr std::string_view SSE_ENDE = "event: ende\ndata: {}\n\n";

// Emits one event of a stream: name and data. `zugestellt`, when given, is
// called once the event has been written to a page that is still connected;
// never when the event is lost (the page went away, the server stopped).
class Emit {
 public:
  using Zugestellt = std::function<void()>;
  using Senke = std::function<void(const std::string& name, const nlohmann::ordered_json& daten, Zugestellt zugestellt)>;

  // A receiver of its own (a test, a caller that collects): an event it has
  // been handed counts as delivered.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Emit> &&
             std::is_invocable_v<F&, const std::string&, const nlohmann::ordered_json&>)
  Emit(F f)  // NOLINT: converting on purpose, so plain lambdas stay emitters
      : senke_([f = std::move(f)](const std::string& name, const nlohmann::ordered_json& daten,
                                  Zugestellt zugestellt) mutable {
          f(name, daten);
          if (zugestellt) zugestellt();
        }) {}
  static Emit mit_zustellung(Senke s) { return Emit(std::move(s), 0); }

  void operator()(const std::string& name, const nlohmann::ordered_json& daten) const { senke_(name, daten, {}); }
  void operator()(const std::string& name, const nlohmann::ordered_json& daten, Zugestellt zugestellt) const {
    senke_(name, daten, std::move(zugestellt));
  }

 private:
  Emit(Senke s, int) : senke_(std::move(s)) {}
  Senke senke_;
};
// The stream's work: emits events until done or halted.
using StromArbeit = std::function<void(const Emit& emit, Stoppsignal& halt)>;

// One event: "event: {name}\ndata: {one-line redacted JSON}\n\n".
std::string sse_ereignis(std::string_view name, const nlohmann::ordered_json& daten, const Schwaerzung& s);

// The stream of `arbeit`, started at once; a failure of the work becomes a
// `fehler` event. `schwaerzung` must outlive the stream; the work's thread
// keeps `mitlaufend` until it ends. The head lines are the caller's.
http::Strom ereignisstrom(StromArbeit arbeit, const Schwaerzung& schwaerzung, double herzschlag_s = HERZSCHLAG_S,
                          std::shared_ptr<void> mitlaufend = {});

}  // namespace tarnello
