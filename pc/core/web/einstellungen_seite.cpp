/*
 * Builds the settings page as one string, written front to back, and the policy header that lets a
 * browser apply its single style element. seite puts head, style, message, PIN note, form and
 * closing text together in that order; texts handed in by the caller pass through esc before they
 * are appended. Both csp and seite read the same CSS constant, which keeps the announced hash and
 * the embedded style in step. Nothing here changes shared state, so the functions need no order of
 * calls.
 */
#include "core/web/einstellungen_seite.h"

#include "core/basis/html.h"
#include "core/basis/krypto.h"
#include "core/konfig/platzierung.h"

namespace tarnello::einstellungen {

// Goes into the style element unescaped and is hashed byte for byte by csp, so it must not contain
// a closing style tag. Any edit also needs the fixture seite_stil.css and the reference hash in
// the test changed. The extern declaration in the header gives this const external linkage.
const std::string_view CSS =
    ":root{--paper:#f6f8fb;--surface:#ffffff;--line:#dce4ee;--line-strong:#c3d0e0;"
    "--ink:#0f1b2d;--ink-2:#56657c;--accent:#b45309;--accent-strong:#8a3f06;"
    "--accent-soft:#f7ecdf;--green:#0f7b4f;--green-soft:#e3f2ea;--amber:#a35b00;"
    "--amber-soft:#fdf0df;--red:#b3261e;"
    "--font:\"IBM Plex Sans\",system-ui,\"Segoe UI\",sans-serif;"
    "--mono:\"IBM Plex Mono\",Consolas,ui-monospace,monospace;"
    "--radius:12px;--radius-sm:8px}"
    "*{box-sizing:border-box}"
    "body{margin:0;background:var(--paper);color:var(--ink);font:400 16px/1.55 var(--font)}"
    "header{background:var(--surface);border-bottom:1px solid var(--line);padding:16px 20px}"
    ".lbl{font:500 12px/1.4 var(--mono);text-transform:uppercase;letter-spacing:.08em;"
    "color:var(--ink-2)}"
    "main{max-width:560px;margin:0 auto;padding:24px 20px 48px;display:flex;"
    "flex-direction:column;gap:16px}"
    "h1{margin:0;font-size:28px;font-weight:600;letter-spacing:-.02em;line-height:1.15}"
    "p{margin:0}"
    ".klein{font-size:14px;color:var(--ink-2)}"
    "form{display:flex;flex-direction:column;gap:16px;background:var(--surface);"
    "border:1px solid var(--line);border-radius:var(--radius);padding:20px}"
    ".feld{display:flex;flex-direction:column;gap:4px}"
    "label{font-weight:500}"
    "input,select{font:400 16px/1.4 var(--font);padding:10px 12px;"
    "border:1px solid var(--line-strong);border-radius:var(--radius-sm);"
    "background:var(--surface);color:var(--ink);width:100%}"
    "input:focus,select:focus,button:focus{outline:2px solid var(--accent);outline-offset:1px}"
    ".zahl{font-family:var(--mono)}"
    ".fehler{color:var(--red);font-size:14px}"
    ".hinweis{background:var(--amber-soft);color:var(--amber);border-radius:var(--radius-sm);"
    "padding:12px 16px;font-size:14px}"
    ".erfolg{background:var(--green-soft);color:var(--green);border-radius:var(--radius-sm);"
    "padding:12px 16px;font-size:14px}"
    "button{font:500 15px/1 var(--font);background:var(--accent);color:var(--surface);"
    "border:0;border-radius:var(--radius-sm);padding:12px 20px;cursor:pointer;"
    "align-self:flex-start}"
    "button:hover{background:var(--accent-strong)}"
    "button:disabled{background:var(--line-strong);cursor:default}"
    "@media (prefers-reduced-motion:reduce){*{transition:none!important;"
    "animation:none!important}}";

namespace {

// One number input of the form. id serves as HTML id, as submitted field name and as key into both
// the values and the error map. min and max only become browser attributes; seite does not check a
// value against them.
struct Zahlfeld {
  std::string_view id;
  std::string_view beschriftung;
  int min;
  int max;
  std::string_view hilfe;  // empty: none
};

// These indices rely on the order of PLATZIERUNG_BEREICHE: reordering that table would put limits
// and field names under the wrong label below.
constexpr const PlatzierungBereich& GROESSE = PLATZIERUNG_BEREICHE[0];
constexpr const PlatzierungBereich& MINDESTENS = PLATZIERUNG_BEREICHE[1];
constexpr const PlatzierungBereich& HOECHSTENS = PLATZIERUNG_BEREICHE[2];
// Row order is the order on the page, which the HTML fixtures pin down. The follow-up time has no
// entry among the three ranges above, so its name and lower limit are written out here.
constexpr std::array<Zahlfeld, 4> ZAHLFELDER = {{
    {GROESSE.feld, "Größe in Prozent der Bildschirmbreite", GROESSE.min, GROESSE.max, ""},
    {"nachlauf_s", "Nachlauf in Sekunden", 0, NACHLAUF_MAX,
     "So lange bleibt das Bild nach dem Ende der Bewegung."},
    {MINDESTENS.feld, "Mindestdauer in Sekunden", MINDESTENS.min, MINDESTENS.max,
     "Kürzeste Zeit, die das Bild zu sehen ist."},
    {HOECHSTENS.feld, "Höchstdauer in Sekunden", HOECHSTENS.min, HOECHSTENS.max,
     "Danach blendet das Gerät das Bild auch bei Dauerbewegung aus."},
}};

// A missing key reads as empty text, so an empty map still gives a complete form. The result
// points into the map and is valid only while that entry lives unchanged.
std::string_view wert(const Felder& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? std::string_view() : std::string_view(it->second);
}

// Appends nothing without a map or without an entry for the field. An entry with empty text still
// produces an empty span.
void fehler_span(std::string& s, const std::optional<Felder>& feldfehler, const std::string& feld) {
  if (!feldfehler) return;
  auto it = feldfehler->find(feld);
  if (it == feldfehler->end()) return;
  s += "<span class=\"fehler\" role=\"alert\">";
  s += esc(it->second);
  s += "</span>";
}

}  // namespace

// The policy wants the base64 of the raw 32 digest bytes, not of a hex text. Everything not listed
// falls back to 'none', which is why a script or an outside image would not load.
std::string csp() {
  const Bytes h = sha256(CSS);
  return "default-src 'none'; style-src 'sha256-" + base64(als_text(h)) +
         "'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

std::string esc(std::string_view s) { return html_maskiert(s); }

std::string esc(const std::optional<std::string>& s) { return s ? esc(std::string_view(*s)) : ""; }

// Shows values as they are, valid or not, so that a rejected form comes back with what was typed.
// The PIN is the exception: a "pin" entry in werte or feldfehler is never read, so a PIN problem
// has to be reported through meldung.
std::string seite(const Felder& werte, const std::optional<std::string>& meldung,
                  std::string_view art, const std::optional<Felder>& feldfehler, bool pin_gesetzt,
                  int sperre_s) {
  std::string s;
  s.reserve(8192);
  s += "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\">";
  s += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  s += "<meta name=\"referrer\" content=\"no-referrer\">";
  s += "<title>Tarnello Einstellungen</title><style>";
  // No blank or line break may be added between the style tags: the browser hashes the exact
  // element text and would drop the style.
  s += CSS;
  s += "</style></head><body>";
  s += "<header><span class=\"lbl\">Tarnello · Orvendel Solutions</span></header><main>";
  s += "<h1>Einstellungen</h1>";
  s += "<p class=\"klein\">Name, Ecke, Größe und Zeiten der Einblendung dieses Geräts. Zum "
       "Speichern geben Sie die PIN ein, die beim Einrichten angezeigt wurde.</p>";
  if (meldung && !meldung->empty()) {
    // Only "erfolg" selects the success look; "fehler", "keine" and any other word give the alert
    // look.
    s += art == "erfolg" ? "<p class=\"erfolg\" role=\"status\">" : "<p class=\"hinweis\" role=\"alert\">";
    s += esc(*meldung);
    s += "</p>";
  }
  // A missing PIN outranks the lock: with pin_gesetzt false and sperre_s 300 only this note
  // appears.
  if (!pin_gesetzt) {
    s += "<p class=\"hinweis\">Für dieses Gerät ist keine PIN hinterlegt. Aktualisieren Sie es mit "
         "dem Einrichtungsprogramm; dabei wird eine PIN erzeugt.</p>";
  } else if (sperre_s > 0) {
    // Rounds up to whole minutes, so the note never promises too short a wait: 60 gives 1 + 0 = 1,
    // 61 gives 1 + 1 = 2.
    const int minuten = sperre_s / 60 + (sperre_s % 60 != 0 ? 1 : 0);
    s += "<p class=\"hinweis\">Zu viele falsche PINs. Die Eingabe ist noch etwa ";
    s += std::to_string(minuten);
    s += minuten == 1 ? " Minute" : " Minuten";
    s += " gesperrt.</p>";
  }
  // The target is written out and has to stay equal to PFAD.
  s += "<form method=\"post\" action=\"/einstellungen\" autocomplete=\"off\">";

  s += "<div class=\"feld\"><label for=\"name\">Gerätename</label><input id=\"name\" name=\"name\" "
       "type=\"text\" maxlength=\"60\" required value=\"";
  s += esc(wert(werte, "name"));
  s += "\">";
  fehler_span(s, feldfehler, "name");
  s += "</div>";

  s += "<div class=\"feld\"><label for=\"ecke\">Ecke</label><select id=\"ecke\" name=\"ecke\">";
  const std::string_view ecke = wert(werte, "ecke");
  for (const auto& [w, text] : ECKEN_TEXT) {
    s += "<option value=\"";
    s += w;
    s += '"';
    // Needs an exact match. For a value such as "mitte" no option is marked, and a browser then
    // preselects the first one.
    if (w == ecke) s += " selected";
    s += '>';
    s += text;
    s += "</option>";
  }
  s += "</select>";
  fehler_span(s, feldfehler, "ecke");
  s += "</div>";

  for (const auto& z : ZAHLFELDER) {
    // An owned string, because the lookups below take std::string. It is inserted unescaped, which
    // holds only as long as the ids in the table are plain names.
    const std::string id(z.id);
    s += "<div class=\"feld\"><label for=\"" + id + "\">";
    s += esc(z.beschriftung);
    s += "</label><input class=\"zahl\" id=\"" + id + "\" name=\"" + id +
         "\" type=\"number\" inputmode=\"numeric\" min=\"" + std::to_string(z.min) + "\" max=\"" +
         std::to_string(z.max) + "\" step=\"1\" required value=\"";
    s += esc(wert(werte, id));
    s += "\">";
    if (!z.hilfe.empty()) {
      s += "<span class=\"klein\">";
      s += esc(z.hilfe);
      s += "</span>";
    }
    fehler_span(s, feldfehler, id);
    s += "</div>";
  }

  s += "<div class=\"feld\"><label for=\"pin\">PIN</label><input class=\"zahl\" id=\"pin\" "
       "name=\"pin\" type=\"password\" inputmode=\"numeric\" pattern=\"[0-9]{6}\" maxlength=\"6\" "
       "minlength=\"6\" autocomplete=\"off\" required></div>";
  // Disabling the button only affects the browser; the lock itself is kept by Versuchssperre.
  s += (!pin_gesetzt || sperre_s > 0) ? "<button type=\"submit\" disabled>Speichern</button></form>"
                                      : "<button type=\"submit\">Speichern</button></form>";
  // The numbers in this sentence are fixed text and must follow MAX_VERSUCHE (5) and SPERRE_S (300
  // s, 5 minutes).
  s += "<p class=\"klein\">Die Änderungen gelten sofort. Eine Namensänderung meldet das Gerät in der "
       "Gruppe neu an und dauert einige Sekunden. Fünf falsche PINs sperren das Formular für 5 "
       "Minuten.</p>";
  s += "</main></body></html>";
  return s;
}

}  // namespace tarnello::einstellungen
