/*
 * Checks the camera login from the bottom up: the digest calculation, the parsing of challenge
 * parameters, the choice of a challenge, the Authorization value built from it, and the rule for
 * answering a 401 or 403. A fixed byte source replaces the random one where a whole header is
 * compared. The rule's tests pass the same request and login through several calls, because each
 * verdict depends on what earlier answers left in them.
 */
#include "overlay/rtsp_anmeldung.h"

#include <gtest/gtest.h>

#include <set>

#include "core/basis/log.h"

namespace tarnello {
namespace {

using detail::Anfrage;
using detail::Anmeldung;
using detail::Urteil;

// Reference values of RFC 2617 (3.5), RFC 7616 (3.9.1) and the corrected
// RFC 2069 example (errata 1649).
TEST(DigestAntwort, Referenzwerte) {
  EXPECT_EQ(digest_antwort("Mufasa", "Circle Of Life", "testrealm@host.com",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html", "auth",
                           "00000001", "0a4f113b"),
            "6629fae49393a05397450978507c4ef1");
  // Both RFC 7616 calls share this nonce and cnonce, so only the algorithm separates their
  // results.
  const char* n7616 = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char* c7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  EXPECT_EQ(digest_antwort("Mufasa", "Circle of Life", "http-auth@example.org", n7616, "GET",
                           "/dir/index.html", "auth", "00000001", c7616, "SHA-256"),
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  // The lower-case name must select MD5 just as "MD5" does.
  EXPECT_EQ(digest_antwort("Mufasa", "Circle of Life", "http-auth@example.org", n7616, "GET",
                           "/dir/index.html", "auth", "00000001", c7616, "md5"),
            "8ca523f5e9506fed4657c9700eebdbec");
  // Without qop, neither a nonce count nor a cnonce takes part in the calculation.
  EXPECT_EQ(digest_antwort("Mufasa", "CircleOfLife", "testrealm@host.com",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"),
            "1949323746fe6a43ef61f9606e7febea");
  // An unsupported algorithm gives an empty text rather than a wrong hash.
  EXPECT_EQ(digest_antwort("a", "b", "r", "n", "GET", "/", std::nullopt, std::nullopt,
                           std::nullopt, "MD5-sess"),
            "");
}

TEST(Parameter, Grammatik) {
  // The raw string hands the backslashes to the parser unchanged. The name nonce occurs twice, so
  // that the later value "late" has to replace "xyz".
  auto p = detail::parameter(
      R"( Realm = "a\"b\\c", nonce=xyz,qop="auth,auth-int" , Empty=, x="unclosed, nonce=late)");
  EXPECT_EQ(p["realm"], "a\"b\\c");
  // A comma inside quotes belongs to the value and does not end the pair.
  EXPECT_EQ(p["qop"], "auth,auth-int");
  EXPECT_EQ(p["empty"], "");
  // the unclosed quote is a token up to the comma; the pair after it still counts
  EXPECT_EQ(p["x"], "\"unclosed");
  EXPECT_EQ(p["nonce"], "late");
  EXPECT_TRUE(detail::parameter("").empty());
  // Separators without a name before them must yield no pair at all.
  EXPECT_TRUE(detail::parameter("===,,\"\\").empty());
  // The input ends in a backslash with nothing left to escape, inside a quote that never closes.
  // Both characters are kept as a plain token.
  EXPECT_EQ(detail::parameter(R"(a="\)")["a"], "\"\\");
}

TEST(Herausforderung, Auswahl) {
  struct Fall {
    std::vector<std::string> werte;
    std::optional<std::string> verfahren;
    std::optional<std::string> algorithmus;
  };
  // A usable digest wins over basic wherever it stands in the list. A digest without a nonce or
  // with MD5-sess is not usable, so basic takes its place; of several usable ones the first wins.
  // The algorithm keeps the camera's spelling, as in "md5".
  const std::vector<Fall> faelle = {
      {{"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n1\", algorithm=SHA-256"},
       "digest", "SHA-256"},
      {{"Digest realm=\"x\", nonce=\"n\", algorithm=MD5-sess", "Basic realm=\"cam\""}, "basic",
       std::nullopt},
      {{"Digest realm=\"x\"", "Basic realm=\"b1\"", "Basic realm=\"b2\""}, "basic", std::nullopt},
      {{"Digest realm=\"x\", nonce=\"n\", algorithm=md5"}, "digest", "md5"},
      {{"Digest nonce=\"a\", algorithm=sha-256", "Digest nonce=\"b\""}, "digest", "sha-256"},
      {{"Digest realm=\"x\""}, std::nullopt, std::nullopt},
      {{"Bearer realm=\"x\"", "  ", ""}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& f : faelle) {
    auto h = lies_herausforderung(f.werte);
    // Stopping here on a mismatch guarantees that f.verfahren holds a value when it is
    // dereferenced below.
    ASSERT_EQ(h.has_value(), f.verfahren.has_value()) << f.werte.size();
    if (!h) continue;
    EXPECT_EQ(h->verfahren, *f.verfahren);
    EXPECT_EQ(h->algorithmus, f.algorithmus);
  }
  // The table compares only scheme and algorithm, so the realm has to show which of the two basic
  // challenges was taken.
  auto b = lies_herausforderung({"Digest realm=\"x\"", "Basic realm=\"b1\"", "Basic realm=\"b2\""});
  EXPECT_EQ(b->realm, "b1");
}

TEST(Herausforderung, Felder) {
  // The scheme, the qop entries and the stale value count in any letter case, and spaces around a
  // qop entry are ignored.
  auto h = lies_herausforderung({"DIGEST realm=\"R\", nonce=\"N\", qop=\" Auth-Int , AUTH \", "
                                 "opaque=\"\", stale=TRUE"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->realm, "R");
  EXPECT_EQ(h->nonce, "N");
  EXPECT_TRUE(h->qop_auth);
  // An empty opaque is present, not absent, and so has to be echoed later.
  EXPECT_EQ(h->opaque, std::optional<std::string>(""));
  EXPECT_FALSE(h->algorithmus);
  EXPECT_TRUE(h->stale);
  // An unquoted nonce is accepted. Offering only auth-int does not count as auth, and for stale
  // "yes" is not "true".
  auto g = lies_herausforderung({"Digest nonce=N, qop=\"auth-int\", stale=yes"});
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->qop_auth);
  EXPECT_FALSE(g->opaque);
  EXPECT_FALSE(g->stale);
  EXPECT_EQ(g->realm, "");
}

TEST(Herausforderung, KopfzeilenDesKopfs) {
  // The X- line contains the wanted name but does not start with it, so it must not be picked up.
  std::string kopf =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nwww-authenticate:\t Basic realm=\"a\"\r\n"
      "X-WWW-Authenticate: nein\r\nWWW-Authenticate: Digest nonce=\"\xe9\"\r\n\r\n";
  auto w = www_authenticate_werte(kopf);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "Basic realm=\"a\"");
  EXPECT_EQ(w[1], "Digest nonce=\"\xe9\"");
  // Latin-1 bytes are kept as they are
  EXPECT_EQ(lies_herausforderung(w)->nonce, "\xe9");
}

// Repeats 0xab, which makes the cnonce predictable: eight such bytes in hex are
// "abababababababab".
Bytes feste_bytes(std::size_t n) { return Bytes(n, 0xab); }

// Leaves algorithmus absent and stale false; a test that needs them sets the fields itself.
Herausforderung hf(std::string verfahren, std::string realm, std::string nonce = "",
                   bool qop = false, std::optional<std::string> opaque = std::nullopt) {
  Herausforderung h;
  h.verfahren = std::move(verfahren);
  h.realm = std::move(realm);
  h.nonce = std::move(nonce);
  h.qop_auth = qop;
  h.opaque = std::move(opaque);
  return h;
}

TEST(Anmeldung, Basic) {
  Herausforderung h = hf("basic", "cam");
  Anmeldung a(h, "Aladdin", "open sesame");
  // The text after the scheme is the Base64 form of user name, colon and password.
  EXPECT_EQ(a.kopfzeile("DESCRIBE", "rtsp://c/"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(a.text().find("Aladdin"), std::string::npos);
  EXPECT_EQ(a.text().find("sesame"), std::string::npos);
}

TEST(Anmeldung, DigestMitQopZaehltUndEchotOpaque) {
  Herausforderung h;
  h.verfahren = "digest";
  h.realm = "http-auth@example.org";
  h.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  h.qop_auth = true;
  h.opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
  h.algorithmus = "SHA-256";
  Anmeldung a(h, "Mufasa", "Circle of Life", feste_bytes);
  for (int i = 1; i <= 3; ++i) {
    // The nonce count has eight digits. The fixed seven zeros suit only the single-digit values of
    // this loop.
    std::string nc = "0000000" + std::to_string(i);
    std::string cnonce = "abababababababab";
    // The response must be calculated with the same nc and cnonce that the header carries, or the
    // camera could not reproduce it.
    std::string erwartet =
        "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", nonce=\"" + h.nonce +
        "\", uri=\"/dir/index.html\", algorithm=SHA-256, qop=auth, nc=" + nc + ", cnonce=\"" +
        cnonce + "\", response=\"" +
        digest_antwort("Mufasa", "Circle of Life", h.realm, h.nonce, "GET", "/dir/index.html",
                       "auth", nc, cnonce, "SHA-256") +
        "\", opaque=\"" + *h.opaque + "\"";
    EXPECT_EQ(a.kopfzeile("GET", "/dir/index.html"), erwartet);
  }
  EXPECT_EQ(a.zaehler(), 3u);
}

TEST(Anmeldung, CnonceIstFrischUndStark) {
  Herausforderung h = hf("digest", "r", "n", true);
  // No byte source is passed, so this login uses the real default, zufall_bytes.
  Anmeldung a(h, "u", "p");
  std::set<std::string> gesehen;
  for (int i = 0; i < 20; ++i) {
    std::string z = a.kopfzeile("OPTIONS", "*");
    auto pos = z.find("cnonce=\"");
    ASSERT_NE(pos, std::string::npos);
    // The searched text cnonce=" is 8 characters long, so the value starts at pos + 8. The closing
    // quote checked next proves that it has exactly 16 digits.
    std::string c = z.substr(pos + 8, 16);
    EXPECT_EQ(z[pos + 8 + 16], '"');
    EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos);
    gesehen.insert(c);
  }
  EXPECT_EQ(gesehen.size(), 20u);
}

TEST(Anmeldung, OhneQopUndZitieren) {
  Herausforderung h = hf("digest", "re\"alm", "n\\1", false, "");
  Anmeldung a(h, "us\"er\\", "pw", feste_bytes);
  std::string z = a.kopfzeile("DESCRIBE", "rtsp://cam/s");
  // Quotes and backslashes are escaped in the header, but the response is calculated from the raw
  // values. The empty opaque is still sent.
  EXPECT_EQ(z, "Digest username=\"us\\\"er\\\\\", realm=\"re\\\"alm\", nonce=\"n\\\\1\", "
               "uri=\"rtsp://cam/s\", response=\"" +
                   digest_antwort("us\"er\\", "pw", "re\"alm", "n\\1", "DESCRIBE",
                                  "rtsp://cam/s") +
                   "\", opaque=\"\"");
  EXPECT_EQ(z.find("qop"), std::string::npos);
  EXPECT_EQ(z.find("algorithm"), std::string::npos);
  // The count belongs to qop; without it kopfzeile() leaves the counter at 0.
  EXPECT_EQ(a.zaehler(), 0u);
}

const std::string K401 =
    "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", "
    "qop=\"auth\"\r\n\r\n";
// Differs from K401 in the new nonce and the stale mark, so a test can tell which challenge was
// accepted.
const std::string K401_STALE =
    "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", "
    "qop=\"auth\", stale=true\r\n\r\n";

TEST(Antwortregel, EinVersuchDannAufgeben) {
  Anfrage a;
  std::optional<Anmeldung> an;
  auto u = detail::beurteile_antwort(401, K401, &a, false, "u", "p", an);
  EXPECT_EQ(u.art, Urteil::wiederholen);
  ASSERT_TRUE(an);
  EXPECT_EQ(an->herausforderung().nonce, "n1");
  EXPECT_EQ(a.versuche, 1);
  // Marks the request as already sent with credentials, which makes the same 401 a final refusal.
  a.mit_anmeldung = true;
  u = detail::beurteile_antwort(401, K401, &a, false, "u", "p", an);
  EXPECT_EQ(u.art, Urteil::ablehnen);
  EXPECT_EQ(u.code, "401");
}

TEST(Antwortregel, StaleErlaubtGenauEinenWeiterenVersuch) {
  Anfrage a;
  std::optional<Anmeldung> an;
  ASSERT_EQ(detail::beurteile_antwort(401, K401, &a, false, "u", "p", an).art, Urteil::wiederholen);
  a.mit_anmeldung = true;
  // Uses up one count of the first login, so that the zero checked below can only come from a new
  // one.
  an->kopfzeile("DESCRIBE", "x");
  ASSERT_EQ(detail::beurteile_antwort(401, K401_STALE, &a, false, "u", "p", an).art,
            Urteil::wiederholen);
  EXPECT_TRUE(a.stale_wiederholt);
  EXPECT_EQ(an->herausforderung().nonce, "n2");
  EXPECT_EQ(an->zaehler(), 0u);  // a new login counts from 00000001 again
  // A second stale answer no longer helps, because stale_wiederholt is already set for this
  // request.
  EXPECT_EQ(detail::beurteile_antwort(401, K401_STALE, &a, false, "u", "p", an).art,
            Urteil::ablehnen);
}

TEST(Antwortregel, Sonderfaelle) {
  std::optional<Anmeldung> an;
  // no remembered request (no CSeq): refusal without any login attempt
  EXPECT_EQ(detail::beurteile_antwort(401, K401, nullptr, false, "u", "p", an).code, "401");
  EXPECT_FALSE(an);
  Anfrage a;
  // The request is fresh, but an earlier refusal in the session (the true argument) rules out any
  // further attempt.
  EXPECT_EQ(detail::beurteile_antwort(401, K401, &a, true, "u", "p", an).art, Urteil::ablehnen);
  {
    // Captures the log, since the verdict alone would not show why the camera was refused.
    log::Mitschnitt m;
    Anfrage b;
    auto u = detail::beurteile_antwort(
        401, "RTSP/1.0 401 X\r\nWWW-Authenticate: Negotiate\r\n\r\n", &b, false, "u", "p", an);
    EXPECT_EQ(u.art, Urteil::ablehnen);
    EXPECT_NE(m.alles().find("Vermittler: Kamera verlangt ein unbekanntes Anmeldeverfahren"),
              std::string::npos);
  }
  // A 403 to a request without credentials says nothing about the login and is passed on; the same
  // answer after a login attempt is a refusal.
  Anfrage ohne;
  EXPECT_EQ(detail::beurteile_antwort(403, "RTSP/1.0 403 F\r\n\r\n", &ohne, false, "u", "p", an).art,
            Urteil::weitergeben);
  Anfrage mit;
  mit.mit_anmeldung = true;
  auto u = detail::beurteile_antwort(403, "RTSP/1.0 403 F\r\n\r\n", &mit, false, "u", "p", an);
  EXPECT_EQ(u.art, Urteil::ablehnen);
  EXPECT_EQ(u.code, "403");
  // The request still counts as sent with credentials, yet a 200 is simply passed on.
  EXPECT_EQ(detail::beurteile_antwort(200, "RTSP/1.0 200 OK\r\n\r\n", &mit, false, "u", "p", an).art,
            Urteil::weitergeben);
}

}  // namespace
}  // namespace tarnello
