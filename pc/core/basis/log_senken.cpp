#include "core/basis/log_senken.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/basis/datei.h"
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
  if (!localtime_r(&sek, &tm)) return "?";
  char puffer[64];
  std::size_t n = std::strftime(puffer, sizeof puffer, format, &tm);
  return std::string(puffer, n);
}

DateiSenke::DateiSenke(std::filesystem::path datei, Wanduhr uhr, std::uintmax_t grenze)
    : datei_(std::move(datei)), uhr_(uhr ? std::move(uhr) : Wanduhr(wand_jetzt)), grenze_(grenze) {
  std::lock_guard<std::mutex> g(lock_);
  oeffne();
}

DateiSenke::~DateiSenke() {
  if (fd_ >= 0) ::close(fd_);
}

void DateiSenke::oeffne() {
  fd_ = ::open(datei_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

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
  if (fd_ < 0) oeffne();  // the folder may have been missing for a while
  if (fd_ < 0) return;
  struct stat st{};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0 &&
      static_cast<std::uintmax_t>(st.st_size) + s.size() >= grenze_) {
    ::close(fd_);
    fd_ = -1;
    std::filesystem::path alt = datei_;
    alt += ".1";
    // rename replaces the older generation in one step; when it fails the
    // entry still goes into the current file rather than being lost
    (void)std::rename(datei_.c_str(), alt.c_str());
    oeffne();
    if (fd_ < 0) return;
  }
  schreibe_alles(fd_, s);
}

KonsolenSenke::KonsolenSenke(Ausgabe ausgabe) : ausgabe_(std::move(ausgabe)) {
  if (!ausgabe_) ausgabe_ = [](std::string_view s) { schreibe_alles(STDOUT_FILENO, s); };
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
