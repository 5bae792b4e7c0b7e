#pragma once
// The overlay window on Linux: a borderless override-redirect window of GTK 3
// on its X11 backend (also under XWayland), kept above all other windows and
// never focused. The camera picture sits inside a thin copper frame with a
// one-line text label in its bottom-right corner. Everything here runs on the
// toolkit's thread only. GTK stays out of this header.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/basis/fehler.h"
#include "overlay/zeitplan.h"

namespace tarnello {

// Frame colour of the overlay (copper).
inline constexpr std::string_view KUPFER = "#C8743A";

// No display, no toolkit root, or a picture that does not fit.
TARNELLO_FEHLERART(FensterFehler, Fehler);

// The toolkit's root: GTK opened on its X11 backend. One per program; it
// must outlive every Fenster built with it.
class Wurzel {
 public:
  // Throws FensterFehler when no X display can be opened.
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

// (0, 0, screen width, screen height) of the remembered root's screen;
// `panel` means nothing on Linux. Throws FensterFehler "Kein Tk-Fenster
// vorhanden" when no root exists.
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

 private:
  struct Innen;
  std::unique_ptr<Innen> innen_;
  bool sichtbar_ = false;
  std::uint64_t takt_ = 0;
};

}  // namespace tarnello
