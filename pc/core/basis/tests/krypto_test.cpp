/*
 * Compares the hex, base64, digest, PBKDF2 and AES-GCM functions with fixed expected values, then
 * feeds them damaged input. Decoders and decryption report bad input as an absent result, while
 * encryption with a wrong key or nonce size and a random bound of zero throw Fehler. The random
 * functions have no expected values, so their sizes, ranges and spread are checked instead.
 * AES-GCM vectors are kept as hex and pass through the hex decoder first, so a fault there also
 * shows up in the cipher tests.
 */
#include "core/basis/krypto.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/basis/fehler.h"

namespace tarnello {
namespace {

using namespace std::string_literals;

// Malformed hex records a failure but does not stop the test: the caller gets empty bytes, so an
// empty optional is never dereferenced.
Bytes aus_hex(std::string_view s) {
  auto b = von_hex(s);
  EXPECT_TRUE(b) << s;
  return b ? *b : Bytes{};
}

TEST(Hex, BeideRichtungen) {
  EXPECT_EQ(hex(Bytes{}), "");
  EXPECT_EQ(hex(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  EXPECT_EQ(von_hex(""), Bytes{});
  EXPECT_EQ(von_hex("000fa5ff"), (Bytes{0x00, 0x0f, 0xa5, 0xff}));
  EXPECT_EQ(von_hex("DEADbeef"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  // Odd lengths, a bad digit in either half of a byte, and the blanks, prefix and sign that a
  // lenient number parser would let through.
  for (std::string_view falsch : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "\xC3\xA4"})
    EXPECT_FALSE(von_hex(falsch)) << falsch;
  // Four characters with a NUL as the third, so the length is even and only the digit check can
  // refuse it. The literal is split because \0 followed directly by 0 would be read as one octal
  // escape; the s suffix keeps what follows the NUL.
  EXPECT_FALSE(von_hex("00\0" "0"s));
}

TEST(Base64, Referenzwerte) {
  // RFC 4648, section 10
  const std::vector<std::pair<std::string, std::string>> faelle = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xff\xef\x00"s, "/+8A"},
  };
  for (const auto& [klar, kodiert] : faelle) {
    EXPECT_EQ(base64(klar), kodiert);
    // The last pair reaches both special characters and a zero byte: ff ef 00 splits into the
    // six-bit values 63, 62, 60, 0, which are / + 8 A.
    EXPECT_EQ(von_base64(kodiert), klar) << kodiert;
  }
}

TEST(Base64, MaengelSindAbwesend) {
  for (std::string_view falsch :
       {"Zg=", "Zg", "Z", "Zm9vY", "Zg==\n", " Zg==", "Zg ==", "Z===", "====", "=Zg=", "Zg=a",
        "Zm=v", "Zg==Zg==", "Zm9v-_==", "Zm9v\xC3\xA4==", "Zm\xC3\xA4", "Zm.v", "Zm9v\r\n"})
    EXPECT_FALSE(von_base64(falsch)) << falsch;
  // Eight characters, a multiple of four, so the length alone gives no reason to refuse the NULs.
  EXPECT_FALSE(von_base64("Zm9v\0\0\0\0"s));
}

TEST(Pruefsummen, Referenzwerte) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231, test case 2
  EXPECT_EQ(hex(hmac_sha256(als_bytes("Jefe"), "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // empty key and message, computed with Python's hmac
  EXPECT_EQ(hex(hmac_sha256(Bytes{}, "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Pbkdf2, Referenzwerte) {
  // RFC 7914, section 11, and Python's hashlib.pbkdf2_hmac
  EXPECT_EQ(hex(pbkdf2_sha256("password", als_bytes("salt"), 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  // The arguments after the salt are the iteration count and the output length in bytes; 32 bytes
  // give the 64 hex digits expected.
  EXPECT_EQ(hex(pbkdf2_sha256("password", als_bytes("salt"), 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  EXPECT_EQ(hex(pbkdf2_sha256("", als_bytes("salt"), 2, 32)),
            "62384466264daadc4144018c6bd864648272b34da8980d31521ffcce92ae003b");
}

TEST(GleichKonstant, Faelle) {
  EXPECT_TRUE(gleich_konstant("", ""));
  EXPECT_TRUE(gleich_konstant("abc", "abc"));
  EXPECT_TRUE(gleich_konstant("a\0b"s, "a\0b"s));
  // The strings differ only behind the NUL, so a comparison that stopped there would call them
  // equal.
  EXPECT_FALSE(gleich_konstant("a\0b"s, "a\0c"s));
  EXPECT_FALSE(gleich_konstant("abc", "abd"));
  EXPECT_FALSE(gleich_konstant("abc", "Abc"));
  EXPECT_FALSE(gleich_konstant("abc", "ab"));
  EXPECT_FALSE(gleich_konstant("", "a"));
}

TEST(Zufall, BytesUndZahlen) {
  EXPECT_TRUE(zufall_bytes(0).empty());
  EXPECT_EQ(zufall_bytes(32).size(), 32u);
  // Two equal draws of 32 bytes have a chance of 1 in 2^256, so a failure means the generator
  // repeats itself.
  EXPECT_NE(zufall_bytes(32), zufall_bytes(32));
  EXPECT_EQ(zufall_zahl(1), 0u);
  // The bound is exclusive: 1 leaves only 0, and 0 leaves no value to return.
  EXPECT_THROW(zufall_zahl(0), Fehler);
  std::set<std::uint64_t> gesehen;
  // With even odds, the chance that 2000 draws miss one of the seven values is about 7 *
  // (6/7)^2000, far below 10^-100, so the count of seven is stable.
  for (int i = 0; i < 2000; ++i) {
    auto z = zufall_zahl(7);
    ASSERT_LT(z, 7u);
    gesehen.insert(z);
  }
  EXPECT_EQ(gesehen.size(), 7u);
  EXPECT_LT(zufall_zahl(UINT64_MAX), UINT64_MAX);
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13, 14 and 16.
struct GcmFall {
  // All fields are hex. The last one holds the cipher text followed by the 16-byte tag, so it is
  // 32 digits longer than klar; with an empty klar it is the tag alone.
  std::string schluessel, nonce, aad, klar, geheim_und_tag;
};
// The order matters: the tamper test picks index 2, the entry that has additional data and a text
// longer than one block.
const std::vector<GcmFall> GCM = {
    {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, BekannteVektoren) {
  for (const auto& f : GCM) {
    Bytes k = aus_hex(f.schluessel), n = aus_hex(f.nonce);
    std::string aad = als_text(aus_hex(f.aad)), klar = als_text(aus_hex(f.klar));
    Bytes g = aes_gcm_verschluessele(k, n, aad, klar);
    EXPECT_EQ(hex(g), f.geheim_und_tag);
    auto zurueck = aes_gcm_entschluessele(k, n, aad, g.data(), g.size());
    // Must be fatal, as the next line dereferences the result.
    ASSERT_TRUE(zurueck);
    EXPECT_EQ(als_text(*zurueck), klar);
  }
}

TEST(AesGcm, VeraenderungWirdAbgelehnt) {
  const auto& f = GCM[2];
  Bytes k = aus_hex(f.schluessel), n = aus_hex(f.nonce);
  std::string aad = als_text(aus_hex(f.aad));
  const Bytes g = aus_hex(f.geheim_und_tag);
  // For this 76-byte message the positions are 0 and 38 in the cipher text, 60 and 75 as first and
  // last byte of the tag.
  for (std::size_t i : {std::size_t{0}, g.size() / 2, g.size() - 16, g.size() - 1}) {
    Bytes x = g;
    x[i] ^= 0x01;
    EXPECT_FALSE(aes_gcm_entschluessele(k, n, aad, x.data(), x.size())) << i;
  }
  EXPECT_FALSE(aes_gcm_entschluessele(k, n, aad + "x", g.data(), g.size()));
  EXPECT_FALSE(aes_gcm_entschluessele(k, n, "", g.data(), g.size()));
  Bytes k2 = k;
  // Touches the last of the 32 key bytes, which shows that the key is used to its end.
  k2[31] ^= 0x80;
  EXPECT_FALSE(aes_gcm_entschluessele(k2, n, aad, g.data(), g.size()));
  Bytes n2 = n;
  n2[0] ^= 0x01;
  EXPECT_FALSE(aes_gcm_entschluessele(k, n2, aad, g.data(), g.size()));
  // cut: too short for a tag, or a shortened cipher text
  EXPECT_FALSE(aes_gcm_entschluessele(k, n, aad, g.data(), 15));
  EXPECT_FALSE(aes_gcm_entschluessele(k, n, aad, g.data(), 0));
  // Dropping the first byte leaves the tag whole but no longer matching the cipher text before it.
  EXPECT_FALSE(aes_gcm_entschluessele(k, n, aad, g.data() + 1, g.size() - 1));
  // wrong key or nonce sizes
  EXPECT_FALSE(aes_gcm_entschluessele(Bytes(16), n, aad, g.data(), g.size()));
  EXPECT_FALSE(aes_gcm_entschluessele(k, Bytes(16), aad, g.data(), g.size()));
  // Wrong sizes throw here, whereas decryption above answers them with an absent result.
  EXPECT_THROW(aes_gcm_verschluessele(Bytes(16), n, "", "x"), Fehler);
  EXPECT_THROW(aes_gcm_verschluessele(k, Bytes(8), "", "x"), Fehler);
}

}  // namespace
}  // namespace tarnello
