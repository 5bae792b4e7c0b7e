#include "core/basis/log_senken.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "core/system/datei.h"
#include "core/system/zeit.h"
#include "core/basis/utf8.h"
#include "core/basis/uhr.h"

namespace tarnello::log {
namespace {


bool unter_tarnello(std::string_view logger) {
  return logger == "tarnello" || logger.rfind("tarnello.", 0) == 0;
}

}  // namespace

std::string ortszeit(double t, const char* format) {
  if (!std::isfinite(t)) t = 0;
  std::time_t sek = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  if (!sys::ortszeit(sek, tm)) return "?";
  char puffer[64];
  std::size_t n = std::strftime(puffer, sizeof puffer, format, &tm);
  return std::string(puffer, n);
}

DateiSenke::DateiSenke(std::filesystem::path datei, Wanduhr uhr, std::uintmax_t grenze)
    : datei_(std::move(datei)),
      uhr_(uhr ? std::move(uhr) : Wanduhr(wand_jetzt)),
      grenze_(grenze),
      ausgabe_(datei_, 0644) {}

std::string DateiSenke::zeilen(const Eintrag& e, double t) {
  std::string s = ortszeit(t, ZEIT_FORMAT);
  s += ' ';
  s += utf8::repariere(e.logger);
  s += ' ';
  s += utf8::repariere(e.text);
  s += '\n';
  if (!e.beschreibung.empty()) {
    s += utf8::repariere(e.beschreibung);
    if (s.back() != '\n') s += '\n';
  }
  return s;
}

void DateiSenke::schreibe(const Eintrag& e) {
  std::lock_guard<std::mutex> g(lock_);
  std::string s = zeilen(e, uhr_());
  if (!ausgabe_.oeffne()) return;  // the folder may have been missing for a while
  if (auto groesse = ausgabe_.groesse(); groesse && *groesse > 0 && *groesse + s.size() >= grenze_) {
    std::filesystem::path alt = datei_;
    alt += ".1";
    // a failed move leaves the entry in the current file rather than losing it
    ausgabe_.rotiere(alt);
    if (!ausgabe_.offen()) return;
  }
  ausgabe_.schreibe(s);
}

KonsolenSenke::KonsolenSenke(Ausgabe ausgabe) : ausgabe_(std::move(ausgabe)) {
  if (!ausgabe_) ausgabe_ = [](std::string_view s) { sys::schreibe_alles(sys::AUSGABE, s); };
}

void KonsolenSenke::schreibe(const Eintrag& e) {
  if (e.nur_datei) return;
  std::string s = utf8::repariere(e.text);
  s += '\n';
  std::lock_guard<std::mutex> g(lock_);
  ausgabe_(s);
}

LetzterFehler::LetzterFehler(Wanduhr uhr) : uhr_(uhr ? std::move(uhr) : Wanduhr(wand_jetzt)) {}

void LetzterFehler::schreibe(const Eintrag& e) {
  if (e.stufe < Stufe::warnung || !unter_tarnello(e.logger)) return;
  std::string neu = utf8::kuerze(ortszeit(uhr_(), "%H:%M:%S") + " " + e.text, LETZTER_FEHLER_ZEICHEN);
  std::lock_guard<std::mutex> g(lock_);
  text_ = std::move(neu);
}

std::string LetzterFehler::text() const {
  std::lock_guard<std::mutex> g(lock_);
  return text_;
}

}  // namespace tarnello::log
