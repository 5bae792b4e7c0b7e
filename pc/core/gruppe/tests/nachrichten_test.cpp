/*
 * Checks how a message that arrives as JSON becomes a typed value, and which messages are refused.
 * Three builders return a valid message of each kind, and mit changes one field of a copy, so a
 * refusal can be traced to that field alone. The tests run these through lies_nachricht, which
 * gives an empty result for a refused message. They then look at the fields read, at the camera
 * entries that are judged one at a time by kamera_eintraege, and at the two text helpers for
 * display and log. Nothing is shared between tests, so their order does not matter.
 */
#include "core/gruppe/nachrichten.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/basis/json_text.h"

namespace tarnello {
namespace {

using json = nlohmann::json;

// Carries the optional texts and one complete camera entry besides the required fields, so that
// removing or replacing a single field leaves the rest valid.
json hallo() {
  return json::parse(R"({"typ":"hallo","id":"geraet-a","t":1700000000000,"name":"Küche","rang":2,
    "wach":true,"erreicht":["k1","k2"],"v":1,"plattform":"linux","version":"1.2","http_port":8765,
    "kameras":{"k1":{"rolle":"fragt","bewegung":true,"anlass":"person","seit_s":2.5}}})");
}
json ereignis() {
  return json::parse(R"({"typ":"ereignis","id":"geraet-a","t":1700000000000,"kamera":"k1",
    "bewegung":true,"anlass":"klingel","seit_s":0.0})");
}
json tschuess() { return json::parse(R"({"typ":"tschuess","id":"geraet-a","t":1700000000000})"); }

// Applies a change given as JSON text to one field; "-" removes it.
json mit(json m, const std::string& feld, const std::string& wert) {
  // The dash alone is not valid JSON, so it cannot collide with a real value. Other text is
  // parsed, which keeps types apart: 1, 1.0, "1" and true reach the check as different JSON types.
  if (wert == "-")
    m.erase(feld);
  else
    m[feld] = json::parse(wert);
  // The message was taken by value, so calls can be nested to change several fields at once.
  return m;
}

// One row of the table: a valid base message, the single change made to it, and whether the result
// must still be accepted.
struct Fall {
  const char* was;
  // A function rather than a finished message, so the row builds its base anew when it runs.
  json (*basis)();
  std::string feld;
  std::string wert;
  bool gilt;
};

TEST(Nachrichten, Paketpruefung) {
  // Integers must fit signed 64 bits: -9223372036854775808 is the smallest accepted t, while
  // 9223372036854775808 is one too large for rang. seit_s is read as a floating-point number, so
  // 18446744073709551615 passes there although t refuses it. Fields the check does not need, such
  // as name or http_port, may hold the wrong type, and unknown fields, reasons and negative values
  // pass too. This lets messages with additions still be read.
  const std::vector<Fall> faelle = {
      {"hallo wie gesendet", hallo, "v", "1", true},
      {"ereignis wie gesendet", ereignis, "v", "1", true},
      {"tschuess wie gesendet", tschuess, "x", "1", true},
      // id
      {"id fehlt", hallo, "id", "-", false},
      {"id leer", ereignis, "id", R"("")", false},
      {"id nicht ASCII", tschuess, "id", R"("gerät")", false},
      {"id Zahl", hallo, "id", "7", false},
      {"id mit Steuerzeichen bleibt ASCII", tschuess, "id", R"("a\nb\u0000")", true},
      // t
      {"t fehlt", tschuess, "t", "-", false},
      {"t wahr", tschuess, "t", "true", false},
      {"t reell", hallo, "t", "12.0", false},
      {"t Text", ereignis, "t", R"("1")", false},
      {"t negativ", tschuess, "t", "-5", true},
      {"t groesser als 64 Bit", tschuess, "t", "18446744073709551615", false},
      {"t kleinste 64-Bit-Zahl", tschuess, "t", "-9223372036854775808", true},
      // typ
      {"typ unbekannt", tschuess, "typ", R"("hallo2")", false},
      {"typ fehlt", tschuess, "typ", "-", false},
      {"typ kein Text", tschuess, "typ", "1", false},
      {"typ gross geschrieben", tschuess, "typ", R"("Tschuess")", false},
      // hallo
      {"rang wahr", hallo, "rang", "true", false},
      {"rang reell", hallo, "rang", "1.0", false},
      {"rang fehlt", hallo, "rang", "-", false},
      {"rang ueber 64 Bit", hallo, "rang", "9223372036854775808", false},
      {"rang negativ", hallo, "rang", "-3", true},
      {"wach Zahl", hallo, "wach", "1", false},
      {"wach fehlt", hallo, "wach", "-", false},
      {"erreicht mit Zahl", hallo, "erreicht", R"(["k1",2])", false},
      {"erreicht Text", hallo, "erreicht", R"("k1")", false},
      {"erreicht leer", hallo, "erreicht", "[]", true},
      {"kameras als Liste", hallo, "kameras", "[]", false},
      {"kameras fehlt", hallo, "kameras", "-", false},
      {"kameras leer", hallo, "kameras", "{}", true},
      {"name Zahl wird nicht geprueft", hallo, "name", "5", true},
      {"name mit Steuerzeichen", hallo, "name", R"("a\u0007\u001bb")", true},
      {"http_port Text wird nicht geprueft", hallo, "http_port", R"("x")", true},
      {"unbekanntes Feld", hallo, "zukunft", R"({"a":[1,2]})", true},
      // ereignis
      {"kamera fehlt", ereignis, "kamera", "-", false},
      {"kamera Zahl", ereignis, "kamera", "1", false},
      {"bewegung Text", ereignis, "bewegung", R"("ja")", false},
      {"anlass fehlt", ereignis, "anlass", "-", false},
      {"anlass null", ereignis, "anlass", "null", true},
      {"anlass Zahl", ereignis, "anlass", "3", false},
      {"anlass unbekannt", ereignis, "anlass", R"("drohne")", true},
      {"seit_s fehlt", ereignis, "seit_s", "-", false},
      {"seit_s wahr", ereignis, "seit_s", "true", false},
      {"seit_s Text", ereignis, "seit_s", R"("2.5")", false},
      {"seit_s null", ereignis, "seit_s", "null", true},
      {"seit_s ganz", ereignis, "seit_s", "12", true},
      {"seit_s riesig", ereignis, "seit_s", "1e308", true},
      {"seit_s negativ", ereignis, "seit_s", "-4.5", true},
      {"seit_s ueber 64 Bit ganz", ereignis, "seit_s", "18446744073709551615", true},
  };
  for (const auto& f : faelle) {
    auto n = lies_nachricht(mit(f.basis(), f.feld, f.wert));
    EXPECT_EQ(n.has_value(), f.gilt) << f.was;
  }
  // A root that is not an object is refused with an empty result, not an exception.
  EXPECT_FALSE(lies_nachricht(json::array({1, 2})));
  EXPECT_FALSE(lies_nachricht(json(nullptr)));
  EXPECT_FALSE(lies_nachricht(json("hallo")));
}

TEST(Nachrichten, UnendlicheZahlenAusDemProgramm) {
  // The parser refuses 1e400 already; a message built in the program can still hold one.
  EXPECT_FALSE(json_lies(R"({"seit_s":1e400})"));
  // JSON text has no spelling for infinity or NaN, so the values are assigned directly to the
  // parsed message.
  for (double x : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    json e = ereignis();
    e["seit_s"] = x;
    EXPECT_FALSE(lies_nachricht(e));
    EXPECT_FALSE(ist_zahl(json(x)));
  }
  // Negative zero is finite and counts as a number; true and null do not, so neither can slip
  // through as 1 or 0.
  EXPECT_TRUE(ist_zahl(json(-0.0)));
  EXPECT_FALSE(ist_zahl(json(true)));
  EXPECT_FALSE(ist_zahl(json(nullptr)));
}

TEST(Nachrichten, FelderWerdenGelesen) {
  auto h = lies_nachricht(hallo());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->typ, Typ::hallo);
  EXPECT_EQ(h->id, "geraet-a");
  EXPECT_EQ(h->t, 1700000000000);
  EXPECT_EQ(h->rang, 2);
  EXPECT_TRUE(h->wach);
  EXPECT_EQ(h->erreicht, (std::set<std::string>{"k1", "k2"}));
  EXPECT_EQ(h->name, "Küche");
  EXPECT_EQ(h->plattform, "linux");
  EXPECT_EQ(h->version, "1.2");
  ASSERT_EQ(h->kameras.size(), 1u);
  EXPECT_EQ(h->kameras[0].kamera, "k1");
  EXPECT_EQ(h->kameras[0].rolle, "fragt");
  // The state is optional even when the role is present, so it has to be asserted before it is
  // dereferenced.
  ASSERT_TRUE(h->kameras[0].lage);
  EXPECT_TRUE(h->kameras[0].lage->bewegung);
  EXPECT_EQ(h->kameras[0].lage->anlass, "person");
  EXPECT_EQ(h->kameras[0].lage->seit_s, 2.5);

  // A name of the wrong type and a missing version end the same way: the field stays empty and the
  // message is still accepted.
  auto ohne_texte = lies_nachricht(mit(mit(hallo(), "name", "5"), "version", "-"));
  ASSERT_TRUE(ohne_texte);
  EXPECT_FALSE(ohne_texte->name);
  EXPECT_FALSE(ohne_texte->version);

  // A whole number is accepted for seit_s and comes out as 12.0.
  auto e = lies_nachricht(mit(ereignis(), "seit_s", "12"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->typ, Typ::ereignis);
  EXPECT_EQ(e->kamera, "k1");
  EXPECT_EQ(e->lage.anlass, "klingel");
  EXPECT_EQ(e->lage.seit_s, 12.0);
  // Null is a valid value for both fields and is read as absent, unlike a missing field, which
  // makes the ereignis invalid.
  auto leer = lies_nachricht(mit(mit(ereignis(), "anlass", "null"), "seit_s", "null"));
  ASSERT_TRUE(leer);
  EXPECT_FALSE(leer->lage.anlass);
  EXPECT_FALSE(leer->lage.seit_s);
}

// An entry needs a text role to be kept, and a complete, well-typed state to have its lage filled.
// Of the nine entries here, four lack a usable role and vanish, three keep only their role, and
// two keep both.
TEST(Nachrichten, KameraeintraegeEinzelnGeprueft) {
  const json kameras = json::parse(R"({
    "gut":        {"rolle":"fragt","bewegung":false,"anlass":null,"seit_s":null},
    "ohne_rolle": {"bewegung":true,"anlass":"person","seit_s":1},
    "rolle_zahl": {"rolle":3,"bewegung":true,"anlass":"person","seit_s":1},
    "kein_objekt":"fragt",
    "liste":      ["fragt"],
    "ohne_seit":  {"rolle":"fragt","bewegung":true,"anlass":"person"},
    "seit_wahr":  {"rolle":"liest","bewegung":true,"anlass":"person","seit_s":true},
    "nur_rolle":  {"rolle":"aus"},
    "neue_rolle": {"rolle":"beobachtet","bewegung":true,"anlass":"x","seit_s":-1}
  })");
  auto eintraege = kamera_eintraege(kameras);
  // Looking entries up by camera name keeps the checks independent of the order in which they are
  // returned.
  std::map<std::string, KameraEintrag> nach;
  for (auto& e : eintraege) nach.emplace(e.kamera, e);
  EXPECT_EQ(nach.size(), 5u);
  for (const char* weg : {"ohne_rolle", "rolle_zahl", "kein_objekt", "liste"}) EXPECT_FALSE(nach.count(weg)) << weg;
  // Role recorded, state not used:
  for (const char* ohne_lage : {"ohne_seit", "seit_wahr", "nur_rolle"}) {
    ASSERT_TRUE(nach.count(ohne_lage)) << ohne_lage;
    EXPECT_FALSE(nach.at(ohne_lage).lage) << ohne_lage;
  }
  EXPECT_EQ(nach.at("ohne_seit").rolle, "fragt");
  ASSERT_TRUE(nach.at("gut").lage);
  EXPECT_FALSE(nach.at("gut").lage->bewegung);
  // A role outside the known ones is kept as it came, and its negative seit_s does not cost it the
  // state.
  EXPECT_EQ(nach.at("neue_rolle").rolle, "beobachtet");
  ASSERT_TRUE(nach.at("neue_rolle").lage);

  EXPECT_TRUE(kamera_eintraege(json::array()).empty());
  // A bad entry never makes the whole hallo fail.
  json h = hallo();
  h["kameras"] = kameras;
  auto n = lies_nachricht(h);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kameras.size(), 5u);
}

TEST(Nachrichten, AnlassZurAnzeige) {
  // No reason stays no reason; the fallback to "bewegung" applies only to a text that is present.
  EXPECT_FALSE(anlass_fuer_anzeige(std::nullopt));
  for (auto a : ANLAESSE) EXPECT_EQ(anlass_fuer_anzeige(std::string(a)), std::string(a));
  // The match is exact, so an empty text, a capital letter or a trailing space already counts as
  // unknown.
  for (const char* neu : {"drohne", "", "Person", "person "})
    EXPECT_EQ(anlass_fuer_anzeige(std::string(neu)), "bewegung") << neu;
}

TEST(Nachrichten, TextFuerDasLog) {
  EXPECT_EQ(fuer_log("geraet-a"), "geraet-a");
  // The length 6 is given because the text ends in a zero byte, which would otherwise end the
  // string early. The backslash is escaped as well, so an escape in the log cannot be confused
  // with the same characters in the input.
  EXPECT_EQ(fuer_log(std::string("a\nb\x1b\\\0", 6)), "a\\x0ab\\x1b\\x5c\\x00");
  // Escaping works on bytes, so the two UTF-8 bytes of one letter give two escapes.
  EXPECT_EQ(fuer_log("ä"), "\\xc3\\xa4");
  // The dots come on top of the limit: 8 characters kept, 11 written.
  EXPECT_EQ(fuer_log(std::string(100, 'x'), 8), "xxxxxxxx...");
}

}  // namespace
}  // namespace tarnello
