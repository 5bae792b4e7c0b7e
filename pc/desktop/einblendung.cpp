/*
 * Shows a camera's picture in a corner window while a motion report or a test show is running, and
 * builds the address that picture comes from. tick drives it: it takes over new placement values,
 * opens or closes the window, then draws the newest picture and the text line. Frames and still
 * pictures arrive through callbacks that only store them under the lock in Geteilt, from where
 * tick swaps them out. Each opening and closing raises a number there, and a picture carrying an
 * older number is dropped. Changed settings are saved to the file first and then wait in the same
 * record for the next tick.
 */
#include "desktop/einblendung.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/web/einstellungen.h"
#include "core/basis/log.h"
#include "core/basis/log_senken.h"
#include "core/basis/uhr.h"
#include "overlay/video.h"

namespace tarnello {

namespace {

constexpr std::string_view LOGGER = "tarnello.overlay";
constexpr std::string_view TRENNER = " · ";
// At program end a still picture fetch gets this long to end.
constexpr double STANDBILD_ABWARTEN_S = 3.0;

// Forwards each Anzeige call to the one Fenster it owns, so the controller knows only the
// interface and can be given another window through Teile.
class FensterAnzeige : public Anzeige {
 public:
  explicit FensterAnzeige(Wurzel& root) : fenster_(root) {}
  Rechteck arbeitsbereich(const std::optional<std::string>& panel) override {
    return Fenster::arbeitsbereich(panel);
  }
  void setze_text(std::string_view text) override { fenster_.setze_text(text); }
  void zeige(int x, int y, int b, int h) override { fenster_.zeige(x, y, b, h); }
  void verstecke() override { fenster_.verstecke(); }
  void zeichne(const std::optional<RgbBild>& bild) override { fenster_.zeichne(bild); }
  bool sichtbar() const override { return fenster_.sichtbar(); }

 private:
  Fenster fenster_;
};

bool unreserviert(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works on bytes, not characters: "@" becomes %40, and a UTF-8 "ä" (C3 A4) becomes %C3%A4. The
// loop variable is unsigned because a negative char shifted right would index in front of HEX.
std::string prozent_kodiert(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (unreserviert(c)) {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += HEX[c >> 4];
      r += HEX[c & 0x0F];
    }
  }
  return r;
}

bool schema_zeichen(unsigned char c, bool erstes) {
  const bool buchstabe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (erstes) return buchstabe;
  return buchstabe || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string_view anlass_wort(const std::optional<std::string>& anlass) {
  if (anlass)
    for (const auto& [grund, wort] : ANLASS_TEXT)
      if (*anlass == grund) return wort;
  // The fallback is the table's first entry, so "bewegung" has to stay in front when reasons are
  // added.
  return ANLASS_TEXT[0].second;
}

std::unique_ptr<Anzeige> fenster_anzeige(Wurzel& root) { return std::make_unique<FensterAnzeige>(root); }

// ---------------------------------------------------------------- test picture

Bilddaten testbild(int breite, int hoehe) { return male_testbild(breite, hoehe); }

// ---------------------------------------------------------------- stream address

std::string rtsp_mit_zugang(std::string_view stream_uri, std::string_view benutzer,
                            std::string_view passwort) {
  const auto trenner = stream_uri.find("://");
  if (trenner == std::string_view::npos || trenner == 0) return std::string(stream_uri);
  for (std::size_t i = 0; i < trenner; ++i)
    if (!schema_zeichen(static_cast<unsigned char>(stream_uri[i]), i == 0)) return std::string(stream_uri);
  const std::size_t anfang = trenner + 3;
  std::size_t ende = stream_uri.find_first_of("/?#", anfang);
  if (ende == std::string_view::npos) ende = stream_uri.size();
  if (stream_uri.substr(anfang, ende - anfang).find('@') != std::string_view::npos)
    return std::string(stream_uri);
  std::string r(stream_uri.substr(0, anfang));
  r += prozent_kodiert(benutzer);
  r += ':';
  r += prozent_kodiert(passwort);
  r += '@';
  r += stream_uri.substr(anfang);
  return r;
}

std::optional<std::string> rtsp_url_fuer(bool test, const Kamera& kamera,
                                         const std::function<std::string()>& passwort_holer) {
  if (test || kamera.stream_uri.empty()) return std::nullopt;
  std::string passwort = passwort_holer ? passwort_holer() : std::string();
  // One of the two is enough to add credentials; a user without password gives "user:@" in front
  // of the host.
  if (kamera.benutzer.empty() && passwort.empty()) return kamera.stream_uri;
  return rtsp_mit_zugang(kamera.stream_uri, kamera.benutzer, passwort);
}

// ---------------------------------------------------------------- controller

Einblendung::Einblendung(Wurzel* root, std::string name, std::optional<std::string> rtsp_url,
                         Zeitplan zeitplan, std::optional<std::string> panel, Platzierung platzierung,
                         Teile teile)
    : name_(std::move(name)),
      url_(std::move(rtsp_url)),
      zeitplan_(std::move(zeitplan)),
      panel_(std::move(panel)),
      platz_(std::move(platzierung)),
      teile_(std::move(teile)),
      geteilt_(std::make_shared<Geteilt>()) {
  // Both clocks are called without a check later on, so they must be filled before the constructor
  // ends.
  if (!teile_.wanduhr) teile_.wanduhr = wand_jetzt;
  if (!teile_.monoton) teile_.monoton = monoton_jetzt;
  if (teile_.anzeige) {
    fenster_ = teile_.anzeige();
  } else {
    if (!root) throw FensterFehler("Kein Tk-Fenster vorhanden");
    fenster_ = fenster_anzeige(*root);
  }
}

Einblendung::~Einblendung() {
  // An exception leaving a destructor would end the program. Running stoppe a second time here is
  // fine, as the exchange in it then yields no video.
  try {
    stoppe();
  } catch (...) {
  }
}

void Einblendung::bewegung(bool an, std::optional<std::string_view> anlass) { zeitplan_.bewegung(an, anlass); }

void Einblendung::probe(double dauer_s) {
  const double jetzt = teile_.monoton();
  // A repeated call during a running test moves only the end. With probe(30) at 100 and again at
  // 120, the start stays 100 and the end becomes 150, so the text line keeps its "seit" time.
  if (!probe_aktiv()) probe_seit_ = jetzt;
  probe_bis_ = jetzt + dauer_s;
}

// Also clears an expired test, so that the next probe gets a fresh start time. The end itself no
// longer counts: a test until 130 is over at exactly 130.
bool Einblendung::probe_aktiv() {
  if (probe_bis_ && teile_.monoton() < *probe_bis_) return true;
  probe_bis_.reset();
  probe_seit_.reset();
  return false;
}

void Einblendung::konfiguriere(Platzierung platzierung) {
  std::lock_guard<std::mutex> g(geteilt_->sperre);
  geteilt_->neu = std::move(platzierung);
}

void Einblendung::lege_ab(Geteilt& g, std::uint64_t zeigung, Bilddaten daten) {
  // Declared before the guard and therefore destroyed after it: the old frame's memory is released
  // once the mutex is free again.
  std::optional<Bilddaten> alt;  // freed outside the lock
  std::lock_guard<std::mutex> s(g.sperre);
  if (g.zeigung != zeigung) return;
  alt.swap(g.letztes);
  g.letztes = std::move(daten);
  // From the first live frame on a still picture is out of date.
  g.live = true;
  g.standbild.reset();
}

void Einblendung::lege_standbild_ab(Geteilt& g, std::uint64_t zeigung, Bilddaten daten) {
  std::optional<Bilddaten> alt;  // freed outside the lock
  std::lock_guard<std::mutex> s(g.sperre);
  // live is set under this same lock, so a still picture that arrives late can never follow a live
  // frame of its showing.
  if (g.zeigung != zeigung || g.live) return;
  alt.swap(g.standbild);
  g.standbild = std::move(daten);
}

bool Einblendung::standbild_gewollt(Geteilt& g, std::uint64_t zeigung) {
  std::lock_guard<std::mutex> s(g.sperre);
  return g.zeigung == zeigung && !g.live;
}

void Einblendung::bei_bild(Bilddaten daten) {
  std::uint64_t zeigung;
  {
    // The lock is released before lege_ab, which takes the same non-recursive mutex. If the
    // showing changes in between, the number no longer matches and the frame is dropped.
    std::lock_guard<std::mutex> g(geteilt_->sperre);
    zeigung = geteilt_->zeigung;
  }
  lege_ab(*geteilt_, zeigung, std::move(daten));
}

bool Einblendung::sichtbar() const { return fenster_->sichtbar(); }

bool Einblendung::ruht() { return !fenster_->sichtbar() && !zeitplan_.soll_sichtbar() && !probe_aktiv(); }

std::string Einblendung::textzeile() {
  // A motion showing has its own reason and start; the test show only
  // speaks for itself while there is none.
  const bool test = !zeitplan_.soll_sichtbar() && probe_aktiv();
  const double seit = (test ? probe_seit_ : zeitplan_.seit()).value_or(teile_.monoton());
  // Turns a monotonic start into wall time by subtracting the elapsed seconds: started at 480, now
  // 500 and 12:00:20 on the wall gives 12:00:00.
  const double start = teile_.wanduhr() - (teile_.monoton() - seit);
  std::string text = name_;
  text += TRENNER;
  text += test ? std::string_view("Test") : anlass_wort(zeitplan_.anlass());
  text += TRENNER;
  text += "seit ";
  text += log::ortszeit(start, "%H:%M:%S");
  // Loaded once, so every check below sees the same video even if another call takes it out of
  // video_ meanwhile. A refused login is tested before the still picture and is thus reported even
  // while that picture is up.
  const auto v = video_.load();
  if (!url_) {
    text += " · Test";
  } else if (v && v->zustand() == VIDEO_ABGELEHNT) {
    text += " · Anmeldung abgelehnt";
  } else if (standbild_sichtbar_ && !live_gezeichnet_) {
    text += " · Standbild, Live-Bild verbindet …";
  } else if (!v || v->zustand() != VIDEO_LAEUFT) {
    text += " · Verbindung wird aufgebaut";
  }
  return text;
}

void Einblendung::tick() {
  std::optional<Platzierung> neu;
  {
    std::lock_guard<std::mutex> g(geteilt_->sperre);
    neu.swap(geteilt_->neu);
  }
  if (neu) {
    // Compared before platz_ is overwritten. New times alone do not interrupt a showing.
    const bool platz = neu->ecke != platz_.ecke || neu->groesse_prozent != platz_.groesse_prozent;
    zeitplan_.setze_zeiten(neu->nachlauf_s, neu->mindestens_s, neu->hoechstens_s);
    platz_ = std::move(*neu);
    // A showing's video is built for one fixed picture size, so a new corner or size needs a new
    // showing. The check below reopens the window in this same tick if it is still wanted.
    if (platz && fenster_->sichtbar()) verstecke();
  }

  const bool soll = zeitplan_.soll_sichtbar() || probe_aktiv();
  if (soll && !fenster_->sichtbar())
    zeige();
  else if (!soll && fenster_->sichtbar())
    verstecke();
  if (!fenster_->sichtbar()) return;

  // The pictures first: the text line says whether the still one is up.
  std::optional<Bilddaten> bild;
  std::optional<Bilddaten> standbild;
  {
    std::lock_guard<std::mutex> g(geteilt_->sperre);
    bild.swap(geteilt_->letztes);
    standbild.swap(geteilt_->standbild);
  }
  // The flags outlast the tick that drew the picture, because the text line must stay right on
  // later ticks that bring no new one.
  if (bild) {
    live_gezeichnet_ = true;
    standbild_sichtbar_ = false;
  } else if (standbild && !live_gezeichnet_) {
    if (!standbild_sichtbar_) log::info(LOGGER, "Standbild gezeigt");
    standbild_sichtbar_ = true;
  } else {
    standbild.reset();
  }

  std::string text = textzeile();
  // The window gets the text only when it changed; zeige clears anlass_text_, so the first tick of
  // a showing always sets it.
  if (text != anlass_text_) {
    fenster_->setze_text(text);
    anlass_text_ = std::move(text);
  }

  // Order of preference: live frame, still picture, then the test picture, which is used only
  // without an address. With none of them the window is handed an empty value.
  const Bilddaten* daten = bild                      ? &*bild
                           : standbild               ? &*standbild
                           : (!url_ && testdaten_) ? &*testdaten_
                                                   : nullptr;
  std::optional<RgbBild> rgb;
  if (daten) rgb = RgbBild{groesse_.first, groesse_.second, *daten};
  fenster_->zeichne(rgb);
}

void Einblendung::zeige() {
  const Rechteck bereich = fenster_->arbeitsbereich(panel_);
  const Rechteck p = fenster_platz(bereich, platz_.ecke, platz_.groesse_prozent);
  // Stays fixed for the whole showing; tick labels each picture with this size, and video and
  // still picture are requested in it.
  groesse_ = {p.breite, p.hoehe};
  std::uint64_t zeigung;
  {
    std::lock_guard<std::mutex> g(geteilt_->sperre);
    geteilt_->letztes.reset();
    geteilt_->standbild.reset();
    geteilt_->live = false;
    // The callbacks below capture this number. It is raised before any of them exists, and what
    // was stored earlier is cleared in the same locked step.
    zeigung = ++geteilt_->zeigung;
  }
  fenster_->zeige(p.x, p.y, p.breite, p.hoehe);
  anlass_text_.reset();
  standbild_sichtbar_ = false;
  live_gezeichnet_ = false;
  if (!url_) {
    testdaten_ = testbild(p.breite, p.hoehe);
  } else if (teile_.video) {
    auto v = teile_.video(*url_, p.breite, p.hoehe, [g = geteilt_, zeigung](Bilddaten d) {
      try {
        lege_ab(*g, zeigung, std::move(d));
      } catch (...) {
        // the frame is lost; the next one comes in 40 ms
      }
    });
    if (v) {
      // Stored before the start, so that from its first moment the video can be reached by video()
      // and by a stop.
      video_.store(v);
      v->starte();
    }
  }
  // After the video's start, which it never delays; the fetch runs elsewhere.
  if (url_ && teile_.standbild) {
    auto g = geteilt_;
    teile_.standbild->hole(
        p.breite, p.hoehe, [g, zeigung] { return standbild_gewollt(*g, zeigung); },
        [g, zeigung](Bilddaten d) {
          try {
            lege_standbild_ab(*g, zeigung, std::move(d));
          } catch (...) {
            // the showing goes on without it
          }
        });
  }
  log::info(LOGGER, "Einblendung an (" +
                        (zeitplan_.soll_sichtbar() ? zeitplan_.anlass().value_or("bewegung") : std::string("test")) +
                        ")");
}

void Einblendung::verstecke() {
  // The exchange takes the video out in one step, so a later stop finds nothing left to do.
  if (auto v = video_.exchange(nullptr)) v->stoppe();
  {
    std::lock_guard<std::mutex> g(geteilt_->sperre);
    geteilt_->letztes.reset();
    geteilt_->standbild.reset();
    // After the stop, a last frame still under way carries the old number and is discarded by
    // lege_ab.
    ++geteilt_->zeigung;
  }
  fenster_->verstecke();
  log::info(LOGGER, "Einblendung aus");
}

void Einblendung::stoppe() {
  if (auto v = video_.exchange(nullptr)) v->stoppe();
  {
    std::lock_guard<std::mutex> g(geteilt_->sperre);
    geteilt_->letztes.reset();
    geteilt_->standbild.reset();
    // Also makes standbild_gewollt false for a fetch still running, before abwarten below starts
    // waiting for it.
    ++geteilt_->zeigung;
  }
  try {
    fenster_->verstecke();
  } catch (...) {
  }
  if (teile_.standbild) teile_.standbild->abwarten(STANDBILD_ABWARTEN_S);
  // The window is gone; what the stopped videos left (a relay still waiting
  // for a name lookup, readers, children) ends before the program does.
  videos_abwarten();
}

// ---------------------------------------------------------------- settings

bool einstellungen_anwenden(Konfig& konfig, const einstellungen::Einstellungen& neu,
                            const std::optional<std::filesystem::path>& pfad, Einblendung& einblendung) {
  // The file as it is now: a new setup may have changed cameras, partners,
  // rank or panel since the start.
  Konfig frisch = Konfig::lade(pfad);
  frisch.name = neu.name;
  frisch.platzierung = neu.platzierung;
  // Checked before saving and saved before the running configuration changes: an exception from
  // either step leaves konfig and the overlay as they were.
  frisch.pruefe();
  frisch.speichere(pfad);

  const std::string alter_name = konfig.name;
  konfig.name = frisch.name;
  konfig.platzierung = frisch.platzierung;
  // Only deposits the values; the window follows at the next tick.
  einblendung.konfiguriere(konfig.platzierung);
  log::info("tarnello", "Einstellungen ueber die Weboberflaeche geaendert");
  return konfig.name != alter_name;
}

}  // namespace tarnello
