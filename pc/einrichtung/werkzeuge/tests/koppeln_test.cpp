/*
 * Tests the path of a pairing payload: built from the PC configuration and the secret store,
 * checked field by field, sealed into an envelope under a 32-digit code, opened again and turned
 * into settings. The table tests start from the payload of gueltig(), change it, and compare the
 * text of the exception with the expected one, where an empty text means that nothing was thrown.
 * Several rows hold two faults at once, which fixes the order of the checks as well as their
 * messages. Sealing is compared byte by byte under a fixed nonce, both with a stored value and
 * with a separate implementation run by node. The fixture Bauen sets up an in-memory secret store
 * that the building tests depend on.
 */
#include "einrichtung/werkzeuge/koppeln.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/basis/ipv4.h"
#include "core/konfig/geheimnis.h"

#ifndef _WIN32
// POSIX leaves the declaration of environ to the program. The child process started below gets it
// as its environment.
extern char** environ;
#endif

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// 32 lower-case hex digits, the form that neuer_code() produces; the round trip test also derives
// an upper-case spelling from it.
const std::string CODE = "00112233445566778899aabbccddeeff";
// Differs from CODE in its last digit only. It still has the valid form, so a failure with it
// comes from decryption and not from the check of the code.
const std::string ANDERER_CODE = "00112233445566778899aabbccddeef0";
// Twelve bytes, the one length that verschluessele accepts. Passing it makes sealing
// deterministic, which the byte-by-byte comparisons need; without it a fresh nonce is used.
const Bytes NONCE = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// 64 lower-case hex digits. The length rows below cut off or add one digit, giving 63 and 65.
const std::string GRUPPE = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string SALZ_HEX = "00112233445566778899aabbccddeeff";
const std::string HASH_HEX = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
// Takes the rounds as text and not as a number, so that a row can pass a spelling with a leading
// zero, such as "0100000", which a number could not hold.
std::string pin_hash(std::string_view runden) {
  return "pbkdf2-sha256$" + std::string(runden) + "$" + SALZ_HEX + "$" + HASH_HEX;
}

// The message of the KoppeldatenFehler that f throws; "" when it throws none.
std::string meldung(const std::function<void()>& f) {
  // Catches one exception type on purpose: another type leaves this function and fails the calling
  // test, so a fault reported through the wrong class does not pass as a message.
  try {
    f();
  } catch (const KoppeldatenFehler& e) {
    return e.what();
  }
  return "";
}

// The counterpart of meldung() for the envelope. Keeping the two apart checks which layer reports
// a fault: a KoppeldatenFehler thrown here would escape instead of being compared.
std::string umschlag_meldung(const std::function<void()>& f) {
  try {
    f();
  } catch (const UmschlagFehler& e) {
    return e.what();
  }
  return "";
}

// A valid payload with one camera of each kind; @ is replaced by the tests.
json gueltig() {
  // Returns a new value on each call, so changes made by one row cannot reach the next. The camera
  // at index 0 is the ONVIF one, the camera at index 1 is stream-only through ohne_ereignisse;
  // rows address them by these positions. The raw string is split in two so that GRUPPE can be
  // joined in between its quotes.
  return json::parse(R"({
    "geraet_name": "Küche",
    "rang": 2,
    "gruppe": ")" + GRUPPE + R"(",
    "partner_ips": ["192.168.1.10", "10.0.0.1"],
    "nachlauf_s": 10,
    "kameras": [
      {"id": "onvif-abc-1", "name": "Tür", "ip": "192.168.1.20", "port": 80,
       "pfad": "/onvif/device_service", "benutzer": "admin", "passwort": "geheim",
       "profil_id": "generic", "stream_uri": "rtsp://192.168.1.20/s1"},
      {"id": "stream-1", "name": "Hof", "benutzer": "", "passwort": "",
       "stream_uri": "rtsp://192.168.1.21/live", "ohne_ereignisse": true}
    ]
  })");
}

TEST(Umschlag, RundreiseMitFrischerNonce) {
  // json sorts its members by key while ojson keeps the order of insertion. Sealing works on
  // ojson, since the member order is part of the sealed bytes; opened payloads are compared as
  // json, where order plays no part.
  const ojson d = ojson(gueltig());
  const Bytes a = verschluessele(CODE, d);
  const Bytes b = verschluessele(CODE, d);
  // Same code and same payload, yet different bytes, because a new nonce is drawn for each call
  // without one.
  EXPECT_NE(a, b);
  // GCM adds no padding, so the ciphertext is as long as the text. The envelope is thus nonce,
  // text length and tag; with an empty text that is 12 + 0 + 16 = 28 bytes.
  EXPECT_EQ(a.size(), NONCE_LEN + koppel_text(d).size() + TAG_LEN);
  EXPECT_EQ(entschluessele(CODE, a), gueltig());
  EXPECT_EQ(entschluessele(CODE, b), gueltig());
  // The code is accepted in either case; both spell the same key.
  std::string gross = CODE;
  for (auto& c : gross) c = static_cast<char>(toupper(c));
  EXPECT_EQ(entschluessele(gross, a), gueltig());
  // With the nonce fixed, equal bytes mean equal keys, so this shows that the case of the code has
  // no influence on the derived key.
  EXPECT_EQ(verschluessele(gross, d, NONCE), verschluessele(CODE, d, NONCE));
}

// Computed once with pc/einrichtung/werkzeuge/tests/koppeln_gegenprobe.js (Node's crypto):
//   node koppeln_gegenprobe.js versiegle 00112233445566778899AABBCCDDEEFF
//        000102030405060708090a0b <hex of the payload text below>
TEST(Umschlag, FesterReferenzwert) {
  // Parsed as ojson to keep the members in the written order. Going through json would sort them,
  // change the text and so miss the reference bytes.
  const ojson d = ojson::parse(
      R"({"geraet_name":"Wohnzimmer Süd","rang":1,"gruppe":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","partner_ips":["192.168.1.7"],"nachlauf_s":10,"kameras":[]})");
  // The first 24 hex digits are the nonce in clear, equal to NONCE. Because the value is fixed, a
  // change to key derivation, associated data, member order or layout shows up here even if
  // sealing and opening still agree with each other.
  const std::string referenz =
      "000102030405060708090a0b22c431f73ad73d0efacf59db08ef81594f2e951676bd9f3ea5210fa1af79f1a18310"
      "d33fd0bdf2e819554710ad117e5f9bcc5fb7f96ecad209b7aef5c267e24abc7b164d68626a29e5966e2c781f690a"
      "6508d93bb956da851f9d422622688911f4b395a4f508167a4ab7ff454144bb8f22c89419354d12fde5e28686af85"
      "ed4f6035d3c81659d12e188db2fbb06efb5d7437ea0921fa3f53baeaf71c133d58ba184585affdd0628ae22b91ba"
      "8a512fcd6fca5fabeb4df97588e78c9fa922e0feaa";
  // Seals with the upper-case spelling and opens below with the lower-case one, so both directions
  // are tied to the same reference.
  EXPECT_EQ(hex(verschluessele("00112233445566778899AABBCCDDEEFF", d, NONCE)), referenz);
  EXPECT_EQ(entschluessele(CODE, *von_hex(referenz)), json(d));
}

#ifndef _WIN32  // the independent side runs on Debian's node, a Linux program
// Runs a program without a shell and returns its standard output, absent when
// it cannot start or ends with another status than 0.
std::optional<std::string> fuehre_aus(const std::vector<std::string>& argv) {
  // rohr[0] is the reading end, rohr[1] the writing end. O_CLOEXEC keeps both from staying open in
  // the child, while the copy that dup2 places on descriptor 1 does survive the exec.
  int rohr[2];
  if (pipe2(rohr, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_adddup2(&aktionen, rohr[1], 1);
  // The pointers borrow the strings of argv, which live until the function returns. The cast is
  // needed because posix_spawnp takes an array of non-const char pointers; the array must end with
  // a null pointer. argv must name at least the program, as args[0] is looked up in PATH.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number directly instead of setting errno, so rc is kept and tested after the
  // cleanup.
  const int rc = posix_spawnp(&pid, args[0], &aktionen, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&aktionen);
  // The parent must give up its writing end before reading. While it stayed open, read() would not
  // report the end of the output and the loop below would wait forever.
  close(rohr[1]);
  std::string aus;
  // Reads up to the end of the output before waiting for the child. The other way round, a child
  // whose output fills the pipe would block on writing while the parent blocks in waitpid.
  if (rc == 0) {
    char puffer[4096];
    ssize_t n;
    while ((n = read(rohr[0], puffer, sizeof puffer)) > 0) aus.append(puffer, static_cast<size_t>(n));
  }
  close(rohr[0]);
  // Without a started child there is nothing to wait for, and pid holds no usable value.
  if (rc != 0) return std::nullopt;
  int status = 0;
  // Collects the child so that it does not remain as a zombie, and yields its status. An end by
  // signal fails WIFEXITED and counts as a failure too, so partial output is not returned.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return aus;
}

// Runs the counterpart script with a command word first ("versiegle" or "oeffne"), then the code
// and hex arguments. TARNELLO_QUELLE must be a string literal, since it is joined to the path at
// compile time. Needs node in PATH; otherwise the result is absent.
std::optional<std::string> gegenprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node", TARNELLO_QUELLE "/pc/einrichtung/werkzeuge/tests/koppeln_gegenprobe.js"};
  argv.insert(argv.end(), args.begin(), args.end());
  return fuehre_aus(argv);
}

TEST(Umschlag, GegenprobeMitUnabhaengigerUmsetzung) {
  ojson d = ojson(gueltig());
  // Characters that a serialiser may be tempted to escape or re-encode.
  d["kameras"][0]["passwort"] = "p\"a\\s/s\x1f\x7f\xe2\x80\xa8 \xc3\x9f \xf0\x9f\x98\x80";
  // A character of four UTF-8 bytes. JavaScript holds it as a pair of UTF-16 units, so the two
  // sides agree only if both write it back as the same four bytes.
  d["geraet_name"] = "Wohnzimmer \xf0\x9f\x93\xba";

  // The same payload and nonce give the same bytes; the independent side
  // derives the compact form itself from an indented text.
  const auto fremd = gegenprobe({"versiegle", CODE, hex(NONCE), hex(als_bytes(d.dump(2)))});
  // ASSERT and not EXPECT, because the next line dereferences the optional. A machine without node
  // therefore fails this test rather than skipping it.
  ASSERT_TRUE(fremd) << "node konnte nicht laufen";
  EXPECT_EQ(*fremd, hex(verschluessele(CODE, d, NONCE)));

  // Ours opens there ...
  const auto geoeffnet = gegenprobe({"oeffne", CODE, hex(verschluessele(CODE, d))});
  ASSERT_TRUE(geoeffnet);
  // Compares the opened text itself and not a parsed object, so differences in spacing, escapes or
  // member order would be noticed.
  EXPECT_EQ(*geoeffnet, hex(als_bytes(koppel_text(d))));

  // ... and theirs, with a nonce of their own, opens here.
  const auto ihrer = gegenprobe({"versiegle", CODE, "-", hex(als_bytes(d.dump()))});
  ASSERT_TRUE(ihrer);
  // The nonce was picked by the other side and so no bytes can be predicted; the opened object is
  // compared instead.
  EXPECT_EQ(entschluessele(CODE, *von_hex(*ihrer)), json(d));
}
#endif

TEST(Umschlag, NutzlastIstKompaktesUtf8) {
  // The members are added with rang before partner_ips. Sorted output would swap the two, so the
  // expected text also proves that the order of insertion is kept.
  ojson d = ojson::object();
  d["geraet_name"] = "Küche \xf0\x9f\x98\x80";
  d["rang"] = 1;
  d["partner_ips"] = ojson::array({"10.0.0.1"});
  d["x"] = "a\"b\\c\n\x01";
  EXPECT_EQ(koppel_text(d),
            "{\"geraet_name\":\"Küche \xf0\x9f\x98\x80\",\"rang\":1,\"partner_ips\":[\"10.0.0.1\"],"
            "\"x\":\"a\\\"b\\\\c\\n\\u0001\"}");
}

TEST(Umschlag, VerdorbeneUmschlaegeWerdenAbgelehnt) {
  const Bytes echt = verschluessele(CODE, ojson(gueltig()));
  // Returns a copy with the lowest bit of byte i flipped, leaving the original intact for the
  // other rows. Index 0 hits the nonce, NONCE_LEN the first byte of ciphertext, and the last index
  // the tag.
  auto gekippt = [&](std::size_t i) {
    Bytes b = echt;
    b[i] ^= 0x01;
    return b;
  };
  // Sealed under the right key but with other associated data.
  const Bytes fremde_aad = [&] {
    Bytes b = NONCE;
    // Assembled by hand, as verschluessele offers no way to choose the associated data. Key and
    // nonce are right, so the changed associated data is the one reason for the tag to mismatch.
    Bytes g = aes_gcm_verschluessele(detail::schluessel_aus_code(CODE), NONCE, "TLK2",
                                     gueltig().dump());
    b.insert(b.end(), g.begin(), g.end());
    return b;
  }();
  // One byte below the minimum of 12 for the nonce plus 16 for the tag. It is refused for its
  // length before decryption, whereas the 28 bytes of the next value pass that check and then fail
  // at the tag.
  const Bytes ganz_kurz(27, 0);
  const Bytes leer_aber_lang_genug(28, 0);

  struct Fall {
    const char* wozu;
    std::string code;
    Bytes rumpf;
    std::string erwartet;
  };
  // The rows on a wrong code, a flipped bit and other associated data share one message, since GCM
  // cannot tell which input was wrong. The rows with a malformed code use an intact envelope, so
  // the code is their sole fault; the last two keep 32 characters and fail on the character alone.
  const std::vector<Fall> faelle = {
      {"anderer Code", ANDERER_CODE, echt, "Entschluesseln fehlgeschlagen"},
      {"Nonce geaendert", CODE, gekippt(0), "Entschluesseln fehlgeschlagen"},
      {"Geheimtext geaendert", CODE, gekippt(NONCE_LEN), "Entschluesseln fehlgeschlagen"},
      {"Tag geaendert", CODE, gekippt(echt.size() - 1), "Entschluesseln fehlgeschlagen"},
      {"andere AAD", CODE, fremde_aad, "Entschluesseln fehlgeschlagen"},
      {"27 Byte", CODE, ganz_kurz, "Rumpf zu kurz"},
      {"leer", CODE, {}, "Rumpf zu kurz"},
      {"28 Byte ohne Inhalt", CODE, leer_aber_lang_genug, "Entschluesseln fehlgeschlagen"},
      {"Code 31 Zeichen", CODE.substr(1), echt, "Code muss 32 ASCII-Hex-Zeichen haben"},
      {"Code 33 Zeichen", CODE + "0", echt, "Code muss 32 ASCII-Hex-Zeichen haben"},
      {"Code kein Hex", "g0112233445566778899aabbccddeeff", echt, "Code muss 32 ASCII-Hex-Zeichen haben"},
      {"Code mit Leerzeichen", " 0112233445566778899aabbccddeeff", echt,
       "Code muss 32 ASCII-Hex-Zeichen haben"},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(umschlag_meldung([&] { entschluessele(f.code, f.rumpf); }), f.erwartet) << f.wozu;

  // 11 and 13 bytes enclose the one accepted length of 12. A nonce of another size is refused
  // instead of being cut or padded.
  EXPECT_EQ(umschlag_meldung([&] { verschluessele(CODE, ojson(gueltig()), Bytes(11, 0)); }),
            "Nonce muss 12 Byte haben");
  EXPECT_EQ(umschlag_meldung([&] { verschluessele(CODE, ojson(gueltig()), Bytes(13, 0)); }),
            "Nonce muss 12 Byte haben");
  // Leaves 30 digits, an even number that would still convert to bytes, so this shows that sealing
  // checks the exact length just as opening does.
  EXPECT_EQ(umschlag_meldung([&] { verschluessele(CODE.substr(2), ojson(gueltig())); }),
            "Code muss 32 ASCII-Hex-Zeichen haben");
}

// Seals any bytes as payload, as a broken or hostile sender could.
Bytes versiegle_roh(std::string_view text) {
  // Goes around verschluessele, which takes a JSON value and could not produce broken text. Code,
  // nonce and associated data are right, so decryption succeeds and what is tested is the handling
  // of the content after it.
  Bytes b = NONCE;
  Bytes g = aes_gcm_verschluessele(detail::schluessel_aus_code(CODE), NONCE, AAD, text);
  b.insert(b.end(), g.begin(), g.end());
  return b;
}

TEST(Umschlag, InhaltOhneObjektOderOhneJson) {
  const std::string geheim = "Kennwort-4711";
  // An object still missing its closing brace. Each row that uses it appends a different ending
  // and so breaks the JSON in a different way, with recognisable values in front of the fault.
  const std::string offen_vorne = "{\"gruppe\":\"" + GRUPPE + "\",\"passwort\":\"" + geheim + "\"";
  struct Fall {
    std::string text;
    std::string erwartet;
  };
  // Broken JSON and valid JSON that is no object get different messages. The 100000 open brackets
  // must end in the ordinary error instead of exhausting the stack. The empty text gives an
  // envelope of exactly 28 bytes, which passes the length check and fails in the parser.
  const std::vector<Fall> faelle = {
      {offen_vorne, "Inhalt ist kein gueltiges JSON"},              // cut off
      {offen_vorne + ",}", "Inhalt ist kein gueltiges JSON"},       // trailing comma
      {offen_vorne + "} x", "Inhalt ist kein gueltiges JSON"},      // trailing garbage
      {"{\"a\":\"\xc0\xaf\"}", "Inhalt ist kein gueltiges JSON"},   // overlong UTF-8
      {"{\"a\":\"\xed\xa0\x80\"}", "Inhalt ist kein gueltiges JSON"},  // surrogate
      {"{\"a\":\"\\ud800\"}", "Inhalt ist kein gueltiges JSON"},    // lone escaped surrogate
      {std::string(100000, '['), "Inhalt ist kein gueltiges JSON"},
      {"", "Inhalt ist kein gueltiges JSON"},
      {"[1,2]", "Kein JSON-Objekt"},
      {"\"" + geheim + "\"", "Kein JSON-Objekt"},
      {"null", "Kein JSON-Objekt"},
  };
  for (const auto& f : faelle) {
    const std::string m = umschlag_meldung([&] { entschluessele(CODE, versiegle_roh(f.text)); });
    // Shows at most 40 characters on failure, as one row is 100000 characters long.
    EXPECT_EQ(m, f.erwartet) << f.text.substr(0, 40);
    // Parser messages can quote the text around the fault. The envelope error must therefore carry
    // a fixed text of its own, without pieces of the payload.
    EXPECT_EQ(m.find(geheim), std::string::npos);
    EXPECT_EQ(m.find(GRUPPE), std::string::npos);
  }
  // Opening accepts an object without members: it judges the form alone, and the required fields
  // are the business of pruefe_koppeldaten.
  EXPECT_EQ(entschluessele(CODE, versiegle_roh("{}")), json::object());
}

TEST(Umschlag, UngueltigesUtf8BeimVersiegelnNenntKeinenWert) {
  ojson d = ojson(gueltig());
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The JSON library stores them unchecked
  // and reports them when the text is written, so the fault appears during sealing. The hex
  // escapes end at the quote or at the next character that is no hex digit.
  d["kameras"][0]["passwort"] = "geheim\xff\xfe-4711";
  const std::string m = umschlag_meldung([&] { verschluessele(CODE, d); });
  EXPECT_EQ(m, "Koppeldaten enthalten ungueltiges UTF-8");
}

TEST(Code, ZweiunddreissigKleineHexZeichenUndFrisch) {
  const std::string a = neuer_code();
  const std::string b = neuer_code();
  // The codes hold 128 bits, so two equal ones in a row would point to a broken random source and
  // not to chance.
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  // Shows that a generated code passes the format check of sealing and opening as it comes.
  EXPECT_EQ(entschluessele(a, verschluessele(a, ojson(gueltig()))), gueltig());
}

// Each row: a change to the valid payload, and the message it must give
// ("" for a payload that stays valid).
struct Zeile {
  const char* wozu;
  // Works on a fresh valid payload and may replace the whole value, as the rows do that turn it
  // into an array or a text.
  std::function<void(json&)> aendere;
  std::string erwartet;
};

// Returns a reference into d, so rows can assign or erase members in place. Index 0 is the ONVIF
// camera, 1 the stream-only one.
json& kamera(json& d, int i) { return d["kameras"][i]; }

TEST(Koppeldaten, TabelleDerFehler) {
  // One message serves three fields: a missing name, rank or follow-up time, or one of the wrong
  // type, cannot be told apart by it. A follow-up time that is an integer but out of range has its
  // own message.
  const std::string N = "Koppeldaten ungueltig (Name, Rang oder Nachlauf)";
  const std::string KS = "Kameradaten ungueltig (nur Stream)";
  const std::string KO = "Kameradaten ungueltig (fehlt das Kamera-Passwort im Schluesselbund?)";
  const std::string KP = "Kamera-Port ungueltig";
  const std::string KID = "Kamera-ID ungueltig oder doppelt";
  // The numbered groups follow the order of the checks, and the first broken rule decides the
  // message. Name length counts spaces at the ends: 1 + 58 + 1 = 60 characters pass, 2 + 58 + 1 =
  // 61 fail. Optional members may be absent, but a null in their place is an error, as the rows on
  // pin_hash and ohne_ereignisse show.
  const std::vector<Zeile> zeilen = {
      {"gueltig", [](json&) {}, ""},
      {"ohne optionale Mitglieder, unbekannte ignoriert", [](json& d) { d["neu"] = {1, 2}; }, ""},
      // 1
      {"Feld statt Objekt", [](json& d) { d = json::array({1}); }, "Koppeldaten ungueltig"},
      {"Text statt Objekt", [](json& d) { d = "x"; }, "Koppeldaten ungueltig"},
      // 2
      {"Name fehlt", [](json& d) { d.erase("geraet_name"); }, N},
      {"Name leer", [](json& d) { d["geraet_name"] = ""; }, N},
      {"Name nur Leerzeichen", [](json& d) { d["geraet_name"] = "   "; }, N},
      {"Name Zahl", [](json& d) { d["geraet_name"] = 5; }, N},
      {"Name null", [](json& d) { d["geraet_name"] = nullptr; }, N},
      {"Name 61 Zeichen", [](json& d) { d["geraet_name"] = std::string(61, 'a'); }, N},
      {"Name mit Zeilenumbruch", [](json& d) { d["geraet_name"] = "a\nb"; }, N},
      {"Name mit Tab", [](json& d) { d["geraet_name"] = "a\tb"; }, N},
      {"Name mit U+2028", [](json& d) { d["geraet_name"] = "a\xe2\x80\xa8"; }, N},
      {"Name 60 Zeichen", [](json& d) { d["geraet_name"] = std::string(60, 'a'); }, ""},
      {"Name mit Leerzeichen an den Enden",
       [](json& d) { d["geraet_name"] = " " + std::string(58, 'a') + " "; }, ""},
      {"Name Leerzeichen zaehlen mit",
       [](json& d) { d["geraet_name"] = "  " + std::string(58, 'a') + " "; }, N},
      {"Name ausserhalb der BMP",
       [](json& d) {
         // 60 characters outside the BMP take 240 bytes in UTF-8 and 120 units in UTF-16. That
         // they pass shows that the limit of 60 counts code points.
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\xf0\x9f\x98\x80";
         d["geraet_name"] = s;
       },
       ""},
      {"Rang fehlt", [](json& d) { d.erase("rang"); }, N},
      {"Nachlauf fehlt", [](json& d) { d.erase("nachlauf_s"); }, N},
      {"Nachlauf null", [](json& d) { d["nachlauf_s"] = nullptr; }, N},
      // 3
      {"Nachlauf 601", [](json& d) { d["nachlauf_s"] = 601; }, "Nachlauf ausserhalb von 0..600"},
      {"Nachlauf -1", [](json& d) { d["nachlauf_s"] = -1; }, "Nachlauf ausserhalb von 0..600"},
      {"Nachlauf 0", [](json& d) { d["nachlauf_s"] = 0; }, ""},
      {"Nachlauf 600", [](json& d) { d["nachlauf_s"] = 600; }, ""},
      // 4
      {"Ecke mitte", [](json& d) { d["ecke"] = "mitte"; }, "Ecke ungueltig"},
      {"mindestens ueber hoechstens",
       [](json& d) {
         // Both values lie within their own ranges, so the comparison between them is what fails.
         d["mindestens_s"] = 11;
         d["hoechstens_s"] = 10;
       },
       "mindestens_s darf hoechstens_s nicht uebersteigen"},
      {"Platzierung vor Nachlauf nicht", [](json& d) {
         // Two faults at once: the range of the follow-up time is checked before the corner, so
         // its message wins.
         d["ecke"] = "mitte";
         d["nachlauf_s"] = 601;
       }, "Nachlauf ausserhalb von 0..600"},
      // 5
      {"pin_hash 300000 Runden", [](json& d) { d["pin_hash"] = pin_hash("300000"); }, ""},
      {"pin_hash 100000 Runden", [](json& d) { d["pin_hash"] = pin_hash("100000"); }, ""},
      {"pin_hash 300001 Runden", [](json& d) { d["pin_hash"] = pin_hash("300001"); }, "pin_hash ungueltig"},
      {"pin_hash 99999 Runden", [](json& d) { d["pin_hash"] = pin_hash("99999"); }, "pin_hash ungueltig"},
      {"pin_hash fuehrende Null", [](json& d) { d["pin_hash"] = pin_hash("0100000"); }, "pin_hash ungueltig"},
      {"pin_hash grosses Hex",
       [](json& d) {
         // Replaces the first two digits and so keeps the length of 64. Upper case is the sole
         // difference, and pin_hash refuses it, unlike the group key further down.
         d["pin_hash"] = "pbkdf2-sha256$100000$" + SALZ_HEX + "$A1" + HASH_HEX.substr(2);
       },
       "pin_hash ungueltig"},
      {"pin_hash andere Kennung",
       [](json& d) { d["pin_hash"] = "pbkdf2-sha512$100000$" + SALZ_HEX + "$" + HASH_HEX; },
       "pin_hash ungueltig"},
      {"pin_hash kurzes Salz",
       [](json& d) { d["pin_hash"] = "pbkdf2-sha256$100000$" + SALZ_HEX.substr(2) + "$" + HASH_HEX; },
       "pin_hash ungueltig"},
      {"pin_hash blanke PIN", [](json& d) { d["pin_hash"] = "123456"; }, "pin_hash ungueltig"},
      {"pin_hash Zahl", [](json& d) { d["pin_hash"] = 123456; }, "pin_hash ungueltig"},
      {"pin_hash null", [](json& d) { d["pin_hash"] = nullptr; }, "pin_hash ungueltig"},
      {"pin_hash vor Gruppe", [](json& d) {
         // With a bad pin_hash and no group key the hash is reported, which fixes it as the
         // earlier check.
         d["pin_hash"] = nullptr;
         d.erase("gruppe");
       }, "pin_hash ungueltig"},
      // 6
      {"Gruppe fehlt", [](json& d) { d.erase("gruppe"); }, "Koppeldaten ungueltig (Gruppenschluessel)"},
      {"Gruppe 63 Zeichen", [](json& d) { d["gruppe"] = GRUPPE.substr(1); },
       "Koppeldaten ungueltig (Gruppenschluessel)"},
      {"Gruppe 65 Zeichen", [](json& d) { d["gruppe"] = GRUPPE + "0"; },
       "Koppeldaten ungueltig (Gruppenschluessel)"},
      {"Gruppe kein Hex", [](json& d) { d["gruppe"] = "g" + GRUPPE.substr(1); },
       "Koppeldaten ungueltig (Gruppenschluessel)"},
      {"Gruppe als Zahl", [](json& d) { d["gruppe"] = 1; }, "Koppeldaten ungueltig (Gruppenschluessel)"},
      {"Gruppe gross geschrieben",
       [](json& d) {
         // The group key is accepted in upper case here; the test of the builder shows that it is
         // written to the payload in lower case.
         std::string g = GRUPPE;
         for (auto& c : g) c = static_cast<char>(toupper(c));
         d["gruppe"] = g;
       },
       ""},
      // 7, 8
      {"Partner fehlen", [](json& d) { d.erase("partner_ips"); }, "Koppeldaten ungueltig (Partner)"},
      {"Partner als Text", [](json& d) { d["partner_ips"] = "10.0.0.1"; }, "Koppeldaten ungueltig (Partner)"},
      {"Partner leer", [](json& d) { d["partner_ips"] = json::array(); }, ""},
      {"Partner mit fuehrender Null", [](json& d) { d["partner_ips"].push_back("10.0.0.01"); },
       "Partner-IP ungueltig"},
      {"Partner als Zahl", [](json& d) { d["partner_ips"].push_back(10); }, "Partner-IP ungueltig"},
      {"Partner Hostname", [](json& d) { d["partner_ips"].push_back("stick.local"); }, "Partner-IP ungueltig"},
      // 9
      {"Kameras fehlen", [](json& d) { d.erase("kameras"); }, "Koppeldaten ungueltig (Kameras)"},
      {"Kameras als Objekt", [](json& d) { d["kameras"] = json::object(); }, "Koppeldaten ungueltig (Kameras)"},
      {"keine Kamera", [](json& d) { d["kameras"] = json::array(); }, ""},
      // 10
      {"Kamera als Text", [](json& d) { d["kameras"].push_back("x"); }, "Kameradaten ungueltig"},
      {"ohne_ereignisse als Text", [](json& d) { kamera(d, 1)["ohne_ereignisse"] = "true"; },
       "Kameradaten ungueltig"},
      {"ohne_ereignisse null", [](json& d) { kamera(d, 1)["ohne_ereignisse"] = nullptr; }, "Kameradaten ungueltig"},
      {"ohne_ereignisse 1", [](json& d) { kamera(d, 1)["ohne_ereignisse"] = 1; }, "Kameradaten ungueltig"},
      // 11, 12: stream only
      {"nur Stream leere Texte", [](json& d) { kamera(d, 1)["name"] = ""; }, ""},
      {"nur Stream mit ip, port, pfad, profil_id",
       [](json& d) {
         // These four members are optional for a stream-only camera. If present they are still
         // checked: ip may be empty, but an empty profil_id, a null pfad or port 0 is refused in
         // the rows below.
         auto& k = kamera(d, 1);
         k["ip"] = "";
         k["port"] = 554;
         k["pfad"] = "/x";
         k["profil_id"] = "generic";
       },
       ""},
      {"nur Stream ohne stream_uri", [](json& d) { kamera(d, 1).erase("stream_uri"); }, KS},
      {"nur Stream leere stream_uri", [](json& d) { kamera(d, 1)["stream_uri"] = ""; }, KS},
      {"nur Stream ohne passwort", [](json& d) { kamera(d, 1).erase("passwort"); }, KS},
      {"nur Stream ohne benutzer", [](json& d) { kamera(d, 1).erase("benutzer"); }, KS},
      {"nur Stream ohne name", [](json& d) { kamera(d, 1).erase("name"); }, KS},
      {"nur Stream ohne id", [](json& d) { kamera(d, 1).erase("id"); }, KS},
      {"nur Stream leere id", [](json& d) { kamera(d, 1)["id"] = ""; }, KS},
      {"nur Stream ip als Zahl", [](json& d) { kamera(d, 1)["ip"] = 1; }, KS},
      {"nur Stream pfad null", [](json& d) { kamera(d, 1)["pfad"] = nullptr; }, KS},
      {"nur Stream leere profil_id", [](json& d) { kamera(d, 1)["profil_id"] = ""; }, KS},
      {"nur Stream port 0", [](json& d) { kamera(d, 1)["port"] = 0; }, KP},
      {"nur Stream port 70000", [](json& d) { kamera(d, 1)["port"] = 70000; }, KP},
      {"nur Stream port null", [](json& d) { kamera(d, 1)["port"] = nullptr; }, KP},
      // 13, 14: ONVIF
      {"ONVIF ohne_ereignisse false", [](json& d) { kamera(d, 0)["ohne_ereignisse"] = false; }, ""},
      {"ONVIF leere Texte",
       [](json& d) {
         // For an ONVIF camera these five must be present as texts but may be empty. profil_id is
         // stricter and must not be empty.
         auto& k = kamera(d, 0);
         k["name"] = k["ip"] = k["pfad"] = k["benutzer"] = k["passwort"] = "";
       },
       ""},
      {"ONVIF ohne ip", [](json& d) { kamera(d, 0).erase("ip"); }, KO},
      {"ONVIF ohne passwort", [](json& d) { kamera(d, 0).erase("passwort"); }, KO},
      {"ONVIF ohne pfad", [](json& d) { kamera(d, 0).erase("pfad"); }, KO},
      {"ONVIF ohne profil_id", [](json& d) { kamera(d, 0).erase("profil_id"); }, KO},
      {"ONVIF leere profil_id", [](json& d) { kamera(d, 0)["profil_id"] = ""; }, KO},
      {"ONVIF ohne stream_uri", [](json& d) { kamera(d, 0).erase("stream_uri"); }, KO},
      {"ONVIF name als Zahl", [](json& d) { kamera(d, 0)["name"] = 3; }, KO},
      {"ONVIF ohne port", [](json& d) { kamera(d, 0).erase("port"); }, KP},
      {"ONVIF port 0", [](json& d) { kamera(d, 0)["port"] = 0; }, KP},
      {"ONVIF port 65536", [](json& d) { kamera(d, 0)["port"] = 65536; }, KP},
      {"ONVIF port 65535", [](json& d) { kamera(d, 0)["port"] = 65535; }, ""},
      {"ONVIF port als Text", [](json& d) { kamera(d, 0)["port"] = "80"; }, KP},
      // 15
      {"ID mit Grossbuchstaben", [](json& d) { kamera(d, 1)["id"] = "Stream-1"; }, KID},
      {"ID mit Unterstrich", [](json& d) { kamera(d, 1)["id"] = "stream_1"; }, KID},
      {"ID doppelt", [](json& d) { kamera(d, 1)["id"] = "onvif-abc-1"; }, KID},
      {"doppelte ID vor spaeterem Fehler",
       [](json& d) {
         // Camera 1 repeats an ID and camera 2 is no object. The ID is reported, so one camera is
         // checked completely before the next one is looked at, without a first pass over the
         // types.
         kamera(d, 1)["id"] = "onvif-abc-1";
         d["kameras"].push_back("x");
       },
       KID},
      {"erste Kamera zuerst",
       [](json& d) {
         // The same rule from the front: the port of camera 0 is reported ahead of the missing
         // stream_uri of camera 1.
         kamera(d, 0)["port"] = 0;
         kamera(d, 1).erase("stream_uri");
       },
       KP},
  };
  for (const auto& z : zeilen) {
    json d = gueltig();
    z.aendere(d);
    EXPECT_EQ(meldung([&] { pruefe_koppeldaten(d); }), z.erwartet) << z.wozu;
  }
}

// Integer rules decided on the JSON text as sent: the parser keeps 1e2 and
// 12.0 as reals, which are not integers here.
TEST(Koppeldaten, GanzzahlRegelnAmJsonText) {
  const std::string N = "Koppeldaten ungueltig (Name, Rang oder Nachlauf)";
  const std::string G = "groesse_prozent ausserhalb des erlaubten Bereichs";
  const std::string P = "Kamera-Port ungueltig";
  struct Fall {
    const char* muster;  // a JSON object text with @ for the value
    const char* wert;
    std::string erwartet;
  };
  // Values must fit in a signed 32-bit integer before ranges are looked at. Several rows would
  // look valid after truncation to 32 bits: 4294967297 is 2^32 + 1, 4294967306 gives 10,
  // 4294967336 gives 40 and 4294967376 gives port 80. 18446744073709551615 needs the unsigned
  // 64-bit form, and the 20 nines exceed that too, so the parser stores them as a real.
  const std::vector<Fall> faelle = {
      {R"({"rang": @})", "2147483647", ""},
      {R"({"rang": @})", "-2147483648", ""},
      {R"({"rang": @})", "-0", ""},
      {R"({"rang": @})", "2147483648", N},
      {R"({"rang": @})", "-2147483649", N},
      {R"({"rang": @})", "4294967297", N},
      {R"({"rang": @})", "18446744073709551615", N},
      {R"({"rang": @})", "99999999999999999999", N},
      {R"({"rang": @})", "1e2", N},
      {R"({"rang": @})", "1E2", N},
      {R"({"rang": @})", "2.0", N},
      {R"({"rang": @})", "2.5", N},
      {R"({"rang": @})", "true", N},
      {R"({"rang": @})", "false", N},
      {R"({"rang": @})", "\"2\"", N},
      {R"({"rang": @})", "null", N},
      {R"({"nachlauf_s": @})", "1e1", N},
      {R"({"nachlauf_s": @})", "10.0", N},
      {R"({"nachlauf_s": @})", "true", N},
      {R"({"nachlauf_s": @})", "4294967296", N},
      {R"({"nachlauf_s": @})", "4294967306", N},
      {R"({"groesse_prozent": @})", "30", ""},
      {R"({"groesse_prozent": @})", "\"30\"", G},
      {R"({"groesse_prozent": @})", "true", G},
      {R"({"groesse_prozent": @})", "30.5", G},
      {R"({"groesse_prozent": @})", "30.0", G},
      {R"({"groesse_prozent": @})", "3e1", G},
      {R"({"groesse_prozent": @})", "4294967336", G},
      {R"({"groesse_prozent": @})", "null", G},
      {R"({"kameras": [{"id": "k", "name": "", "ip": "", "pfad": "", "benutzer": "", "passwort": "",
           "profil_id": "p", "stream_uri": "s", "port": @}]})", "80", ""},
      {R"({"kameras": [{"id": "k", "name": "", "ip": "", "pfad": "", "benutzer": "", "passwort": "",
           "profil_id": "p", "stream_uri": "s", "port": @}]})", "80.0", P},
      {R"({"kameras": [{"id": "k", "name": "", "ip": "", "pfad": "", "benutzer": "", "passwort": "",
           "profil_id": "p", "stream_uri": "s", "port": @}]})", "8e1", P},
      {R"({"kameras": [{"id": "k", "name": "", "ip": "", "pfad": "", "benutzer": "", "passwort": "",
           "profil_id": "p", "stream_uri": "s", "port": @}]})", "true", P},
      {R"({"kameras": [{"id": "k", "name": "", "ip": "", "pfad": "", "benutzer": "", "passwort": "",
           "profil_id": "p", "stream_uri": "s", "port": @}]})", "4294967376", P},
  };
  for (const auto& f : faelle) {
    std::string text = f.muster;
    // The value is put in as text before parsing, so spellings such as 1e2, 2.0 and -0 reach the
    // parser unchanged. A pattern must contain the @, as replace() throws when find() comes back
    // empty-handed.
    text.replace(text.find('@'), 1, f.wert);
    json d = gueltig();
    d.update(json::parse(text));  // replaces the named members only
    EXPECT_EQ(meldung([&] { pruefe_koppeldaten(d); }), f.erwartet) << text;
  }
}

TEST(Platzierung, Tabelle) {
  const std::string G = "groesse_prozent ausserhalb des erlaubten Bereichs";
  const std::string M = "mindestens_s ausserhalb des erlaubten Bereichs";
  const std::string H = "hoechstens_s ausserhalb des erlaubten Bereichs";
  const std::string X = "mindestens_s darf hoechstens_s nicht uebersteigen";
  struct Fall {
    const char* text;
    std::string erwartet;
  };
  // The rows touch both ends of the ranges: 20..50 for the size, 0..600 for mindestens_s and
  // 1..3600 for hoechstens_s. nachlauf_s is left alone here, even at 9999. The two times are
  // compared when both are given: hoechstens_s 1 alone passes, although the default for
  // mindestens_s is 15.
  const std::vector<Fall> faelle = {
      {R"({})", ""},
      {R"({"andere": "egal", "nachlauf_s": 9999})", ""},
      {R"({"ecke": "oben-rechts", "groesse_prozent": 20, "mindestens_s": 0, "hoechstens_s": 1})", ""},
      {R"({"ecke": "oben-links", "groesse_prozent": 20, "mindestens_s": 1, "hoechstens_s": 1})", ""},
      {R"({"ecke": "unten-links", "groesse_prozent": 50, "mindestens_s": 600, "hoechstens_s": 3600})", ""},
      {R"({"ecke": "unten-rechts", "mindestens_s": 30, "hoechstens_s": 30})", ""},
      {R"({"mindestens_s": 600})", ""},
      {R"({"hoechstens_s": 1})", ""},
      {R"({"ecke": "mitte"})", "Ecke ungueltig"},
      {R"({"ecke": 3})", "Ecke ungueltig"},
      {R"({"ecke": null})", "Ecke ungueltig"},
      {R"({"ecke": "Unten-Rechts"})", "Ecke ungueltig"},
      {R"({"ecke": "unten-rechts "})", "Ecke ungueltig"},
      {R"({"groesse_prozent": 19})", G},
      {R"({"groesse_prozent": 51})", G},
      {R"({"mindestens_s": -1})", M},
      {R"({"mindestens_s": 601})", M},
      {R"({"hoechstens_s": 0})", H},
      {R"({"hoechstens_s": 3601})", H},
      {R"({"hoechstens_s": null})", H},
      {R"({"mindestens_s": 16, "hoechstens_s": 15})", X},
      // order: corner, then the ranges in their order, then the cross-check
      {R"({"ecke": "mitte", "groesse_prozent": 0})", "Ecke ungueltig"},
      {R"({"hoechstens_s": 0, "groesse_prozent": 0})", G},
      {R"({"hoechstens_s": 0, "mindestens_s": 700})", M},
      {R"({"mindestens_s": 601, "hoechstens_s": 10})", M},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(meldung([&] { pruefe_platzierung(json::parse(f.text)); }), f.erwartet) << f.text;
  // A value that is no object gets the general message, the same as from pruefe_koppeldaten.
  EXPECT_EQ(meldung([&] { pruefe_platzierung(json::array()); }), "Koppeldaten ungueltig");
}

TEST(IstIp, Tabelle) {
  // Covers the lowest and highest value of a part, 0 and 255.
  for (const char* ja : {"0.0.0.0", "192.168.1.20", "255.255.255.255", "10.0.0.1"})
    EXPECT_TRUE(ipv4::gueltig(ja)) << ja;
  // Four decimal parts of ASCII digits are required, with nothing around them. Leading zeros are
  // refused because some parsers read them as octal, so one text could mean two addresses. The row
  // with the Arabic digit is a multi-byte character and must not count as a digit.
  for (const char* nein : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.00", "1.2.3.4.",
                           ".1.2.3", "1..2.3", "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4", "a.b.c.d",
                           "1234.1.1.1", "1.2.3.4\n", "١.2.3.4", "+1.2.3.4", "0x1.2.3.4"})
    EXPECT_FALSE(ipv4::gueltig(nein)) << nein;
}

// The in-memory secret store stands in for the key ring, for each test alone.
class Bauen : public ::testing::Test {
 protected:
  const std::string passwort_tuer = "Tuer-Kennwort-93!";
  const std::string passwort_hof = "Hof-Kennwort-17";

  void SetUp() override {
    // The group key is stored in upper case so that the expected payload, in lower case, shows the
    // conversion. Camera passwords are stored under "kamera:" plus the camera ID. The entry of
    // stream-2 exists but is empty, which differs from a missing entry.
    nutze_geheimnis_speicher(std::map<std::string, std::string>{
        {"gruppe", "0F14324556AE776D8796A5B4C3D2E1F00F14324556AE776D8796A5B4C3D2E1F0"},
        {"kamera:onvif-abc-1", passwort_tuer},
        {"kamera:stream-1", passwort_hof},
        {"kamera:stream-2", ""},
    });
    Kamera tuer;
    tuer.id = "onvif-abc-1";
    tuer.name = "Tür";
    tuer.ip = "192.168.1.20";
    tuer.port = 8080;
    tuer.pfad = "/onvif/device_service";
    tuer.benutzer = "admin";
    tuer.profil_id = "generic";
    tuer.stream_uri = "rtsp://192.168.1.20:554/s1";
    // Stream-only but with ip, port and profil_id set, so these optional members must appear in
    // the payload. pfad is not set and must be left out.
    Kamera hof;
    hof.id = "stream-1";
    hof.name = "Hof";
    hof.ip = "192.168.1.21";
    hof.port = 554;
    hof.profil_id = "reolink";
    hof.stream_uri = "rtsp://192.168.1.21/live";
    hof.ohne_ereignisse = true;
    // Stream-only with neither ip nor port set and an empty profil_id. The payload must omit these
    // members, since an empty profil_id would fail the check.
    Kamera garten;
    garten.id = "stream-2";
    garten.name = "Garten";
    garten.profil_id = "";
    garten.stream_uri = "rtsp://192.168.1.22/live";
    garten.ohne_ereignisse = true;
    konfig.geraet_id = "pc-1";
    konfig.name = "Büro";
    konfig.rang = 1;
    konfig.kameras = {tuer, hof, garten};
    // Used in the payload when the arguments name no follow-up time.
    konfig.platzierung.nachlauf_s = 25;
    args.ip = "192.168.1.50";
    args.name = "Wohnzimmer";
    args.rang = 3;
  }
  // Runs after each test of the fixture, including those that put in a store of their own, so no
  // test's entries carry over to the next.
  void TearDown() override { nutze_geheimnis_speicher(std::nullopt); }

  Konfig konfig;
  KoppelArgs args;
};

TEST_F(Bauen, NutzlastAusKonfigUndSchluesselbund) {
  args.partner = {"192.168.1.50", "192.168.1.60", "192.168.1.61", "192.168.1.60"};
  args.platzierung = Platzierungsangabe{.groesse_prozent = 30, .hoechstens_s = 120};
  const ojson d = baue_koppeldaten(args, konfig, "192.168.1.61", pin_hash("100000"));
  // Compared as text because the member order matters for the sealed bytes. A stream-only camera
  // writes its required members first and then those of ip, port and profil_id that are set. Of
  // the placement, just the two values given in the arguments appear, and nachlauf_s 25 comes from
  // the configuration.
  EXPECT_EQ(koppel_text(d),
            "{\"geraet_name\":\"Wohnzimmer\",\"rang\":3,"
            "\"gruppe\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\","
            "\"partner_ips\":[\"192.168.1.60\",\"192.168.1.61\"],\"nachlauf_s\":25,\"kameras\":["
            "{\"id\":\"onvif-abc-1\",\"name\":\"Tür\",\"ip\":\"192.168.1.20\",\"port\":8080,"
            "\"pfad\":\"/onvif/device_service\",\"benutzer\":\"admin\",\"passwort\":\"Tuer-Kennwort-93!\","
            "\"profil_id\":\"generic\",\"stream_uri\":\"rtsp://192.168.1.20:554/s1\"},"
            "{\"id\":\"stream-1\",\"name\":\"Hof\",\"benutzer\":\"\",\"passwort\":\"Hof-Kennwort-17\","
            "\"stream_uri\":\"rtsp://192.168.1.21/live\",\"ohne_ereignisse\":true,"
            "\"ip\":\"192.168.1.21\",\"port\":554,\"profil_id\":\"reolink\"},"
            "{\"id\":\"stream-2\",\"name\":\"Garten\",\"benutzer\":\"\",\"passwort\":\"\","
            "\"stream_uri\":\"rtsp://192.168.1.22/live\",\"ohne_ereignisse\":true}],"
            "\"groesse_prozent\":30,\"hoechstens_s\":120,\"pin_hash\":\"" +
                pin_hash("100000") + "\"}");
  // It travels: the stick opens the same object.
  EXPECT_EQ(entschluessele(CODE, verschluessele(CODE, d)), json(d));
}

TEST_F(Bauen, PartnerEinmalUndNieDerStickSelbst) {
  args.partner = {"192.168.1.60", "192.168.1.50", "192.168.1.60"};
  EXPECT_EQ(baue_koppeldaten(args, konfig, "192.168.1.60")["partner_ips"], ojson::array({"192.168.1.60"}));
  // Here the address passed as the PC's own equals that of the stick, and it is left out just like
  // an entry of the partner list.
  EXPECT_EQ(baue_koppeldaten(args, konfig, "192.168.1.50")["partner_ips"], ojson::array({"192.168.1.60"}));
  args.partner = {};
  // Without partners the member is an empty array and not absent, as the check requires
  // partner_ips to be there.
  EXPECT_EQ(baue_koppeldaten(args, konfig, std::nullopt)["partner_ips"], ojson::array());
  EXPECT_EQ(baue_koppeldaten(args, konfig, "10.0.0.2")["partner_ips"], ojson::array({"10.0.0.2"}));
}

TEST_F(Bauen, NachlaufUndPlatzierungAusDenArgumenten) {
  // nachlauf_s 0 is a given value and must replace the 25 of the configuration. Code that took
  // zero for "not set" would fail here.
  args.platzierung = Platzierungsangabe{.ecke = "oben-links", .nachlauf_s = 0, .mindestens_s = 5};
  const ojson d = baue_koppeldaten(args, konfig, std::nullopt);
  EXPECT_EQ(d["nachlauf_s"], 0);
  EXPECT_EQ(d["ecke"], "oben-links");
  EXPECT_EQ(d["mindestens_s"], 5);
  EXPECT_FALSE(d.contains("groesse_prozent"));
  EXPECT_FALSE(d.contains("hoechstens_s"));
  // No hash was passed, so the member is missing; writing null instead would be refused by the
  // check.
  EXPECT_FALSE(d.contains("pin_hash"));

  args.platzierung = Platzierungsangabe{};
  EXPECT_FALSE(baue_koppeldaten(args, konfig, std::nullopt).contains("ecke"));
}

TEST_F(Bauen, FehlendeEintraegeUndUngueltigeWerte) {
  // Catches the setup error alone. A KoppeldatenFehler would escape and fail the test, which keeps
  // a missing setup apart from invalid values.
  auto einrichtung = [&](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const EinrichtungsFehler& e) {
      return e.what();
    }
    return "";
  };
  // A stored empty password is a setting, not a gap.
  EXPECT_EQ(baue_koppeldaten(args, konfig, std::nullopt)["kameras"][2]["passwort"], "");

  // Leaves out the entry of stream-1 while the other two cameras keep theirs, so the message must
  // name that very camera.
  nutze_geheimnis_speicher(std::map<std::string, std::string>{{"gruppe", GRUPPE},
                                                               {"kamera:onvif-abc-1", passwort_tuer},
                                                               {"kamera:stream-2", ""}});
  EXPECT_EQ(einrichtung([&] { baue_koppeldaten(args, konfig, std::nullopt); }),
            "Kamera-Passwort fuer stream-1 fehlt im Schluesselbund; 'einrichten pc' erneut ausfuehren");

  // The password of stream-1 is missing here as well, yet the group key is reported: it is looked
  // up before the camera passwords.
  nutze_geheimnis_speicher(std::map<std::string, std::string>{{"kamera:onvif-abc-1", passwort_tuer}});
  EXPECT_EQ(einrichtung([&] { baue_koppeldaten(args, konfig, std::nullopt); }),
            "Kein Gruppenschluessel im Schluesselbund; zuerst 'einrichten pc' ausfuehren");
  // For the group key an empty entry counts as missing, in contrast to a camera password, where
  // empty is a valid value.
  nutze_geheimnis_speicher(std::map<std::string, std::string>{{"gruppe", ""}});
  EXPECT_EQ(einrichtung([&] { baue_koppeldaten(args, konfig, std::nullopt); }),
            "Kein Gruppenschluessel im Schluesselbund; zuerst 'einrichten pc' ausfuehren");

  // The group key is back in the store, so the empty camera list is the sole cause of the error.
  nutze_geheimnis_speicher(std::map<std::string, std::string>{{"gruppe", GRUPPE}});
  konfig.kameras.clear();
  EXPECT_EQ(einrichtung([&] { baue_koppeldaten(args, konfig, std::nullopt); }),
            "Die PC-Konfiguration enthaelt keine Kamera; zuerst 'einrichten pc' ausfuehren");
}

TEST_F(Bauen, PruefungsfehlerSindKeineEinrichtungsfehler) {
  // 55 lies above the limit of 50. Nobody calls the check explicitly here, so the error shows that
  // baue_koppeldaten checks its result before returning it.
  args.platzierung = Platzierungsangabe{.groesse_prozent = 55};
  try {
    baue_koppeldaten(args, konfig, std::nullopt);
    // FAIL() records the failure and returns from the test; it throws nothing, so the handlers
    // below do not take it for an exception.
    FAIL() << "keine Ausnahme";
  } catch (const EinrichtungsFehler&) {
    FAIL() << "Pruefung als Einrichtungsfehler gemeldet";
  } catch (const KoppeldatenFehler& e) {
    EXPECT_STREQ(e.what(), "groesse_prozent ausserhalb des erlaubten Bereichs");
    EXPECT_STREQ(e.art(), "KoppeldatenFehler");
  }
}

// Every failure text around a real payload, with the real secret values.
TEST_F(Bauen, KeinGeheimnisInIrgendeinerMeldung) {
  const std::string pin = pin_hash("100000");
  std::vector<std::string> meldungen;
  // Catches the base class, as the calls below raise errors of the builder, the envelope and the
  // check. A call that throws nothing leaves a marker, which the final loop rejects.
  auto sammle = [&](const std::function<void()>& f) {
    try {
      f();
      meldungen.push_back("(kein Fehler)");
    } catch (const std::exception& e) {
      meldungen.push_back(e.what());
    }
  };
  const KoppelArgs gut = args;
  for (auto aendere : std::vector<std::function<void(KoppelArgs&)>>{
           [](KoppelArgs& a) { a.name = ""; },
           [](KoppelArgs& a) { a.rang = 1LL << 40; },
           [](KoppelArgs& a) { a.platzierung.nachlauf_s = 700; },
           [](KoppelArgs& a) { a.partner = {"999.1.1.1"}; },
           [](KoppelArgs& a) { a.platzierung = Platzierungsangabe{.ecke = "mitte"}; },
           [](KoppelArgs& a) { a.platzierung = Platzierungsangabe{.mindestens_s = 20, .hoechstens_s = 10}; },
       }) {
    // Starts again from the unchanged arguments, so each message comes from one change. The rank
    // of 2^40 does not fit in 32 bits.
    args = gut;
    aendere(args);
    sammle([&] { baue_koppeldaten(args, konfig, std::nullopt, pin); });
  }
  args = gut;
  // The prefix makes the hash invalid while the complete real one is still inside, so a message
  // that quoted the value would be found out.
  sammle([&] { baue_koppeldaten(args, konfig, std::nullopt, "x" + pin); });
  Kamera kaputt = konfig.kameras[0];
  kaputt.port = 0;
  konfig.kameras.push_back(kaputt);
  // The copy gets an ID and a stored password of its own. Without that entry the build would stop
  // at the missing password and not reach the port 0 that this case is about.
  konfig.kameras.back().id = "onvif-abc-2";
  setze_geheimnis("kamera:onvif-abc-2", passwort_tuer);
  sammle([&] { baue_koppeldaten(args, konfig, std::nullopt, pin); });
  // Takes the faulty camera out again, as the build below has to succeed.
  konfig.kameras.pop_back();

  const ojson d = baue_koppeldaten(args, konfig, std::nullopt, pin);
  const Bytes u = verschluessele(CODE, d);
  sammle([&] { entschluessele(ANDERER_CODE, u); });
  const std::string text = koppel_text(d);
  // Three contents around the real payload: cut off before the last brace, followed by a stray
  // bracket, and wrapped in an array. The first two fail in the parser, the third is valid JSON
  // but no object.
  sammle([&] { entschluessele(CODE, versiegle_roh(text.substr(0, text.size() - 1))); });
  sammle([&] { entschluessele(CODE, versiegle_roh(text + "]")); });
  sammle([&] { entschluessele(CODE, versiegle_roh("[" + text + "]")); });
  ojson d2 = d;
  d2["kameras"][0]["passwort"] = passwort_tuer + "\xff";
  sammle([&] { verschluessele(CODE, d2); });
  json d3 = json(d);
  // A number in place of the password gives the text about the ONVIF camera data, which mentions
  // the password as a field but must not show a value.
  d3["kameras"][0]["passwort"] = 5;
  sammle([&] { pruefe_koppeldaten(d3); });

  // 6 changed arguments, the bad hash, the bad port, the wrong code, 3 raw contents, the invalid
  // UTF-8 and the password as a number make 14. A new case has to raise this count.
  ASSERT_EQ(meldungen.size(), 14u);
  for (const auto& m : meldungen) {
    EXPECT_NE(m, "(kein Fehler)");
    // The group key is searched for in both spellings: lower case as sent, and the beginning of
    // the upper-case form as stored.
    for (const std::string& geheim :
         {passwort_tuer, passwort_hof, GRUPPE, std::string("0F14324556AE776D"), pin, HASH_HEX, CODE})
      EXPECT_EQ(m.find(geheim), std::string::npos) << m;
  }
}

// name, nachlauf_s, ecke, groesse_prozent, mindestens_s, hoechstens_s
KoppelEinstellungen ke(std::string name, int nachlauf, std::string ecke, int groesse, int mindestens,
                       int hoechstens) {
  // The members of Platzierung are filled by position and run ecke, size, follow-up time, minimum,
  // maximum. The parameters of this helper put the follow-up time earlier, hence the different
  // order here.
  return {std::move(name), Platzierung{std::move(ecke), groesse, nachlauf, mindestens, hoechstens}};
}

TEST(KoppelEinstellungen, NachDemKoppeln) {
  // Differs from the defaults and from the valid payload in each member, so the origin of a value
  // in the result can be recognised.
  const KoppelEinstellungen gespeichert = ke("Alt", 30, "oben-links", 25, 20, 300);
  struct Fall {
    const char* wozu;
    std::function<void(json&)> aendere;
    // Absent stands for a first pairing, where the defaults fill what the payload leaves out.
    std::optional<KoppelEinstellungen> gespeichert;
    KoppelEinstellungen erwartet;
  };
  // The name comes from the payload. If settings are stored and the payload has no placement
  // member, the stored follow-up time of 30 stays, although the payload says 10; one member such
  // as ecke is enough for the 10 to apply. pin_hash does not count as one. If the new maximum lies
  // below the kept minimum, the minimum follows: a maximum of 10 turns the stored 15 into 10.
  const std::vector<Fall> faelle = {
      {"erste Kopplung ohne Platzierung", [](json&) {}, std::nullopt,
       ke("Küche", 10, "unten-rechts", 40, 15, 600)},
      {"gespeichert, Nutzlast ohne Platzierung", [](json&) {}, gespeichert,
       ke("Küche", 30, "oben-links", 25, 20, 300)},
      {"nur pin_hash", [](json& d) { d["pin_hash"] = pin_hash("100000"); }, gespeichert,
       ke("Küche", 30, "oben-links", 25, 20, 300)},
      {"nur ecke", [](json& d) { d["ecke"] = "unten-links"; }, gespeichert,
       ke("Küche", 10, "unten-links", 25, 20, 300)},
      {"hoechstens unter gespeichertem mindestens", [](json& d) { d["hoechstens_s"] = 10; },
       ke("Alt", 30, "oben-links", 25, 15, 300), ke("Küche", 10, "oben-links", 25, 10, 10)},
      {"nur mindestens ueber Standard-hoechstens", [](json& d) { d["mindestens_s"] = 600; }, std::nullopt,
       ke("Küche", 10, "unten-rechts", 40, 600, 600)},
      {"alles", [](json& d) {
         // With each member given, nothing stored remains. The zeros for the minimum and the
         // follow-up time must be taken as values.
         d["ecke"] = "oben-rechts";
         d["groesse_prozent"] = 50;
         d["mindestens_s"] = 0;
         d["hoechstens_s"] = 3600;
         d["nachlauf_s"] = 0;
       }, gespeichert, ke("Küche", 0, "oben-rechts", 50, 0, 3600)},
  };
  for (const auto& f : faelle) {
    json d = gueltig();
    f.aendere(d);
    EXPECT_EQ(einstellungen_nach_koppeln(d, f.gespeichert), f.erwartet) << f.wozu;
  }
  // An invalid payload is refused even though stored settings exist; the stored name does not step
  // in for the missing one.
  json kaputt = gueltig();
  kaputt.erase("geraet_name");
  EXPECT_THROW(einstellungen_nach_koppeln(kaputt, gespeichert), KoppeldatenFehler);
}

}  // namespace
}  // namespace tarnello
