/*
 * Exercises the whole setup of a TV stick on a simulated clock, then its single building blocks.
 * The fixture feeds richte_stick_ein a fake ADB side, a fake HTTP service, a temporary
 * configuration and an in-memory secret store, and the run leaves its traces in the fixture's
 * fields. The code caught from the broadcast and the body caught from the POST belong together:
 * only with both can a test open what was sent. Failure cases run as table rows, each with a
 * fixture of its own. The last groups check command texts, answer parsing, paths and address
 * choice, and run the HTTP client against a real local server.
 */
#include "einrichtung/werkzeuge/stick_einrichtung.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/system/pfade.h"
#include "core/system/plattform.h"
#include "core/konfig/geheimnis.h"
#include "core/konfig/geraeteregeln.h"
#include "core/basis/http_server.h"
#include "core/basis/log.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// This value and the camera password below are also search terms: tests look for them in all shown
// text and in the log, so they have to be distinctive enough not to turn up there by chance.
const std::string GRUPPE = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string PASSWORT = "Kamera-Geheimnis-7f3a";
const std::string STICK = "10.20.30.40";
const std::string BROADCAST_OK =
    "Broadcasting: Intent { flg=0x20 cmp=orvendel.tarnello/.KoppelnEmpfaenger (has extras) }\n"
    "Broadcast completed: result=1\n";
// Mixes a blank line and a CRLF ending into the text on purpose: the setup is expected to return
// neither the empty line nor the carriage return.
const std::string STATUS = "Tarnello TV\nGekoppelt: ja\n\nName: Wohnzimmer-Stick\r\nRang: 2\n";

// Plays the stick's ADB side: records the calls, takes the code out of the
// broadcast and fails where a test asks.
class Stick : public AdbZugang {
 public:
  // Calls in the order they arrived. The broadcast is entered without its text, because its code
  // differs from run to run and could not be compared with a fixed list.
  std::vector<std::string> aufrufe;
  int fragen = 0;  // how often the stick asks the user while connecting
  // An empty optional means the step succeeds; a set one becomes the text of the AdbFehler thrown
  // by that step.
  std::optional<std::string> verbinde_fehler, installier_fehler, erlaubnis_fehler, broadcast_fehler;
  std::string broadcast_antwort = BROADCAST_OK;
  // The code of the latest broadcast; it stays empty if the run never got that far.
  std::string code;

  void verbinde(const Bestaetigung& auf, double frist_s) override {
    // The time limit is cut to whole seconds so that the entry reads "verbinde 60".
    aufrufe.push_back("verbinde " + std::to_string(static_cast<int>(frist_s)));
    // The questions come before the failure, so a test can set both and play a user who is asked
    // but never answers.
    for (int i = 0; i < fragen; ++i)
      if (auf) auf();
    if (verbinde_fehler) throw AdbFehler(*verbinde_fehler);
  }
  std::string shell(const std::string& befehl, double, double) override {
    if (befehl.rfind("am broadcast", 0) == 0) {
      aufrufe.push_back("broadcast");
      // Takes everything after the last space, which works only as long as the code is the last
      // word of the command. It is stored before the failure below, so that failing runs can be
      // searched for a leaked code too.
      code = befehl.substr(befehl.rfind(' ') + 1);
      if (broadcast_fehler) throw AdbFehler(*broadcast_fehler);
      return broadcast_antwort;
    }
    aufrufe.push_back("shell " + befehl);
    if (erlaubnis_fehler) throw AdbFehler(*erlaubnis_fehler);
    return "";
  }
  void installiere(const std::string& pfad) override {
    aufrufe.push_back("installiere " + pfad);
    if (installier_fehler) throw AdbFehler(*installier_fehler);
  }
  void schliesse() override { aufrufe.push_back("schliesse"); }
};

// One answer of the stick's HTTP service from the time on the test clock.
using Antworten = std::function<long(double jetzt)>;

// Each run overwrites the code and the envelope, while lists, counters and the clock carry on. A
// test with several runs therefore has to clear the lists it compares.
class StickEinrichtung : public ::testing::Test {
 public:
  void SetUp() override {
    // Process id and test name keep test programs running at the same time out of each other's
    // folders. Fixtures built within one test share the folder, so they must be used one after the
    // other.
    ordner = fs::temp_directory_path() /
             ("stick-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(ordner);
    fs::create_directories(ordner);
    apk = ordner / "tarnello.apk";
    std::ofstream(apk) << "PK-app";
    Konfig k;
    k.geraet_id = "pc-1";
    k.name = "Wohnzimmer-PC";
    k.rang = 1;
    k.platzierung.nachlauf_s = 20;
    Kamera c;
    c.id = "tuer";
    c.name = "Tuer";
    c.ip = "10.20.30.5";
    c.port = 2020;
    c.pfad = "/onvif/device_service";
    c.benutzer = "admin";
    c.profil_id = "generic";
    c.stream_uri = "rtsp://10.20.30.5:554/stream2";
    k.kameras.push_back(c);
    k.speichere(ordner / "konfig.json");
    // The password is filed under "kamera:" plus the camera's id, so the key has to match c.id
    // above. The configuration file itself gets no password here.
    nutze_geheimnis_speicher(std::map<std::string, std::string>{{"gruppe", GRUPPE}, {"kamera:tuer", PASSWORT}});

    args.ip = STICK;
    args.name = "Wohnzimmer-Stick";
    args.rang = 2;
    // The PC's own address is not listed here; the setup is expected to append the one from
    // eigene_ip.
    args.partner = {"10.20.30.41"};
    args.apk = apk;

    u.konfig_pfad = ordner / "konfig.json";
    // The fixture keeps its own pointer to the same object, so the calls can still be read after
    // the setup is done.
    u.adb_objekt = stick;
    u.ausgabe = [this](const std::string& z) { ausgabe.push_back(z); };
    u.uhr = [this] { return jetzt; };
    // Sleeping moves the clock instead of waiting. Without that step a loop waiting for a deadline
    // on this clock would never see it pass.
    u.schlafe = [this](double s) {
      schlaefe.push_back(s);
      jetzt += s;
    };
    u.eigene_ip = [](const std::string&) { return std::optional<std::string>("10.20.30.2"); };
    u.fortschritt = [this](const std::string& s) { schritte.push_back(s); };
    u.ergebnis = &ergebnis;
    // Plays the stick's HTTP service. It checks address, method and time limit on every request,
    // so each test that runs the setup through it also covers these.
    u.http = [this](const std::string& m, const std::string& url, const std::optional<std::string>& rumpf,
                    double timeout_s) -> HttpErgebnis {
      EXPECT_EQ(timeout_s, 5);
      if (m == "POST") {
        EXPECT_EQ(url, "http://10.20.30.40:8765/koppeln");
        EXPECT_TRUE(rumpf);
        posts.push_back(jetzt);
        // A retry overwrites the envelope, so the last one sent is kept.
        if (rumpf) umschlag = *rumpf;
        // 0.25 is exact in binary, so sums with whole seconds carry no rounding error and tests
        // can reckon with exact times.
        jetzt += 0.25;  // a request takes a moment
        // The answer depends on the time the request began, the same time that was noted in posts.
        return {koppeln(jetzt - 0.25), ""};
      }
      EXPECT_EQ(m, "GET");
      EXPECT_EQ(url, "http://10.20.30.40:8765/status");
      EXPECT_FALSE(rumpf);
      ++status_abrufe;
      // Unlike a POST, a status request costs no clock time; only the pauses between requests move
      // the clock. The text goes along only with a 200.
      const long s = status(jetzt);
      return {s, s == 200 ? status_text : ""};
    };
  }
  void TearDown() override {
    // The store set in SetUp is not a member of the fixture and would outlive it, so the
    // replacement has to be withdrawn here.
    nutze_geheimnis_speicher(std::nullopt);
    fs::remove_all(ordner);
  }

  // The payload the stick received, opened with the code of the broadcast.
  nlohmann::json geoeffnet() const {
    // Code and envelope must come from the same run, since every run makes a new code.
    return entschluessele(stick->code, Bytes(umschlag.begin(), umschlag.end()));
  }
  // Covers the output lines only; the progress steps in schritte are not part of it.
  std::string alles_gezeigte() const {
    std::string r;
    for (const auto& z : ausgabe) r += z + "\n";
    return r;
  }

  fs::path ordner, apk;
  StickArgs args;
  StickUmgebung u;
  std::shared_ptr<Stick> stick = std::make_shared<Stick>();
  std::vector<std::string> ausgabe, schritte;
  std::vector<double> schlaefe, posts;
  std::map<std::string, std::string> ergebnis;
  double jetzt = 1000;
  std::string umschlag;
  int status_abrufe = 0;
  // Default answers for a run without trouble. The HTTP function looks them up at each request, so
  // a test may replace them after SetUp.
  Antworten koppeln = [](double) { return 200L; };
  Antworten status = [](double) { return 200L; };
  std::string status_text = STATUS;
};

TEST_F(StickEinrichtung, GanzerDurchlauf) {
  // Has to exist before the run, because its text is searched for secrets afterwards.
  log::Mitschnitt mitschnitt;
  const auto zeilen = richte_stick_ein(args, u);

  EXPECT_THAT(zeilen, ElementsAre("Tarnello TV", "Gekoppelt: ja", "Name: Wohnzimmer-Stick", "Rang: 2"));
  EXPECT_THAT(ausgabe, ElementsAre("Verbunden mit 10.20.30.40:5555", "App installiert", "Konfiguration uebertragen",
                                   "Tarnello TV", "Gekoppelt: ja", "Name: Wohnzimmer-Stick", "Rang: 2"));
  EXPECT_THAT(schritte, ElementsAre("verbinden", "installieren", "erlaubnis", "einrichten"));
  // Pins the order as well: the overlay permission comes before the broadcast, and closing the
  // connection is the last ADB call.
  EXPECT_THAT(stick->aufrufe,
              ElementsAre("verbinde 60", "installiere " + apk.string(),
                          "shell appops set orvendel.tarnello SYSTEM_ALERT_WINDOW allow", "broadcast", "schliesse"));
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_EQ(status_abrufe, 1);
  // If all goes well at the first try, the setup must not pause at all, neither before the POST
  // nor before the status request.
  EXPECT_TRUE(schlaefe.empty());

  // the code: fresh, 32 hex characters, and it opens what was sent
  // by hand: GoogleTest's own expressions on Windows know no brackets
  EXPECT_EQ(stick->code.size(), 32u) << stick->code;
  EXPECT_EQ(stick->code.find_first_not_of("0123456789abcdef"), std::string::npos) << stick->code;
  const auto d = geoeffnet();
  EXPECT_EQ(d["geraet_name"], "Wohnzimmer-Stick");
  EXPECT_EQ(d["rang"], 2);
  EXPECT_EQ(d["gruppe"], GRUPPE);
  // No placement was given in args, so the 20 s come from the PC's configuration.
  EXPECT_EQ(d["nachlauf_s"], 20);
  EXPECT_EQ(d["partner_ips"], nlohmann::json::array({"10.20.30.41", "10.20.30.2"}));
  EXPECT_EQ(d["kameras"][0]["passwort"], PASSWORT);
  EXPECT_FALSE(d.contains("ecke"));
  // Stops the test here if the PIN is missing, since the operator[] below would quietly insert an
  // empty one.
  ASSERT_TRUE(ergebnis.count("pin"));
  const std::string pin = ergebnis["pin"];
  EXPECT_TRUE(pin_gueltig(pin));
  EXPECT_TRUE(pruefe_pin(pin, d["pin_hash"].get<std::string>()));

  // nothing secret in what was shown or logged
  const std::string gezeigt = alles_gezeigte() + mitschnitt.alles();
  for (const std::string& geheim : {GRUPPE, PASSWORT, pin, d["pin_hash"].get<std::string>(), stick->code})
    EXPECT_THAT(gezeigt, Not(HasSubstr(geheim)));

  // a second run makes a new code and a new PIN
  const std::string erster_code = stick->code;
  // Emptied so that at("pin") throws if the second run reports no PIN; otherwise the first run's
  // entry would satisfy it.
  ergebnis.clear();
  richte_stick_ein(args, u);
  EXPECT_NE(stick->code, erster_code);
  EXPECT_NE(ergebnis.at("pin"), "");
}

TEST_F(StickEinrichtung, BestaetigungEinmalGemeldet) {
  // The connection asks three times, yet the user sees one request and one "bestaetigen" step, and
  // both come before the success line.
  stick->fragen = 3;
  richte_stick_ein(args, u);
  EXPECT_THAT(schritte, ElementsAre("verbinden", "bestaetigen", "installieren", "erlaubnis", "einrichten"));
  EXPECT_EQ(std::count(ausgabe.begin(), ausgabe.end(),
                       "Bitte am Fernseher bestaetigen (Debugging zulassen, ggf. 'Immer zulassen')."),
            1);
  EXPECT_EQ(ausgabe.at(0), "Bitte am Fernseher bestaetigen (Debugging zulassen, ggf. 'Immer zulassen').");
  EXPECT_EQ(ausgabe.at(1), "Verbunden mit 10.20.30.40:5555");
}

TEST_F(StickEinrichtung, EigenePinOderPinBehaltenUndPlatzierung) {
  // The leading zeros show that the PIN is handled as text; as a number it would shrink to 4711.
  args.pin = "004711";
  // mindestens_s is left unset and must be missing from the payload rather than sent as some
  // default. The 30 s given here win over the 20 s of the configuration.
  args.platzierung = Platzierungsangabe{
      .ecke = "oben-links", .groesse_prozent = 25, .nachlauf_s = 30, .hoechstens_s = 120};
  richte_stick_ein(args, u);
  auto d = geoeffnet();
  EXPECT_EQ(ergebnis.at("pin"), "004711");
  EXPECT_TRUE(pruefe_pin("004711", d["pin_hash"].get<std::string>()));
  EXPECT_EQ(d["nachlauf_s"], 30);
  EXPECT_EQ(d["ecke"], "oben-links");
  EXPECT_EQ(d["groesse_prozent"], 25);
  EXPECT_FALSE(d.contains("mindestens_s"));
  EXPECT_EQ(d["hoechstens_s"], 120);

  ergebnis.clear();
  // args.pin is still set from the first run, so this also shows that keeping the PIN takes
  // precedence: no hash is sent and no PIN is reported.
  args.pin_behalten = true;
  richte_stick_ein(args, u);
  EXPECT_FALSE(geoeffnet().contains("pin_hash"));
  EXPECT_TRUE(ergebnis.empty());
}

TEST_F(StickEinrichtung, DienstKommtNachEinigenSekunden) {
  // refused for 3 s after the broadcast, then 200; and 503 then 200
  for (long stoerung : {0L, 503L, 404L}) {
    // All rounds share one fixture, so the lists compared below must start empty. The clock runs
    // on, which is why the start time is taken anew.
    posts.clear();
    schlaefe.clear();
    const double beginn = jetzt;
    koppeln = [beginn, stoerung](double t) { return t - beginn < 3 ? stoerung : 200L; };
    richte_stick_ein(args, u);
    // Each failed try costs 0.25 s plus a pause of 1 s, so the tries begin at 0, 1.25, 2.5 and
    // 3.75 s. The fourth is the first one past the 3 s.
    EXPECT_EQ(posts.size(), 4u) << stoerung;
    EXPECT_THAT(schlaefe, ElementsAre(1.0, 1.0, 1.0)) << stoerung;
    EXPECT_TRUE(ergebnis.count("pin"));
  }
}

TEST_F(StickEinrichtung, GekoppeltInGrossbuchstabenUndNachEinigenAbrufen) {
  const double beginn = jetzt;
  // The POST takes the first 0.25 s and the status fails until 5 s have passed. With pauses of one
  // second the requests fall at 0.25, 1.25 and so on up to 5.25 s, which makes six; the check asks
  // for at least five.
  status = [beginn](double t) { return t - beginn < 5 ? 0L : 200L; };
  status_text = "NAME: Flur\nGEKOPPELT: JA\n";
  EXPECT_THAT(richte_stick_ein(args, u), ElementsAre("NAME: Flur", "GEKOPPELT: JA"));
  EXPECT_GE(status_abrufe, 5);
}

TEST_F(StickEinrichtung, StatuszeilenOhneSteuerzeichen) {
  // Escape, bell, DEL and the two-byte control character U+009B each become one question mark,
  // while the tab and the umlaut stay. The literal is split after \x07 because the F of "Flur"
  // would otherwise be read as part of the hex escape.
  status_text = "Gekoppelt: ja\nName: \x1b[2J\x1b]0;weg\x07" "Flur\xc2\x9b" "\x7f\tB\xc3\xbcro\n";
  EXPECT_THAT(richte_stick_ein(args, u), ElementsAre("Gekoppelt: ja", "Name: ?[2J?]0;weg?Flur??\tB\xc3\xbcro"));
}

// The failure rows: each ends the setup with its message; what the stick has
// seen and whether the PIN reached the caller tells how far it went.
struct Fehlerfall {
  std::string name;
  // Runs after SetUp, so whatever it changes replaces the fixture's defaults.
  std::function<void(StickEinrichtung&)> richte;  // arranges the failure
  std::string meldung;
  bool pin_gemeldet;      // the stick took the configuration first
  // Compared exactly for 0 and 1, and as a lower bound for larger numbers.
  std::size_t posts;      // POST /koppeln attempts
  double mindestens_s;    // test clock time used at least
  double hoechstens_s;    // and at most
};

// One fresh setup per row of the table.
class StickFehler : public StickEinrichtung {
 public:
  // TestBody is pure virtual in GoogleTest's base class; the empty body makes the fixture an
  // ordinary object. GoogleTest does not run such an object, so SetUp and TearDown have to be
  // called by hand.
  void TestBody() override {}
};

TEST_F(StickEinrichtung, Fehlerzeilen) {
  // The addition in brackets belongs to runs that set a new PIN. With pin_behalten the message
  // ends before it.
  const std::string NICHT_GEKOPPELT =
      "Der Stick meldet nach 30 s nicht 'Gekoppelt: ja' (die Konfiguration wurde gesendet, eine neue PIN gilt "
      "bereits)";
  // Status 0, 404 and 500 are retried until 10 s are over, while 403, 400 and 301 end the setup at
  // the first answer. With 1.25 s per round the ninth POST begins at exactly 10 s, hence 9 tries
  // and a time between 10 and 12 s. The unpaired rows wait 30 s for the status, plus the 0.25 s of
  // the POST.
  const std::vector<Fehlerfall> faelle = {
      {"403", [](auto& t) { t.koppeln = [](double) { return 403L; }; },
       "Der Stick hat die Kopplung abgelehnt (Code abgelaufen, gesperrt oder Daten ungueltig); nach 5 Minuten "
       "erneut versuchen",
       false, 1, 0, 1},
      {"404 die ganzen 10 s", [](auto& t) { t.koppeln = [](double) { return 404L; }; },
       "Der Dienst auf dem Stick antwortet nicht (Port 8765)", false, 9, 10, 12},
      {"keine Verbindung", [](auto& t) { t.koppeln = [](double) { return 0L; }; },
       "Der Dienst auf dem Stick antwortet nicht (Port 8765)", false, 9, 10, 12},
      {"500 die ganzen 10 s", [](auto& t) { t.koppeln = [](double) { return 500L; }; },
       "Der Dienst auf dem Stick antwortet nicht (Port 8765)", false, 9, 10, 12},
      {"400 sofort", [](auto& t) { t.koppeln = [](double) { return 400L; }; },
       "Unerwartete Antwort des Sticks (HTTP 400)", false, 1, 0, 1},
      {"301 sofort", [](auto& t) { t.koppeln = [](double) { return 301L; }; },
       "Unerwartete Antwort des Sticks (HTTP 301)", false, 1, 0, 1},
      {"kein result=", [](auto& t) { t.stick->broadcast_antwort = "Broadcast completed\n"; },
       "Stick hat den Code abgelehnt (Recht DUMP fehlt oder Code ungueltig)", false, 0, 0, 0},
      {"result=0", [](auto& t) { t.stick->broadcast_antwort = "Broadcast completed: result=0\n"; },
       "Stick hat den Code abgelehnt (Recht DUMP fehlt oder Code ungueltig)", false, 0, 0, 0},
      {"Broadcast nicht abgeschlossen",
       [](auto& t) { t.stick->broadcast_antwort = "Error: Bad component name: orvendel.tarnello\n"; },
       "Broadcast an die App fehlgeschlagen", false, 0, 0, 0},
      {"Broadcast ADB-Fehler", [](auto& t) { t.stick->broadcast_fehler = "adb shell fehlgeschlagen"; },
       "Broadcast an die App fehlgeschlagen", false, 0, 0, 0},
      {"Overlay-Recht", [](auto& t) { t.stick->erlaubnis_fehler = "adb shell fehlgeschlagen"; },
       "Overlay-Recht konnte nicht gesetzt werden", false, 0, 0, 0},
      {"nie gekoppelt", [](auto& t) { t.status_text = "Gekoppelt: nein\nName: Wohnzimmer-Stick\n"; },
       NICHT_GEKOPPELT, true, 1, 30, 32},
      {"Status nie erreichbar", [](auto& t) { t.status = [](double) { return 0L; }; }, NICHT_GEKOPPELT, true, 1,
       30, 32},
      {"nie gekoppelt, PIN behalten",
       [](auto& t) {
         // No new PIN is sent, so none is reported, although the stick did take the configuration.
         t.args.pin_behalten = true;
         t.status_text = "Gekoppelt: nein\n";
       },
       "Der Stick meldet nach 30 s nicht 'Gekoppelt: ja'", false, 1, 30, 32},
      {"APK fehlt", [](auto& t) { t.args.apk = t.ordner / "fehlt.apk"; },
       "", false, 0, 0, 0},  // the message names the row's own path
      {"keine IPv4", [](auto& t) { t.args.ip = "10.20.30"; }, "--ip ist keine gueltige IPv4-Adresse", false, 0,
       0, 0},
      {"PIN zu kurz", [](auto& t) { t.args.pin = "12345"; }, "Die PIN muss aus 6 Ziffern bestehen", false, 0, 0,
       0},
      {"keine Bestaetigung",
       [](auto& t) {
         t.stick->fragen = 1;
         t.stick->verbinde_fehler = "Keine Bestaetigung am Fernseher innerhalb von 60 s";
       },
       "Keine Bestaetigung am Fernseher innerhalb von 60 s", false, 0, 0, 0},
      {"Installation", [](auto& t) { t.stick->installier_fehler = "Installation fehlgeschlagen: Failure [X]"; },
       "Installation fehlgeschlagen: Failure [X]", false, 0, 0, 0},
      {"kein Gruppenschluessel", [](auto&) { nutze_geheimnis_speicher(std::map<std::string, std::string>{}); },
       "Kein Gruppenschluessel im Schluesselbund; zuerst 'einrichten pc' ausfuehren", false, 0, 0, 0},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A new object per row keeps one row's changes from reaching the next. It uses the same folder
    // as the surrounding fixture, whose files are therefore gone after the first row; nothing here
    // reads them.
    StickFehler t;
    t.SetUp();
    f.richte(t);
    log::Mitschnitt mitschnitt;
    const double beginn = t.jetzt;
    std::string meldung;
    // Only Fehler and types derived from it are caught. Any other exception would end the whole
    // table and not just this row.
    try {
      t.u.ergebnis = &t.ergebnis;
      richte_stick_ein(t.args, t.u);
      ADD_FAILURE() << "kein Fehler";
    } catch (const Fehler& e) {
      meldung = e.what();
    }
    // The path exists only at run time, so this one message is put together here and not in the
    // table.
    if (f.name == "APK fehlt")
      EXPECT_EQ(meldung, "APK nicht gefunden: " + (t.ordner / "fehlt.apk").string());
    else
      EXPECT_EQ(meldung, f.meldung);
    EXPECT_EQ(t.ergebnis.count("pin") == 1, f.pin_gemeldet);
    EXPECT_EQ(t.posts.size() >= f.posts, true) << t.posts.size();
    if (f.posts <= 1) {
      EXPECT_EQ(t.posts.size(), f.posts);
    }
    // Measured on the test clock, so the limits check the waiting logic and do not depend on the
    // speed of the machine.
    EXPECT_GE(t.jetzt - beginn, f.mindestens_s);
    EXPECT_LE(t.jetzt - beginn, f.hoechstens_s);
    // a connection that was opened is closed again
    const auto& a = t.stick->aufrufe;
    // Rows that fail before connecting leave the list empty. A failed connection attempt is
    // already listed, so it too must be followed by "schliesse".
    if (!a.empty()) {
      EXPECT_EQ(a.back(), "schliesse");
    }
    // no secret in the message or the log
    for (const std::string& geheim : {GRUPPE, PASSWORT})
      EXPECT_THAT(meldung + mitschnitt.alles() + t.alles_gezeigte(), Not(HasSubstr(geheim)));
    // An empty string is contained in every text, so without this guard the check would fail in
    // rows that never reached the broadcast.
    if (!t.stick->code.empty()) {
      EXPECT_THAT(meldung + mitschnitt.alles(), Not(HasSubstr(t.stick->code)));
    }
    if (t.ergebnis.count("pin")) {
      EXPECT_THAT(meldung + t.alles_gezeigte(), Not(HasSubstr(t.ergebnis["pin"])));
    }
    // Also withdraws the row's secret store, which one row replaces with an empty one.
    t.TearDown();
  }
}

TEST_F(StickEinrichtung, OhneKonfigurationNichtsAmStick) {
  u.konfig_pfad = ordner / "fehlt.json";
  // A missing configuration must show before the stick is touched: no connection, no POST.
  EXPECT_THROW(richte_stick_ein(args, u), KonfigFehlt);
  EXPECT_TRUE(stick->aufrufe.empty());
  EXPECT_TRUE(posts.empty());
}

TEST_F(StickEinrichtung, EigenerLaeuferTreibtDasAdbProgramm) {
  // A runner of its own drives the adb program named by --adb; with it the
  // whole setup runs through that program's command lines.
  u.adb_objekt = nullptr;
  args.adb = "/opt/sdk/adb";
  std::vector<std::vector<std::string>> laeufe;
  // Answers by position: after the program, "-P" and the port, "connect" stands at index 3, while
  // commands to the device have their verb at index 5. The size checks come first because
  // "kill-server" makes a run of only four words.
  u.adb_lauf = [&](const std::vector<std::string>& a, const std::optional<std::string>& eingabe, double) -> AdbLauf {
    laeufe.push_back(a);
    if (a.size() >= 4 && a[3] == "connect") return {0, "connected to 10.20.30.40:5555\n"};
    if (a.size() >= 6 && a[5] == "get-state") return {0, "device\n"};
    if (a.size() >= 6 && a[5] == "install") return {0, "Performing Streamed Install\nSuccess\n"};
    // shell commands come on standard input, one line each
    if (a.size() >= 6 && a[5] == "shell" && eingabe && eingabe->rfind("am ", 0) == 0) {
      // The command arrives with its line end, which must be cut off first or it would become part
      // of the code.
      const std::string zeile = eingabe->substr(0, eingabe->find('\n'));
      stick->code = zeile.substr(zeile.rfind(' ') + 1);
      return {0, BROADCAST_OK};
    }
    // Everything else, such as setting the permission or stopping the server, succeeds without
    // output.
    return {0, ""};
  };
  richte_stick_ein(args, u);
  ASSERT_FALSE(laeufe.empty());
  // An empty code would be found in every word below and bury the real cause under many failures.
  ASSERT_FALSE(stick->code.empty());
  for (const auto& l : laeufe) {
    EXPECT_EQ(l.at(0), "/opt/sdk/adb");
    // Arguments of a running program can be seen in the process list, so the code may travel only
    // over standard input.
    for (const auto& w : l) EXPECT_EQ(w.find(stick->code), std::string::npos) << w;
  }
  // every run on the adb server of our own, which the end of the setup stops
  const std::string port = laeufe.front().at(2);
  EXPECT_THAT(laeufe.front(), ElementsAre("/opt/sdk/adb", "-P", port, "connect", "10.20.30.40:5555"));
  // 5037 is adb's default server port. The final "kill-server" there would stop a server that
  // other tools on the PC are using.
  EXPECT_NE(port, "5037");
  for (const auto& l : laeufe) {
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[1], "-P");
    EXPECT_EQ(l[2], port);
  }
  EXPECT_THAT(laeufe.back(), ElementsAre("/opt/sdk/adb", "-P", port, "kill-server"));
  // Opening the payload proves that the code taken from standard input is the one the
  // configuration was encrypted with.
  EXPECT_NO_THROW(geoeffnet());
}

// ---------------------------------------------------------------- pieces

TEST(TvApp, Befehle) {
  EXPECT_EQ(erlaubnis_befehl(), "appops set orvendel.tarnello SYSTEM_ALERT_WINDOW allow");
  // The code stands last, which the fakes above rely on when they cut it out of the command.
  EXPECT_EQ(koppel_befehl("0123456789abcdef0123456789abcdef"),
            "am broadcast -n orvendel.tarnello/.KoppelnEmpfaenger -a orvendel.tarnello.KOPPELN -f 0x20 --es code "
            "0123456789abcdef0123456789abcdef");
}

TEST(TvApp, BroadcastAntworten) {
  // Upper and lower case count the same, and without "Broadcast completed" even "result=1" is not
  // enough. The first "result=" with a number decides: "result=, result=1" is accepted, "result=2
  // result=1" is not. The number is compared as a whole, so 01 counts as 1 but 10 does not, and
  // one too large for an integer is a refusal, not an error.
  const std::vector<std::pair<std::string, Broadcast>> faelle = {
      {BROADCAST_OK, Broadcast::angenommen},
      {"BROADCAST COMPLETED: RESULT=1", Broadcast::angenommen},
      {"Broadcast completed: result=01, data=\"x\"", Broadcast::angenommen},
      {"Broadcast completed: result=, result=1", Broadcast::angenommen},
      {"Broadcast completed: result=0", Broadcast::abgelehnt},
      {"Broadcast completed: result=-1", Broadcast::abgelehnt},
      {"Broadcast completed: result=10", Broadcast::abgelehnt},
      {"Broadcast completed: result=2 result=1", Broadcast::abgelehnt},
      {"Broadcast completed: result=99999999999999999999999", Broadcast::abgelehnt},
      {"Broadcast completed", Broadcast::abgelehnt},
      {"Broadcast completed: result=x", Broadcast::abgelehnt},
      {"result=1", Broadcast::nicht_abgeschlossen},
      {"", Broadcast::nicht_abgeschlossen},
      {"Security exception: Permission Denial", Broadcast::nicht_abgeschlossen},
  };
  for (const auto& [text, erwartet] : faelle) EXPECT_EQ(broadcast_ergebnis(text), erwartet) << text;
}

TEST(TvApp, Status) {
  EXPECT_TRUE(meldet_gekoppelt("Gekoppelt: ja\n"));
  EXPECT_TRUE(meldet_gekoppelt("x\nGEKOPPELT: JA"));
  EXPECT_FALSE(meldet_gekoppelt("Gekoppelt: nein\n"));
  // The space after the colon is required, whereas upper or lower case does not matter.
  EXPECT_FALSE(meldet_gekoppelt("Gekoppelt:ja"));
  EXPECT_EQ(status_name("Tarnello\nName: Flur-Stick \r\n"), "Flur-Stick");
  // A line with an empty name is skipped and the search goes on to the next one.
  EXPECT_EQ(status_name("Name:\nName: zwei"), "zwei");
  EXPECT_EQ(status_name("Gekoppelt: ja\n"), std::nullopt);
}

TEST(StickTeile, EigeneIp) {
  const std::vector<std::tuple<std::string, std::string, bool>> faelle = {
      {"192.168.1.10", "192.168.1.30", true},  {"192.168.1.30", "192.168.1.30", false},
      {"127.0.0.1", "192.168.1.30", false},    {"127.1.2.3", "192.168.1.30", false},
      {"169.254.7.1", "192.168.1.30", false},  {"0.0.0.0", "192.168.1.30", false},
      {"169.253.1.1", "192.168.1.30", true},   {"", "192.168.1.30", false},
      {"::1", "192.168.1.30", false},          {"10.0.0.1", "10.0.0.2", true},
  };
  for (const auto& [lokal, stick, ok] : faelle) EXPECT_EQ(detail::eigene_ip_brauchbar(lokal, stick), ok) << lokal;
  // in the test's own namespace every route is loopback
  EXPECT_EQ(waehle_eigene_ip("127.0.0.1"), std::nullopt);
  EXPECT_EQ(waehle_eigene_ip("127.0.0.5"), std::nullopt);
  // Text that is no address gives an empty result instead of an exception.
  EXPECT_EQ(waehle_eigene_ip("kein-ip"), std::nullopt);
}

TEST(StickTeile, StandardPfade) {
  // The flag selects the layout: true means the installed data folder with its apk directory,
  // false the source tree with Gradle's debug output.
  EXPECT_EQ(detail::standard_apk("/usr/share/tarnello", true), fs::path("/usr/share/tarnello/apk/tarnello.apk"));
  EXPECT_EQ(detail::standard_apk("/src/tarnello", false),
            fs::path("/src/tarnello/android/app/build/outputs/apk/debug/app-debug.apk"));
  EXPECT_EQ(standard_apk(), detail::standard_apk(TARNELLO_QUELLE, false));  // tests run in the build tree
  // this test program is a program on every system, named in the system's
  // own form (on Windows with backslashes, like the adb standard place)
  const fs::path selbst = sys::eigenes_programm().value();
  EXPECT_TRUE(detail::programm_vorhanden(selbst.string(), std::nullopt)) << selbst.string();
  // A bare file name is looked up in the given search path, while a name with a folder, as in the
  // line above, needs none.
  EXPECT_TRUE(detail::programm_vorhanden(selbst.filename().string(), selbst.parent_path().string()));
  EXPECT_FALSE(detail::programm_vorhanden((selbst.parent_path() / "nirgends.exe").string(), std::nullopt));
}

TEST(StickTeile, ProgrammVorhandenMitPosixPfaden) {
  if (sys::WINDOWS) GTEST_SKIP() << "braucht /bin/sh und /etc/passwd";
  EXPECT_TRUE(detail::programm_vorhanden("/bin/sh", std::nullopt));
  // The first folder does not exist, so the search has to go on past it to the second.
  EXPECT_TRUE(detail::programm_vorhanden("sh", std::string("/nirgends:/bin")));
  EXPECT_FALSE(detail::programm_vorhanden("sh", std::string("/nirgends")));
  EXPECT_FALSE(detail::programm_vorhanden("sh", std::nullopt));
  EXPECT_FALSE(detail::programm_vorhanden("/etc/passwd", std::nullopt));  // not executable
  EXPECT_FALSE(detail::programm_vorhanden("/nirgends/adb", std::nullopt));
  // Joined to the folder, an empty name would give the existing directory /bin, which must not
  // count as a program.
  EXPECT_FALSE(detail::programm_vorhanden("", std::string("/bin")));
}

TEST(StickTeile, AdbRunnerZeigtNurArtUndCode) {
  if (sys::WINDOWS) GTEST_SKIP() << "braucht /bin/sh";
  // Starts a real process: both output streams end up in ausgabe, and the exit code is passed
  // through unchanged.
  auto ok = adb_runner({"/bin/sh", "-c", "echo aus; echo fehl >&2; exit 3"});
  EXPECT_EQ(ok.code, 3);
  EXPECT_THAT(ok.ausgabe, HasSubstr("aus"));
  EXPECT_THAT(ok.ausgabe, HasSubstr("fehl"));
  auto fehlt = adb_runner({"/nirgends/adb", "devices"});
  // A program that cannot be started gives code 1 instead of an exception, and the output does not
  // reveal its path.
  EXPECT_EQ(fehlt.code, 1);
  EXPECT_THAT(fehlt.ausgabe, Not(HasSubstr("/nirgends")));
}

// ---------------------------------------------------------------- HTTP client

class StickHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Optionen o;
    o.adresse = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel tests do not collide. The real number
    // is read from the server afterwards.
    o.port = 0;
    server = std::make_unique<http::Server>(o, [this](const http::Anfrage& a) {
      // The body arrives later through a callback that outlives this call; it therefore holds a
      // copy of the request, not the reference.
      if (a.methode == "POST")
        return http::Schritt::lies_rumpf(1 << 20, [this, a](std::string rumpf) -> http::Ergebnis {
          // Server and test may touch the two fields from different threads, so both sides take
          // the lock.
          std::lock_guard<std::mutex> g(sperre);
          erhalten = rumpf;
          typ = a.wert("Content-Type").value_or("");
          return http::text_antwort(200, "ok");
        });
      const std::string pfad(a.pfad());
      if (pfad == "/gross") return http::Schritt::antworte(http::text_antwort(200, std::string(200000, 'x')));
      // Byte 0xff never occurs in valid UTF-8. The literal is split because b is a hex digit and
      // would be drawn into the escape.
      if (pfad == "/kaputt") return http::Schritt::antworte(http::text_antwort(200, "a\xff" "b"));
      if (pfad == "/fehlt") return http::Schritt::antworte(http::text_antwort(404, "nicht da"));
      if (pfad == "/fehler") return http::Schritt::antworte(http::text_antwort(503, "spaeter"));
      return http::Schritt::antworte(http::text_antwort(200, "Gekoppelt: ja\n"));
    });
    basis = "http://127.0.0.1:" + std::to_string(server->port());
  }
  std::unique_ptr<http::Server> server;
  std::string basis;
  std::mutex sperre;
  std::string erhalten, typ;
};

TEST_F(StickHttpTest, AntwortenUndGrenzen) {
  auto a = stick_http("GET", basis + "/status", std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.text, "Gekoppelt: ja\n");
  auto g = stick_http("GET", basis + "/gross", std::nullopt);
  EXPECT_EQ(g.status, 200);
  // Of the 200000 characters only the first 65536 arrive; a longer answer is cut, not treated as
  // an error.
  EXPECT_EQ(g.text, std::string(65536, 'x'));
  auto k = stick_http("GET", basis + "/kaputt", std::nullopt);
  EXPECT_EQ(k.status, 200);
  // The invalid byte comes back as the replacement character U+FFFD, in UTF-8 EF BF BD, so callers
  // get valid text.
  EXPECT_EQ(k.text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(stick_http("GET", basis + "/fehlt", std::nullopt).status, 404);
  // The server did send "nicht da", but for a 404 the client passes on only the status.
  EXPECT_EQ(stick_http("GET", basis + "/fehlt", std::nullopt).text, "");
  EXPECT_EQ(stick_http("GET", basis + "/fehler", std::nullopt).status, 503);

  // The length is given because the text starts with a zero byte; without it the string would be
  // empty. It is 2 bytes, the 8 letters and the closing 0xff.
  const std::string rumpf("\x00\x01umschlag\xff", 11);
  auto p = stick_http("POST", basis + "/koppeln", rumpf);
  EXPECT_EQ(p.status, 200);
  std::lock_guard<std::mutex> gs(sperre);
  EXPECT_EQ(erhalten, rumpf);
  EXPECT_EQ(typ, "application/octet-stream");
}

TEST_F(StickHttpTest, KeineVerbindungIstStatus0) {
  // The number must be read before the server is gone; afterwards nobody listens on that port.
  const int port = server->port();
  server->stoppe();
  server.reset();
  auto a = stick_http("GET", "http://127.0.0.1:" + std::to_string(port) + "/status", std::nullopt, 2);
  // Status 0 stands for "no HTTP answer at all". The setup tests above use the same value for a
  // service that is not up yet.
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.text, "");
}

}  // namespace
}  // namespace tarnello
