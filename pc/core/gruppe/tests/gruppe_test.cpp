/*
 * Checks how a group turns a JSON message into a sealed packet, which packets it opens or drops,
 * and how it recognises a repeated one. The text has one fixed form, so equal message, time and
 * nonce must give equal bytes; the tests pass in time and nonce to compare exactly. Helpers use
 * the bare cipher to build and read packets outside the group's own checks. Accepted packets
 * change a group's replay memory, so the order of calls within a test matters. The last part lets
 * a Node.js script seal and open the same messages and compares both sides.
 */
#include "core/gruppe/gruppe.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/basis/krypto.h"
#include "core/basis/log.h"

namespace tarnello {
namespace {

using json = nlohmann::json;

const double T0 = 1700000000.0;  // exactly representable, and so is T0 * 1000

Bytes schluessel_a() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}
// Twelve equal bytes, so different values of x give different nonces and a test can tell at a
// glance which one a packet carries.
Bytes nonce_aus(std::uint8_t x) { return Bytes(12, x); }

// A packet with any plaintext, sealed correctly, to reach the checks after
// decryption.
Bytes roh(const Gruppe& g, const Bytes& k, std::string_view text, const Bytes& nonce) {
  // The 11 head bytes, three of mark and version and eight of group id, stand in clear at the
  // front and also go into the encryption. Opening must pass in the same bytes, or the tag check
  // fails.
  std::string kopf = "DP1";
  kopf.append(g.id.begin(), g.id.end());
  Bytes p(kopf.begin(), kopf.end());
  p.insert(p.end(), nonce.begin(), nonce.end());
  Bytes c = aes_gcm_verschluessele(k, nonce, kopf, text);
  p.insert(p.end(), c.begin(), c.end());
  return p;
}

// Reads a packet by its fixed offsets: head in bytes 0 to 10, nonce in 11 to 22, then cipher text
// with tag. It looks at neither time nor replay memory, so a packet can be read here repeatedly
// without affecting a later entpacke. The packet must have at least 23 bytes, since the offsets
// are not checked.
std::string klartext(const Gruppe& g, const Bytes& k, const Bytes& p) {
  std::string kopf(p.begin(), p.begin() + 11);
  Bytes nonce(p.begin() + 11, p.begin() + 23);
  auto k2 = aes_gcm_entschluessele(k, nonce, kopf, p.data() + 23, p.size() - 23);
  // A failed tag check yields a text that is not JSON, so it cannot equal an expected message by
  // accident.
  return k2 ? als_text(*k2) : "<kaputt>";
}

TEST(Gruppe, SchluesselLaengeUndGruppenId) {
  for (std::size_t n : {0u, 31u, 33u}) {
    try {
      Gruppe g(Bytes(n, 1));
      ADD_FAILURE() << n;
    } catch (const GruppenFehler& e) {
      EXPECT_STREQ(e.what(), "Gruppenschluessel muss 32 Byte haben");
    }
  }
  Gruppe a(schluessel_a()), b(schluessel_a()), c(Bytes(32, 7));
  ASSERT_EQ(a.id.size(), 8u);
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, c.id);
  // SHA-256 of the label followed by the key bytes 00..1f, computed apart.
  std::string ein = "tarnello-gruppe";
  // Appending single characters keeps the zero byte of the key; appending it as a C string would
  // stop there.
  for (int i = 0; i < 32; ++i) ein += static_cast<char>(i);
  // Sixteen hex digits are the first 8 bytes of the hash, which is the whole group id.
  EXPECT_EQ(hex(a.id), hex(sha256(ein)).substr(0, 16));

  Bytes n1 = Gruppe::neuer_schluessel(), n2 = Gruppe::neuer_schluessel();
  EXPECT_EQ(n1.size(), 32u);
  EXPECT_NE(n1, n2);
}

TEST(Gruppe, VerpackenIstBeiGleicherNonceBytegleich) {
  int gezogen = 0;
  Gruppe::Quellen q;
  // Each draw returns a nonce filled with the number of the draw, so the test can count the draws
  // and also see which one ended up in a packet.
  q.zufall = [&](std::size_t n) { return Bytes(n, static_cast<std::uint8_t>(++gezogen)); };
  q.uhr = [] { return T0; };
  Gruppe g(schluessel_a(), q);
  json m = {{"typ", "hallo"}, {"id", "pc-1"}};
  Bytes a = g.verpacke(m, T0, nonce_aus(9)), b = g.verpacke(m, T0, nonce_aus(9));
  EXPECT_EQ(a, b);
  // A nonce passed in must be used as it is, without drawing another one from the source.
  EXPECT_EQ(gezogen, 0);
  Bytes c = g.verpacke(m), d = g.verpacke(m);  // nonces from the injected source
  EXPECT_EQ(gezogen, 2);
  EXPECT_NE(c, d);
  // The first draw fills its nonce with ones. This also fixes the place of the nonce, right behind
  // the 11 head bytes.
  EXPECT_EQ(Bytes(c.begin() + 11, c.begin() + 23), nonce_aus(1));
  // 23 bytes of head and nonce, cipher text as long as the plain text, and a 16 byte tag.
  EXPECT_EQ(a.size(), 23 + klartext(g, schluessel_a(), a).size() + 16);
  EXPECT_EQ(std::string(a.begin(), a.begin() + 3), "DP1");
  EXPECT_EQ(Bytes(a.begin() + 3, a.begin() + 11), g.id);

  Gruppe echt(schluessel_a());
  // With the default source the same message at the same time must still get a fresh nonce;
  // AES-GCM loses its protection when a nonce repeats under one key.
  EXPECT_NE(echt.verpacke(m, T0), echt.verpacke(m, T0));
}

TEST(Gruppe, ZeitstempelUndFesteForm) {
  Gruppe g(schluessel_a());
  // The caller's `t` is replaced; the node passes (t + 0.5) / 1000.
  json m = {{"t", 5}, {"name", "K\xc3\xbc" "che"}, {"seit_s", 12.0}, {"a", {{"z", 1}, {"b", -2}}}};
  // The added half millisecond keeps the division and the later multiplication by 1000 away from a
  // whole number. About 1700000000123.5 is cut to 1700000000123, while a value just below the
  // whole number would end in 122.
  Bytes p = g.verpacke(m, (1700000000123.0 + 0.5) / 1000.0, nonce_aus(1));
  EXPECT_EQ(klartext(g, schluessel_a(), p),
            R"({"a":{"b":-2,"z":1},"name":"K\u00fcche","seit_s":12.0,"t":1700000000123})");
  // Truncation toward zero, also before the epoch.
  EXPECT_EQ(json::parse(klartext(g, schluessel_a(), g.verpacke(json::object(), 1.9999, nonce_aus(1))))["t"], 1999);
  // -1.9999 s is -1999.9 ms and becomes -1999; rounding down would give -2000.
  EXPECT_EQ(json::parse(klartext(g, schluessel_a(), g.verpacke(json::object(), -1.9999, nonce_aus(1))))["t"], -1999);

  auto offen = g.entpacke(p, 1700000000.0);
  ASSERT_TRUE(offen);
  // The literal is split because a hex escape takes in every hex digit that follows, and the c of
  // the next part is one.
  EXPECT_EQ((*offen)["name"], "K\xc3\xbc" "che");
  EXPECT_TRUE((*offen)["seit_s"].is_number_float());
  EXPECT_EQ((*offen)["t"], 1700000000123LL);
}

TEST(Gruppe, VerpackenLehntFehlerhaftesAb) {
  Gruppe g(schluessel_a());
  log::Mitschnitt mit;
  const std::string geheim = hex(schluessel_a());
  // Expects the exact message and makes sure that the key, written as hex, does not appear in it.
  // A call that does not throw is reported under the text it should have given.
  auto wirft = [&](const json& m, const std::optional<Bytes>& n, const char* text) {
    try {
      g.verpacke(m, T0, n);
      ADD_FAILURE() << text;
    } catch (const GruppenFehler& e) {
      EXPECT_STREQ(e.what(), text);
      EXPECT_EQ(std::string(e.what()).find(geheim), std::string::npos);
    }
  };
  wirft(json::object(), Bytes(11, 0), "Nonce muss 12 Byte haben");
  wirft(json::object(), Bytes(13, 0), "Nonce muss 12 Byte haben");
  wirft(json::array(), std::nullopt, "Nachricht muss ein JSON-Objekt sein");
  wirft(json{{"name", "\xff"}}, std::nullopt, "Nachricht enthaelt Text, der kein UTF-8 ist");
  // The bytes c0 80 are an overlong form of the zero character, which UTF-8 forbids. Here they
  // stand in a key, so names must be checked as well as values.
  wirft(json{{"\xc0\x80", 1}}, std::nullopt, "Nachricht enthaelt Text, der kein UTF-8 ist");
  EXPECT_EQ(mit.alles().find(geheim), std::string::npos);
}

TEST(Kanonisch, Tabelle) {
  struct Fall {
    json wert;
    const char* text;
  };
  // The rows mark the borders of the number form: 1e14 is still written out while 1e15 takes an
  // exponent, and 0.0001 is written out while 1e-5 is not. Whole reals keep their .0, so they stay
  // reals when read again. In the last row the keys follow their UTF-8 bytes: U+FF01 (ef bc 81)
  // comes before the emoji (f0 9f 98 80), although UTF-16 units, starting with d83d, would put the
  // emoji first.
  const Fall faelle[] = {
      {12.0, "12.0"},
      {2.5, "2.5"},
      {1e21, "1e+21"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e14, "100000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1e+15"},
      {1234567890123456.0, "1.234567890123456e+15"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-8.48162069870304e+18, "-8.48162069870304e+18"},  // Grisu2 gives one digit more
      {std::nan(""), "null"},
      {-5, "-5"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json(-9223372036854775807LL - 1), "-9223372036854775808"},
      {true, "true"},
      {nullptr, "null"},
      {"a/\"\\\b\f\n\r\t\x01\x1f\x7f~", R"("a/\"\\\b\f\n\r\t\u0001\u001f\u007f~")"},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", R"("\u00e4\u20ac\ud83d\ude00")"},
      {json::parse(R"({"b":[1,{"y":2,"x":[]}],"a":{},"\uff01":1,"\ud83d\ude00":2,"B":3})"),
       R"({"B":3,"a":{},"b":[1,{"x":[],"y":2}],"\uff01":1,"\ud83d\ude00":2})"},
  };
  for (const auto& f : faelle) EXPECT_EQ(detail::kanonisch(f.wert), f.text) << f.text;
}

TEST(Kanonisch, WieNlohmannNurMitKuerzestenZiffern) {
  // The fixed seed gives the same sequence on each run, so a failing number can be found again.
  std::mt19937_64 r(42);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t b = r();
    double d;
    // Random bits taken as a double cover the whole range of exponents, tiny and huge values
    // included. Infinities and NaN are skipped below, as JSON has no number for them.
    std::memcpy(&d, &b, 8);
    if (!std::isfinite(d)) continue;
    const std::string k = detail::kanonisch(d), n = json(d).dump(-1, ' ', true);
    // Three rules for each finite number: reading the text gives the same double back, the text is
    // no longer than nlohmann's, and a point or exponent keeps it from being read as an integer.
    ASSERT_EQ(std::strtod(k.c_str(), nullptr), d) << k;
    ASSERT_LE(k.size(), n.size()) << k << " " << n;
    ASSERT_TRUE(k.find_first_of(".e") != std::string::npos || k == "null") << k;
  }
  // Apart from the digits of reals, the form is nlohmann's own.
  json doc = json::parse(R"({"z":[true,false,null,-1,2,"x\u0000\u00ff\ud800\udc00"],
                             "m":{"k":"\u2028","a":{"q":[[]]}},"":0})");
  // One ASCII character per value, control characters included, so the text stays valid UTF-8.
  // Repeated keys just overwrite the earlier value.
  for (int i = 0; i < 300; ++i) doc["k" + std::to_string(r() % 1000)] = std::string(1, char(r() % 128));
  EXPECT_EQ(detail::kanonisch(doc), doc.dump(-1, ' ', true));
  // For these values nlohmann already finds the shortest digits, so both texts must agree exactly.
  for (double d : {12.0, 2.5, 1e21, -0.0, 0.1, 1e-5, 1e15}) EXPECT_EQ(detail::kanonisch(d), json(d).dump(-1, ' ', true));
}

// Every defective packet is dropped and leaves the replay memory as it was.
TEST(Gruppe, DefektePaketeWerdenStillVerworfen) {
  const Bytes k = schluessel_a();
  Gruppe g(k);
  const json m = {{"typ", "ereignis"}};
  // The cut and flipped copies below come from this packet. It is not opened until the end,
  // because an accepted packet would be remembered and the memory could no longer be expected
  // empty.
  const Bytes gut = g.verpacke(m, T0, nonce_aus(1));
  Gruppe fremd(Bytes(32, 9));
  auto t_text = [](long long ms) { return "{\"t\":" + std::to_string(ms) + "}"; };
  std::string tief = "{\"t\":1700000000000,\"x\":";
  // The brackets are balanced, so the text is valid JSON and only its depth of more than 70 levels
  // can be the reason to drop it.
  for (int i = 0; i < 70; ++i) tief += "[";
  for (int i = 0; i < 70; ++i) tief += "]";
  tief += "}";

  struct Fall {
    const char* name;
    Bytes paket;
  };
  // The cases follow the layers of a packet: length, head, group, tag, JSON text, type of t and
  // time window. 38 bytes are one less than the 39 that head, nonce and tag need without any text.
  // The cases made with roh carry a valid tag, so they reach the checks behind decryption. The
  // largest unsigned and smallest signed t matter because a plain 64 bit difference to the current
  // time could overflow.
  std::vector<Fall> faelle = {
      {"leer", {}},
      {"38 Byte", Bytes(gut.begin(), gut.begin() + 38)},
      {"fremde Kennung", [&] { Bytes p = gut; p[0] = 'X'; return p; }()},
      {"andere Version", [&] { Bytes p = gut; p[2] = '2'; return p; }()},
      {"fremde Gruppe", fremd.verpacke(m, T0, nonce_aus(1))},
      {"Gruppen-Id veraendert", [&] { Bytes p = gut; p[10] ^= 1; return p; }()},
      {"gekuerzt", Bytes(gut.begin(), gut.end() - 1)},
      {"kein JSON", roh(g, k, "{\"t\":1700000000000", nonce_aus(2))},
      {"kein UTF-8", roh(g, k, "{\"t\":1700000000000,\"n\":\"\xff\"}", nonce_aus(2))},
      {"Surrogat allein", roh(g, k, "{\"t\":1700000000000,\"n\":\"\\ud800\"}", nonce_aus(2))},
      {"zwei Texte", roh(g, k, "{\"t\":1700000000000}{}", nonce_aus(2))},
      {"Feld", roh(g, k, "[1700000000000]", nonce_aus(2))},
      {"null", roh(g, k, "null", nonce_aus(2))},
      {"Text", roh(g, k, "\"t\"", nonce_aus(2))},
      {"zu tief", roh(g, k, tief, nonce_aus(2))},
      {"ohne t", roh(g, k, "{\"typ\":\"hallo\"}", nonce_aus(2))},
      {"t wahr", roh(g, k, "{\"t\":true}", nonce_aus(2))},
      {"t reell", roh(g, k, "{\"t\":1700000000000.0}", nonce_aus(2))},
      {"t Text", roh(g, k, "{\"t\":\"1700000000000\"}", nonce_aus(2))},
      {"t riesig", roh(g, k, "{\"t\":18446744073709551615}", nonce_aus(2))},
      {"t jenseits 64 Bit", roh(g, k, "{\"t\":1700000000000000000000000}", nonce_aus(2))},
      {"t kleinstes", roh(g, k, "{\"t\":-9223372036854775808}", nonce_aus(2))},
      {"30001 ms zu alt", roh(g, k, t_text(1700000000000 - 30001), nonce_aus(2))},
      {"30001 ms voraus", roh(g, k, t_text(1700000000000 + 30001), nonce_aus(2))},
  };
  // Every length up to 100 bytes: cut-off copies of a real packet and the
  // same lengths of noise that starts with a valid head.
  std::mt19937 zufall(7);
  for (std::size_t n = 0; n <= 100; ++n) {
    if (n < gut.size()) faelle.push_back({"abgeschnitten", Bytes(gut.begin(), gut.begin() + n)});
    // Up to 11 bytes this is only the valid head; from there on random bytes stand where nonce,
    // cipher text and tag belong.
    Bytes rauschen(gut.begin(), gut.begin() + std::min<std::size_t>(n, 11));
    while (rauschen.size() < n) rauschen.push_back(static_cast<std::uint8_t>(zufall()));
    faelle.push_back({"Rauschen", rauschen});
  }
  // Nesting far beyond any limit, correctly sealed, must not exhaust the stack.
  std::string sehr_tief = "{\"t\":1700000000000,\"x\":";
  sehr_tief += std::string(100000, '[') + std::string(100000, ']') + "}";
  faelle.push_back({"100000 Ebenen", roh(g, k, sehr_tief, nonce_aus(3))});
  faelle.push_back({"100000 Objekte", roh(g, k, std::string(100000, '{'), nonce_aus(3))});
  // Any flipped bit of nonce, cipher text or tag fails the tag check.
  for (std::size_t i = 11; i < gut.size(); ++i)
    for (int bit : {0, 7}) {
      Bytes p = gut;
      // Bits 0 and 7 are the lowest and highest of each byte.
      p[i] ^= static_cast<std::uint8_t>(1 << bit);
      faelle.push_back({"Bit gekippt", p});
    }
  for (const auto& f : faelle) {
    EXPECT_FALSE(g.entpacke(f.paket, T0)) << f.name;
    // Checked after each case because all share one group: a single accepted packet would leave an
    // entry and show up at once. It would also hide later cases that use the same nonce.
    EXPECT_EQ(g.gedaechtnis_groesse(), 0u) << f.name;
  }
  // The intact packet still opens, once.
  EXPECT_TRUE(g.entpacke(gut, T0));
  // The damaged copies with the same nonce must not have used up the intact packet. Its first
  // opening succeeds, the second is a repeat and adds no entry.
  EXPECT_FALSE(g.entpacke(gut, T0));
  EXPECT_EQ(g.gedaechtnis_groesse(), 1u);
  EXPECT_FALSE(g.entpacke(gut, std::nan("")));
}

TEST(Gruppe, ZeitfensterIstEinschliesslich) {
  const Bytes k = schluessel_a();
  Gruppe g(k);
  std::uint8_t n = 1;
  // Both edges of 30000 ms still count as inside; the values one millisecond further out are among
  // the defective packets above.
  for (long long d : {-30000LL, 30000LL, 0LL, -29999LL}) {
    // Each packet gets its own nonce, so a refusal here can only come from the time and not from
    // the replay memory.
    Bytes p = roh(g, k, "{\"t\":" + std::to_string(1700000000000 + d) + "}", nonce_aus(n++));
    EXPECT_TRUE(g.entpacke(p, T0)) << d;
  }
  // Nested values, reals and escapes written by another sender open as well.
  Bytes p = roh(g, k, "{\"t\":1700000000000,\"x\":{\"y\":[1.5,\"\\ud83d\\ude00\"]}}", nonce_aus(n++));
  EXPECT_TRUE(g.entpacke(p, T0));
}

TEST(Gruppe, WiederholungsgedaechtnisAltertAufDerWanduhr) {
  const Bytes k = schluessel_a();
  double uhr = T0;
  Gruppe::Quellen q;
  // The clock reads the local variable by reference, so a later assignment moves the time for the
  // group without waiting.
  q.uhr = [&] { return uhr; };
  Gruppe g(k, q);
  const json m = {{"typ", "ereignis"}};
  const Bytes a = g.verpacke(m, T0, nonce_aus(1));
  EXPECT_TRUE(g.entpacke(a));
  EXPECT_FALSE(g.entpacke(a));                       // unicast copy of the multicast packet
  EXPECT_TRUE(g.entpacke(g.verpacke(m, T0, nonce_aus(2))));  // same sender, new nonce
  EXPECT_EQ(g.gedaechtnis_groesse(), 2u);

  uhr = T0 + 60;  // exactly 60 s old: still remembered
  EXPECT_TRUE(g.entpacke(g.verpacke(m, uhr, nonce_aus(3))));
  EXPECT_EQ(g.gedaechtnis_groesse(), 3u);
  uhr = T0 + 60.5;
  EXPECT_TRUE(g.entpacke(g.verpacke(m, uhr, nonce_aus(4))));
  // The two entries from T0 are now 60.5 s old and go when the new packet is accepted. What
  // remains is the one from T0 + 60 and the new one.
  EXPECT_EQ(g.gedaechtnis_groesse(), 2u);
  // The old packet does not come back: it is outside the window by now.
  EXPECT_FALSE(g.entpacke(a));

  // The wall clock is set back an hour: what lies an hour ahead cannot pass
  // the window again and is forgotten at the next accepted packet.
  uhr = T0 - 3600;
  EXPECT_TRUE(g.entpacke(g.verpacke(m, uhr, nonce_aus(5))));
  EXPECT_EQ(g.gedaechtnis_groesse(), 1u);
}

TEST(Gruppe, ParallelesOeffnenNimmtJedesPaketGenauEinmal) {
  const Bytes k = schluessel_a();
  Gruppe g(k);
  std::vector<Bytes> pakete;
  for (int i = 0; i < 200; ++i) {
    Bytes n(12, 0);
    // The number i is spread over two bytes, low byte first, so the nonces stay distinct even
    // beyond 255 packets.
    n[0] = static_cast<std::uint8_t>(i);
    n[1] = static_cast<std::uint8_t>(i >> 8);
    pakete.push_back(g.verpacke({{"i", i}}, T0, n));
  }
  // Four threads make 800 attempts on 200 packets, so 600 must be refused. A check and an entry
  // that were not one step would let two threads accept the same packet and push the count above
  // 200. All times are T0, so neither the window nor ageing plays a part.
  std::atomic<int> angenommen{0};
  std::vector<std::thread> t;
  for (int w = 0; w < 4; ++w)
    t.emplace_back([&] {
      for (const auto& p : pakete)
        if (g.entpacke(p, T0)) ++angenommen;
      // sealing at the same time is allowed too
      (void)g.verpacke({{"x", 1}}, T0);
    });
  // The threads hold references to locals of this test, so they must end before the results are
  // read and the locals go away.
  for (auto& x : t) x.join();
  EXPECT_EQ(angenommen.load(), 200);
  EXPECT_EQ(g.gedaechtnis_groesse(), 200u);
}

// ---- the same format read a second time, independently, in JavaScript ----
// (with Debian's node, a Linux program: not from a Windows test program)
#ifndef _WIN32

extern "C" char** environ;

// Runs node on the checking script with `eingabe` as standard input; the
// output lines, or absent when node could not run or failed.
std::optional<std::vector<std::string>> gegenprobe(const std::string& eingabe) {
  namespace fs = std::filesystem;
  const fs::path skript = fs::path(TARNELLO_QUELLE) / "tests/fixtures/gruppe_gegenprobe.js";
  std::string ein_name = (fs::temp_directory_path() / "gegenprobe-ein-XXXXXX").string();
  std::string aus_name = (fs::temp_directory_path() / "gegenprobe-aus-XXXXXX").string();
  // mkstemp writes the chosen name over the X characters in place, so both strings then hold the
  // real file names used below.
  int ein = mkstemp(ein_name.data()), aus = mkstemp(aus_name.data());
  if (ein < 0 || aus < 0) return std::nullopt;
  ::close(aus);
  // A short write counts as failure, as the script would otherwise check only part of the input.
  bool ok = ::write(ein, eingabe.data(), eingabe.size()) == static_cast<ssize_t>(eingabe.size());
  ::close(ein);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Files stand in for standard input and output, so neither process can block on a full pipe.
  // Standard error is left alone, and messages from node appear in the test output.
  posix_spawn_file_actions_addopen(&fa, 0, ein_name.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, aus_name.c_str(), O_WRONLY | O_TRUNC, 0);
  std::string prog = "node", pfad = skript.string();
  char* argv[] = {prog.data(), pfad.data(), nullptr};
  pid_t pid = -1;
  // After a failed write node is not started. posix_spawnp returns an error number directly, with
  // 0 for success, and searches PATH for the program.
  ok = ok && posix_spawnp(&pid, "node", &fa, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // Waits only if the start succeeded; with pid still at -1, waitpid would wait for any child of
  // the process.
  if (ok) ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::vector<std::string> zeilen;
  std::ifstream f(aus_name);
  for (std::string z; std::getline(f, z);) zeilen.push_back(z);
  fs::remove(ein_name);
  fs::remove(aus_name);
  // The result is judged only after both files are removed, so a failed run of node leaves none
  // behind.
  if (!ok) return std::nullopt;
  return zeilen;
}

TEST(Gegenprobe, BeideSeitenVersiegelnGleichUndOeffnenDieFremdenPakete) {
  const Bytes k = schluessel_a();
  const double jetzt = 1700000000.1235;
  // The messages hold what two languages easily write differently: reals without a fraction, which
  // JavaScript would shorten from 12.0 to 12, integers beyond 2^53, -0.0, control characters, and
  // keys whose order differs between UTF-8 and UTF-16. The t of 42 must be replaced by the time.
  const std::vector<json> nachrichten = {
      json::parse(R"({"typ":"hallo","id":"pc-1","name":"K\u00fcche","rang":-3,"wach":true,
                      "erreicht":["kamera-1","t\u00fcr"],"rollen":{"kamera-1":"fragt"}})"),
      json::parse(R"({"typ":"ereignis","kamera":"hof","bewegung":true,"anlass":"person",
                      "seit_s":12.0,"z":2.5,"id":"tv-\ud83d\udcfa","t":42})"),
      json::parse(R"({"steuer":"\u0000\u0001\u001f\u007f\b\f\n\r\t\"\\/","\uff01":1,"\ud83d\ude00":2,
                      "~":3,"A":{"c":{"b":[{"z":null,"y":false}],"a":[]}}})"),
      json{{"reell", {0.1, -0.0, 1e21, 1e-7, 1e15, 123456789012345.0, 0.0001, 5e-324,
                      1.7976931348623157e308, -8.48162069870304e+18, -2.5}},
           {"ganz", {json(-1), json(0), json(-9223372036854775807LL - 1), json(18446744073709551615ULL)}}},
      json::object(),
  };
  const std::string kh = hex(k);
  std::ostringstream ein;
  std::vector<Bytes> eigene;
  char jetzt_text[32];
  // Four decimals give 1700000000.1235, so the script reads the same time; cut to milliseconds,
  // both sides arrive at 1700000000123.
  std::snprintf(jetzt_text, sizeof jetzt_text, "%.4f", jetzt);
  Gruppe g(k);
  for (std::size_t i = 0; i < nachrichten.size(); ++i) {
    const Bytes n = nonce_aus(static_cast<std::uint8_t>(i + 1));
    // Raw UTF-8 input, so the other side does its own escaping.
    ein << "seal " << kh << ' ' << hex(n) << ' ' << jetzt_text << ' ' << nachrichten[i].dump() << '\n';
    eigene.push_back(g.verpacke(nachrichten[i], jetzt, n));
  }
  // The order of the input lines fixes the order of the answers. With five messages, answers 0 to
  // 4 are sealed packets, 5 to 9 opened texts, and 10 and 11 belong to the two packets that must
  // be refused.
  for (const auto& p : eigene) ein << "open " << kh << ' ' << jetzt_text << ' ' << hex(p) << '\n';
  Bytes kaputt = eigene[0];
  // The last byte belongs to the tag, so this copy must fail the tag check.
  kaputt.back() ^= 1;
  ein << "open " << kh << ' ' << jetzt_text << ' ' << hex(kaputt) << '\n';
  ein << "open " << kh << ' ' << "1700000031" << ' ' << hex(eigene[0]) << '\n';  // 30.8765 s later

  auto aus = gegenprobe(ein.str());
  ASSERT_TRUE(aus) << "node must be installed (scripts/install-deps)";
  ASSERT_EQ(aus->size(), 2 * nachrichten.size() + 2);
  // A second group with the same key opens the packets, which shows that the key alone is enough
  // and no state of the sealing group is needed.
  Gruppe empfaenger(k);
  for (std::size_t i = 0; i < nachrichten.size(); ++i) {
    const std::string& js_paket = (*aus)[i];
    EXPECT_EQ(js_paket, hex(eigene[i])) << "Nachricht " << i << ": " << klartext(g, k, eigene[i]);
    auto bytes = von_hex(js_paket);
    ASSERT_TRUE(bytes);
    auto offen = empfaenger.entpacke(*bytes, jetzt);
    ASSERT_TRUE(offen) << i;
    // Apart from t, which is set when sealing, the opened message must equal the one put in.
    json erwartet = nachrichten[i];
    erwartet["t"] = 1700000000123LL;
    EXPECT_EQ(*offen, erwartet) << i;
    // What the other side opened from our packet, written in its fixed form.
    EXPECT_EQ((*aus)[nachrichten.size() + i], klartext(g, k, eigene[i])) << i;
  }
  // The script answers a refused packet with a dash: first the one with the changed tag, then the
  // one that is too old.
  EXPECT_EQ((*aus)[2 * nachrichten.size()], "-");
  EXPECT_EQ((*aus)[2 * nachrichten.size() + 1], "-");
}
#endif

}  // namespace
}  // namespace tarnello
