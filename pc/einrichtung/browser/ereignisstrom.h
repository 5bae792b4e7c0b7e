#pragma once
// The setup server's event streams (server-sent events). A stream's work runs
// on a thread "setup-sse" of its own and emits events into the stream's queue
// (unbounded: the work puts, the connection takes); the connection's thread
// writes them redacted, one line of JSON each, a keep-alive comment after a
// silence and "ende" when the work is done or the server stops (then after
// the events already queued). When the frame drops the stream
// (its end, a failed write, the server's stop) the work's halt is set and its
// thread joined.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/basis/http_server.h"
#include "core/basis/stopp.h"
#include "einrichtung/browser/schwaerzung.h"

namespace tarnello {

inline constexpr double HERZSCHLAG_S = 15;
inline constexpr std::string_view SSE_HERZSCHLAG = ": herzschlag\n\n";
inline constexpr std::string_view SSE_ENDE = "event: ende\ndata: {}\n\n";

// Emits one event of a stream: name and data.
using Emit = std::function<void(const std::string& name, const nlohmann::ordered_json& daten)>;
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
