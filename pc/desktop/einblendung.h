#pragma once
// The overlay a PC shows: the show schedule decides, the corner window
// paints, and one video per showing delivers the frames. Lives on the
// toolkit's thread; the video's reader thread hands in frames and HTTP
// threads hand in new placement values, both only through the lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/konfig/konfig.h"
#include "overlay/fenster.h"
#include "overlay/zeitplan.h"

namespace tarnello {

namespace einstellungen {
struct Einstellungen;
}

// The word of the text line for each reason; any other reason, and none,
// reads "Bewegung".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ANLASS_TEXT = {{
    {"bewegung", "Bewegung"},
    {"person", "Person"},
    {"fahrzeug", "Fahrzeug"},
    {"klingel", "Klingel"},
    {"ausgeloest", "Ausgelöst"},
}};
std::string_view anlass_wort(const std::optional<std::string>& anlass);

// State texts of a running video.
inline constexpr std::string_view VIDEO_VERBINDE = "verbinde";
inline constexpr std::string_view VIDEO_LAEUFT = "laeuft";
inline constexpr std::string_view VIDEO_ABGELEHNT = "anmeldung_abgelehnt";
inline constexpr std::string_view VIDEO_FEHLER = "fehler";

// One raw RGB24 frame of exactly breite x hoehe x 3 bytes.
using Bilddaten = std::vector<std::uint8_t>;
// Called on the video's reader thread with each complete frame; it only
// stores the frame and never blocks.
using BildEmpfaenger = std::function<void(Bilddaten)>;

// What the controller needs of the video pipe: frames of the size it was
// built with arrive at the receiver given to the factory, between starte and
// stoppe. stoppe ends the child process, may be called more than once and
// from any thread; zustand is readable from any thread.
class VideoQuelle {
 public:
  virtual ~VideoQuelle() = default;
  virtual void starte() = 0;
  virtual void stoppe() = 0;
  virtual std::string zustand() const = 0;
};
// Builds (does not start) the video of one showing from the address with
// credentials, the video area's size and the frame receiver.
using VideoFabrik = std::function<std::shared_ptr<VideoQuelle>(const std::string& url, int breite,
                                                                int hoehe, BildEmpfaenger bei_bild)>;

// The camera's still picture, shown while the live video connects. hole is
// called once per showing on the UI thread and returns at once; at most one
// picture of breite x hoehe reaches abgeben later, from another thread, and
// only while noch_gewollt() holds (the showing is on and no live frame came).
// abwarten waits at program end, at most that long, for a fetch still running.
class StandbildQuelle {
 public:
  virtual ~StandbildQuelle() = default;
  virtual void hole(int breite, int hoehe, std::function<bool()> noch_gewollt, BildEmpfaenger abgeben) = 0;
  virtual void abwarten(double sekunden) = 0;
};

// What the controller needs of the overlay window (Fenster on X11).
class Anzeige {
 public:
  virtual ~Anzeige() = default;
  virtual Rechteck arbeitsbereich(const std::optional<std::string>& panel) = 0;
  virtual void setze_text(std::string_view text) = 0;
  virtual void zeige(int x, int y, int breite, int hoehe) = 0;
  virtual void verstecke() = 0;
  virtual void zeichne(const std::optional<RgbBild>& bild) = 0;
  virtual bool sichtbar() const = 0;
};
// The real window on the toolkit's root.
std::unique_ptr<Anzeige> fenster_anzeige(Wurzel& root);

// The test picture: dark grey, a copper frame along the edge and
// "Tarnello Test" in copper in the middle, as raw RGB24 bytes.
Bilddaten testbild(int breite, int hoehe);

// stream_uri with user and password percent-encoded in front of its
// authority; unchanged when the authority already carries credentials or
// the address has no authority.
std::string rtsp_mit_zugang(std::string_view stream_uri, std::string_view benutzer,
                            std::string_view passwort);
// Absent in test mode, where neither the camera nor the key ring is
// touched, and for a camera without stream address. A camera without user
// and password is reached at its stream address as it stands.
std::optional<std::string> rtsp_url_fuer(bool test, const Kamera& kamera,
                                         const std::function<std::string()>& passwort_holer);

class Einblendung {
 public:
  struct Teile {
    // Empty: the real window on the root given to the constructor.
    std::function<std::unique_ptr<Anzeige>()> anzeige;
    // Empty: a showing with an address runs without picture.
    VideoFabrik video;
    // Empty: no still picture, the window stays empty until the first frame.
    std::shared_ptr<StandbildQuelle> standbild;
    // Seconds; the monotonic one must be the schedule's clock.
    std::function<double()> wanduhr;
    std::function<double()> monoton;
  };

  // Builds the hidden window; no video yet. root may be null only when
  // teile.anzeige is given.
  Einblendung(Wurzel* root, std::string name, std::optional<std::string> rtsp_url, Zeitplan zeitplan,
              std::optional<std::string> panel, Platzierung platzierung = {}, Teile teile = {});
  ~Einblendung();
  Einblendung(const Einblendung&) = delete;
  Einblendung& operator=(const Einblendung&) = delete;

  void bewegung(bool an, std::optional<std::string_view> anlass = std::nullopt);
  // The local test show: the camera for `dauer_s` seconds from now, with
  // "Test" in the text line while no motion showing runs; shown while either
  // is active. A new one restarts the time.
  void probe(double dauer_s);
  // Any thread: new placement and times, taken over at the next tick; a
  // later call replaces values not yet taken over.
  void konfiguriere(Platzierung platzierung);
  // The 40 ms step: pending values, show or hide, text line, newest frame.
  // A failure (a frame of the wrong length) travels to the caller.
  void tick();
  // Program end: the video stops, then the window hides (a failure of the
  // hiding is ignored, the toolkit may be gone), then it waits for the
  // background work of every stopped video (videos_abwarten).
  void stoppe();
  // Video reader thread: keeps the frame as the newest one, replacing one
  // not yet drawn.
  void bei_bild(Bilddaten daten);

  // Any thread: the running video, kept alive while the caller holds it.
  std::shared_ptr<VideoQuelle> video() const { return video_.load(); }
  bool sichtbar() const;
  // Nothing is shown nor about to be: until the next motion report, a tick
  // would change nothing (pending placement waits for the next showing).
  bool ruht();
  std::pair<int, int> groesse() const { return groesse_; }
  const std::optional<std::string>& anlass_text() const { return anlass_text_; }

 private:
  // What other threads reach. Each showing has its own number: a video that
  // has been stopped may still hand in a last frame from its reader thread,
  // which is then dropped instead of reaching a later showing of another
  // size. The video's receiver holds this record, not the controller, so a
  // late call after the controller has gone touches nothing freed.
  struct Geteilt {
    std::mutex sperre;  // guards everything below
    std::optional<Bilddaten> letztes;
    // The still picture of this showing, until the tick draws it; dropped
    // once a live frame came (live).
    std::optional<Bilddaten> standbild;
    bool live = false;
    std::uint64_t zeigung = 0;
    std::optional<Platzierung> neu;
  };
  static void lege_ab(Geteilt& g, std::uint64_t zeigung, Bilddaten daten);
  static void lege_standbild_ab(Geteilt& g, std::uint64_t zeigung, Bilddaten daten);
  static bool standbild_gewollt(Geteilt& g, std::uint64_t zeigung);

  void zeige();
  void verstecke();
  std::string textzeile();

  std::string name_;
  std::optional<std::string> url_;
  Zeitplan zeitplan_;
  std::optional<std::string> panel_;
  // Corner and size of the window; the times live in the schedule.
  Platzierung platz_;
  Teile teile_;
  std::unique_ptr<Anzeige> fenster_;
  std::atomic<std::shared_ptr<VideoQuelle>> video_;
  std::pair<int, int> groesse_{640, 360};
  std::optional<std::string> anlass_text_;
  std::optional<Bilddaten> testdaten_;
  // This showing: the still picture is on the window, a live frame was drawn.
  bool standbild_sichtbar_ = false;
  bool live_gezeichnet_ = false;
  // The test show's start and end on the monotonic clock; absent when none.
  std::optional<double> probe_seit_;
  std::optional<double> probe_bis_;
  bool probe_aktiv();

  std::shared_ptr<Geteilt> geteilt_;
};

// A change from the settings page: the file is loaded anew, exactly the six
// fields replaced and saved atomically, then the running configuration and
// the overlay follow. True when the device name changed. When loading or
// saving fails the failure travels on and nothing has changed.
bool einstellungen_anwenden(Konfig& konfig, const einstellungen::Einstellungen& neu,
                            const std::optional<std::filesystem::path>& pfad, Einblendung& einblendung);

}  // namespace tarnello
