/*
 * Checks the settings page and its policy as finished text, without a browser or server. Whole
 * pages are compared with fixtures into which the stylesheet fixture is inserted, and the
 * remaining tests search the output for single pieces of markup. The stylesheet is tied down from
 * three sides: the constant, the fixture and a fixed hash have to agree, so a style change touches
 * all of them.
 */
#include "core/web/einstellungen_seite.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/basis/krypto.h"

namespace tarnello::einstellungen {
namespace {

// The fixtures hold one piece of markup per line so that they stay readable;
// the page itself has no line breaks, so joining the lines gives it back.
std::string lies_datei(const std::string& name) {
  // Read in binary so that the bytes arrive untranslated. A missing file is reported here and
  // yields an empty text.
  std::ifstream f(std::string(TARNELLO_QUELLE) + "/pc/core/web/tests/daten/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::ostringstream s;
  s << f.rdbuf();
  std::string r;
  // Drops line feeds only; a carriage return in a fixture would stay and make the comparison fail.
  for (char c : s.str())
    if (c != '\n') r += c;
  return r;
}

// The HTML fixtures hold the marker @STIL@ (6 characters) in place of the style, so the stylesheet
// exists in one fixture only.
std::string erwartete_seite(const std::string& name) {
  std::string s = lies_datei(name);
  const auto p = s.find("@STIL@");
  EXPECT_NE(p, std::string::npos);
  return s.replace(p, 6, lies_datei("seite_stil.css"));
}

// Numbers are passed as text because the page takes raw field texts; that allows cases such as an
// empty or quoted number.
Felder werte(std::string name, std::string ecke, std::string groesse, std::string nachlauf,
             std::string mindestens, std::string hoechstens) {
  return {{"name", name},           {"ecke", ecke},           {"groesse_prozent", groesse},
          {"nachlauf_s", nachlauf}, {"mindestens_s", mindestens}, {"hoechstens_s", hoechstens}};
}

// Returns what lies between the first a and the next b after it, or empty text if either is
// absent. For "<style>x</style>", i is 0 and j is 8, so 8 - 0 - 7 = 1 character is taken from
// position 7.
std::string zwischen(const std::string& s, const std::string& a, const std::string& b) {
  const auto i = s.find(a);
  if (i == std::string::npos) return {};
  const auto j = s.find(b, i + a.size());
  if (j == std::string::npos) return {};
  return s.substr(i + a.size(), j - i - a.size());
}

TEST(Seite, GanzeSeitenWieVorlage) {
  EXPECT_EQ(seite(werte("Wohnzimmer", "unten-rechts", "40", "10", "15", "600")),
            erwartete_seite("seite_einfach.html"));

  // The literal is split after \xBC because the following "c" is a hex digit and would be read as
  // part of the escape. "mitte" is no known corner, so this page has no selected option.
  Felder w = werte("\"><script>alert('x')</script> K\xC3\xBC" "che & Flur", "mitte", "'50'", "",
                   "30", "20");
  Felder fehler = {{"name", "Bitte einen Namen mit 1 bis 60 Zeichen angeben."},
                   {"ecke", "Bitte eine der vier Ecken wählen."},
                   {"mindestens_s", "Die Mindestdauer darf die Höchstdauer nicht <übersteigen>."}};
  // 61 seconds show as 2 minutes, together with message and field errors on one page.
  EXPECT_EQ(seite(w, std::string("Bitte <korrigieren> & \"prüfen\""), "fehler", fehler, true, 61),
            erwartete_seite("seite_fehler.html"));

  // PIN missing and lock running at once: the fixture settles which note wins.
  EXPECT_EQ(seite(werte("Flur", "oben-links", "20", "0", "0", "1"), std::string("Gespeichert."),
                  "erfolg", std::nullopt, false, 300),
            erwartete_seite("seite_ohne_pin.html"));
}

TEST(Seite, StilIstEineZeileMitFarbenNurInRoot) {
  EXPECT_EQ(CSS, lies_datei("seite_stil.css"));
  EXPECT_EQ(CSS.find('\n'), std::string_view::npos);
  // The first closing brace ends the :root block, so a # found after it would be a colour outside
  // the tokens.
  const auto root_ende = CSS.find('}');
  ASSERT_EQ(CSS.substr(0, 6), ":root{");
  EXPECT_EQ(CSS.find('#', root_ende), std::string_view::npos) << "Farbe ausserhalb von :root";
  EXPECT_EQ(CSS.find("rgb"), std::string_view::npos);
}

TEST(Seite, RichtlinieErlaubtGenauDenStilJederSeite) {
  // reference value computed with the openssl command line over the fixture
  const std::string h = "mELHDJgiuu3wAODTqdKMu39hxiZ9uGYSG2h+s1RzHmk=";
  EXPECT_EQ(csp(), "default-src 'none'; style-src 'sha256-" + h +
                       "'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  // The second page tries to end the style element early through a value, a message and an error;
  // unescaped, the cut-out style or the count of style elements would change.
  const std::vector<std::string> seiten = {
      seite({}),
      seite(werte("</style><style>", "oben-links", "1", "2", "3", "4"), std::string("</style>"),
            "fehler", Felder{{"name", "</style>"}}, true, 5),
      seite({}, std::nullopt, "keine", std::nullopt, false, 0),
  };
  for (const auto& s : seiten) {
    // Hashes the style as it stands in the page, not the constant, and so catches anything added
    // between the tags.
    EXPECT_EQ(base64(als_text(sha256(zwischen(s, "<style>", "</style>")))), h);
    // one style element, no style attribute, no script, no outside address
    EXPECT_EQ(s.find("<style>", s.find("<style>") + 1), std::string::npos);
    EXPECT_EQ(s.find("style="), std::string::npos);
    EXPECT_EQ(s.find("<script"), std::string::npos);
    EXPECT_EQ(s.find("://"), std::string::npos);
    EXPECT_EQ(s.find('\n'), std::string::npos);
  }
}

TEST(Seite, Maskierung) {
  struct Fall {
    std::string ein, aus;
  };
  // Text that already looks escaped is escaped again, so "&amp;" shows as typed. The NUL case
  // needs the explicit length 3, since a plain literal would end at the NUL.
  const std::vector<Fall> faelle = {
      {"", ""},
      {"Wohnzimmer", "Wohnzimmer"},
      {"a&b", "a&amp;b"},
      {"&amp;", "&amp;amp;"},
      {"<b>", "&lt;b&gt;"},
      {"\"x\"", "&quot;x&quot;"},
      {"it's", "it&#x27;s"},
      {"\"><script>", "&quot;&gt;&lt;script&gt;"},
      {"K\xC3\xBC" "che \xF0\x9F\x98\x80", "K\xC3\xBC" "che \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& f : faelle) EXPECT_EQ(esc(f.ein), f.aus) << f.ein;
  EXPECT_EQ(esc(std::optional<std::string>()), "");
  EXPECT_EQ(esc(std::optional<std::string>("<")), "&lt;");
}

TEST(Seite, FeindlicheWerteBleibenText) {
  const std::string boese = "\"><script>alert(1)</script><p x='";
  Felder w = werte(boese, boese, boese, boese, boese, boese);
  Felder f;
  // Every field gets the hostile text as its error too, so values, message and errors are all
  // covered by one page.
  for (const auto& [k, v] : w) f[k] = boese;
  const std::string s = seite(w, boese, "erfolg", f, true, 0);
  EXPECT_EQ(s.find("<script"), std::string::npos);
  // This sequence can only appear if a single quote got through unescaped.
  EXPECT_EQ(s.find("x='"), std::string::npos);
  EXPECT_NE(s.find("value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;p x=&#x27;\""),
            std::string::npos);
  EXPECT_EQ(s.find(" selected"), std::string::npos);  // no corner matches
  EXPECT_NE(s.find("<p class=\"erfolg\" role=\"status\">&quot;&gt;&lt;script&gt;"), std::string::npos);
}

// Covers the rounding at the minute borders and the singular at 1 minute. Zero and negative rests
// count as open, and the button has to agree with the note in each case.
TEST(Seite, Sperrhinweis) {
  struct Fall {
    int sperre_s;
    const char* text;  // nullptr: no note
  };
  const std::vector<Fall> faelle = {
      {0, nullptr},
      {-3, nullptr},
      {1, "etwa 1 Minute gesperrt."},
      {60, "etwa 1 Minute gesperrt."},
      {61, "etwa 2 Minuten gesperrt."},
      {120, "etwa 2 Minuten gesperrt."},
      {300, "etwa 5 Minuten gesperrt."},
  };
  for (const auto& f : faelle) {
    const std::string s = seite({}, std::nullopt, "keine", std::nullopt, true, f.sperre_s);
    if (f.text) {
      EXPECT_NE(s.find(std::string("<p class=\"hinweis\">Zu viele falsche PINs. Die Eingabe ist noch ") +
                       f.text + "</p>"),
                std::string::npos)
          << f.sperre_s;
      EXPECT_NE(s.find("<button type=\"submit\" disabled>"), std::string::npos);
    } else {
      EXPECT_EQ(s.find("Zu viele"), std::string::npos) << f.sperre_s;
      EXPECT_NE(s.find("<button type=\"submit\">"), std::string::npos);
    }
  }
  const std::string ohne_pin = seite({}, std::nullopt, "keine", std::nullopt, false, 0);
  EXPECT_NE(ohne_pin.find("keine PIN hinterlegt"), std::string::npos);
  EXPECT_NE(ohne_pin.find("<button type=\"submit\" disabled>"), std::string::npos);
}

// An empty message counts as none. The calls pass no field errors, whose spans also carry
// role="alert", so a role found here can only come from the message.
TEST(Seite, Meldungsart) {
  struct Fall {
    std::optional<std::string> meldung;
    std::string art;
    std::string erwartet;  // empty: no message paragraph
  };
  const std::vector<Fall> faelle = {
      {std::nullopt, "fehler", ""},
      {std::string(""), "erfolg", ""},
      {std::string("gut"), "erfolg", "<p class=\"erfolg\" role=\"status\">gut</p>"},
      {std::string("schlecht"), "fehler", "<p class=\"hinweis\" role=\"alert\">schlecht</p>"},
      {std::string("neutral"), "keine", "<p class=\"hinweis\" role=\"alert\">neutral</p>"},
  };
  for (const auto& f : faelle) {
    const std::string s = seite({}, f.meldung, f.art);
    if (f.erwartet.empty()) {
      EXPECT_EQ(s.find("role=\"status\""), std::string::npos);
      EXPECT_EQ(s.find("role=\"alert\""), std::string::npos);
    } else {
      EXPECT_NE(s.find(f.erwartet), std::string::npos) << f.erwartet;
    }
  }
}

TEST(Seite, EckeAuswahl) {
  for (const auto& [w, text] : ECKEN_TEXT) {
    const std::string s = seite({{"ecke", std::string(w)}});
    EXPECT_NE(s.find("<option value=\"" + std::string(w) + "\" selected>" + std::string(text)),
              std::string::npos);
    // First and last hit being the same means one selection; the check before it has already shown
    // that there is at least one.
    EXPECT_EQ(s.find(" selected"), s.rfind(" selected")) << "genau eine Auswahl";
  }
  // Letter case and a trailing blank matter: near misses select nothing.
  for (const char* w : {"", "Oben-Links", "oben-links ", "mitte"})
    EXPECT_EQ(seite({{"ecke", w}}).find(" selected"), std::string::npos) << w;
}

}  // namespace
}  // namespace tarnello::einstellungen
