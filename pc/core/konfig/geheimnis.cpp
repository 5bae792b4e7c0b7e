/*
 * Stores, reads and deletes named secrets, either in an in-memory map or through libsecret in the
 * system key ring. A public call checks its texts, then looks under the lock whether a map is
 * installed; only without one does it go on to the matching ring_ function, with the lock released
 * again. The ring_ functions redirect libsecret's messages, start a Wecker that cancels the call
 * after the time limit, and turn a GError into GeheimnisFehler through wirf. Storing also removes
 * other items of the same entry, and meanwhile the value is registered for its thread so that log
 * and error texts can mask it.
 */
#include "core/konfig/geheimnis.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include <libsecret/secret.h>

#include "core/konfig/konfig.h"
#include "core/basis/log.h"
#include "core/basis/utf8.h"
#include "core/basis/faden.h"

namespace tarnello {
namespace {

// The generic schema without its name as a search attribute: items that
// secret-tool stores (service/username only) and ours find each other.
const SecretSchema SCHEMA = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A std::string, because the libsecret calls take NUL-terminated text through c_str().
const std::string DIENST_TEXT(DIENST);

// An absent karte means that the key ring is used. An empty map still counts as installed: lookups
// then find nothing and do not fall through to the key ring.
struct Speicher {
  std::mutex lock;
  std::optional<std::map<std::string, std::string>> karte;
};

Speicher& speicher() {
  static Speicher* s = new Speicher;  // never destroyed: callers may run at exit
  return *s;
}

// Atomic because any thread may start a key ring call while another changes the limit. A Wecker
// reads it once at its start; wirf reads it again for the message text.
std::atomic<double> zeitlimit_s{detail::GEHEIMNIS_ZEITLIMIT_S};

// The secret of the call running on this thread, so that a library message
// that happens to carry it can be cleaned.
thread_local const std::string* laufendes_geheimnis = nullptr;

std::string ohne_geheimnis(std::string text) {
  const std::string* g = laufendes_geheimnis;
  // The empty case must leave here: find("") matches at position 0 every time, so the loop below
  // would not end.
  if (!g || g->empty()) return text;
  for (std::size_t p; (p = text.find(*g)) != std::string::npos;) text.replace(p, g->size(), "***");
  return text;
}

void bibliotheks_meldung(const gchar* domain, GLogLevelFlags stufe, const gchar* text, gpointer) {
  try {
    std::string t = "Schluesselbund-Bibliothek: " + ohne_geheimnis(text ? text : "");
    if (stufe & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
      log::warnung("tarnello", t);
    else
      log::debug("tarnello", t);
  } catch (...) {
    // a log handler must never throw into C code
  }
}

// libsecret's own messages go through our log instead of stderr.
void leite_meldungen_um() {
  // Each ring_ function comes through here first; call_once keeps it at a single registration,
  // also when several threads arrive together.
  static std::once_flag einmal;
  std::call_once(einmal, [] {
    g_log_set_handler("libsecret",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                  G_LOG_FLAG_RECURSION),
                      bibliotheks_meldung, nullptr);
  });
}

// A cancellable that fires after the time limit, so that a frozen Secret
// Service cannot block the caller (libsecret would wait far longer).
class Wecker {
 public:
  // The thread gets its own reference to the cancellable and its own copy of the duration. It
  // starts in the constructor body, when lock_, cv_ and fertig_ are already initialised.
  Wecker() : abbruch_(g_cancellable_new()) {
    auto dauer = std::chrono::duration<double>(zeitlimit_s.load());
    GCancellable* c = abbruch_;
    g_object_ref(c);
    faden_ = std::thread([this, c, dauer] {
      setze_fadenname("geheimnis-uhr");
      std::unique_lock<std::mutex> l(lock_);
      // With the predicate, wait_for returns false only when the time is up and fertig_ is still
      // unset, so an early or spurious wakeup does not cancel the call.
      if (!cv_.wait_for(l, dauer, [this] { return fertig_; })) g_cancellable_cancel(c);
      g_object_unref(c);
    });
  }
  // Sets the flag under the lock so that the waiting thread cannot miss it, then wakes the thread,
  // so a call that finished early does not sit out the limit. The join has to come before the
  // members go away, because the thread uses lock_, cv_ and fertig_.
  ~Wecker() {
    {
      std::lock_guard<std::mutex> g(lock_);
      fertig_ = true;
    }
    cv_.notify_all();
    faden_.join();
    g_object_unref(abbruch_);
  }
  Wecker(const Wecker&) = delete;
  Wecker& operator=(const Wecker&) = delete;
  GCancellable* abbruch() const { return abbruch_; }

 private:
  GCancellable* abbruch_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool fertig_ = false;
  std::thread faden_;
};

// Owns the error of one call. wirf copies the message into its exception, and the GError is freed
// when the caller's scope unwinds.
struct FehlerFrei {
  GError* e = nullptr;
  ~FehlerFrei() {
    if (e) g_error_free(e);
  }
};

// Turns an error into a GeheimnisFehler that names the activity. Cancellation is handled first:
// here only the Wecker cancels, so it means that the time limit ran out. A limit of 5.0 prints
// through %g as "nach 5 s abgebrochen". A null e is allowed and ends in the general reason without
// detail.
[[noreturn]] void wirf(const GError* e, const std::string& taetigkeit) {
  std::string grund;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    char frist[32];
    std::snprintf(frist, sizeof frist, "%g", zeitlimit_s.load());
    throw GeheimnisFehler("Schluesselbund antwortet nicht (" + taetigkeit +
                          "): nach " + frist + " s abgebrochen");
  }
  // The order matters: the particular codes come before the test of the whole D-Bus and I/O
  // domains, which would otherwise report a timeout or a refusal as "nicht erreichbar".
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    grund = "Schluesselbund antwortet nicht";
  else if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    grund = "Schluesselbund ist gesperrt";
  else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED) ||
           g_error_matches(e, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
    grund = "Zugriff auf den Schluesselbund verweigert";
  else if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR))
    grund = "Schluesselbund nicht erreichbar";
  else
    grund = "Schluesselbund-Fehler";
  std::string detail = e && e->message ? ohne_geheimnis(e->message) : std::string();
  throw GeheimnisFehler(grund + " (" + taetigkeit + ")" + (detail.empty() ? "" : ": " + detail));
}

// A NUL would cut the text short at c_str(), so a different name or value would reach the key
// ring. The check runs before the store is chosen, so both stores accept the same texts.
void pruefe_text(const std::string& s, const char* was) {
  if (s.find('\0') != std::string::npos || !utf8::gueltig(s))
    throw GeheimnisFehler(std::string(was) + " ist kein gueltiger Text (UTF-8 ohne Nullzeichen)");
}

// Registers a secret for the current scope and restores the previous pointer afterwards. Only the
// pointer is kept, so the string must outlive this object.
class Merke {
 public:
  explicit Merke(const std::string* g) : alt_(laufendes_geheimnis) { laufendes_geheimnis = g; }
  ~Merke() { laufendes_geheimnis = alt_; }

 private:
  const std::string* alt_;
};

// A store replaces only an item with exactly our attributes; items of the
// same entry that other programs wrote (secret-tool, with or without our
// schema name, with attributes of their own) stay beside it, and a lookup
// returns any one of them. After a store exactly one item remains: the one
// with our attributes and the new value, or failing that any with the value.
bool haelt_wert(SecretItem* item, const std::string& wert) {
  // Null when the item's secret has not been loaded; the search in entferne_doppel therefore asks
  // for SECRET_SEARCH_LOAD_SECRETS.
  SecretValue* v = secret_item_get_secret(item);
  if (!v) return false;
  gsize laenge = 0;
  const gchar* daten = secret_value_get(v, &laenge);
  bool gleich = daten && std::string_view(daten, laenge) == wert;
  secret_value_unref(v);
  return gleich;
}

bool genau_unsere_attribute(SecretItem* item, const std::string& name) {
  GHashTable* a = secret_item_get_attributes(item);
  if (!a) return false;
  auto wert = [a](const char* k) {
    auto* v = static_cast<const char*>(g_hash_table_lookup(a, k));
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  };
  // Three means service, username and xdg:schema and nothing else: an item with only service and
  // username has size 2 and fails. The views point into the table, so the comparison must finish
  // before the unref.
  bool gleich = g_hash_table_size(a) == 3 && wert("service") == std::string_view(DIENST_TEXT) &&
                wert("username") == std::string_view(name) &&
                wert("xdg:schema") == std::string_view(SCHEMA.name);
  g_hash_table_unref(a);
  return gleich;
}

// Runs right after a store and shares its cancellable, so both steps together have one time limit.
void entferne_doppel(const std::string& name, const std::string& wert, GCancellable* abbruch) {
  FehlerFrei f;
  SecretService* dienst = secret_service_get_sync(SECRET_SERVICE_NONE, abbruch, &f.e);
  if (!dienst) wirf(f.e, name + " speichern");
  GHashTable* attribute = secret_attributes_build(&SCHEMA, "service", DIENST_TEXT.c_str(),
                                                  "username", name.c_str(), nullptr);
  GList* items = secret_service_search_sync(
      dienst, &SCHEMA, attribute,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), abbruch, &f.e);
  g_hash_table_unref(attribute);
  g_object_unref(dienst);
  if (f.e) {
    g_list_free_full(items, g_object_unref);
    wirf(f.e, name + " speichern");
  }
  // The first pass wants value and attributes, the second settles for the value. With an old item
  // A, a foreign item C holding the new value and our item B, B stays and A and C go; without B, C
  // stays.
  GList* bleibt = nullptr;
  for (GList* l = items; l && !bleibt; l = l->next)
    if (haelt_wert(static_cast<SecretItem*>(l->data), wert) &&
        genau_unsere_attribute(static_cast<SecretItem*>(l->data), name))
      bleibt = l;
  for (GList* l = items; l && !bleibt; l = l->next)
    if (haelt_wert(static_cast<SecretItem*>(l->data), wert)) bleibt = l;
  if (!bleibt) {
    g_list_free_full(items, g_object_unref);
    // Nothing to keep: deleting the others would lose the entry altogether.
    throw GeheimnisFehler("Schluesselbund-Fehler (" + name +
                          " speichern): der gespeicherte Eintrag ist nicht auffindbar");
  }
  // Deleting stops at the first failure. The list is freed before the error passes to f and is
  // thrown. The kept item is never deleted, so the new value remains stored even when this throws.
  GError* loesch_fehler = nullptr;
  for (GList* l = items; l && !loesch_fehler; l = l->next)
    if (l != bleibt) secret_item_delete_sync(static_cast<SecretItem*>(l->data), abbruch, &loesch_fehler);
  g_list_free_full(items, g_object_unref);
  if (loesch_fehler) {
    f.e = loesch_fehler;
    wirf(f.e, name + " speichern");
  }
}

void ring_setze(const std::string& name, const std::string& wert) {
  leite_meldungen_um();
  Merke m(&wert);
  Wecker w;
  FehlerFrei f;
  std::string label = DIENST_TEXT + ": " + name;
  gboolean ok = secret_password_store_sync(&SCHEMA, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           wert.c_str(), w.abbruch(), &f.e, "service",
                                           DIENST_TEXT.c_str(), "username", name.c_str(), nullptr);
  if (!ok || f.e) wirf(f.e, name + " speichern");
  entferne_doppel(name, wert, w.abbruch());
}

std::optional<std::string> ring_hole(const std::string& name) {
  leite_meldungen_um();
  Wecker w;
  FehlerFrei f;
  gchar* wert = secret_password_lookup_sync(&SCHEMA, w.abbruch(), &f.e, "service",
                                            DIENST_TEXT.c_str(), "username", name.c_str(), nullptr);
  // The error decides first: a null result with an error is a failure, a null result without one
  // means that there is no such entry.
  if (f.e) {
    if (wert) secret_password_free(wert);
    wirf(f.e, name + " lesen");
  }
  if (!wert) return std::nullopt;
  std::string s(wert);
  secret_password_free(wert);  // wipes the library's copy
  return s;
}

void ring_loesche(const std::string& name) {
  leite_meldungen_um();
  Wecker w;
  FehlerFrei f;
  // The return value only tells whether something was removed, so it is ignored; a missing entry
  // sets no error.
  secret_password_clear_sync(&SCHEMA, w.abbruch(), &f.e, "service", DIENST_TEXT.c_str(),
                             "username", name.c_str(), nullptr);
  if (f.e) wirf(f.e, name + " loeschen");
}

}  // namespace

void setze_geheimnis(const std::string& name, const std::string& wert) {
  pruefe_text(name, "Eintragsname");
  pruefe_text(wert, "Geheimnis");
  {
    // The inner block releases the lock before ring_setze, which may take as long as the time
    // limit.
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
  // Replaces the whole map at once; nothing is merged or copied between the map and the key ring.
  s.karte = std::move(karte);
}

std::string passwort_fuer(const std::string& kamera_id) {
  // A missing entry and a stored empty password look the same to the caller; a key ring failure
  // still throws.
  return hole_geheimnis(kamera_eintrag(kamera_id)).value_or("");
}

double detail::setze_geheimnis_zeitlimit(double sekunden) { return zeitlimit_s.exchange(sekunden); }

}  // namespace tarnello
