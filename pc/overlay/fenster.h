#pragma once
// The overlay window and the window toolkit's main loop, one module per
// platform behind this header: fenster_x11 (GTK 3 on its X11 backend, also
// under XWayland) and fenster_windows (Win32). The window is borderless, kept
// above all other windows and never focused; the camera picture sits inside
// a thin copper frame with a one-line text label in its bottom-right corner.
// Everything here runs on the toolkit's thread only, but for the messenger
// of Schleife. No toolkit or system header is included here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/basis/fehler.h"
#include "overlay/zeitplan.h"

namespace tarnello {

// Frame colour of the overlay (copper).
inline constexpr std::string_view KUPFER = "#C8743A";

// No display, no toolkit root, or a picture that does not fit.
TARNELLO_FEHLERART(FensterFehler, Fehler);

// True when making the process aware of each monitor's DPI (per monitor,
// version 2) succeeded as the module was loaded, before any window existed.
// Always false where the toolkit scales by itself (X11).
extern const bool DPI_ERGEBNIS;

// The toolkit's root: GTK opened on its X11 backend, or the registered
// window class on Windows. One per program; it must outlive every Fenster
// built with it.
class Wurzel {
 public:
  // Throws FensterFehler when no display can be opened.
  Wurzel();
  ~Wurzel();
  Wurzel(const Wurzel&) = delete;
  Wurzel& operator=(const Wurzel&) = delete;
};

// A raw RGB24 picture: rows top to bottom, pixels left to right, 3 bytes per
// pixel (red, green, blue), breite x hoehe x 3 bytes. The bytes are only
// read during the call that receives it.
struct RgbBild {
  int breite = 0;
  int hoehe = 0;
  std::span<const std::uint8_t> daten;
};

// Both windows draw only a picture of exactly their video area's size.
inline void pruefe_videobild(const RgbBild& bild, int breite, int hoehe) {
  if (bild.breite != breite || bild.hoehe != hoehe) throw FensterFehler("Bildgröße passt nicht zur Videofläche");
  if (bild.daten.size() != static_cast<std::size_t>(breite) * static_cast<std::size_t>(hoehe) * 3)
    throw FensterFehler("Bildlänge passt nicht zur Videofläche");
}

// X11: (0, 0, screen width, screen height) of the remembered root's screen;
// `panel` means nothing there. Windows: the work area of the monitor whose
// device name is `panel`, the primary one when absent or unknown. Throws
// FensterFehler "Kein Tk-Fenster vorhanden" when no root exists.
Rechteck arbeitsbereich(const std::optional<std::string>& panel = std::nullopt);

class Fenster {
 public:
  // Builds the hidden window and remembers `root` for arbeitsbereich.
  explicit Fenster(Wurzel& root);
  ~Fenster();
  Fenster(const Fenster&) = delete;
  Fenster& operator=(const Fenster&) = delete;

  static Rechteck arbeitsbereich(const std::optional<std::string>& panel = std::nullopt) {
    return tarnello::arbeitsbereich(panel);
  }

  void setze_text(std::string_view text);
  // Shows the window with a video area of b x h pixels; (x, y) is the
  // frame's outer top-left corner.
  void zeige(int x, int y, int b, int h);
  // Hides the window and drops the picture; nothing when already hidden.
  void verstecke();
  // Raises the window above all others without activating it.
  void nach_vorn();
  // Shows a new picture of the video area's size, or keeps the current one
  // when absent. Only while shown; every 25th call also raises the window,
  // in case another one was raised over it. Throws FensterFehler for a
  // picture whose size or length does not match the video area.
  void zeichne(const std::optional<RgbBild>& bild);

  bool sichtbar() const { return sichtbar_; }

  struct Innen;

 private:
  std::unique_ptr<Innen> innen_;
  bool sichtbar_ = false;
  std::uint64_t takt_ = 0;
};

// The test mode's picture of breite x hoehe pixels as RGB24 bytes: a dark
// ground, a copper frame of max(2, breite / 160) pixels and "Tarnello Test"
// in copper in the middle, in the toolkit's own default face. Empty for a
// size of 0 or less; FensterFehler when it cannot be drawn.
std::vector<std::uint8_t> male_testbild(int breite, int hoehe);

// The toolkit's main loop on the thread that builds it: timers, jobs from
// other threads, and the end of the loop on request or when the system asks
// the program to end (SIGTERM and SIGINT; on Windows the end request that
// sys::warte_auf_ende reports). Callbacks run on this thread only; a failure
// in one is the caller's to report, one that reaches the loop is dropped.
class Schleife {
 public:
  using Auftrag = std::function<void()>;
  using Kennung = std::uint64_t;  // never 0
  // Any thread: the job runs soon on the loop's thread; dropped once the
  // loop is gone.
  using Bote = std::function<void(Auftrag)>;
  // Waits up to the given seconds for the system's end request; true when
  // one came. Only where the system has no end signals (Windows); empty:
  // sys::warte_auf_ende after sys::fange_ende_ab.
  using Endewunsch = std::function<bool(double sekunden)>;

  explicit Schleife(Endewunsch endewunsch = {});
  ~Schleife();
  Schleife(const Schleife&) = delete;
  Schleife& operator=(const Schleife&) = delete;

  // Runs f every `ms` milliseconds, or once after `ms`, until entferne.
  Kennung alle(unsigned ms, Auftrag f);
  Kennung einmal(unsigned ms, Auftrag f);
  // A removed timer never fires again, also when its time has already come;
  // unknown and 0 are ignored. Also from inside the timer's own callback.
  void entferne(Kennung k);
  Bote bote() const;

  // Runs until beende or the end request; returns at once when beende came
  // before.
  void laufe();
  void beende();
  // True while laufe runs and no end was asked for.
  bool laeuft() const;

  struct Innen;

 private:
  std::unique_ptr<Innen> innen_;
};

}  // namespace tarnello
