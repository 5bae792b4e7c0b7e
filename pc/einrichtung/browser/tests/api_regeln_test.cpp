/*
 * Pins down the request rules the local server builds on: Host, token and Origin, body length and
 * JSON, the route table, static file lookup, fixed headers and the redacted error and event texts.
 * The tests share no state and call the rule functions directly, without a socket. Length and
 * route cases stand in tables, so a new case is one more row. The file test builds a small folder
 * tree, and the last test a whole Einrichtung, to have a redaction with a stored password.
 */
#include "einrichtung/browser/api_regeln.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/system/plattform.h"
#include "einrichtung/browser/ereignisstrom.h"
#include "einrichtung/browser/zusammenbau.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

TEST(ApiRegeln, HostTokenUndHerkunft) {
  EXPECT_TRUE(host_gueltig("127.0.0.1:4711", 4711));
  EXPECT_TRUE(host_gueltig("localhost:4711", 4711));
  // The Host is compared letter by letter and with its port, so a missing port, capitals or a
  // trailing blank are enough for a refusal.
  for (const char* h : {"localhost", "127.0.0.1", "127.0.0.1:4712", "evil.example:4711", "LOCALHOST:4711",
                        "127.0.0.1:4711 ", "[::1]:4711", ""})
    EXPECT_FALSE(host_gueltig(std::string(h), 4711)) << h;
  EXPECT_FALSE(host_gueltig(std::nullopt, 4711));

  const std::string token = "abcdefghijklmnopqrstuvwxyz012345";
  // The result is the error, so false means access granted. A missing and an empty Origin both
  // pass; the token alone decides then.
  EXPECT_FALSE(pruefe_zugriff(token, std::nullopt, token, 4711));
  EXPECT_FALSE(pruefe_zugriff(token, "", token, 4711));
  EXPECT_FALSE(pruefe_zugriff(token, "http://127.0.0.1:4711", token, 4711));
  EXPECT_FALSE(pruefe_zugriff(token, "http://localhost:4711", token, 4711));
  // Scheme and port belong to the origin, so the right address with https or port 4712 is foreign.
  // Browsers send "null" for pages without an origin of their own, such as sandboxed frames.
  for (const char* o : {"http://127.0.0.1:4712", "https://127.0.0.1:4711", "null", "http://evil.example"})
    EXPECT_EQ(pruefe_zugriff(token, std::string(o), token, 4711)->meldung, "Fremde Herkunft.") << o;
  // The token comes first: a wrong token from a foreign origin is a token failure.
  for (const std::optional<std::string>& falsch : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>(token + "x"),
                                                   std::optional<std::string>(token.substr(1))}) {
    auto f = pruefe_zugriff(falsch, "http://evil.example", token, 4711);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 403);
    EXPECT_EQ(f->meldung, "Token fehlt oder ist falsch.");
  }
}

TEST(ApiRegeln, KoerperLaengeUndJson) {
  struct Fall {
    std::vector<std::string> werte;
    std::optional<std::size_t> laenge;
    int status;
  };
  // An empty laenge marks a refusal with the given status; in the accepted rows the status is
  // unused. 65536 is the last length taken. Whole numbers out of range, negative or too long for
  // an integer, give 413, and text that is no decimal number gives 400. Repeated equal values
  // count as one, while 5 and 6 together leave the end of the body open.
  const Fall faelle[] = {
      {{}, 0, 0},
      {{""}, 0, 0},
      {{"12"}, 12, 0},
      {{" 12 "}, 12, 0},
      {{"65536"}, 65536, 0},
      {{"65537"}, {}, 413},
      {{"99999999999999999999999"}, {}, 413},
      {{"-1"}, {}, 413},
      {{"abc"}, {}, 400},
      {{"0x10"}, {}, 400},
      {{"1.5"}, {}, 400},
      {{"-"}, {}, 400},
      {{"5", "5"}, 5, 0},
      {{"5", "6"}, {}, 400},
  };
  for (const auto& f : faelle) {
    auto r = koerper_laenge(f.werte);
    const std::string was = ::testing::PrintToString(f.werte);
    if (f.laenge) {
      ASSERT_TRUE(std::holds_alternative<std::size_t>(r)) << was;
      EXPECT_EQ(std::get<std::size_t>(r), *f.laenge) << was;
    } else {
      ASSERT_TRUE(std::holds_alternative<FehlerAntwort>(r)) << was;
      EXPECT_EQ(std::get<FehlerAntwort>(r).status, f.status) << was;
    }
  }
  EXPECT_EQ(std::get<json>(koerper_json("")), json::object());
  EXPECT_EQ(std::get<json>(koerper_json(R"({"a":1})")), (json{{"a", 1}}));
  EXPECT_EQ(std::get<FehlerAntwort>(koerper_json("[1]")).meldung, "JSON-Objekt erwartet.");
  // The third text is given with its length, because a view made from a plain literal would end at
  // the zero byte.
  for (std::string_view kaputt : {std::string_view("{"), std::string_view("\xff{}"),
                                  std::string_view("{\"a\":\"\0\"", 8), std::string_view("{}{}")})
    EXPECT_EQ(std::get<FehlerAntwort>(koerper_json(kaputt)).meldung, "Ungültiges JSON.");
  // 200 nested arrays must end in an ordinary refusal. Only the status is checked, so the wording
  // is left open.
  std::string tief(200, '[');
  EXPECT_EQ(std::get<FehlerAntwort>(koerper_json(tief + std::string(200, ']'))).status, 400);
}

TEST(ApiRegeln, Routen) {
  struct Fall {
    const char* methode;
    const char* pfad;
    std::optional<Ziel> ziel;
    const char* parameter;
  };
  const Fall faelle[] = {
      {"GET", "/api/zustand", Ziel::zustand, ""},
      {"GET", "/api/zustand?x=1", Ziel::zustand, ""},
      {"GET", "/api/gruppe/ereignisse", Ziel::gruppe_ereignisse, ""},
      {"GET", "/api/geraete/ergebnisse", Ziel::geraete_ergebnisse, ""},
      {"GET", "/api/kamera/onvif-sn123/standbild", Ziel::standbild, "onvif-sn123"},
      {"GET", "/api/kamera/Onvif/standbild", {}, ""},
      {"GET", "/api/kamera//standbild", {}, ""},
      {"GET", "/api/kamera/a/b/standbild", {}, ""},
      {"GET", "/api/zustand/", {}, ""},
      {"POST", "/api/zustand", {}, ""},
      {"POST", "/api/pc", Ziel::pc, ""},
      {"POST", "/api/geraet/999.1.1.1/aktualisieren", Ziel::geraet_aktualisieren, "999.1.1.1"},
      {"POST", "/api/geraet/192.168.1.20/overlayrecht", Ziel::overlayrecht, "192.168.1.20"},
      {"POST", "/api/geraet/1.2.3/overlayrecht", {}, ""},
      {"POST", "/api/geraet/1.2.3.4.5/overlayrecht", {}, ""},
      {"POST", "/api/geraet/1234.1.1.1/overlayrecht", {}, ""},
      {"POST", "/api/geraet/installieren", Ziel::geraet_installieren, ""},
      {"PUT", "/api/pc", {}, ""},
  };
  for (const auto& f : faelle) {
    auto r = finde_route(f.methode, f.pfad);
    EXPECT_EQ(r.has_value(), f.ziel.has_value()) << f.methode << " " << f.pfad;
    // A mismatch is already reported above; the guard keeps an empty optional from being read.
    if (r && f.ziel) {
      EXPECT_EQ(r->ziel, *f.ziel) << f.pfad;
      EXPECT_EQ(r->parameter, f.parameter) << f.pfad;
    }
  }
}

TEST(ApiRegeln, StatischeDateienBleibenImOrdner) {
  if (sys::WINDOWS) GTEST_SKIP() << "Wine legt keine symbolischen Verknuepfungen an";
  // The process id in the name keeps parallel runs apart, and leftovers under the same name are
  // cleared first.
  const fs::path basis = fs::path(::testing::TempDir()) / ("statisch-" + std::to_string(::getpid()));
  fs::remove_all(basis);
  fs::create_directories(basis / "web" / "css");
  std::ofstream(basis / "web" / "index.html") << "<p>";
  std::ofstream(basis / "web" / "css" / "a.CSS") << "p{}";
  std::ofstream(basis / "geheim.txt") << "nein";
  // Two links for the two outcomes: one leads out of the folder and must be refused, the other
  // stays inside and must be served as its target.
  fs::create_symlink(basis / "geheim.txt", basis / "web" / "link.txt");
  fs::create_symlink(basis / "web" / "index.html", basis / "web" / "innen.html");
  const fs::path web = basis / "web";
  // The result is a resolved path, so the expected one is resolved too; the temporary folder may
  // itself lie behind a link.
  EXPECT_EQ(statische_datei("/", web), fs::canonical(web / "index.html"));
  EXPECT_EQ(statische_datei("", web), fs::canonical(web / "index.html"));
  EXPECT_EQ(statische_datei("//css/a.CSS?v=1", web), fs::canonical(web / "css" / "a.CSS"));
  EXPECT_EQ(statische_datei("/innen.html", web), fs::canonical(web / "index.html"));
  // Each of these must give no file: steps upward in plain, encoded and backslash form, the link
  // outside, a folder, a missing file, a drive letter and a name with a zero byte inside (13
  // counts it and the x).
  for (std::string_view schlecht :
       {std::string_view("/../geheim.txt"), std::string_view("/css/../../geheim.txt"), std::string_view("/link.txt"),
        std::string_view("/%2e%2e/geheim.txt"), std::string_view("/css"), std::string_view("/fehlt.html"),
        std::string_view("/..\\geheim.txt"), std::string_view("/c:/x"), std::string_view("/index.html\0x", 13)})
    EXPECT_FALSE(statische_datei(schlecht, web)) << schlecht;
  fs::remove_all(basis);

  // The type comes from the name alone, without regard to case, so these checks need no files.
  // Only the last ending counts, and a name without one gets the general binary type.
  EXPECT_EQ(inhaltstyp("a.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(inhaltstyp("a.json"), "application/json; charset=utf-8");
  EXPECT_EQ(inhaltstyp("a.woff2"), "font/woff2");
  EXPECT_EQ(inhaltstyp("favicon.SVG"), "image/svg+xml");  // an icon of another type is not shown
  EXPECT_EQ(inhaltstyp("a.tar.gz"), "application/gzip");
  EXPECT_EQ(inhaltstyp("README"), "application/octet-stream");
}

TEST(ApiRegeln, KopfzeilenFehlerUndEreignisse) {
  // The order is part of the contract: the server's strom() removes the first and the last entry
  // by position.
  EXPECT_EQ(feste_kopfzeilen("text/event-stream; charset=utf-8", std::nullopt),
            (Kopfzeilen{{"Content-Type", "text/event-stream; charset=utf-8"},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"},
                        {"Connection", "close"}}));
  // With a length given, Content-Length stands at index 4, right after the four headers above.
  EXPECT_EQ(feste_kopfzeilen("image/jpeg", 10).at(4), (std::pair<std::string, std::string>{"Content-Length", "10"}));

  Vorgaben u;
  u.konfig_pfad = fs::path(::testing::TempDir()) / "keine" / "konfig.json";
  u.version = "1";
  u.schluesselbund = Schluesselbund{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, {}, {}};
  Einrichtung e(einrichtung_teile(u));
  Kamera k;
  k.id = "tuer";
  // The password contains a line break, so it reads differently as plain text and inside a JSON
  // string; the redaction has to find it in both. With 11 characters it is above the minimum of 4.
  e.sitzungen().ablegen(k, "Geheim\nwort");
  FehlerAntwort f{429, "Kamera sperrt Geheim\nwort", ojson{{"code", "gesperrt"}, {"wartezeit_s", 42}}};
  EXPECT_EQ(fehler_text(f, e.schwaerzung()), R"({"fehler":"Kamera sperrt ***","code":"gesperrt","wartezeit_s":42})");
  // The line break after "Zeile 1" stays escaped, so the data remains one line; a raw one would
  // split the event, and the empty line at the end closes it.
  EXPECT_EQ(sse_ereignis("schritt", ojson{{"text", "Zeile 1\nGeheim\nwort"}}, e.schwaerzung()),
            "event: schritt\ndata: {\"text\":\"Zeile 1\\n***\"}\n\n");
}

}  // namespace
}  // namespace tarnello
