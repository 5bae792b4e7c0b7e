/*
 * Drives the real overlay window on a Windows desktop and checks it from outside through Win32
 * calls. One test compares the reported work area with the primary monitor's; the other follows a
 * window from hidden through shown, painted and hidden again to shown elsewhere. Painting arrives
 * by messages, so the queue is pumped before pixels are read back.
 */
#include "overlay/fenster.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnello {
namespace {

// The overlay as the system sees it, found by its class.
HWND overlay() { return FindWindowW(L"TarnelloOverlay", L"Tarnello"); }

// Lets the window handle what it was sent (paint, position).
void verarbeite() {
  // PeekMessageW with a null window serves the calling thread's messages, so this must run on the
  // thread that created the overlay. Five rounds with 20 ms pauses also catch messages that arrive
  // a little later.
  MSG m;
  for (int runde = 0; runde < 5; ++runde) {
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(20);
  }
}

// Plain int channels print as numbers in a failed EXPECT_EQ, where byte-sized ones would print as
// characters.
struct Farbe {
  int r, g, b;
  bool operator==(const Farbe&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Farbe& f) {
  return os << "(" << f.r << ", " << f.g << ", " << f.b << ")";
}

// A pixel of the window's own picture, in window coordinates.
Farbe pixel(HWND h, int x, int y) {
  HDC dc = GetDC(h);
  // Outside the visible region GetPixel yields CLR_INVALID, which would read here as (255, 255,
  // 255).
  const COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(h, dc);
  return {GetRValue(c), GetGValue(c), GetBValue(c)};
}

constexpr Farbe KUPFER{200, 116, 58};

TEST(FensterWindows, ArbeitsbereichOhneWurzelFehlerDannDerMonitorDesPanels) {
  try {
    // Has to run before a Wurzel exists, as the missing root is what is being tested.
    arbeitsbereich();
    ADD_FAILURE() << "ohne Wurzel kein Arbeitsbereich";
  } catch (const FensterFehler& e) {
    EXPECT_STREQ(e.what(), "Kein Tk-Fenster vorhanden");
  }
  Wurzel root;
  Fenster f(root);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // The point (0, 0) lies on the primary monitor by definition. Its rcWork leaves out the taskbar.
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
  const RECT& r = info.rcWork;
  const Rechteck primaer{r.left, r.top, r.right - r.left, r.bottom - r.top};
  std::string name(64, '\0');
  // With length -1 the returned count includes the terminating zero, hence the minus one: a name
  // of 12 characters gives 13 and is resized to 12.
  name.resize(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, info.szDevice, -1, name.data(),
                                                           static_cast<int>(name.size()), nullptr, nullptr) -
                                       1));
  // absent, unknown, empty and the primary's own device name
  for (const std::optional<std::string>& panel :
       {std::optional<std::string>{}, std::optional<std::string>{"\\\\.\\DISPLAY99"},
        std::optional<std::string>{""}, std::optional<std::string>{name}}) {
    const Rechteck a = Fenster::arbeitsbereich(panel);
    EXPECT_EQ(a.x, primaer.x) << panel.value_or("(ohne)");
    EXPECT_EQ(a.y, primaer.y);
    EXPECT_EQ(a.breite, primaer.breite);
    EXPECT_EQ(a.hoehe, primaer.hoehe);
    EXPECT_GT(a.breite, 0);
  }
}

TEST(FensterWindows, ZeigtRahmenBildUndTextOhneAktivierung) {
  Wurzel root;
  Fenster f(root);
  HWND h = overlay();
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(IsWindowVisible(h));
  const LONG_PTR ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(ex & WS_EX_NOACTIVATE);

  // Taken before the window is shown, so that the later comparison proves that showing and
  // painting did not take the focus.
  const HWND vorher = GetForegroundWindow();
  f.setze_text("Haustür · Bewegung");
  f.zeige(100, 60, 320, 180);
  EXPECT_TRUE(f.sichtbar());
  EXPECT_TRUE(IsWindowVisible(h));
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 60);
  // zeige() gets the size of the video area; the frame of LINIE pixels is added on each side.
  EXPECT_EQ(r.right - r.left, 320 + 2 * LINIE);
  EXPECT_EQ(r.bottom - r.top, 180 + 2 * LINIE);

  // left half red, right half blue: the channels must not swap
  std::vector<std::uint8_t> daten(320 * 180 * 3);
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x) {
      // Three bytes per pixel, rows without padding: x = 2, y = 1 starts at (320 + 2) * 3 = 966.
      std::uint8_t* p = &daten[(static_cast<std::size_t>(y) * 320 + x) * 3];
      p[0] = x < 160 ? 220 : 10;
      p[1] = 30;
      p[2] = x < 160 ? 10 : 220;
    }
  f.zeichne(RgbBild{320, 180, daten});
  verarbeite();
  EXPECT_NE(GetForegroundWindow(), h);
  EXPECT_EQ(GetForegroundWindow(), vorher);

  EXPECT_EQ(pixel(h, 0, 0), KUPFER);
  EXPECT_EQ(pixel(h, LINIE - 1, 90), KUPFER);
  EXPECT_EQ(pixel(h, 320 + 2 * LINIE - 1, 10), KUPFER);
  // Window coordinates are picture coordinates plus LINIE, so this is picture column 20, in the
  // red half; column 300 below is in the blue half.
  EXPECT_EQ(pixel(h, LINIE + 20, LINIE + 20), (Farbe{220, 30, 10}));
  EXPECT_EQ(pixel(h, LINIE + 300, LINIE + 20), (Farbe{10, 30, 220}));
  // the label's dark ground sits in the picture's bottom-right corner
  EXPECT_EQ(pixel(h, LINIE + 319, LINIE + 179), (Farbe{0x20, 0x20, 0x20}));
  // Same bottom row, far left: the label must not cover the full width.
  EXPECT_EQ(pixel(h, LINIE + 20, LINIE + 179), (Farbe{220, 30, 10}));

  // Consistent in itself, but not the 320 x 180 that was shown. The next case has the right size
  // but 100 bytes instead of 172800.
  EXPECT_THROW(f.zeichne(RgbBild{160, 90, std::span<const std::uint8_t>(daten).first(160 * 90 * 3)}),
               FensterFehler);
  EXPECT_THROW(f.zeichne(RgbBild{320, 180, std::span<const std::uint8_t>(daten).first(100)}), FensterFehler);

  f.verstecke();
  EXPECT_FALSE(f.sichtbar());
  EXPECT_FALSE(IsWindowVisible(h));
  f.verstecke();  // twice: nothing
  EXPECT_FALSE(f.sichtbar());

  // shown again elsewhere: no old picture, black until the next frame
  f.zeige(40, 30, 160, 90);
  verarbeite();
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 40);
  EXPECT_EQ(r.right - r.left, 160 + 2 * LINIE);
  // This spot was red in the earlier picture, so a leftover frame would be noticed.
  EXPECT_EQ(pixel(h, LINIE + 10, LINIE + 10), (Farbe{0, 0, 0}));
}

}  // namespace
}  // namespace tarnello
