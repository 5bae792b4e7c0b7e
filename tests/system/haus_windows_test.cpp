// A household with a Linux PC and a Windows PC: the real tarnello_desktop
// in one PC namespace, the cross-built tarnello_desktop.exe under Wine in
// the other (tests/fixtures/haus_windows.h), each on an X server of its
// own, and the ONVIF and RTSP camera doubles on the LAN. Both PCs are set up
// from the command line, the Windows one joining the Linux one's group with
// its key file, as a household does it. The Windows client runs from a
// program folder laid out as installed, with the ffmpeg.exe of the npm
// package in ffmpeg\.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/basis/krypto.h"
#include "core/konfig/geheimnis.h"
#include "tests/fixtures/eigenes_xvfb.h"
#include "tests/fixtures/haus.h"
#include "tests/fixtures/haus_windows.h"
#include "tests/fixtures/programm.h"
#include "tests/fixtures/warten.h"
#include "tests/fixtures/x_bild.h"  // after GoogleTest: Xlib defines None and Bool

extern char** environ;

namespace tarnello {
namespace {

namespace fs = std::filesystem;
using testhilfe::Bildschirm;
using testhilfe::Bildschirmfoto;
using testhilfe::Haus;
using testhilfe::HausDesktop;
using testhilfe::HausKamera;
using testhilfe::HausWindowsDesktop;
using testhilfe::Mithoerer;
using testhilfe::warte_bis;
using testhilfe::WinePc;
using testhilfe::windows_pfad;
using ::testing::HasSubstr;
using json = nlohmann::json;

const std::string EINRICHTEN = TARNELLO_BIN "/pc/einrichtung/befehlszeile/tarnello-einrichten";
const std::string PASSWORT = "Win-Tuer&Pass/7?x@z";
// The camera double's serial number gives the camera its id.
const std::string KAMERA_ID = "onvif-sn123";
// A usual ONVIF port: the PC setup tries the usual places.
constexpr int ONVIF_PORT = 8080;
// Short, so that hiding is seen within the test; the defaults take 25 s.
constexpr int NACHLAUF_S = 2;
constexpr int MINDESTENS_S = 5;
constexpr int LINUX = 0, WINDOWS = 1;

using Uhr = std::chrono::steady_clock;
double sekunden_seit(Uhr::time_point t) { return std::chrono::duration<double>(Uhr::now() - t).count(); }

std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::size_t zaehle(const std::string& text, const std::string& muster) {
  std::size_t n = 0;
  for (auto p = text.find(muster); p != std::string::npos; p = text.find(muster, p + muster.size())) ++n;
  return n;
}

struct Platz {
  int x = 0, y = 0, b = 0, h = 0;
};

// A viewable window named `name` below `w`, with its place on the screen.
// Wine's top-level windows carry the Windows window's title.
std::optional<Platz> fenster_namens(Display* x, Window w, const std::string& name) {
  Window wurzel, eltern, *kinder = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, w, &wurzel, &eltern, &kinder, &n)) return std::nullopt;
  std::optional<Platz> r;
  for (unsigned i = 0; i < n && !r; ++i) {
    char* titel = nullptr;
    XWindowAttributes a{};
    if (XFetchName(x, kinder[i], &titel) && titel && name == titel && XGetWindowAttributes(x, kinder[i], &a) &&
        a.map_state == IsViewable) {
      int rx = 0, ry = 0;
      Window kind;
      XTranslateCoordinates(x, kinder[i], DefaultRootWindow(x), 0, 0, &rx, &ry, &kind);
      r = Platz{rx, ry, a.width, a.height};
    }
    if (titel) XFree(titel);
    if (!r) r = fenster_namens(x, kinder[i], name);
  }
  if (kinder) XFree(kinder);
  return r;
}

class HausWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string warum = testhilfe::windows_fehlt(); !warum.empty()) GTEST_SKIP() << warum;
    haus_ = std::make_unique<Haus>(2);
    if (!haus_->angelegt()) GTEST_SKIP() << "keine Netz-Namensraeume: " << haus_->fehler();
    std::string muster = (fs::temp_directory_path() / "haus_windows.XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner_ = muster;
    for (const auto& n : std::vector<std::string>{"gruppe", "pin_hash", "kamera:" + KAMERA_ID}) gemerkt_.merke(n);
    kamera_ = std::make_unique<HausKamera>(*haus_, ordner_ / "kamera",
                                           HausKamera::Plan{.passwort = PASSWORT, .onvif_port = ONVIF_PORT});
    ASSERT_TRUE(kamera_->bereit()) << kamera_->ausgabe();
    // the camera names its stream as the RTSP double serves it; the setup takes it from there
    ASSERT_TRUE(kamera_->steuere({{"stream_uri", kamera_->stream_uri()}}));
    zugangsdatei_ = ordner_ / "zugang.env";
    std::ofstream(zugangsdatei_) << "KAMERA_BENUTZER=admin\nKAMERA_PASSWORT=\"" << PASSWORT << "\"\n";
    fs::permissions(zugangsdatei_, fs::perms::owner_read | fs::perms::owner_write);
    for (int i = 0; i < 2; ++i) {
      x_.push_back(std::make_unique<testhilfe::XServer>());
      bild_.push_back(std::make_unique<Bildschirm>(x_.back()->anzeige()));
      ASSERT_TRUE(bild_.back()->offen());
    }
  }
  void TearDown() override {
    hoerer_.reset();
    windows_.reset();
    linux_.reset();
    wine_.reset();
    kamera_.reset();
    haus_.reset();
    if (!ordner_.empty()) fs::remove_all(ordner_);
  }

  // ---- set-up from the command line

  // The Linux PC: tarnello-einrichten pc in its namespace with a home of its
  // own; the key ring is the test environment's. Then its client.
  void richte_linux_ein(int rang) {
    const fs::path heim = ordner_ / "linux-einrichten" / "home";
    fs::create_directories(heim);
    std::map<std::string, std::string> u;
    for (char** e = environ; *e; ++e) {
      const std::string s = *e;
      const auto gleich = s.find('=');
      if (gleich != std::string::npos) u[s.substr(0, gleich)] = s.substr(gleich + 1);
    }
    u.erase("XDG_CONFIG_HOME");
    u.erase("XDG_STATE_HOME");
    u["HOME"] = heim.string();
    const auto argv = Haus::in(haus_->pc_ns(LINUX),
                               {EINRICHTEN, "pc", "--name", "Wohnzimmer", "--rang", std::to_string(rang),
                                "--kamera-ip", Haus::kamera_ip(), "--zugangsdatei", zugangsdatei_.string()});
    const auto e = testhilfe::fuehre_aus(testhilfe::auf_dem_pfad(argv.front()), {argv.begin() + 1, argv.end()}, u);
    ASSERT_EQ(e.code, 0) << e.aus << e.err;
    const fs::path tarnello = heim / ".config" / "tarnello";
    schluesseldatei_ = tarnello / "gruppe.schluessel";
    const auto schluessel = von_hex(lies(schluesseldatei_).substr(0, 64));
    ASSERT_TRUE(schluessel) << "kein Gruppenschluessel in " << schluesseldatei_;
    schluessel_ = *schluessel;
    json konfig = json::parse(lies(tarnello / "konfig.json"));
    ASSERT_EQ(konfig["kameras"].at(0).value("id", ""), KAMERA_ID);
    EXPECT_EQ(konfig["kameras"].at(0).value("stream_uri", ""), kamera_->stream_uri());
    konfig["nachlauf_s"] = NACHLAUF_S;
    konfig["mindestens_s"] = MINDESTENS_S;
    id_[LINUX] = konfig.value("geraet_id", "");
    hoerer_ = std::make_unique<Mithoerer>(*haus_, schluessel_);
    linux_ = std::make_unique<HausDesktop>(*haus_, LINUX, x_[LINUX]->anzeige(), konfig, ordner_ / "linux");
  }

  // The Windows PC: a Wine prefix of its own, tarnello-einrichten.exe pc
  // joining the Linux PC's group with its key file, the program folder,
  // then its client.
  void richte_windows_ein(int rang, bool gruppe_aus_linux = true) {
    wine_ = std::make_unique<WinePc>(*haus_, WINDOWS, x_[WINDOWS]->anzeige(), ordner_ / "windows");
    ASSERT_TRUE(wine_->bereit()) << wine_->fehler();
    std::vector<std::string> args = {"pc", "--name", "Buero", "--rang", std::to_string(rang), "--kamera-ip",
                                     Haus::kamera_ip(), "--zugangsdatei", windows_pfad(zugangsdatei_)};
    if (gruppe_aus_linux) args.insert(args.end(), {"--gruppe-aus", windows_pfad(schluesseldatei_)});
    const auto e = wine_->fuehre_aus(testhilfe::windows_bin() / "pc/einrichtung/befehlszeile/tarnello-einrichten.exe",
                                     args);
    ASSERT_EQ(e.code, 0) << e.aus << e.err;
    if (gruppe_aus_linux) {
      EXPECT_THAT(e.aus, ::testing::Not(HasSubstr("Neuer Gruppenschluessel")));
    }
    const fs::path konfig_datei = wine_->roaming() / "Tarnello" / "konfig.json";
    nlohmann::ordered_json konfig = nlohmann::ordered_json::parse(lies(konfig_datei));
    ASSERT_EQ(konfig["kameras"].at(0).value("id", ""), KAMERA_ID);
    EXPECT_EQ(konfig["kameras"].at(0).value("stream_uri", ""), kamera_->stream_uri());
    konfig["nachlauf_s"] = NACHLAUF_S;
    konfig["mindestens_s"] = MINDESTENS_S;
    std::ofstream(konfig_datei, std::ios::binary) << konfig.dump(2) << "\n";
    id_[WINDOWS] = konfig.value("geraet_id", "");
    // outside the source tree: only there does the client count as installed
    const fs::path programmordner = ordner_ / "Programme" / "Tarnello";
    ASSERT_TRUE(testhilfe::lege_programmordner(programmordner,
                                               testhilfe::windows_bin() / "pc/desktop/tarnello_desktop.exe",
                                               testhilfe::windows_ffmpeg()));
    windows_ = std::make_unique<HausWindowsDesktop>(*wine_, programmordner, ordner_ / "windows-desktop");
  }

  // ---- what the test sees

  std::string status(int pc) const { return pc == LINUX ? linux_->status() : windows_->status(); }
  std::string log(int pc) const { return pc == LINUX ? linux_->log() : windows_->log(); }
  testhilfe::Dienst& prozess(int pc) { return pc == LINUX ? linux_->prozess() : windows_->prozess(); }

  // The role for the camera as the PC's status text names it; never ask a
  // stopped client (its server would take the connection and stay silent).
  std::string rolle(int pc) const {
    const std::string s = status(pc), vor = "Kamera " + KAMERA_ID + ": Rolle ";
    const auto p = s.find(vor);
    if (p == std::string::npos) return "";
    const auto a = p + vor.size();
    return s.substr(a, s.find_first_of(",\n", a) - a);
  }
  bool hat_partner(int pc) const { return status(pc).find("Partner: 1\n") != std::string::npos; }
  bool eingespielt(int abrufer) const {
    return hat_partner(LINUX) && hat_partner(WINDOWS) && rolle(abrufer) == "fragt" && rolle(1 - abrufer) == "liest";
  }

  // The overlay on PC i's screen: on Linux the one mapped override-redirect
  // window, on Windows Wine's window with the overlay's title.
  std::optional<Platz> overlay(int pc) const {
    if (pc == WINDOWS) return fenster_namens(bild_[WINDOWS]->x(), DefaultRootWindow(bild_[WINDOWS]->x()), "Tarnello");
    const auto f = bild_[LINUX]->overlay();
    if (!f) return std::nullopt;
    return Platz{f->x, f->y, f->width, f->height};
  }
  bool bewegtes_bild(int pc) const {
    const auto p = overlay(pc);
    return p && bild_[pc]->bild_bewegt(p->x, p->y, p->b, p->h);
  }

  // A camera's "on" counts for 30 s without a new report, so `frist_s`
  // stays well below that: the overlay must still show when it runs out.
  // Times from the camera's report to the overlay on the screen, to its
  // first picture of any kind (the camera's still picture comes first) and
  // to its first live frame, read back from each X server every 50 ms or
  // so: the overlay shows a placeholder, then the still picture, which
  // changes once and stays; live frames change from sample to sample, so
  // two changes in a row mark them (from the first of the two).
  struct Zeiten {
    std::optional<double> overlay_s, bild_s, live_s;
  };
  std::vector<Zeiten> miss_bewegung_an(const std::string& anlass, const std::vector<int>& auf, double frist_s) {
    std::vector<Zeiten> z(2);
    std::vector<std::unique_ptr<Bildschirmfoto>> vorher(2);
    std::vector<std::optional<double>> letzte_aenderung(2);
    std::vector<Platz> platz(2);
    const auto t0 = Uhr::now();
    EXPECT_TRUE(kamera_->steuere({{"ereignis", anlass}, {"wert", true}}));
    auto fertig = [&] {
      return std::all_of(auf.begin(), auf.end(), [&](int i) { return z[i].live_s.has_value(); });
    };
    while (!fertig() && sekunden_seit(t0) < frist_s) {
      for (int i : auf) {
        if (z[i].live_s) continue;
        const double t = sekunden_seit(t0);
        const auto p = overlay(i);
        if (!p) continue;
        // the picture above the text line, as bild_bewegt looks at it
        const int x0 = p->x + 8, y0 = p->y + 8, b = p->b - 16, h = p->h * 3 / 4 - 8;
        auto jetzt = std::make_unique<Bildschirmfoto>(bild_[i]->x(), x0, y0, b, h);
        if (!z[i].overlay_s) {
          z[i].overlay_s = t;
          platz[i] = *p;
          vorher[i] = std::move(jetzt);
          continue;
        }
        if (p->x != platz[i].x || p->y != platz[i].y || p->b != platz[i].b || p->h != platz[i].h) continue;
        if (!vorher[i]->gut() || !jetzt->gut()) continue;
        int anders = 0;
        for (int y = 0; y < h; y += 4)
          for (int x = 0; x < b; x += 4) anders += !(vorher[i]->pixel(x, y) == jetzt->pixel(x, y));
        vorher[i] = std::move(jetzt);
        if (anders <= 10) {
          letzte_aenderung[i].reset();
          continue;
        }
        if (!z[i].bild_s) z[i].bild_s = t;
        if (letzte_aenderung[i]) z[i].live_s = letzte_aenderung[i];
        letzte_aenderung[i] = t;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i : auf)
      std::printf("%s: Bewegung (%s) bis Overlay %.2f s, bis erstes Bild %.2f s, bis erstes Livebild %.2f s\n",
                  i == LINUX ? "Linux" : "Windows", anlass.c_str(), z[i].overlay_s.value_or(-1),
                  z[i].bild_s.value_or(-1), z[i].live_s.value_or(-1));
    std::fflush(stdout);
    return z;
  }
  void bewegung_aus(const std::string& anlass, const std::vector<int>& auf) {
    ASSERT_TRUE(kamera_->steuere({{"ereignis", anlass}, {"wert", false}}));
    for (int i : auf)
      EXPECT_TRUE(warte_bis([&] { return !overlay(i); }, 30, 0.05)) << (i == LINUX ? "Linux" : "Windows") << alles();
  }

  // Screen i as a PNG (xwd, made a PNG by Debian's ffmpeg) in build/asan/haus/.
  void bildschirmfoto(int pc, const std::string& name) {
    const fs::path ziel = fs::path(TARNELLO_BIN) / "haus";
    fs::create_directories(ziel);
    const fs::path xwd = ordner_ / (name + ".xwd");
    const int a = testhilfe::befehl({"sh", "-c", "exec xwd -root -silent -display \"$0\" >\"$1\"",
                                     x_[pc]->anzeige(), xwd.string()});
    EXPECT_EQ(a, 0) << "xwd";
    // xwd's padding byte reads as a zero alpha channel: dropped, or the PNG is transparent
    EXPECT_EQ(testhilfe::befehl({"ffmpeg", "-loglevel", "error", "-y", "-i", xwd.string(), "-pix_fmt", "rgb24",
                                 (ziel / (name + ".png")).string()}),
              0)
        << "ffmpeg xwd -> png";
  }

  // No secret in any log, output or status text of the two clients.
  void pruefe_geheimnisfrei() {
    const std::vector<std::string> geheim = {PASSWORT, hex(schluessel_)};
    std::vector<std::string> texte = {log(LINUX), log(WINDOWS), linux_->prozess().ausgabe(), windows_->ausgabe()};
    for (int i : {LINUX, WINDOWS})
      if (prozess(i).laeuft()) texte.push_back(status(i));
    for (const auto& t : texte) EXPECT_EQ(testhilfe::geheimnis_in(t, geheim), "") << t;
  }
  std::string alles() {
    std::string t;
    for (int i : {LINUX, WINDOWS}) {
      if ((i == LINUX && !linux_) || (i == WINDOWS && !windows_)) continue;
      t += std::string("--- ") + (i == LINUX ? "Linux" : "Windows") + "\n" +
           (prozess(i).laeuft() ? status(i) : "(beendet)\n") + log(i) +
           (i == LINUX ? linux_->prozess().ausgabe() : windows_->ausgabe());
    }
    return t + kamera_->ausgabe();
  }

  // The `hallo` the listener heard from device `id`, the last one.
  std::optional<json> hallo_von(const std::string& id) const {
    std::optional<json> r;
    for (const auto& n : hoerer_->nachrichten())
      if (n.inhalt.value("typ", "") == "hallo" && n.inhalt.value("id", "") == id) r = n.inhalt;
    return r;
  }

  testhilfe::SchluesselbundSperre sperre_;
  testhilfe::GemerkteGeheimnisse gemerkt_;
  std::unique_ptr<Haus> haus_;
  fs::path ordner_, zugangsdatei_, schluesseldatei_;
  std::unique_ptr<HausKamera> kamera_;
  Bytes schluessel_;
  std::string id_[2];
  std::vector<std::unique_ptr<testhilfe::XServer>> x_;
  std::vector<std::unique_ptr<Bildschirm>> bild_;
  std::unique_ptr<Mithoerer> hoerer_;
  std::unique_ptr<HausDesktop> linux_;
  std::unique_ptr<WinePc> wine_;
  std::unique_ptr<HausWindowsDesktop> windows_;
};

// Which PC polls first (the better rank); it is the one that dies.
class HausWindowsAbrufer : public HausWindows, public ::testing::WithParamInterface<int> {};

TEST_P(HausWindowsAbrufer, BeideZeigenDieBewegungUndDerAndereUebernimmtNachDemTodDesAbrufers) {
  const int erster = GetParam(), zweiter = 1 - erster;
  richte_linux_ein(erster == LINUX ? 1 : 2);
  if (HasFatalFailure()) return;
  richte_windows_ein(erster == WINDOWS ? 1 : 2);
  if (HasFatalFailure()) return;

  // each announces its platform in its hallo
  EXPECT_TRUE(warte_bis([&] { return hallo_von(id_[WINDOWS]) && hallo_von(id_[LINUX]); }, 60, 0.1)) << alles();
  for (int i : {LINUX, WINDOWS}) {
    const auto h = hallo_von(id_[i]);
    if (h) {
      EXPECT_EQ(h->value("plattform", ""), i == LINUX ? "linux" : "windows") << h->dump();
    }
  }

  ASSERT_TRUE(warte_bis([&] { return eingespielt(erster); }, 90, 0.25)) << alles();

  // a person at the door: the overlay with live frames on both screens
  const auto z = miss_bewegung_an("person", {LINUX, WINDOWS}, 25);
  for (int i : {LINUX, WINDOWS}) {
    EXPECT_TRUE(z[i].overlay_s) << (i == LINUX ? "Linux" : "Windows") << " ohne Overlay\n" << alles();
    EXPECT_TRUE(z[i].live_s) << (i == LINUX ? "Linux" : "Windows") << " ohne Live-Bild\n" << alles();
    EXPECT_TRUE(bewegtes_bild(i)) << (i == LINUX ? "Linux" : "Windows");
    // the camera's still picture came first, on Windows too
    EXPECT_THAT(log(i), HasSubstr("Standbild gezeigt")) << (i == LINUX ? "Linux" : "Windows");
  }
  // the Windows overlay in its corner: 1920x1080, bottom right, 40 %, as the setup wrote
  if (const auto p = overlay(WINDOWS)) {
    EXPECT_EQ(p->x, 1114);
    EXPECT_EQ(p->y, 610);
    EXPECT_EQ(p->b, 774);
    EXPECT_EQ(p->h, 438);
  }
  const std::string wer = erster == LINUX ? "abrufer-linux" : "abrufer-windows";
  bildschirmfoto(LINUX, "windows_haus_" + wer + "_linux");
  bildschirmfoto(WINDOWS, "windows_haus_" + wer + "_windows");
  bewegung_aus("person", {LINUX, WINDOWS});

  // the poller dies; the other notices the silence and takes the camera over
  prozess(erster).signal(SIGKILL);
  ASSERT_TRUE(warte_bis([&] { return !prozess(erster).laeuft(); }, 10, 0.05));
  ASSERT_TRUE(warte_bis([&] { return rolle(zweiter) == "fragt"; }, 60, 0.25)) << alles();
  const auto z2 = miss_bewegung_an("fahrzeug", {zweiter}, 25);
  EXPECT_TRUE(z2[zweiter].overlay_s) << alles();
  EXPECT_TRUE(z2[zweiter].live_s) << alles();
  EXPECT_THAT(log(zweiter), HasSubstr("Einblendung an (fahrzeug)"));
  bewegung_aus("fahrzeug", {zweiter});
  pruefe_geheimnisfrei();
}

INSTANTIATE_TEST_SUITE_P(Haus, HausWindowsAbrufer, ::testing::Values(LINUX, WINDOWS),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == LINUX ? "LinuxFragtZuerst" : "WindowsFragtZuerst");
                         });

// A second start on the Windows PC finds the named mutex of the running
// client, writes its one line into that client's log and ends with 0; the
// running one goes on.
TEST_F(HausWindows, ZweiteWindowsInstanzWirdAbgewiesen) {
  richte_linux_ein(1);
  if (HasFatalFailure()) return;
  richte_windows_ein(2);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(warte_bis([&] { return status(WINDOWS).find("Partner: ") != std::string::npos; }, 60, 0.25))
      << alles();
  const std::size_t vorher = zaehle(log(WINDOWS), " tarnello Tarnello laeuft bereits\n");

  const auto t = Uhr::now();
  const auto e = wine_->fuehre_aus(windows_->exe(), {});
  std::printf("zweite Instanz endete nach %.2f s mit %d; Fehlerausgabe: \"%s\"\n", sekunden_seit(t), e.code,
              e.err.c_str());
  EXPECT_EQ(e.code, 0) << e.aus << e.err;
  // Wine hands a program started from a terminal its error output, also
  // one without a console window
  EXPECT_EQ(e.err, "Tarnello l\u00e4uft bereits, eine zweite Instanz wird nicht gestartet.\n");
  EXPECT_EQ(zaehle(log(WINDOWS), " tarnello Tarnello laeuft bereits\n"), vorher + 1) << log(WINDOWS);
  EXPECT_TRUE(prozess(WINDOWS).laeuft());
  EXPECT_THAT(status(WINDOWS), HasSubstr("Kamera " + KAMERA_ID));
}

}  // namespace
}  // namespace tarnello
