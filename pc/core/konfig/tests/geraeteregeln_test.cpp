/*
 * Pins down the rules for device names, PINs, PIN hash texts and webhook tokens, mostly with
 * tables of accepted and refused inputs. Fixed reference texts tie the hashes and tokens to values
 * computed outside this program, so a change of format or algorithm shows up even if creating and
 * checking still agree with each other. The hash tests share one fixed salt and the reference
 * texts; no test depends on another having run. A counting derivation function shows that
 * malformed input is refused before the expensive key derivation starts.
 */
#include "core/konfig/geraeteregeln.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnello {
namespace {

using namespace std::string_literals;

// Repeats a byte sequence. With a single multi-byte character as `s`, `n` counts code points: 60
// times U+1F600 is 240 bytes.
std::string wiederhole(std::string_view s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Name, Regel) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, four bytes, one code point
  struct Fall {
    std::string name;
    bool gueltig;
    const char* warum;
  };
  // The limit of 60 counts code points, blanks at the ends included. Literals such as "\xC2\x85"
  // "b" are split because b is a hex digit and would be read as part of the escape. The s suffix
  // keeps the text after U+0000, which a plain C string would cut off.
  const std::vector<Fall> faelle = {
      {"Wohnzimmer", true, "einfach"},
      {"K\xC3\xBC" "che oben", true, "Umlaut und inneres Leerzeichen"},
      {" x ", true, "Leerzeichen an den Enden stoeren nicht"},
      {"", false, "leer"},
      {"     ", false, "nur Leerzeichen"},
      {"\xC2\xA0", true, "ein geschuetztes Leerzeichen ist kein Blank"},
      {"\xE3\x80\x80", true, "U+3000 ist kein Blank"},
      {wiederhole("a", 60), true, "60 Zeichen"},
      {wiederhole("a", 61), false, "61 Zeichen"},
      {wiederhole("a", 59) + astral, true, "astrales Zeichen zaehlt einmal"},
      {wiederhole("a", 60) + astral, false, "61 mit astralem Zeichen"},
      {wiederhole(astral, 60), true, "60 astrale Zeichen, 240 Byte"},
      {wiederhole(astral, 61), false, "61 astrale Zeichen"},
      {wiederhole("\xC3\xA4", 60), true, "60 zweibytige Zeichen"},
      {"  " + wiederhole("a", 56) + "  ", true, "Enden zaehlen mit: 60"},
      {"  " + wiederhole("a", 57) + "  ", false, "Enden zaehlen mit: 61"},
      {"a\tb", false, "Tabulator"},
      {"a\nb", false, "Zeilenvorschub"},
      {"ab\r", false, "Wagenruecklauf"},
      {"a\0b"s, false, "U+0000"},
      {"\x1F", false, "U+001F"},
      {"a\x7F", false, "DEL"},
      {"a\xC2\x80", false, "U+0080"},
      {"a\xC2\x85" "b", false, "U+0085"},
      {"a\xC2\x9F", false, "U+009F"},
      {"a\xE2\x80\xA8" "b", false, "U+2028"},
      {"a\xE2\x80\xA9" "b", false, "U+2029"},
      {"a\xEF\xBF\xBD", false, "U+FFFD"},
      {"a\xE2\x80\xA7\xE2\x80\xAF\xEF\xBF\xBC\xEF\xBF\xBE", true, "Nachbarn der verbotenen"},
      {"a\xE2\x80\xAA", false, "U+202A"},
      {"Hof\xE2\x80\xAE" "roT", false, "U+202E"},
      {"\xE2\x81\xA6" "x", false, "U+2066"},
      {"a\xE2\x80\x8B" "b", false, "U+200B"},
      {"\xEF\xBB\xBF" "a", false, "U+FEFF"},
      {"a\xC2\xAD" "b", false, "U+00AD"},
      {"a\xFF", false, "kein UTF-8"},
      {"\xC0\xA0x", false, "ueberlange Form"},
      {"a\xED\xA0\x80", false, "Surrogat"},
      {"ab\xE2\x82", false, "abgeschnittene Folge"},
      {"\xF4\x90\x80\x80", false, "ueber U+10FFFF"},
  };
  // The reason is printed on failure, since many of these names are invisible or not valid UTF-8.
  for (const auto& f : faelle) EXPECT_EQ(name_gueltig(f.name), f.gueltig) << f.warum;
}

TEST(Pin, Form) {
  struct Fall {
    std::string pin;
    bool gueltig;
  };
  // The table aims at checks that are too loose: signs and blanks that a number parser may accept,
  // a line end behind six good digits, and three Arabic-Indic digits that fill exactly six bytes.
  // "1234\0" "6" is split because \06 would be read as one octal escape.
  const std::vector<Fall> faelle = {
      {"123456", true},  {"012345", true},   {"000000", true},  {"999999", true},
      {"12345", false},  {"1234567", false}, {"", false},       {"123456\n", false},
      {"123456\r\n", false}, {" 123456", false}, {"12345a", false}, {"-12345", false},
      {"+12345", false}, {"12 456", false},  {"1234\0" "6"s, false},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", false},  // full width
      {"\xD9\xA1\xD9\xA2\xD9\xA3", false},  // Arabic-Indic digits, six bytes
  };
  for (const auto& f : faelle) EXPECT_EQ(pin_gueltig(f.pin), f.gueltig) << f.pin;
}

TEST(Pin, TextDerZahl) {
  // Small numbers must be padded with zeros to six places, otherwise 42 would give a text that
  // pin_gueltig refuses.
  EXPECT_EQ(detail::pin_aus_zahl(0), "000000");
  EXPECT_EQ(detail::pin_aus_zahl(42), "000042");
  EXPECT_EQ(detail::pin_aus_zahl(100000), "100000");
  EXPECT_EQ(detail::pin_aus_zahl(999999), "999999");
}

TEST(Pin, NeuePinenDeckenJedeStelleAb) {
  // Every position must take every digit; a draw from too small a range
  // (100000 instead of 1000000) would never put anything but 0 in front.
  std::set<char> stellen[6];
  std::set<std::string> alle;
  // With 5000 even draws, the chance that a digit is missing from a position is about 0.9 to the
  // power of 5000, practically nil, so the test does not fail by luck.
  for (int i = 0; i < 5000; ++i) {
    std::string p = neue_pin();
    // Must be an ASSERT: it ends the test before p[k] could read past the end of a PIN that is too
    // short.
    ASSERT_TRUE(pin_gueltig(p)) << p;
    for (int k = 0; k < 6; ++k) stellen[k].insert(p[k]);
    alle.insert(p);
  }
  for (int k = 0; k < 6; ++k) EXPECT_EQ(stellen[k].size(), 10u) << "Stelle " << k;
  // Some repeats are normal: 5000 draws from a million values give about 12 of them, so roughly
  // 4988 distinct PINs. The bound leaves room for chance but catches a generator with a small
  // range.
  EXPECT_GT(alle.size(), 4900u);
}

// The bytes 0 to 15, which appear in hex as the third field of REFERENZ.
const Bytes SALZ = [] {
  Bytes b;
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}();

// Computed independently with Python's hashlib.pbkdf2_hmac('sha256', ...).
const std::string REFERENZ =
    "pbkdf2-sha256$100000$000102030405060708090a0b0c0d0e0f$"
    "0825716b28c1be87289cac90b660eab900797124d932599078c9bd06a5080574";
const std::string REFERENZ_NULLEN =
    "pbkdf2-sha256$100000$00000000000000000000000000000000$"
    "0a7091e6e8000fb7c109666ee5b240249cd64106ac0b6ed7ac7e55f89547a1c0";
// Uses 300000 rounds, the highest count accepted, so checking must take the count from the text
// and not assume the default.
const std::string REFERENZ_300000 =
    "pbkdf2-sha256$300000$a0a1a2a3a4a5a6a7a8a9aaabacadaeaf$"
    "bc7ef79e8768c42e18e5dfafbc41f851fa8db8ec646fdc6ce0e96aa642b48cdc";

TEST(PinHash, ReferenzwertMitFestemSalz) {
  // No count is passed, so this also fixes the default at the 100000 rounds written in REFERENZ.
  EXPECT_EQ(hash_pin("012345", SALZ), REFERENZ);
  EXPECT_EQ(hash_pin("000000", Bytes(16, 0)), REFERENZ_NULLEN);
  EXPECT_TRUE(hash_gueltig(REFERENZ));
  EXPECT_TRUE(pruefe_pin("012345", REFERENZ));
  EXPECT_FALSE(pruefe_pin("012346", REFERENZ));
  // The PIN is text, not a number: without its leading zero it must not match.
  EXPECT_FALSE(pruefe_pin("12345", REFERENZ));
  EXPECT_TRUE(pruefe_pin("000000", REFERENZ_NULLEN));
}

TEST(PinHash, HoechsteRundenzahl) {
  EXPECT_TRUE(pruefe_pin("987654", REFERENZ_300000));
  EXPECT_FALSE(pruefe_pin("987655", REFERENZ_300000));
  // The absent salt asks for a fresh one and is named only to reach the third parameter.
  std::string h = hash_pin("424242", std::nullopt, RUNDEN_MAX);
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(h.rfind("pbkdf2-sha256$300000$", 0), 0u) << h;
  EXPECT_TRUE(pruefe_pin("424242", h));
}

TEST(PinHash, FrischesSalzJedesMal) {
  // The same PIN gives two different texts because each call draws its own salt. Both still
  // verify, since the salt is stored in the text.
  std::string a = hash_pin("123456"), b = hash_pin("123456");
  EXPECT_NE(a, b);
  EXPECT_TRUE(hash_gueltig(a));
  EXPECT_TRUE(pruefe_pin("123456", a));
  EXPECT_TRUE(pruefe_pin("123456", b));
}

TEST(PinHash, FehlerInDerReihenfolgeDerPruefungen) {
  struct Fall {
    std::string pin;
    std::optional<Bytes> salz;
    int runden;
    std::string meldung;
  };
  const std::string pin = "PIN muss aus 6 Ziffern bestehen";
  const std::string salz = "Salz muss 16 Byte haben";
  const std::string runden = "Rundenzahl ausserhalb des erlaubten Bereichs";
  // Rows with several faults show which check comes first. A short PIN with 15 salt bytes and 5
  // rounds reports the PIN; with a good PIN the same call reports the salt. An empty salt that is
  // present is refused for its length and not replaced by a fresh one.
  const std::vector<Fall> faelle = {
      {"98765", Bytes(15), 5, pin},
      {"9876543", SALZ, RUNDEN, pin},
      {"987654\n", SALZ, RUNDEN, pin},
      {"987654", Bytes(15), 5, salz},
      {"987654", Bytes(17), RUNDEN, salz},
      {"987654", Bytes{}, RUNDEN, salz},
      {"987654", std::nullopt, 5, runden},  // the fresh salt passes, then the count fails
      {"987654", SALZ, RUNDEN - 1, runden},
      {"987654", SALZ, RUNDEN_MAX + 1, runden},
      {"987654", SALZ, -RUNDEN, runden},
  };
  for (const auto& f : faelle) {
    try {
      hash_pin(f.pin, f.salz, f.runden);
      // Reached only when hash_pin did not throw. An exception of another type passes the handler
      // and makes GoogleTest fail the test.
      ADD_FAILURE() << "kein Fehler fuer " << f.meldung;
    } catch (const PinFehler& e) {
      // exact text: the PIN itself never stands in it
      EXPECT_EQ(std::string(e.what()), f.meldung);
      EXPECT_EQ(art(e), "PinFehler");
    }
  }
}

TEST(PinHash, MangelhafteTexteOhneAbleitungAbgelehnt) {
  const std::string s = "000102030405060708090a0b0c0d0e0f";
  const std::string h = "0825716b28c1be87289cac90b660eab900797124d932599078c9bd06a5080574";
  const std::string k = "pbkdf2-sha256";
  std::string gross_s = s, gross_h = h;
  // Upper-case hex digits must be refused although they stand for valid bytes, so a hash has only
  // one accepted spelling.
  gross_s[31] = 'F';
  gross_h[0] = 'A';
  // The entries vary one good text in its field count, scheme, rounds, salt, key or surrounding
  // characters. 0100000 has an allowed value but a leading zero, while 99999 and 300001 lie just
  // outside the range.
  const std::vector<std::string> maengel = {
      "",
      k + "$99999$" + s + "$" + h,
      k + "$300001$" + s + "$" + h,
      k + "$0100000$" + s + "$" + h,
      k + "$0$" + s + "$" + h,
      k + "$10000000$" + s + "$" + h,
      k + "$+100000$" + s + "$" + h,
      k + "$ 100000$" + s + "$" + h,
      k + "$1e5$" + s + "$" + h,
      k + "$100000$" + gross_s + "$" + h,
      k + "$100000$" + s + "$" + gross_h,
      k + "$100000$" + s.substr(0, 30) + "$" + h,
      k + "$100000$" + s + "00$" + h,
      k + "$100000$" + s + "$" + h.substr(0, 62),
      k + "$100000$" + s + "$" + h + "00",
      k + "$100000$" + s + "$" + h + "\n",
      k + "$100000$" + s + "$" + h + " ",
      " " + k + "$100000$" + s + "$" + h,
      k + "$100000$" + s + "$" + h + "$",
      k + "$100000$" + s + "$" + h + "$x",
      k + "$100000$" + s,
      k + "$100000$" + s + "$",
      k + "$$" + s + "$" + h,
      k + "$100000$$" + h,
      "$100000$" + s + "$" + h,
      "pbkdf2-sha1$100000$" + s + "$" + h,
      "PBKDF2-SHA256$100000$" + s + "$" + h,
      k + "$100000$" + s.substr(0, 31) + "g$" + h,
      k + "$100000$" + s + "$" + h.substr(0, 63) + "\0"s,
      k + "$100000$" + s + ":" + h,
  };
  int ableitungen = 0;
  // Counts the calls and passes them on to the real derivation, so a good text still verifies
  // through it.
  detail::Ableitung zaehle = [&](std::string_view p, const Bytes& salz, int r, std::size_t n) {
    ++ableitungen;
    return pbkdf2_sha256(p, salz, r, n);
  };
  for (const auto& m : maengel) {
    EXPECT_FALSE(hash_gueltig(m)) << m;
    EXPECT_FALSE(detail::pruefe_pin("012345", m, zaehle)) << m;
  }
  // Zero calls prove that the form is checked first; a text with a huge round count therefore
  // costs no computing time.
  EXPECT_EQ(ableitungen, 0);

  // A bad PIN against a good text derives nothing either.
  for (std::string pin : {"12345", "0123456", "012345\n", "", "01234a"})
    EXPECT_FALSE(detail::pruefe_pin(pin, REFERENZ, zaehle)) << pin;
  EXPECT_EQ(ableitungen, 0);

  // The counterpart to the zeros above: it shows that the counter is really wired in and that one
  // check derives exactly once.
  EXPECT_TRUE(detail::pruefe_pin("012345", REFERENZ, zaehle));
  EXPECT_EQ(ableitungen, 1);
}

TEST(PinHash, GrenzenDerRundenzahl) {
  // hash_gueltig judges only the form, so an invented key of 64 hex digits is enough here.
  const std::string rest = "$000102030405060708090a0b0c0d0e0f$" + std::string(64, 'a');
  EXPECT_TRUE(hash_gueltig("pbkdf2-sha256$100000" + rest));
  EXPECT_TRUE(hash_gueltig("pbkdf2-sha256$300000" + rest));
  // A value inside the range shows that the count need not be a round number.
  EXPECT_TRUE(hash_gueltig("pbkdf2-sha256$123456" + rest));
  EXPECT_FALSE(hash_gueltig("pbkdf2-sha256$9999999" + rest));
}

// Computed independently with Python's hmac.new(key, b"tarnello-webhook", sha256).
TEST(Webhook, TokenReferenzwerte) {
  Bytes schluessel;
  for (int i = 0; i < 32; ++i) schluessel.push_back(static_cast<std::uint8_t>(i));
  // The purpose text enters the HMAC, so changing it would change the token of every key.
  EXPECT_EQ(WEBHOOK_ZWECK, "tarnello-webhook");
  // The token has 32 hex digits, which is 16 bytes and thus half the length of an HMAC-SHA-256
  // result.
  EXPECT_EQ(webhook_token(schluessel), "f866c174c935a3d7c14dc8acb834a60b");
  EXPECT_EQ(webhook_token(Bytes(32, 0xFF)), "e0bb214d82e0c0ea4f92e22127e673a3");
  // a second device reads the same key from its key ring text
  auto aus_text = von_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Stops the test before an absent result is dereferenced below.
  ASSERT_TRUE(aus_text);
  EXPECT_EQ(webhook_token(*aus_text), webhook_token(schluessel));
}

TEST(Webhook, FalscheSchluessellaenge) {
  // 31 and 33 catch a limit that is off by one; 16 and 64 catch acceptance of half or double the
  // length.
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    try {
      webhook_token(Bytes(n, 0x41));
      ADD_FAILURE() << n;
    } catch (const TokenFehler& e) {
      EXPECT_EQ(std::string(e.what()), "Gruppenschluessel muss 32 Byte haben");
    }
  }
}

TEST(Webhook, TokenVergleich) {
  const std::string t = "f866c174c935a3d7c14dc8acb834a60b";
  EXPECT_TRUE(token_gleich(t, t));
  EXPECT_TRUE(token_gleich(std::string_view("f866c174c935a3d7c14dc8acb834a60b"), t));
  // An absent token and an empty one are separate cases, and both must be refused.
  EXPECT_FALSE(token_gleich(std::nullopt, t));
  EXPECT_FALSE(token_gleich(std::string_view(""), t));
  EXPECT_FALSE(token_gleich(std::string_view("F866C174C935A3D7C14DC8ACB834A60B"), t));
  // One digit short and, further down, one character too many: a matching beginning is not enough.
  EXPECT_FALSE(token_gleich(std::string_view("f866c174c935a3d7c14dc8acb834a60"), t));
  EXPECT_FALSE(token_gleich(t + " ", t));
  EXPECT_FALSE(token_gleich(t + t, t));
  // Differs only in the last digit, so the comparison has to reach the end.
  EXPECT_FALSE(token_gleich(std::string_view("f866c174c935a3d7c14dc8acb834a60c"), t));
  // Bytes that are not UTF-8 must simply compare unequal, without an exception.
  EXPECT_FALSE(token_gleich(std::string_view("\xFF\xFE"), t));
}

}  // namespace
}  // namespace tarnello
