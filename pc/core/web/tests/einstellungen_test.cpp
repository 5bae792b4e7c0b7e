/*
 * Tests the settings page of the web server from its small rules up to the whole request path. The
 * first groups feed tables of input to the host, origin and content type rules, the form parser
 * and the field checks; the next group drives the attempt lock with a clock that moves only on
 * command. The handler tests join these parts: Geraet holds the settings, PIN hash, lock and
 * clock, hands them to the handler as callbacks, and poste() sends a form body through it. Most
 * expected pages are built with seite(), so a test compares the complete HTML. The handler tests
 * also fix the order of refusals, because an attempt may be counted only once the form is readable
 * and its fields are valid.
 */
#include "core/web/einstellungen.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/log.h"

namespace tarnello::einstellungen {
namespace {

using namespace std::string_literals;

// Returns the first header whose name matches exactly, including case. The empty optional keeps a
// missing header apart from one with an empty value, which the checks for an absent Retry-After
// rely on.
std::optional<std::string> kopf(const Antwort& a, std::string_view name) {
  for (const auto& [k, v] : a.kopf)
    if (k == name) return v;
  return std::nullopt;
}

// An empty teil is found in every string, so a check with it would prove nothing.
bool enthaelt(const std::string& s, std::string_view teil) { return s.find(teil) != std::string::npos; }

// ---------------------------------------------------------------- host and origin

TEST(Host, Regel) {
  struct Fall {
    // nullopt means that the header is missing, which is a different case from a header that is
    // present but empty.
    std::optional<std::string> host;
    bool erlaubt;
  };
  // The table fixes the limits on both sides. A port has one to five digits, a label at most 63
  // characters and a name at most 253: 63+1+63+1+63+1+57 plus four for ".lan" is 253, and one more
  // letter is refused. IPv4 parts end at 255 and take no leading zero. In brackets 45 hex letters
  // pass although they are no address, so characters and length count there, not full address
  // syntax. The s suffix keeps the NUL in "wohnzimmer.local\0"; without it the string would end
  // early and be an accepted name.
  const std::vector<Fall> faelle = {
      {"localhost:8765", true},
      {"LOCALHOST", true},
      {"192.168.1.5", true},
      {"192.168.1.5:8765", true},
      {"0.0.0.0", true},
      {"255.255.255.255:1", true},
      {"[::1]:8765", true},
      {"[::1]", true},
      {"[fe80::1ab:CDEF]", true},
      {"[::ffff:192.168.1.5]:80", true},
      {"wohnzimmer", true},
      {"Wohnzimmer:8765", true},
      {"wohnzimmer.local", true},
      {"tv-1.wohnzimmer.LAN", true},
      {"pc.home.arpa:8765", true},
      {"pc.fritz.box", true},
      {"a.local:99999", true},  // port digits are not range-checked
      {std::nullopt, false},
      {"", false},
      {"wohnzimmer.example.com", false},
      {"wohnzimmer.local.evil.com", false},
      {"evil.com", false},
      {"fritz.box", false},  // the ending itself is no device
      {"home.arpa", false},
      {"256.1.1.1", false},
      {"192.168.01.5", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"-wohnzimmer", false},
      {"wohnzimmer-", false},
      {"-x.local", false},
      {".local", false},
      {"a..local", false},
      {"wohnzimmer.local.", false},
      {"wohnzimmer:123456", false},
      {"wohnzimmer:", false},
      {"wohnzimmer:80a", false},
      {":8765", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::1]:123456", false},
      {"[1]", false},
      {"[" + std::string(46, 'a') + "]", false},
      {"[" + std::string(45, 'a') + "]", true},
      {"[g::1]", false},
      {"wohn_zimmer", false},
      {"wohn zimmer", false},
      {"k\xC3\xBC" "che", false},
      {"k\xC3\xBC" "che.local", false},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(57, 'd') + ".lan",
       true},  // 253 characters
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(58, 'd') + ".lan",
       false},  // 254
      {std::string(261, 'a'), false},
      {"wohnzimmer.local\0"s, false},
      {"localhost\r\nX: y", false},
  };
  // The view is built from the string in the table, so its length includes an embedded NUL, and it
  // stays valid because the table outlives the call.
  for (const auto& f : faelle)
    EXPECT_EQ(host_erlaubt(f.host ? std::optional<std::string_view>(*f.host) : std::nullopt), f.erlaubt)
        << (f.host ? *f.host : "(fehlt)");
}

TEST(Host, Herkunft) {
  struct Fall {
    std::optional<std::string> origin;
    std::string host;
    bool erlaubt;
  };
  const std::vector<Fall> faelle = {
      {std::nullopt, "192.168.1.5:8765", true},
      {"http://192.168.1.5:8765", "192.168.1.5:8765", true},
      {"HTTP://192.168.1.5:8765", "192.168.1.5:8765", true},
      {"http://Wohnzimmer.local", "wohnzimmer.LOCAL", true},
      {"null", "192.168.1.5:8765", false},
      {"", "192.168.1.5:8765", false},
      {"https://192.168.1.5:8765", "192.168.1.5:8765", false},
      {"http://192.168.1.5:8765/", "192.168.1.5:8765", false},
      {"http://192.168.1.5", "192.168.1.5:8765", false},
      {"http://evil.com", "192.168.1.5:8765", false},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(herkunft_erlaubt(f.origin ? std::optional<std::string_view>(*f.origin) : std::nullopt,
                               std::string_view(f.host)),
              f.erlaubt)
        << f.origin.value_or("(fehlt)");
}

TEST(Formular, Typ) {
  struct Fall {
    std::optional<std::string> typ;
    bool ok;
  };
  // Only the part before the first semicolon counts, after trimming spaces and tabs and ignoring
  // case. The parameters are not examined, so ";x" passes, but naming the form type behind another
  // type does not help.
  const std::vector<Fall> faelle = {
      {"application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-Urlencoded", true},
      {"application/x-www-form-urlencoded; charset=UTF-8", true},
      {"  application/x-www-form-urlencoded\t;x", true},
      {std::nullopt, false},
      {"", false},
      {"multipart/form-data", false},
      {"text/plain", false},
      {"application/x-www-form-urlencodedx", false},
      {"application/json; application/x-www-form-urlencoded", false},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(ist_formular(f.typ ? std::optional<std::string_view>(*f.typ) : std::nullopt), f.ok)
        << f.typ.value_or("(fehlt)");
}

// ---------------------------------------------------------------- form body

TEST(Formular, LiestGueltigeRuempfe) {
  struct Fall {
    std::string rumpf;
    Felder erwartet;
  };
  // The body is split at & and at the first = before anything is decoded, so %26 ends up as a
  // literal & inside a value and "a=b=c" keeps "b=c". Empty pieces between separators are skipped.
  // A plus becomes a space while %2B stays a plus, and outer spaces survive because trimming is
  // left to pruefe(). The literal is broken before "che" since c is a hex digit and would
  // otherwise be read as part of the \xBC escape.
  const std::vector<Fall> faelle = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"name=++Wohnzimmer++", {{"name", "  Wohnzimmer  "}}},
      {"name=K%C3%BCche%20%26+Flur", {{"name", "K\xC3\xBC" "che & Flur"}}},
      {"n%61me=%2b%2B", {{"name", "++"}}},
      {"a=%00", {{"a", "\0"s}}},
      {"&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& f : faelle) {
    auto r = lies(f.rumpf);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(r) << f.rumpf;
    EXPECT_EQ(*r, f.erwartet) << f.rumpf;
  }
  std::string zwanzig;
  // The names differ because a repeated key would be refused for another reason. The trailing &
  // adds no field, so the string holds exactly 20 fields and "f20=1" can be appended directly as
  // the 21st.
  for (int i = 0; i < 20; ++i) zwanzig += "f" + std::to_string(i) + "=1&";
  EXPECT_TRUE(lies(zwanzig));
  EXPECT_FALSE(lies(zwanzig + "f20=1")) << "21 Felder";
}

TEST(Formular, VerwirftDefekteRuempfe) {
  // One defect anywhere discards the whole body; there is no partial result. Escapes need two hex
  // digits in keys as well as values, and the decoded bytes must be valid UTF-8. A key counts as
  // repeated even if its second occurrence has no = sign.
  const std::vector<std::string> faelle = {
      "a=%",
      "a=%4",
      "a=%4g",
      "a=%zz",
      "%=1",
      "a=1&a=2",
      "a=1&a",
      "a=1&%61=2",          // the same key after decoding
      "a=\xC3\xBC",         // raw byte above 127
      "a=%FF",              // not UTF-8 after decoding
      "a=%C3",              // cut sequence
      "a=%C0%AF",           // overlong form
      "a=%ED%A0%80",        // surrogate
      "%C3=1",
      std::string(MAX_RUMPF + 1, 'a'),
  };
  for (const auto& f : faelle) EXPECT_FALSE(lies(f)) << f;
  // The limit itself is still accepted: MAX_RUMPF letters without a = form one long key with an
  // empty value.
  EXPECT_TRUE(lies(std::string(MAX_RUMPF, 'a')));
}

TEST(Formular, Zahlfeld) {
  struct Fall {
    std::optional<std::string> roh;
    // Empty for every kind of refusal; the caller cannot tell a missing number from a malformed or
    // out-of-range one.
    std::optional<int> wert;
  };
  // Spaces around the number are trimmed, a tab is not. At most five digits are allowed, leading
  // zeros included: "00020" gives 20, but "000050" is refused although its value lies between 20
  // and 50. Five digits end at 99999, so the conversion cannot overflow an int. Signs, decimal
  // points and digits outside ASCII are refused.
  const std::vector<Fall> faelle = {
      {"50", 50},      {"050", 50},       {"  20 ", 20},     {"00020", 20},  {std::nullopt, {}},
      {"", {}},        {"   ", {}},       {"+50", {}},       {"-5", {}},     {"50.0", {}},
      {"000050", {}},  {"100000", {}},    {"19", {}},        {"51", {}},     {"5 0", {}},
      {"\t50", {}},    {"\xD9\xA5\xD9\xA0", {}},  // Arabic-Indic digits
      {"99999999999999999999", {}},
  };
  for (const auto& f : faelle) EXPECT_EQ(detail::zahl(f.roh, 20, 50), f.wert) << f.roh.value_or("-");
}

// A complete set of valid fields without a PIN, returned by value so that each test can spoil one
// field of its own copy. The values contain no character that needs form encoding, because
// formular() writes them out unchanged.
Felder gut() {
  return {{"name", "Wohnzimmer"}, {"ecke", "oben-links"},    {"groesse_prozent", "30"},
          {"nachlauf_s", "5"},     {"mindestens_s", "10"},   {"hoechstens_s", "120"}};
}

TEST(Formular, Pruefe) {
  const std::string name_text = "Bitte einen Namen mit 1 bis 60 Zeichen angeben.";
  // Shared by nachlauf_s and mindestens_s, which have the same range.
  const std::string zahl_600 = "Bitte eine ganze Zahl von 0 bis 600 angeben.";
  struct Fall {
    Felder aenderung;          // replaces fields of gut(); an empty value with key "-x" drops x
    // Also decides whether values are expected: an empty map means that the input has to be
    // accepted.
    Felder fehler;
  };
  // The name is trimmed before it is counted, so 60 letters between two spaces pass and 61 letters
  // fail; a tab inside it is refused. The corner is compared as sent, without trimming. The two
  // durations are compared with each other only if both are valid: 30 over 20 gives the message
  // about the order, 700 over 20 only the range message. Equal durations are allowed, and unknown
  // fields, including the PIN, cause no error here.
  const std::vector<Fall> faelle = {
      {{}, {}},
      {{{"name", "  Wohnzimmer  "}}, {}},
      {{{"name", ""}}, {{"name", name_text}}},
      {{{"name", "   "}}, {{"name", name_text}}},
      {{{"-name", ""}}, {{"name", name_text}}},
      {{{"name", std::string(61, 'x')}}, {{"name", name_text}}},
      {{{"name", " " + std::string(60, 'x') + " "}}, {}},
      {{{"name", "a\tb"}}, {{"name", name_text}}},
      {{{"ecke", "mitte"}}, {{"ecke", "Bitte eine der vier Ecken wählen."}}},
      {{{"ecke", " oben-links"}}, {{"ecke", "Bitte eine der vier Ecken wählen."}}},
      {{{"groesse_prozent", "51"}}, {{"groesse_prozent", "Bitte eine ganze Zahl von 20 bis 50 angeben."}}},
      {{{"nachlauf_s", "601"}}, {{"nachlauf_s", zahl_600}}},
      {{{"mindestens_s", "x"}}, {{"mindestens_s", zahl_600}}},
      {{{"hoechstens_s", "0"}}, {{"hoechstens_s", "Bitte eine ganze Zahl von 1 bis 3600 angeben."}}},
      {{{"mindestens_s", "30"}, {"hoechstens_s", "20"}},
       {{"mindestens_s", "Die Mindestdauer darf die Höchstdauer nicht übersteigen."}}},
      {{{"mindestens_s", "20"}, {"hoechstens_s", "20"}}, {}},
      {{{"mindestens_s", "700"}, {"hoechstens_s", "20"}}, {{"mindestens_s", zahl_600}}},
      {{{"unbekannt", "<x>"}, {"pin", "12"}}, {}},
  };
  for (const auto& f : faelle) {
    Felder felder = gut();
    for (const auto& [k, v] : f.aenderung) {
      // "-name" removes the field name from the set, which tests a field that was never sent as
      // opposed to one sent empty.
      if (k[0] == '-') felder.erase(k.substr(1));
      else felder[k] = v;
    }
    const Pruefung p = pruefe(felder);
    EXPECT_EQ(p.fehler, f.fehler);
    // Values exist exactly when there are no errors, so a caller may test either one. A single
    // wrong field withholds the values of the others too.
    EXPECT_EQ(p.werte.has_value(), f.fehler.empty());
  }
  // Shows the conversion rather than the refusals: the name loses its spaces, "050" becomes 50,
  // and the limits 0 and 3600 are themselves allowed.
  const Pruefung p = pruefe({{"name", " Flur "}, {"ecke", "unten-links"}, {"groesse_prozent", "050"},
                             {"nachlauf_s", "0"}, {"mindestens_s", " 0"}, {"hoechstens_s", "3600"}});
  ASSERT_TRUE(p.werte);
  EXPECT_EQ(*p.werte, (Einstellungen{"Flur", Platzierung{"unten-links", 50, 0, 0, 3600}}));
  // An empty form reports each of the six missing fields at once instead of stopping at the first.
  EXPECT_EQ(pruefe({}).fehler.size(), 6u);
}

// ---------------------------------------------------------------- attempt lock

struct Uhr {
  // Held by shared_ptr so that the function given to the lock and this object see the same time,
  // and atomic because several threads read it during the concurrency test.
  std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(1000.0);
  // The lambda captures the pointer by value, so the time stays alive even if the lock outlives
  // this object.
  Versuchssperre::Uhr fn() const {
    return [t = t] { return t->load(); };
  }
  // Load and store are two separate steps, so only one thread may move the clock.
  void plus(double s) { t->store(t->load() + s); }
};

// beginne() counts the attempt before the PIN has been compared and tells whether the comparison
// may go ahead. Counting first means that parallel requests cannot get extra guesses while a slow
// check is still running.
TEST(Sperre, FuenfVersucheDannFuenfMinuten) {
  Uhr uhr;
  Versuchssperre s(uhr.fn());
  EXPECT_EQ(s.rest_s(), 0);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(s.beginne());
    EXPECT_EQ(s.verbleibend(), 5 - i);
    EXPECT_EQ(s.rest_s(), 0);
  }
  // The fifth attempt starts the lock and is nevertheless admitted. Without this a correct PIN on
  // the last attempt could never succeed.
  EXPECT_TRUE(s.beginne()) << "der sperrende Versuch wird noch geprueft";
  EXPECT_EQ(s.verbleibend(), 0);
  EXPECT_EQ(s.rest_s(), 300);
  EXPECT_FALSE(s.beginne());
  uhr.plus(0.5);
  EXPECT_EQ(s.rest_s(), 300) << "aufgerundet";
  // 299.1 seconds have passed by now, so 0.9 remain and are reported as 1. Rounding down would
  // announce 0 while beginne() still refuses.
  uhr.plus(298.6);
  EXPECT_EQ(s.rest_s(), 1);
  EXPECT_FALSE(s.beginne());
  // Completes the 300 seconds: 0.5 + 298.6 + 0.9. The refused calls in between have not extended
  // the lock.
  uhr.plus(0.9);
  EXPECT_EQ(s.rest_s(), 0);
  EXPECT_TRUE(s.beginne()) << "nach Ablauf offen, Zaehler neu";
  // This attempt is the first of a new count of five, which leaves four.
  EXPECT_EQ(s.verbleibend(), 4);
}

TEST(Sperre, ErfolgHebtAuchDieEigeneSperreAuf) {
  Uhr uhr;
  Versuchssperre s(uhr.fn());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.beginne());
  EXPECT_GT(s.rest_s(), 0);
  // The fifth beginne() has already set the lock, so success has to clear both the lock and the
  // count. Clearing only the count would shut out the user who has just entered the right PIN.
  s.erfolg();
  EXPECT_EQ(s.rest_s(), 0);
  EXPECT_EQ(s.verbleibend(), 5);
  EXPECT_TRUE(s.beginne());
}

// Eight threads make 400 calls in total while the clock stands still. The lock cannot expire
// during the run, so the number of admitted calls has to be exact, not just close.
TEST(Sperre, GleichzeitigeVersucheZaehlenGenau) {
  Uhr uhr;
  Versuchssperre s(uhr.fn());
  std::atomic<int> zugelassen{0};
  std::vector<std::thread> faeden;
  for (int f = 0; f < 8; ++f)
    faeden.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The two reads that follow have no expected value here; they only run in parallel with
        // the counting.
        if (s.beginne()) ++zugelassen;
        (void)s.rest_s();
        (void)s.verbleibend();
      }
    });
  // The threads hold references to local variables, so they must end before the results are read
  // and before the function returns.
  for (auto& t : faeden) t.join();
  EXPECT_EQ(zugelassen.load(), MAX_VERSUCHE);
  EXPECT_EQ(s.rest_s(), 300);
}

// ---------------------------------------------------------------- handler

constexpr std::string_view PIN = "482913";
constexpr std::string_view HOST = "192.168.1.5:8765";
constexpr std::string_view FORM = "application/x-www-form-urlencoded";

// One real hash for the whole suite: every derivation costs 100 000 rounds.
const std::string& echter_hash() {
  // Computed on the first call, so a run that touches no handler test does not pay for it.
  static const std::string h = hash_pin(PIN);
  return h;
}

// Compares the PIN only; the hash is ignored. For the tests that count attempts.
bool schneller_pruefer(std::string_view pin, std::string_view) { return pin == PIN; }

// Nothing is encoded here, so values have to be in form notation already: "++Flur+" reaches the
// parser as two spaces, Flur and one space.
std::string formular(const Felder& f) {
  std::string s;
  for (const auto& [k, v] : f) {
    if (!s.empty()) s += '&';
    s += k + "=" + v;
  }
  return s;
}

// Takes the fields by value, so adding the PIN leaves the caller's map unchanged and that map can
// still serve as the expected page content.
std::string formular_mit_pin(Felder f, std::string pin) {
  f["pin"] = std::move(pin);
  return formular(f);
}

// The callbacks made by handler() capture this object, so it has to outlive the handler and stay
// in place. The tests declare it before the handler, which destroys the handler first.
struct Geraet {
  Uhr uhr;
  // Uses uhr, so it must stay declared after it. The tests keep access to the lock through this
  // pointer while the handler uses the same one.
  std::shared_ptr<Versuchssperre> sperre = std::make_shared<Versuchssperre>(uhr.fn());
  // Every value differs from the one in gut(), so a page with the stored values cannot be mistaken
  // for one that echoes the submitted form.
  Einstellungen aktuell{"Flur", Platzierung{"unten-rechts", 40, 10, 15, 600}};
  std::optional<std::string> hash = echter_hash();
  // With false the save callback reports a failure and leaves both aktuell and angewandt as they
  // were.
  bool anwenden_gelingt = true;
  // Each successful save in order, which lets a test prove that nothing was saved, not just that
  // the answer was an error.
  std::vector<Einstellungen> angewandt;
  // Guards aktuell and angewandt inside the callbacks, which may run on different threads. The
  // hash is read without it, so a test changes the hash only between requests.
  std::mutex m;

  // Uses the quick comparison unless a test supplies its own check, so counting attempts costs no
  // key derivation.
  std::unique_ptr<WebEinstellungen> handler(WebEinstellungen::Pruefer p = schneller_pruefer) {
    return std::make_unique<WebEinstellungen>(
        [this] {
          std::lock_guard g(m);
          return aktuell;
        },
        [this] { return hash; },
        [this](const Einstellungen& neu) {
          std::lock_guard g(m);
          if (!anwenden_gelingt) return false;
          angewandt.push_back(neu);
          aktuell = neu;
          return true;
        },
        sperre, std::move(p));
  }
};

// Sends headers that pass the pre-check, so the answer depends only on the body and the state of
// the device.
Antwort poste(WebEinstellungen& w, const std::string& rumpf) {
  return w.post(HOST, std::nullopt, FORM, rumpf);
}

TEST(Handler, GetZeigtSeiteMitKoepfen) {
  Geraet g;
  auto w = g.handler();
  const Antwort a = w->get(HOST);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.typ, "text/html; charset=utf-8");
  EXPECT_EQ(a.inhalt, seite(als_text(g.aktuell)));
  const std::vector<std::pair<std::string, std::string>> koepfe = {
      {"Content-Security-Policy", csp()},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  // Comparing the whole list also checks the order and rules out additional headers such as
  // Retry-After.
  EXPECT_EQ(a.kopf, koepfe);

  // The handler already exists at this point, so the changed page proves that the hash is fetched
  // anew for a request and not kept from construction.
  g.hash.reset();
  EXPECT_EQ(w->get(HOST).inhalt,
            seite(als_text(g.aktuell), std::nullopt, "keine", std::nullopt, false, 0));
  g.hash = "pbkdf2-sha256$kaputt";
  EXPECT_TRUE(enthaelt(w->get(HOST).inhalt, "keine PIN hinterlegt")) << "ungueltiger Hash gilt als keiner";

  g.hash = echter_hash();
  // Uses up the attempts directly on the shared lock. The page then shows the remaining 300
  // seconds as 5 minutes.
  for (int i = 0; i < 5; ++i) g.sperre->beginne();
  EXPECT_TRUE(enthaelt(w->get(HOST).inhalt, "noch etwa 5 Minuten gesperrt."));

  for (std::optional<std::string_view> h :
       {std::optional<std::string_view>(), std::optional<std::string_view>("evil.com")}) {
    const Antwort r = w->get(h);
    // The refusal is compared as a whole: plain text and a single header, with nothing of the
    // settings page in it.
    EXPECT_EQ(r, (Antwort{403, "text/plain; charset=utf-8", "abgelehnt",
                          {{"X-Content-Type-Options", "nosniff"}}}));
  }
}

TEST(Handler, Vorpruefung) {
  Geraet g;
  auto w = g.handler();
  using O = std::optional<std::string_view>;
  struct Fall {
    O host, origin, typ;
    // -1 means no usable length. The type is wider than 32 bits for a reason: 1LL << 40 cut to 32
    // bits would be 0, and 0 is an accepted length.
    long long laenge;
    int status;  // 0: go on
    std::string text;
  };
  // Rows with several defects fix the order of the checks. A foreign host wins over a wrong type
  // and a missing length, and a wrong type wins over a missing length. The size limit is
  // inclusive: 4096 goes on, 4097 is refused.
  const std::vector<Fall> faelle = {
      {HOST, O(), FORM, 10, 0, ""},
      {HOST, O("http://192.168.1.5:8765"), FORM, 0, 0, ""},
      {HOST, O(), FORM, 4096, 0, ""},
      {O("evil.com"), O(), FORM, 10, 403, "abgelehnt"},
      {O(), O(), FORM, 10, 403, "abgelehnt"},
      {HOST, O("null"), FORM, 10, 403, "abgelehnt"},
      {O("evil.com"), O(), O("text/plain"), -1, 403, "abgelehnt"},
      {HOST, O(), O("text/plain"), -1, 415, "nur application/x-www-form-urlencoded"},
      {HOST, O(), O(), 10, 415, "nur application/x-www-form-urlencoded"},
      {HOST, O(), FORM, -1, 411, "Content-Length fehlt"},
      {HOST, O(), FORM, 4097, 413, "zu gross"},
      {HOST, O(), FORM, 1LL << 40, 413, "zu gross"},
  };
  for (const auto& f : faelle) {
    const auto a = w->vorab(f.host, f.origin, f.typ, f.laenge);
    // An empty result means that the request may go on; there is no success answer at this stage.
    if (f.status == 0) {
      EXPECT_FALSE(a) << f.laenge;
    } else {
      ASSERT_TRUE(a) << f.text;
      EXPECT_EQ(a->status, f.status);
      EXPECT_EQ(a->inhalt, f.text);
      EXPECT_EQ(a->typ, "text/plain; charset=utf-8");
      EXPECT_EQ(kopf(*a, "X-Content-Type-Options"), "nosniff");
    }
  }
  // post repeats the pre-check itself
  EXPECT_EQ(w->post(HOST, std::nullopt, FORM, std::nullopt).status, 411);
  EXPECT_EQ(w->post(std::string_view("evil.com"), std::nullopt, FORM, "a=1").status, 403);
  EXPECT_EQ(w->post(HOST, std::nullopt, FORM, std::string(5000, 'a')).status, 413);
  // None of the refused posts above got as far as the save callback.
  EXPECT_TRUE(g.angewandt.empty());
}

TEST(Handler, ZeilenVorDerPinPruefung) {
  // Repeats the starting values of Geraet, since each row creates its own device later. The two
  // have to be changed together.
  const Felder aktuell = als_text(Einstellungen{"Flur", Platzierung{"unten-rechts", 40, 10, 15, 600}});
  Felder ungueltig = gut();
  ungueltig["groesse_prozent"] = "70";
  struct Fall {
    const char* warum;
    std::string rumpf;
    bool ohne_hash;
    int status;
    std::optional<std::string> meldung;
    bool aktuelle_werte;  // else the submitted ones
    // Set only where single fields are marked; the other refusals carry just the general message.
    std::optional<Felder> feldfehler;
  };
  // Without a stored hash the answer is 403 even for an unreadable body, so that check comes
  // before parsing. An unreadable body leaves no fields to echo, and the page falls back to the
  // stored values. Once the form can be read, the submitted values are shown again so that the
  // user need not retype them.
  const std::vector<Fall> faelle = {
      {"kein Hash", formular_mit_pin(gut(), std::string(PIN)), true, 403, std::nullopt, true, {}},
      {"kein Hash, unlesbar", "a=%zz", true, 403, std::nullopt, true, {}},
      {"unlesbar: Prozent", "name=%zz&pin=482913", false, 400,
       "Das Formular konnte nicht gelesen werden.", true, {}},
      {"unlesbar: doppelt", formular_mit_pin(gut(), "1") + "&pin=2", false, 400,
       "Das Formular konnte nicht gelesen werden.", true, {}},
      {"unlesbar: Byte", "name=K\xC3\xBC" "che", false, 400,
       "Das Formular konnte nicht gelesen werden.", true, {}},
      {"Feldfehler", formular_mit_pin(ungueltig, std::string(PIN)), false, 400,
       "Bitte korrigieren Sie die markierten Felder.", false,
       Felder{{"groesse_prozent", "Bitte eine ganze Zahl von 20 bis 50 angeben."}}},
      {"PIN zu kurz", formular_mit_pin(gut(), "48291"), false, 400,
       "Die PIN besteht aus 6 Ziffern.", false, {}},
      {"PIN fehlt", formular(gut()), false, 400, "Die PIN besteht aus 6 Ziffern.", false, {}},
      {"PIN mit Buchstaben", formular_mit_pin(gut(), "48291a"), false, 400,
       "Die PIN besteht aus 6 Ziffern.", false, {}},
  };
  for (const auto& f : faelle) {
    // A new device for each row, so that no attempt or saved value carries over.
    Geraet g;
    if (f.ohne_hash) g.hash.reset();
    auto w = g.handler();
    const Antwort a = poste(*w, f.rumpf);
    EXPECT_EQ(a.status, f.status) << f.warum;
    Felder echo = gut();
    // Only the row with marked fields submits the invalid size; the remaining echo rows send gut()
    // unchanged.
    if (f.status == 400 && f.feldfehler) echo = ungueltig;
    const Felder werte = f.aktuelle_werte ? aktuell : echo;
    EXPECT_EQ(a.inhalt, seite(werte, f.meldung, "fehler", f.feldfehler, !f.ohne_hash, 0)) << f.warum;
    EXPECT_EQ(g.sperre->verbleibend(), 5) << f.warum << ": kein Versuch verbraucht";
    EXPECT_TRUE(g.angewandt.empty());
    EXPECT_EQ(kopf(a, "Content-Security-Policy"), csp());
  }
}

TEST(Handler, EchoZeigtFehlendeFelderLeerUndNieDiePin) {
  Geraet g;
  auto w = g.handler();
  // Only the name and a short PIN are sent. The other fields must appear empty and not be filled
  // from the stored values, and the markup in the name has to come back escaped.
  const Antwort a = poste(*w, "name=%3Cb%3E&pin=12");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(enthaelt(a.inhalt, "value=\"&lt;b&gt;\""));
  EXPECT_TRUE(enthaelt(a.inhalt, "name=\"nachlauf_s\" type=\"number\" inputmode=\"numeric\" min=\"0\" "
                                 "max=\"600\" step=\"1\" required value=\"\""));
  // No other submitted or stored field has this value, so finding it in an input could only mean
  // that the PIN was echoed.
  EXPECT_FALSE(enthaelt(a.inhalt, "value=\"12\""));
}

TEST(Handler, FuenfFalschePinsSperren) {
  Geraet g;
  auto w = g.handler();
  const std::string falsch = formular_mit_pin(gut(), "000000");
  const std::vector<std::string> texte = {
      "Die PIN stimmt nicht. Es bleiben noch 4 Versuche.",
      "Die PIN stimmt nicht. Es bleiben noch 3 Versuche.",
      "Die PIN stimmt nicht. Es bleiben noch 2 Versuche.",
      "Die PIN stimmt nicht. Es bleiben noch 1 Versuch.",
      "Die PIN stimmt nicht. Die Eingabe ist jetzt für 5 Minuten gesperrt.",
  };
  for (std::size_t i = 0; i < texte.size(); ++i) {
    const Antwort a = poste(*w, falsch);
    // The fifth wrong PIN is answered with 403 as well, because it was still checked; 429 begins
    // with the next request.
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.inhalt, seite(gut(), texte[i], "fehler", std::nullopt, true, i == 4 ? 300 : 0));
    EXPECT_FALSE(kopf(a, "Retry-After"));
  }
  g.uhr.plus(10);
  // The right PIN is refused too, otherwise the lock would reveal a hit. Both passes expect 290,
  // which shows that refused posts neither extend nor restart the lock.
  for (const std::string& rumpf : {falsch, formular_mit_pin(gut(), std::string(PIN))}) {
    const Antwort a = poste(*w, rumpf);
    EXPECT_EQ(a.status, 429) << "auch die richtige PIN wartet";
    EXPECT_EQ(kopf(a, "Retry-After"), "290");
    EXPECT_EQ(a.inhalt, seite(gut(), std::nullopt, "fehler", std::nullopt, true, 290));
  }
  // 10 + 289.5 leaves half a second, which the header rounds up to 1, so a client that obeys it
  // does not come back too early.
  g.uhr.plus(289.5);
  EXPECT_EQ(kopf(poste(*w, falsch), "Retry-After"), "1");
  g.uhr.plus(0.5);
  const Antwort danach = poste(*w, formular_mit_pin(gut(), std::string(PIN)));
  EXPECT_EQ(danach.status, 200) << "nach der Sperre wieder offen";
  EXPECT_EQ(g.angewandt.size(), 1u);
}

TEST(Handler, RichtigePinAlsFuenfterVersuchSpeichertUndSetztZurueck) {
  Geraet g;
  auto w = g.handler();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(poste(*w, formular_mit_pin(gut(), "111111")).status, 403);
  // The fifth attempt sets the lock before the PIN is compared, and the success then has to clear
  // it again, on the page as well as in the lock.
  const Antwort a = poste(*w, formular_mit_pin(gut(), std::string(PIN)));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(g.sperre->verbleibend(), 5);
  EXPECT_EQ(g.sperre->rest_s(), 0);
  EXPECT_FALSE(enthaelt(a.inhalt, "gesperrt."));
}

TEST(Handler, FalschePinMitUngueltigemFeldKostetNichts) {
  Geraet g;
  auto w = g.handler();
  Felder f = gut();
  f["ecke"] = "mitte";
  // The fields are checked before the attempt is counted, so a typing mistake elsewhere in the
  // form does not use up a PIN attempt.
  EXPECT_EQ(poste(*w, formular_mit_pin(f, "000000")).status, 400);
  EXPECT_EQ(g.sperre->verbleibend(), 5);
}

TEST(Handler, Speichern) {
  struct Fall {
    const char* warum;
    // In form notation, with + for a space, and laid over the stored values.
    Felder aenderung;
    bool gelingt;
    int status;
    std::string meldung;
    const char* art;
  };
  const std::string gespeichert = "Gespeichert. Die Änderungen gelten ab sofort.";
  const std::string neu_anmelden =
      " Das Gerät meldet sich mit dem neuen Namen in der Gruppe neu an; das dauert einige Sekunden.";
  // "++Flur+" is trimmed to the stored name, so it counts as no change and nothing is saved. The
  // note about joining the group again appears only when the name changes, not for a new corner.
  const std::vector<Fall> faelle = {
      {"nichts geaendert", {{"name", "++Flur+"}}, true, 200, "Es gab nichts zu ändern.", "erfolg"},
      {"Ecke", {{"name", "Flur"}, {"ecke", "oben-links"}}, true, 200, gespeichert, "erfolg"},
      {"Name", {{"name", "++Wohnzimmer++"}}, true, 200, gespeichert + neu_anmelden, "erfolg"},
      {"Speichern scheitert", {{"name", "Wohnzimmer"}}, false, 500,
       "Speichern fehlgeschlagen. Bitte versuchen Sie es später erneut.", "fehler"},
  };
  for (const auto& f : faelle) {
    Geraet g;
    g.anwenden_gelingt = f.gelingt;
    auto w = g.handler();
    Felder felder = als_text(g.aktuell);
    for (const auto& [k, v] : f.aenderung) felder[k] = v;
    // Copied before the post, because a successful save overwrites aktuell.
    const Einstellungen vorher = g.aktuell;
    const Antwort a = poste(*w, formular_mit_pin(felder, std::string(PIN)));
    EXPECT_EQ(a.status, f.status) << f.warum;
    // Runs the same text through the parser and the checks to get the values the handler should
    // arrive at, with + decoded and the name trimmed.
    const Pruefung p = pruefe(*lies(formular(felder)));
    ASSERT_TRUE(p.werte);
    // success shows the stored values, failure the submitted text
    Felder gezeigt = f.status == 200 ? als_text(*p.werte) : *lies(formular(felder));
    EXPECT_EQ(a.inhalt, seite(gezeigt, f.meldung, f.art, std::nullopt, true, 0)) << f.warum;
    // A save is expected only if the request succeeded and the values really differ. A failed save
    // is not recorded because the callback returns before it notes anything.
    if (f.status == 200 && *p.werte != vorher) {
      ASSERT_EQ(g.angewandt.size(), 1u) << f.warum;
      EXPECT_EQ(g.angewandt[0], *p.werte);
    } else {
      EXPECT_TRUE(g.angewandt.empty()) << f.warum;
    }
  }
  Geraet g;
  auto w = g.handler();
  Felder felder = als_text(g.aktuell);
  felder["name"] = "++Wohnzimmer++";
  ASSERT_EQ(poste(*w, formular_mit_pin(felder, std::string(PIN))).status, 200);
  EXPECT_EQ(g.angewandt.at(0).name, "Wohnzimmer");
}

TEST(Handler, AusnahmenDerHelferWerdenZuAntworten) {
  Geraet g;
  auto w = std::make_unique<WebEinstellungen>(
      [&] { return g.aktuell; }, [&] { return g.hash; },
      [](const Einstellungen&) -> bool { throw std::runtime_error("platte voll"); }, g.sperre,
      [](std::string_view pin, std::string_view) -> bool {
        // Lets one PIN make the check itself fail, while others are compared normally.
        if (pin == "999999") throw std::runtime_error("kaputt");
        return pin == PIN;
      });
  Felder f = gut();
  const Antwort falsch = poste(*w, formular_mit_pin(f, "999999"));
  EXPECT_EQ(falsch.status, 403) << "ein scheiternder Pruefer zaehlt als falsche PIN";
  // The attempt was counted before the check threw, so it stays used up. Otherwise a failing check
  // could be repeated without limit.
  EXPECT_EQ(g.sperre->verbleibend(), 4);
  // The PIN is right here, so the 500 comes from the save callback that throws.
  EXPECT_EQ(poste(*w, formular_mit_pin(f, std::string(PIN))).status, 500);

  // Both sources of the page throw, and get and post have to turn that into an answer instead of
  // passing the exception on to the caller.
  WebEinstellungen w2([]() -> Einstellungen { throw std::runtime_error("weg"); },
                      []() -> std::optional<std::string> { throw std::runtime_error("weg"); },
                      [](const Einstellungen&) { return true; });
  EXPECT_EQ(w2.get(HOST).status, 500);
  EXPECT_EQ(poste(w2, formular_mit_pin(gut(), std::string(PIN))).status, 500);
}

TEST(Handler, GleichzeitigePruefungBekommt503) {
  Geraet g;
  // The first promise reports that a request is inside the PIN check, the second lets it continue.
  // This fixes the overlap without any sleeping.
  std::promise<void> drin, weiter;
  auto drin_f = drin.get_future();
  auto weiter_f = weiter.get_future().share();
  std::atomic<bool> erster{true};
  auto w = g.handler([&](std::string_view pin, std::string_view) {
    // True only for the first call. Later checks must not enter this branch, since setting the
    // promise twice would throw.
    if (erster.exchange(false)) {
      drin.set_value();
      weiter_f.wait();
    }
    return pin == PIN;
  });
  const std::string rumpf = formular_mit_pin(gut(), std::string(PIN));
  // The async policy is required: a deferred call would start only at get(), and the wait on the
  // next line would never end.
  auto erste = std::async(std::launch::async, [&] { return poste(*w, rumpf); });
  drin_f.wait();
  const Antwort zweite = poste(*w, rumpf);
  // Released before the results are examined, because the future from std::async waits for its
  // task when destroyed and an early return would hang.
  weiter.set_value();
  EXPECT_EQ(zweite.status, 503);
  EXPECT_EQ(kopf(zweite, "Retry-After"), "1");
  EXPECT_TRUE(enthaelt(zweite.inhalt, "Das Gerät prüft gerade eine andere Eingabe. Bitte versuchen Sie "
                                      "es gleich erneut."));
  EXPECT_EQ(erste.get().status, 200);
  EXPECT_EQ(g.sperre->verbleibend(), 5) << "die abgewiesene Anfrage zaehlt nicht";
  // the check lock is free again after every path
  EXPECT_EQ(poste(*w, formular_mit_pin(gut(), "000000")).status, 403);
  // The first request has stored the same values by now, so there is nothing left to save, and the
  // answer is still 200.
  EXPECT_EQ(poste(*w, rumpf).status, 200);
}

TEST(Handler, EchtePinAusDemSchluesselbundUndKeinGeheimnisNachAussen) {
  // Puts the real hash into a key store made for the test, so this test runs the actual derivation
  // and not the quick comparison.
  nutze_geheimnis_speicher(std::map<std::string, std::string>{{"pin_hash", echter_hash()}});
  log::Mitschnitt mitschnitt;
  Einstellungen aktuell{"Flur", Platzierung{"unten-rechts", 40, 10, 15, 600}};
  // The empty second argument makes the handler take the hash from the key store. No lock and no
  // PIN check are passed either, so the defaults are used.
  WebEinstellungen w([&] { return aktuell; }, {},
                     [&](const Einstellungen& neu) {
                       aktuell = neu;
                       return true;
                     });
  std::vector<Antwort> antworten;
  antworten.push_back(w.get(HOST));
  Felder f = als_text(aktuell);
  antworten.push_back(poste(w, formular_mit_pin(f, "000000")));
  f["ecke"] = "oben-links";
  antworten.push_back(poste(w, formular_mit_pin(f, std::string(PIN))));
  EXPECT_EQ(antworten.back().status, 200);
  EXPECT_EQ(aktuell.platzierung.ecke, "oben-links");
  // The body contains the right PIN but cannot be parsed. This and the repeated PIN below cover
  // error pages that might otherwise quote the raw body.
  antworten.push_back(poste(w, formular_mit_pin(f, std::string(PIN)) + "&x=%zz"));
  antworten.push_back(poste(w, "pin=" + std::string(PIN) + "&pin=" + std::string(PIN)));

  // a malformed stored hash counts as none; a missing key ring entry too
  nutze_geheimnis_speicher(std::map<std::string, std::string>{{"pin_hash", "pbkdf2-sha256$1$x$y"}});
  antworten.push_back(poste(w, formular_mit_pin(f, std::string(PIN))));
  EXPECT_EQ(antworten.back().status, 403);
  EXPECT_TRUE(enthaelt(antworten.back().inhalt, "keine PIN hinterlegt"));
  nutze_geheimnis_speicher(std::map<std::string, std::string>{});
  antworten.push_back(w.get(HOST));
  EXPECT_TRUE(enthaelt(antworten.back().inhalt, "keine PIN hinterlegt"));
  nutze_geheimnis_speicher(std::nullopt);

  const std::string hash = echter_hash();
  // "pbkdf2-sha256" has 13 characters and its $ is at index 13, so a search from 14 finds the $
  // after the number of rounds. The 32 characters behind it are the salt.
  const std::string salz = hash.substr(hash.find('$', 14) + 1, 32);
  // The last 64 characters of the stored text, looked for separately so that a partial leak is
  // noticed as well.
  const std::string ende = hash.substr(hash.size() - 64);
  for (const auto& a : antworten) {
    std::string alles = a.typ + a.inhalt;
    // Header names and values are searched too, not just the page.
    for (const auto& [k, v] : a.kopf) alles += k + v;
    for (const std::string& geheim : {std::string(PIN), hash, salz, ende})
      EXPECT_FALSE(enthaelt(alles, geheim)) << a.status;
  }
  for (const std::string& geheim : {std::string(PIN), hash, salz, ende})
    EXPECT_FALSE(enthaelt(mitschnitt.alles(), geheim));
}

}  // namespace
}  // namespace tarnello::einstellungen
