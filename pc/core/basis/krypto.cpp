/*
 * Wraps OpenSSL for random numbers, hashes, key derivation and AES-256-GCM, and adds the hex and
 * base64 conversions and the wiping of secrets. Hashing, key derivation, random draws and
 * encryption throw KryptoFehler when OpenSSL reports a failure, while the decoders and the
 * decryption return an absent value for input they refuse. Encryption appends its tag to the
 * ciphertext, and decryption expects exactly that layout; nonce and additional data are not part
 * of it, so the caller has to supply the same ones again. No state is kept between calls.
 */
#include "core/basis/krypto.h"

#include <cctype>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/basis/fehler.h"

namespace tarnello {
namespace {

// Declared in the unnamed namespace, so code in other files cannot name this type in a catch
// clause.
TARNELLO_FEHLERART(KryptoFehler, Fehler);

struct CtxLoeschen {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxLoeschen>;

// The buffer has room for the largest digest OpenSSL knows and is then cut to the n bytes written,
// for example 32 for SHA-256.
Bytes digest(const EVP_MD* md, std::string_view d) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(d.data(), d.size(), out.data(), &n, md, nullptr) != 1)
    throw KryptoFehler("Pruefsumme fehlgeschlagen");
  out.resize(n);
  return out;
}

const std::uint8_t* u8(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

Bytes als_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string als_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A count of 0 yields an empty result without asking the random source.
Bytes zufall_bytes(std::size_t n) {
  Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    throw KryptoFehler("Zufallsquelle nicht verfuegbar");
  return b;
}

// Returns a value from 0 to grenze - 1. With grenze = 10 the remainder of UINT64_MAX is 5, so
// draws from 18446744073709551610 upwards are repeated; those below form whole blocks of ten, and
// the final modulo favours no digit.
std::uint64_t zufall_zahl(std::uint64_t grenze) {
  if (grenze == 0) throw KryptoFehler("leerer Zufallsbereich");
  // Rejection sampling: drop draws from the incomplete top block so that
  // every value is equally likely.
  const std::uint64_t oben = UINT64_MAX - (UINT64_MAX % grenze);
  for (;;) {
    Bytes b = zufall_bytes(8);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    if (v < oben) return v % grenze;
  }
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char z[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = z[p[i] >> 4];
    s[2 * i + 1] = z[p[i] & 15];
  }
  return s;
}

// Accepts both letter cases. An odd length or a foreign character makes the whole result absent,
// whereas empty text gives empty bytes.
std::optional<Bytes> von_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto wert = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes b(s.size() / 2);
  for (std::size_t i = 0; i < b.size(); ++i) {
    int h = wert(s[2 * i]), l = wert(s[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(h * 16 + l);
  }
  return b;
}

std::string base64(std::string_view d) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. Five input bytes need 4 *
  // ((5 + 2) / 3) = 8 characters, so 9 are reserved and the returned count of 8 cuts the NUL off
  // again.
  std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(d),
                          static_cast<int>(d.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> von_base64(std::string_view s) {
  if (s.size() % 4) return std::nullopt;
  // EVP_DecodeBlock tolerates surrounding whitespace by itself; this check refuses it beforehand.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return std::nullopt;
  std::string out(s.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(s),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they have to be taken off: "TQ=="
  // yields n = 3 with pad = 2, leaving one byte.
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  // '=' may stand only at the end
  auto erstes = s.find('=');
  if (erstes != std::string_view::npos && erstes < s.size() - pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Bytes sha256(std::string_view d) { return digest(EVP_sha256(), d); }
Bytes sha1(std::string_view d) { return digest(EVP_sha1(), d); }
Bytes md5(std::string_view d) { return digest(EVP_md5(), d); }

Bytes hmac_sha256(const Bytes& k, std::string_view m) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), u8(m), m.size(), out.data(), &n))
    throw KryptoFehler("HMAC fehlgeschlagen");
  out.resize(n);
  return out;
}

Bytes pbkdf2_sha256(std::string_view pw, const Bytes& salz, int runden, std::size_t laenge) {
  Bytes out(laenge);
  if (PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salz.data(),
                        static_cast<int>(salz.size()), runden, EVP_sha256(),
                        static_cast<int>(laenge), out.data()) != 1)
    throw KryptoFehler("Schluesselableitung fehlgeschlagen");
  return out;
}

void vergiss(Bytes& b) {
  // The wipe has to come before clear(), which sets the size to 0. OPENSSL_cleanse is used because
  // a plain memset on a buffer about to be dropped may be optimised away.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

void vergiss(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Unequal lengths return at once; for equal lengths the time does not depend on where the first
// difference lies.
bool gleich_konstant(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key must be 32 bytes and the nonce 12. The result is the ciphertext, as long as klar,
// followed by the 16-byte tag. A nonce must not be used twice with the same key, since GCM then
// loses its protection; nothing here keeps track of that.
Bytes aes_gcm_verschluessele(const Bytes& k, const Bytes& nonce, std::string_view aad,
                             std::string_view klar) {
  if (k.size() != 32 || nonce.size() != 12) throw KryptoFehler("AES-GCM: falsche Schluessellaenge");
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) throw KryptoFehler("AES-GCM nicht verfuegbar");
  int n = 0;
  Bytes out(klar.size() + 16);
  // The order is fixed: cipher, nonce length, then key and nonce, then additional data, then
  // plaintext. A null output pointer marks the additional data; the second update overwrites n
  // with the ciphertext length.
  bool ok = EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, k.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), out.data(), &n, u8(klar), static_cast<int>(klar.size())) == 1;
  int m = 0;
  // The tag exists only after the final call, so it is fetched last.
  ok = ok && EVP_EncryptFinal_ex(c.get(), out.data() + n, &m) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + klar.size()) == 1;
  if (!ok) throw KryptoFehler("AES-GCM fehlgeschlagen");
  return out;
}

// Wrong sizes, a failing OpenSSL call and a tag that does not match all give the same absent
// result.
std::optional<Bytes> aes_gcm_entschluessele(const Bytes& k, const Bytes& nonce, std::string_view aad,
                                            const std::uint8_t* geheim, std::size_t laenge) {
  if (k.size() != 32 || nonce.size() != 12 || laenge < 16) return std::nullopt;
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return std::nullopt;
  // The last 16 bytes are the tag: of 20 bytes, 4 are ciphertext. The spare byte in out keeps its
  // pointer non-null for an empty plaintext, as a null output would mean additional data.
  const std::size_t klar_laenge = laenge - 16;
  Bytes out(klar_laenge + 1);
  int n = 0, m = 0;
  Bytes tag(geheim + klar_laenge, geheim + laenge);
  // The tag must be set before the final call, which compares it. Until that succeeds the bytes in
  // out are unverified and must not be handed out.
  bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, k.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), out.data(), &n, geheim, static_cast<int>(klar_laenge)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), out.data() + n, &m) == 1;
  if (!ok) return std::nullopt;
  out.resize(klar_laenge);
  return out;
}

}  // namespace tarnello
