/*
 * Stores, reads and deletes named secrets, in an in-memory map while one is installed and in the
 * system key ring otherwise. The public operations check their texts first, look for the map under
 * the mutex, and turn to the key ring only after releasing it. The ring helpers make one sys call
 * with the current time limit and pass its failure to pruefe, which turns it into an exception.
 * Installing or removing the map therefore switches the whole process.
 */
#include "core/konfig/geheimnis.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "core/konfig/konfig.h"
#include "core/basis/log.h"
#include "core/basis/utf8.h"
#include "core/system/schluesselbund.h"

namespace tarnello {
namespace {

struct Speicher {
  std::mutex lock;
  // Absent means the key ring is used; an installed but empty map is still the store and simply
  // has no entries.
  std::optional<std::map<std::string, std::string>> karte;
};

Speicher& speicher() {
  static Speicher* s = new Speicher;  // never destroyed: callers may run at exit
  return *s;
}

// Atomic because the ring helpers read it without holding the store's mutex.
std::atomic<double> zeitlimit_s{detail::GEHEIMNIS_ZEITLIMIT_S};

void bibliotheks_meldung(bool warnung, std::string_view text) {
  const std::string t = "Schluesselbund-Bibliothek: " + std::string(text);
  if (warnung)
    log::warnung("tarnello", t);
  else
    log::debug("tarnello", t);
}

// The key ring library's own messages go through our log instead of stderr.
void leite_meldungen_um() {
  static std::once_flag einmal;
  // Concurrent first callers wait here until the redirection is done, so no ring call from this
  // file runs ahead of it.
  std::call_once(einmal, [] { sys::leite_bibliotheksmeldungen(bibliotheks_meldung); });
}

// The message names the failure and what was being done; the backend's own
// words come without the secret.
void pruefe(const std::optional<sys::SchluesselbundFehler>& f, const std::string& name,
            const std::string& taetigkeit, double frist_s) {
  if (!f) return;
  const std::string was = name + " " + taetigkeit;
  std::string grund;
  switch (f->art) {
    case sys::SchluesselbundArt::abgebrochen: {
      char frist[32];
      std::snprintf(frist, sizeof frist, "%g", frist_s);
      throw GeheimnisFehler("Schluesselbund antwortet nicht (" + was + "): nach " + frist + " s abgebrochen");
    }
    case sys::SchluesselbundArt::verschwunden:
      throw GeheimnisFehler("Schluesselbund-Fehler (" + was + "): der gespeicherte Eintrag ist nicht auffindbar");
    // Cases that break share the final throw, which appends the backend's words only if there are
    // any.
    case sys::SchluesselbundArt::antwortet_nicht:
      grund = "Schluesselbund antwortet nicht";
      break;
    // A type of its own lets callers tell a locked key ring from other failures.
    case sys::SchluesselbundArt::gesperrt:
      throw SchluesselbundGesperrt("Schluesselbund ist gesperrt (" + was + "); " + std::string(ENTSPERR_HINWEIS) +
                                   (f->meldung.empty() ? "" : " (" + f->meldung + ")"));
    case sys::SchluesselbundArt::verweigert:
      grund = "Zugriff auf den Schluesselbund verweigert";
      break;
    case sys::SchluesselbundArt::unerreichbar:
      grund = "Schluesselbund nicht erreichbar";
      break;
    case sys::SchluesselbundArt::sonstig:
      grund = "Schluesselbund-Fehler";
      break;
  }
  throw GeheimnisFehler(grund + " (" + was + ")" + (f->meldung.empty() ? "" : ": " + f->meldung));
}

// Runs before the store is chosen, so the map accepts nothing the key ring path would refuse. The
// message names the kind of text, not its content, which may be the secret.
void pruefe_text(const std::string& s, const char* was) {
  if (s.find('\0') != std::string::npos || !utf8::gueltig(s))
    throw GeheimnisFehler(std::string(was) + " ist kein gueltiger Text (UTF-8 ohne Nullzeichen)");
}

void ring_setze(const std::string& name, const std::string& wert) {
  leite_meldungen_um();
  // Read once, so a timeout message names the limit this call really had.
  const double frist_s = zeitlimit_s.load();
  pruefe(sys::speichere_eintrag(DIENST, name, wert, frist_s), name, "speichern", frist_s);
}

std::optional<std::string> ring_hole(const std::string& name) {
  leite_meldungen_um();
  const double frist_s = zeitlimit_s.load();
  sys::GelesenerEintrag e = sys::lies_eintrag(DIENST, name, frist_s);
  // Must precede the return: a failed read would otherwise look like a missing entry.
  pruefe(e.fehler, name, "lesen", frist_s);
  return std::move(e.wert);
}

void ring_loesche(const std::string& name) {
  leite_meldungen_um();
  const double frist_s = zeitlimit_s.load();
  pruefe(sys::loesche_eintrag(DIENST, name, frist_s), name, "loeschen", frist_s);
}

}  // namespace

void setze_geheimnis(const std::string& name, const std::string& wert) {
  pruefe_text(name, "Eintragsname");
  pruefe_text(wert, "Geheimnis");
  {
    // The block ends the lock before ring_setze; a slow key ring would otherwise hold up other
    // threads for the whole time limit.
    Speicher& s = speicher();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.karte) {
      (*s.karte)[name] = wert;
      return;
    }
  }
  ring_setze(name, wert);
}

std::optional<std::string> hole_geheimnis(const std::string& name) {
  pruefe_text(name, "Eintragsname");
  {
    Speicher& s = speicher();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.karte) {
      auto it = s.karte->find(name);
      if (it == s.karte->end()) return std::nullopt;
      return it->second;
    }
  }
  return ring_hole(name);
}

void loesche_geheimnis(const std::string& name) {
  pruefe_text(name, "Eintragsname");
  {
    Speicher& s = speicher();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.karte) {
      s.karte->erase(name);
      return;
    }
  }
  ring_loesche(name);
}

void nutze_geheimnis_speicher(std::optional<std::map<std::string, std::string>> karte) {
  Speicher& s = speicher();
  std::lock_guard<std::mutex> g(s.lock);
  s.karte = std::move(karte);
}

std::string passwort_fuer(const std::string& kamera_id) {
  // Only a missing entry becomes ""; key ring failures still reach the caller as exceptions.
  return hole_geheimnis(kamera_eintrag(kamera_id)).value_or("");
}

// Swaps and returns the old limit in one step; calls already running keep the limit they loaded.
double detail::setze_geheimnis_zeitlimit(double sekunden) { return zeitlimit_s.exchange(sekunden); }

}  // namespace tarnello
