#include "core/basis/log.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "core/basis/fehler.h"

namespace tarnello::log {
namespace {

// What the facade knows about the entry being logged on this thread; spdlog's
// message carries the text only.
struct Zusatz {
  std::string_view beschreibung;
  bool nur_datei = false;
};
thread_local Zusatz zusatz;

Stufe stufe_von(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Stufe::debug;
    case spdlog::level::info: return Stufe::info;
    case spdlog::level::warn: return Stufe::warnung;
    default: return Stufe::fehler;
  }
}

// The one spdlog sink of every tarnello logger: hands each entry to the
// attached Senke objects. The list is copied under its lock so that a sink
// may log or detach itself without deadlock.
class Verteiler final : public spdlog::sinks::sink {
 public:
  void an(std::shared_ptr<Senke> s) {
    std::lock_guard<std::mutex> g(liste_lock_);
    senken_.push_back(std::move(s));
  }
  void ab(const std::shared_ptr<Senke>& s) {
    std::lock_guard<std::mutex> g(liste_lock_);
    senken_.erase(std::remove(senken_.begin(), senken_.end(), s), senken_.end());
  }
  void verteile(const spdlog::details::log_msg& m) {
    Eintrag e;
    e.logger.assign(m.logger_name.data(), m.logger_name.size());
    e.stufe = stufe_von(m.level);
    e.text.assign(m.payload.data(), m.payload.size());
    e.beschreibung = std::string(zusatz.beschreibung);
    e.nur_datei = zusatz.nur_datei;
    std::vector<std::shared_ptr<Senke>> kopie;
    {
      std::lock_guard<std::mutex> g(liste_lock_);
      kopie = senken_;
    }
    for (auto& s : kopie) {
      try {
        s->schreibe(e);
      } catch (...) {
        // a broken sink must never take the caller down
      }
    }
  }

 public:
  void log(const spdlog::details::log_msg& m) override { verteile(m); }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex liste_lock_;
  std::vector<std::shared_ptr<Senke>> senken_;
};

struct Register {
  std::mutex lock;
  std::shared_ptr<Verteiler> verteiler = std::make_shared<Verteiler>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> logger;
};

Register& reg() {
  static Register* r = new Register;  // never destroyed: threads may log at exit
  return *r;
}

std::shared_ptr<spdlog::logger> logger_fuer(std::string_view name) {
  Register& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.logger.find(name);
  if (it != r.logger.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(name), r.verteiler);
  l->set_level(spdlog::level::info);
  r.logger.emplace(std::string(name), l);
  return l;
}

void schreibe(std::string_view logger, spdlog::level::level_enum stufe, std::string_view text,
              std::string_view beschreibung = {}, bool nur_datei = false) {
  try {
    auto l = logger_fuer(logger);
    Zusatz alt = zusatz;
    zusatz = Zusatz{beschreibung, nur_datei};
    l->log(stufe, spdlog::string_view_t(text.data(), text.size()));
    zusatz = alt;
  } catch (...) {
    // logging never fails the caller
  }
}

}  // namespace

void debug(std::string_view l, std::string_view t) { schreibe(l, spdlog::level::debug, t); }
void info(std::string_view l, std::string_view t) { schreibe(l, spdlog::level::info, t); }
void warnung(std::string_view l, std::string_view t) { schreibe(l, spdlog::level::warn, t); }
void fehler(std::string_view l, std::string_view t) { schreibe(l, spdlog::level::err, t); }
void warnung(std::string_view l, std::string_view t, const std::exception& e) {
  schreibe(l, spdlog::level::warn, t, e.what());
}
void fehler(std::string_view l, std::string_view t, const std::exception& e) {
  schreibe(l, spdlog::level::err, t, e.what());
}
void verschluckt(Stufe stufe, std::string_view l, std::string_view t, std::exception_ptr e) noexcept {
  try {
    std::string art_text = "unbekannt";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      art_text = art(x);
    } catch (...) {
    }
    const std::string zeile = std::string(t) + ": " + art_text;
    switch (stufe) {
      case Stufe::debug: schreibe(l, spdlog::level::debug, zeile); break;
      case Stufe::info: schreibe(l, spdlog::level::info, zeile); break;
      case Stufe::warnung: schreibe(l, spdlog::level::warn, zeile); break;
      case Stufe::fehler: schreibe(l, spdlog::level::err, zeile); break;
    }
  } catch (...) {
    // logging itself failed (no memory): nothing more can be done here
  }
}
void fehler_nur_datei(std::string_view l, std::string_view t) {
  schreibe(l, spdlog::level::err, t, {}, true);
}

void haenge_an(std::shared_ptr<Senke> senke) { reg().verteiler->an(std::move(senke)); }
void haenge_ab(const std::shared_ptr<Senke>& senke) { reg().verteiler->ab(senke); }

struct Mitschnitt::Impl final : Senke {
  mutable std::mutex lock;
  std::vector<Eintrag> eintraege;
  void schreibe(const Eintrag& e) override {
    std::lock_guard<std::mutex> g(lock);
    eintraege.push_back(e);
  }
};

Mitschnitt::Mitschnitt() : impl_(std::make_shared<Impl>()) { haenge_an(impl_); }
Mitschnitt::~Mitschnitt() { haenge_ab(impl_); }

std::vector<Eintrag> Mitschnitt::eintraege() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->eintraege;
}

std::string Mitschnitt::alles() const {
  std::string s;
  for (const auto& e : eintraege()) {
    s += e.logger + " " + e.text + "\n";
    if (!e.beschreibung.empty()) s += e.beschreibung + "\n";
  }
  return s;
}

}  // namespace tarnello::log
