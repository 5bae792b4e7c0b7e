#include "core/system/schluesselbund.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "core/system/faden.h"

namespace tarnello::sys {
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

std::atomic<Bibliotheksmeldung> meldungsziel{nullptr};

// The secret of the call running on this thread, so that a library message
// that happens to carry it can be cleaned.
thread_local const std::string* laufendes_geheimnis = nullptr;

std::string ohne_geheimnis(std::string text) {
  const std::string* g = laufendes_geheimnis;
  if (!g || g->empty()) return text;
  for (std::size_t p; (p = text.find(*g)) != std::string::npos;) text.replace(p, g->size(), "***");
  return text;
}

void bibliotheks_meldung(const gchar*, GLogLevelFlags stufe, const gchar* text, gpointer) {
  try {
    if (Bibliotheksmeldung ziel = meldungsziel.load())
      ziel((stufe & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0,
           ohne_geheimnis(text ? text : ""));
  } catch (...) {
    // a log handler must never throw into C code
  }
}

// libsecret's own messages go to the caller's target instead of stderr.
void leite_meldungen_um() {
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
  explicit Wecker(double frist_s) : abbruch_(g_cancellable_new()) {
    auto dauer = std::chrono::duration<double>(frist_s);
    GCancellable* c = abbruch_;
    g_object_ref(c);
    faden_ = std::thread([this, c, dauer] {
      setze_fadenname("geheimnis-uhr");
      std::unique_lock<std::mutex> l(lock_);
      if (!cv_.wait_for(l, dauer, [this] { return fertig_; })) g_cancellable_cancel(c);
      g_object_unref(c);
    });
  }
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

// GLib runs a D-Bus proxy's signals, and the clean-up once it is released, in
// the main context that was the thread's default when the proxy was made:
// without one of our own, the process's default context. The setup program
// runs no GLib loop, so every proxy a call made and released left its
// clean-up there for good (about 1 KB per read). So each call makes its
// proxies in a context of its own and runs what they left before it ends.
class EigenerKontext {
 public:
  EigenerKontext() : kontext_(g_main_context_new()) { g_main_context_push_thread_default(kontext_); }
  ~EigenerKontext() {
    while (g_main_context_iteration(kontext_, FALSE)) {
    }
    g_main_context_pop_thread_default(kontext_);
    g_main_context_unref(kontext_);
  }
  EigenerKontext(const EigenerKontext&) = delete;
  EigenerKontext& operator=(const EigenerKontext&) = delete;

 private:
  GMainContext* kontext_;
};

struct FehlerFrei {
  GError* e = nullptr;
  ~FehlerFrei() {
    if (e) g_error_free(e);
  }
};

SchluesselbundFehler fehler_aus(const GError* e) {
  SchluesselbundFehler f;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    f.art = SchluesselbundArt::abgebrochen;
    return f;
  }
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    f.art = SchluesselbundArt::antwortet_nicht;
  else if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    f.art = SchluesselbundArt::gesperrt;
  else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED) ||
           g_error_matches(e, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
    f.art = SchluesselbundArt::verweigert;
  else if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR))
    f.art = SchluesselbundArt::unerreichbar;
  else
    f.art = SchluesselbundArt::sonstig;
  if (e && e->message) f.meldung = ohne_geheimnis(e->message);
  return f;
}

// The Secret Service proxy lives as long as the process (it holds the session
// the secrets travel in), in a context of its own that every call runs
// before and after its work: so a new owner of the service's bus name (a
// restarted daemon) is seen, and nothing it received piles up.
struct DienstHeim {
  std::timed_mutex lock;
  GMainContext* kontext = g_main_context_new();
  SecretService* service = nullptr;

  // Needs the lock.
  void leere() {
    if (!g_main_context_acquire(kontext)) return;
    while (g_main_context_iteration(kontext, FALSE)) {
    }
    g_main_context_release(kontext);
  }
};

DienstHeim& heim() {
  static DienstHeim* h = new DienstHeim;  // never destroyed: callers may run at exit
  return *h;
}

// The process's service proxy for the length of one call.
class Dienst {
 public:
  Dienst(double frist_s, GCancellable* abbruch) {
    DienstHeim& h = heim();
    std::unique_lock<std::timed_mutex> l(h.lock, std::chrono::duration<double>(frist_s));
    if (!l.owns_lock()) {
      fehler_ = SchluesselbundFehler{SchluesselbundArt::abgebrochen, {}};
      return;
    }
    h.leere();
    if (!h.service) {
      FehlerFrei f;
      g_main_context_push_thread_default(h.kontext);
      h.service = secret_service_get_sync(SECRET_SERVICE_NONE, abbruch, &f.e);
      g_main_context_pop_thread_default(h.kontext);
      if (!h.service) {
        fehler_ = fehler_aus(f.e);
        return;
      }
    }
    service_ = SECRET_SERVICE(g_object_ref(h.service));
  }
  ~Dienst() {
    if (!service_) return;
    g_object_unref(service_);
    DienstHeim& h = heim();
    // Another call holding it runs the context itself.
    std::unique_lock<std::timed_mutex> l(h.lock, std::try_to_lock);
    if (l.owns_lock()) h.leere();
  }
  Dienst(const Dienst&) = delete;
  Dienst& operator=(const Dienst&) = delete;
  SecretService* service() const { return service_; }
  const std::optional<SchluesselbundFehler>& fehler() const { return fehler_; }

 private:
  SecretService* service_ = nullptr;
  std::optional<SchluesselbundFehler> fehler_;
};

GHashTable* attribute_von(const std::string& dienst, const std::string& name) {
  return secret_attributes_build(&SCHEMA, "service", dienst.c_str(), "username", name.c_str(), nullptr);
}

class Merke {
 public:
  explicit Merke(const std::string* g) : alt_(laufendes_geheimnis) { laufendes_geheimnis = g; }
  ~Merke() { laufendes_geheimnis = alt_; }
  Merke(const Merke&) = delete;
  Merke& operator=(const Merke&) = delete;

 private:
  const std::string* alt_;
};

bool haelt_wert(SecretItem* item, const std::string& wert) {
  SecretValue* v = secret_item_get_secret(item);
  if (!v) return false;
  gsize laenge = 0;
  const gchar* daten = secret_value_get(v, &laenge);
  bool gleich = daten && std::string_view(daten, laenge) == wert;
  secret_value_unref(v);
  return gleich;
}

bool genau_unsere_attribute(SecretItem* item, const std::string& dienst, const std::string& name) {
  GHashTable* a = secret_item_get_attributes(item);
  if (!a) return false;
  auto wert = [a](const char* k) {
    auto* v = static_cast<const char*>(g_hash_table_lookup(a, k));
    return v ? std::optional<std::string_view>(v) : std::nullopt;
  };
  bool gleich = g_hash_table_size(a) == 3 && wert("service") == std::string_view(dienst) &&
                wert("username") == std::string_view(name) &&
                wert("xdg:schema") == std::string_view(SCHEMA.name);
  g_hash_table_unref(a);
  return gleich;
}

// A store replaces only an item with exactly our attributes; items of the
// same entry that other programs wrote (secret-tool, with or without our
// schema name, with attributes of their own) stay beside it, and a lookup
// returns any one of them. So after a store all but one are deleted: the
// one with our attributes and the new value, or failing that any with the value.
std::optional<SchluesselbundFehler> entferne_doppel(SecretService* service, const std::string& dienst,
                                                    const std::string& name, const std::string& wert,
                                                    GCancellable* abbruch) {
  FehlerFrei f;
  GHashTable* attribute = attribute_von(dienst, name);
  GList* items = secret_service_search_sync(
      service, &SCHEMA, attribute,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), abbruch, &f.e);
  g_hash_table_unref(attribute);
  if (f.e) {
    g_list_free_full(items, g_object_unref);
    return fehler_aus(f.e);
  }
  GList* bleibt = nullptr;
  for (GList* l = items; l && !bleibt; l = l->next)
    if (haelt_wert(static_cast<SecretItem*>(l->data), wert) &&
        genau_unsere_attribute(static_cast<SecretItem*>(l->data), dienst, name))
      bleibt = l;
  for (GList* l = items; l && !bleibt; l = l->next)
    if (haelt_wert(static_cast<SecretItem*>(l->data), wert)) bleibt = l;
  if (!bleibt) {
    g_list_free_full(items, g_object_unref);
    // Nothing to keep: deleting the others would lose the entry altogether.
    return SchluesselbundFehler{SchluesselbundArt::verschwunden, {}};
  }
  FehlerFrei loesch;
  for (GList* l = items; l && !loesch.e; l = l->next)
    if (l != bleibt) secret_item_delete_sync(static_cast<SecretItem*>(l->data), abbruch, &loesch.e);
  g_list_free_full(items, g_object_unref);
  if (loesch.e) return fehler_aus(loesch.e);
  return std::nullopt;
}

// Reads the entry without unlocking anything, in one search that also loads
// the secrets of the unlocked items it finds: the library's lookup would
// raise an unlock prompt, which on a desktop waits for the user and in a
// session without one is refused, and either way reads as a missing entry.
// `gesperrt`: the entry can only be read after an unlock (all items found
// are locked, or none is found and the default collection, where a store
// goes and a locked item may hide, is locked).
std::optional<SchluesselbundFehler> suche_eintrag(SecretService* service, const std::string& dienst,
                                                  const std::string& name, bool& gesperrt,
                                                  std::optional<std::string>& wert, GCancellable* abbruch) {
  gesperrt = false;
  FehlerFrei f;
  GHashTable* attribute = attribute_von(dienst, name);
  GList* items = secret_service_search_sync(
      service, &SCHEMA, attribute, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      abbruch, &f.e);
  g_hash_table_unref(attribute);
  if (f.e) {
    g_list_free_full(items, g_object_unref);
    return fehler_aus(f.e);
  }
  bool offen = false;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) continue;
    offen = true;
    if (wert) continue;  // the first one, as the library's lookup takes it
    if (SecretValue* v = secret_item_get_secret(item)) {
      if (const gchar* text = secret_value_get_text(v)) {
        try {
          wert = std::string(text);
        } catch (...) {
          secret_value_unref(v);
          g_list_free_full(items, g_object_unref);
          throw;
        }
      }
      secret_value_unref(v);  // wipes the library's copy
    }
  }
  const bool gefunden = items != nullptr;
  g_list_free_full(items, g_object_unref);
  if (gefunden) {
    gesperrt = !offen;
    return std::nullopt;
  }
  SecretCollection* standard = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                SECRET_COLLECTION_NONE, abbruch, &f.e);
  if (f.e) {
    if (standard) g_object_unref(standard);
    return fehler_aus(f.e);
  }
  if (standard) {
    gesperrt = secret_collection_get_locked(standard);
    g_object_unref(standard);
  }
  return std::nullopt;
}

}  // namespace

void leite_bibliotheksmeldungen(Bibliotheksmeldung ziel) { meldungsziel.store(ziel); }

std::optional<SchluesselbundFehler> speichere_eintrag(std::string_view dienst_v, std::string_view name_v,
                                                      const std::string& wert, double frist_s) {
  leite_meldungen_um();
  const std::string dienst(dienst_v), name(name_v);
  Merke m(&wert);
  EigenerKontext kontext;
  Wecker w(frist_s);
  Dienst d(frist_s, w.abbruch());
  if (!d.service()) return d.fehler();
  FehlerFrei f;
  const std::string label = dienst + ": " + name;
  GHashTable* attribute = attribute_von(dienst, name);
  SecretValue* v = secret_value_new(wert.c_str(), -1, "text/plain");
  const gboolean ok = secret_service_store_sync(d.service(), &SCHEMA, attribute, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), v, w.abbruch(), &f.e);
  secret_value_unref(v);
  g_hash_table_unref(attribute);
  if (!ok || f.e) return fehler_aus(f.e);
  return entferne_doppel(d.service(), dienst, name, wert, w.abbruch());
}

GelesenerEintrag lies_eintrag(std::string_view dienst_v, std::string_view name_v, double frist_s) {
  leite_meldungen_um();
  const std::string dienst(dienst_v), name(name_v);
  EigenerKontext kontext;
  Wecker w(frist_s);
  GelesenerEintrag aus;
  Dienst d(frist_s, w.abbruch());
  if (!d.service()) {
    aus.fehler = d.fehler();
    return aus;
  }
  bool gesperrt = false;
  if (auto fehler = suche_eintrag(d.service(), dienst, name, gesperrt, aus.wert, w.abbruch())) {
    aus.wert.reset();
    aus.fehler = std::move(fehler);
    return aus;
  }
  if (gesperrt) aus.fehler = SchluesselbundFehler{SchluesselbundArt::gesperrt, {}};
  return aus;
}

std::optional<SchluesselbundFehler> loesche_eintrag(std::string_view dienst_v, std::string_view name_v,
                                                    double frist_s) {
  leite_meldungen_um();
  const std::string dienst(dienst_v), name(name_v);
  EigenerKontext kontext;
  Wecker w(frist_s);
  Dienst d(frist_s, w.abbruch());
  if (!d.service()) return d.fehler();
  FehlerFrei f;
  GHashTable* attribute = attribute_von(dienst, name);
  secret_service_clear_sync(d.service(), &SCHEMA, attribute, w.abbruch(), &f.e);
  g_hash_table_unref(attribute);
  if (f.e) return fehler_aus(f.e);
  return std::nullopt;
}

}  // namespace tarnello::sys
