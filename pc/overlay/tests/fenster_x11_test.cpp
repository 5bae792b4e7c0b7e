#include "overlay/fenster.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/fixtures/eigenes_xvfb.h"

namespace tarnello {
namespace {

auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testhilfe::XvfbUmgebung);

struct Farbe {
  int r, g, b;
  bool operator==(const Farbe&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Farbe& f) {
  return os << "(" << f.r << ", " << f.g << ", " << f.b << ")";
}

constexpr Farbe KUPFERFARBE{200, 116, 58};  // #C8743A
constexpr Farbe TEXTGRUND{0x20, 0x20, 0x20};
constexpr Farbe SCHWARZ{0, 0, 0};
// Four different quadrants show orientation and channel order at once.
constexpr Farbe OL{10, 200, 30}, OR{220, 40, 90}, UL{30, 60, 240}, UR{120, 130, 0};

std::vector<std::uint8_t> quadranten(int b, int h) {
  std::vector<std::uint8_t> d(static_cast<size_t>(b) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < b; ++x) {
      const Farbe& f = y < h / 2 ? (x < b / 2 ? OL : OR) : (x < b / 2 ? UL : UR);
      std::uint8_t* p = &d[(static_cast<size_t>(y) * b + x) * 3];
      p[0] = f.r;
      p[1] = f.g;
      p[2] = f.b;
    }
  return d;
}

// Reads the window back from the X server: geometry, attributes, stacking
// order, focus and the screen's pixels. One connection (GTK's) serves both,
// so that a round trip also covers every request GTK has sent.
class FensterX11 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "Fenstertests laufen unter scripts/testumgebung";
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility daemons for a test
    wurzel_.emplace();
    x_ = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (eigenes_) XDestroyWindow(x_, eigenes_);
  }

  // Runs GTK until the X server has handled everything it was sent.
  void abgleich() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    XSync(x_, False);
  }

  // Drawing happens on GTK's frame clock, so picture checks poll (bounded).
  template <class F>
  bool warte_bis(F bedingung) {
    for (int n = 0; n < 2500; ++n) {
      abgleich();
      if (bedingung()) return true;
      g_usleep(2000);
    }
    return false;
  }

  // Mapped override-redirect windows, bottom to top.
  std::vector<Window> ueberlagerte() {
    std::vector<Window> r;
    for (Window w : stapel()) {
      XWindowAttributes a;
      if (XGetWindowAttributes(x_, w, &a) && a.override_redirect && a.map_state == IsViewable)
        r.push_back(w);
    }
    return r;
  }

  std::vector<Window> stapel() {
    Window wurzel, eltern, *kinder = nullptr;
    unsigned n = 0;
    XQueryTree(x_, DefaultRootWindow(x_), &wurzel, &eltern, &kinder, &n);
    std::vector<Window> r(kinder, kinder + n);
    if (kinder) XFree(kinder);
    return r;
  }

  XWindowAttributes attribute(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(x_, w, &a);
    return a;
  }

  Farbe pixel(int px, int py) {
    XImage* bild = XGetImage(x_, DefaultRootWindow(x_), px, py, 1, 1, AllPlanes, ZPixmap);
    if (!bild) return {-1, -1, -1};
    const unsigned long p = XGetPixel(bild, 0, 0);
    auto kanal = [p](unsigned long maske) {
      int schub = 0;
      while (maske && !(maske & 1)) maske >>= 1, ++schub;
      return static_cast<int>((p >> schub) & maske);
    };
    Farbe f{kanal(bild->red_mask), kanal(bild->green_mask), kanal(bild->blue_mask)};
    XDestroyImage(bild);
    return f;
  }

  // An ordinary top-level window, not override-redirect, with the focus.
  Window fremdes_fenster(int px, int py, int b, int h) {
    eigenes_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), px, py, b, h, 0, 0, 0xffffff);
    XMapRaised(x_, eigenes_);
    XSync(x_, False);
    XSetInputFocus(x_, eigenes_, RevertToParent, CurrentTime);
    XSync(x_, False);
    return eigenes_;
  }

  Window fokus() {
    Window w;
    int zurueck;
    XGetInputFocus(x_, &w, &zurueck);
    return w;
  }

  // Whether w is the topmost mapped window (unmapped helper windows of GTK
  // also sit in the stacking order).
  bool oben(Window w) {
    auto s = stapel();
    for (auto i = s.rbegin(); i != s.rend(); ++i)
      if (attribute(*i).map_state == IsViewable) return *i == w;
    return false;
  }

  std::optional<Wurzel> wurzel_;
  Display* x_ = nullptr;
  Window eigenes_ = 0;
};

TEST(Arbeitsbereich, OhneWurzelFehlerDannGanzerBildschirm) {
  try {
    arbeitsbereich();
    FAIL() << "kein Fehler";
  } catch (const FensterFehler& e) {
    EXPECT_STREQ(e.what(), "Kein Tk-Fenster vorhanden");
  }
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  setenv("NO_AT_BRIDGE", "1", 1);
  {
    Wurzel w;
    EXPECT_EQ(arbeitsbereich(), (Rechteck{0, 0, 1920, 1080}));
    Fenster f(w);
    EXPECT_EQ(Fenster::arbeitsbereich(std::string("HDMI-2")), (Rechteck{0, 0, 1920, 1080}));
  }
  EXPECT_THROW(arbeitsbereich(), FensterFehler);
}

TEST_F(FensterX11, ZeigtRahmenBildUndTextAmBerechnetenPlatz) {
  Fenster f(*wurzel_);
  abgleich();
  EXPECT_TRUE(ueberlagerte().empty()) << "vor zeige nichts abgebildet";

  const Rechteck p = fenster_platz(arbeitsbereich(), "unten-rechts", 40);
  ASSERT_EQ(p, (Rechteck{1114, 610, 768, 432}));
  f.setze_text("Haustür · Person · seit 12:00:00");
  f.zeige(p.x, p.y, p.breite, p.hoehe);
  EXPECT_TRUE(f.sichtbar());
  const auto daten = quadranten(p.breite, p.hoehe);
  f.zeichne(RgbBild{p.breite, p.hoehe, daten});

  const int b = p.breite, h = p.hoehe, x0 = p.x, y0 = p.y;
  ASSERT_TRUE(warte_bis([&] { return pixel(x0 + 3, y0 + 3) == OL; })) << pixel(x0 + 3, y0 + 3);

  auto fenster = ueberlagerte();
  ASSERT_EQ(fenster.size(), 1u);
  const XWindowAttributes a = attribute(fenster[0]);
  EXPECT_EQ(a.x, 1114);
  EXPECT_EQ(a.y, 610);
  EXPECT_EQ(a.width, 774);
  EXPECT_EQ(a.height, 438);
  EXPECT_EQ(a.border_width, 0);
  EXPECT_TRUE(a.override_redirect);

  // The frame: LINIE pixels of copper on every side, nothing outside.
  for (auto [px, py] : {std::pair{x0, y0}, {x0 + 2, y0 + 2}, {x0 + 773, y0}, {x0, y0 + 437},
                        {x0 + 773, y0 + 437}, {x0 + 400, y0 + 1}, {x0 + 1, y0 + 200},
                        {x0 + 3 + b, y0 + 100}, {x0 + 100, y0 + 3 + h}, {x0 + 2, y0 + 3}})
    EXPECT_EQ(pixel(px, py), KUPFERFARBE) << "bei " << px << "," << py;
  EXPECT_EQ(pixel(x0 - 1, y0 - 1), SCHWARZ);
  EXPECT_EQ(pixel(x0 + 774, y0 + 438), SCHWARZ);

  // The picture fills (3, 3) to (b + 3, h + 3), upright and in channel order.
  EXPECT_EQ(pixel(x0 + 3, y0 + 3), OL);
  EXPECT_EQ(pixel(x0 + 3 + b - 1, y0 + 3), OR);
  EXPECT_EQ(pixel(x0 + 3, y0 + 3 + h - 1), UL);
  EXPECT_EQ(pixel(x0 + 3 + b / 2, y0 + 3 + h / 2), UR);
  EXPECT_EQ(pixel(x0 + 3 + b / 2 - 1, y0 + 3 + h / 2 - 1), OL);

  // The label sits on the picture's bottom-right corner: its padding at the
  // very corner, white text a little further in.
  EXPECT_EQ(pixel(x0 + 3 + b - 1, y0 + 3 + h - 1), TEXTGRUND);
  XImage* ecke = XGetImage(x_, DefaultRootWindow(x_), x0 + 3 + b - 300, y0 + 3 + h - 40, 300, 40,
                           AllPlanes, ZPixmap);
  ASSERT_NE(ecke, nullptr);
  int weiss = 0, grund = 0;
  for (int yy = 0; yy < 40; ++yy)
    for (int xx = 0; xx < 300; ++xx) {
      const unsigned long v = XGetPixel(ecke, xx, yy);
      if ((v & 0xffffff) == 0xffffff) ++weiss;
      if ((v & 0xffffff) == 0x202020) ++grund;
    }
  XDestroyImage(ecke);
  EXPECT_GT(weiss, 20);
  EXPECT_GT(grund, 200);
}

TEST_F(FensterX11, VersteckenUndNeuZeigenAnAndererStelle) {
  Fenster f(*wurzel_);
  f.verstecke();  // before any showing: nothing
  EXPECT_FALSE(f.sichtbar());

  f.zeige(1114, 610, 768, 432);
  const auto daten = quadranten(768, 432);
  f.zeichne(RgbBild{768, 432, daten});
  ASSERT_TRUE(warte_bis([&] { return pixel(1117, 613) == OL; }));
  const Window w = ueberlagerte().at(0);

  f.verstecke();
  abgleich();
  EXPECT_FALSE(f.sichtbar());
  EXPECT_EQ(attribute(w).map_state, IsUnmapped);
  EXPECT_TRUE(ueberlagerte().empty());
  f.verstecke();  // twice: nothing
  EXPECT_EQ(attribute(w).map_state, IsUnmapped);

  // A new place and size; the old picture was dropped with the hiding.
  f.zeige(32, 32, 384, 216);
  ASSERT_TRUE(warte_bis([&] { return pixel(32, 32) == KUPFERFARBE && pixel(35, 35) == SCHWARZ; }))
      << pixel(32, 32) << pixel(35, 35);
  const XWindowAttributes a = attribute(w);
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_EQ(a.x, 32);
  EXPECT_EQ(a.y, 32);
  EXPECT_EQ(a.width, 390);
  EXPECT_EQ(a.height, 222);
  EXPECT_EQ(pixel(32 + 3 + 384, 100), KUPFERFARBE);
  EXPECT_EQ(pixel(32 + 3 + 383, 100), SCHWARZ);

  // The reused surface at the new size draws the new picture.
  const auto klein = quadranten(384, 216);
  f.zeichne(RgbBild{384, 216, klein});
  ASSERT_TRUE(warte_bis([&] { return pixel(35, 35) == OL; }));
  EXPECT_EQ(pixel(35 + 383, 35), OR);
  EXPECT_EQ(pixel(35, 35 + 215), UL);
}

TEST_F(FensterX11, BilderDieNichtPassenWerdenAbgewiesen) {
  Fenster f(*wurzel_);
  const auto falsch = quadranten(640, 360);
  f.zeichne(RgbBild{640, 360, falsch});  // hidden: not even looked at
  f.zeige(0, 0, 320, 180);
  EXPECT_THROW(f.zeichne(RgbBild{640, 360, falsch}), FensterFehler);
  std::vector<std::uint8_t> kurz(320 * 180 * 3 - 1);
  EXPECT_THROW(f.zeichne(RgbBild{320, 180, kurz}), FensterFehler);
  const auto richtig = quadranten(320, 180);
  EXPECT_NO_THROW(f.zeichne(RgbBild{320, 180, richtig}));
  EXPECT_TRUE(warte_bis([&] { return pixel(3, 3) == OL; }));
}

TEST_F(FensterX11, NachVornOhneFokusUndJederFuenfundzwanzigsteZeichneHebt) {
  Fenster f(*wurzel_);
  f.zeige(100, 100, 320, 180);
  abgleich();
  const Window ueber = ueberlagerte().at(0);
  EXPECT_TRUE(oben(ueber)) << "zeige hebt das Fenster";

  // An ordinary window opened over it, with the focus.
  const Window anderes = fremdes_fenster(50, 50, 600, 400);
  ASSERT_EQ(fokus(), anderes);
  ASSERT_TRUE(oben(anderes));

  f.nach_vorn();
  abgleich();
  EXPECT_TRUE(oben(ueber));
  EXPECT_EQ(fokus(), anderes);

  abgleich();
  XRaiseWindow(x_, anderes);
  XSync(x_, False);
  // Calls 1..24 since creation leave it below, absent pictures count too.
  for (int i = 1; i < 25; ++i) f.zeichne(std::nullopt);
  abgleich();
  EXPECT_TRUE(oben(anderes));
  f.zeichne(std::nullopt);  // the 25th
  abgleich();
  EXPECT_TRUE(oben(ueber));
  EXPECT_EQ(fokus(), anderes);

  // Calls while hidden do not count.
  f.verstecke();
  for (int i = 0; i < 30; ++i) f.zeichne(std::nullopt);
  f.zeige(100, 100, 320, 180);
  abgleich();  // GTK's map and raise first, then the other client's raise
  XRaiseWindow(x_, anderes);
  XSync(x_, False);
  for (int i = 0; i < 24; ++i) f.zeichne(std::nullopt);
  abgleich();
  EXPECT_TRUE(oben(anderes));
  f.zeichne(std::nullopt);  // the 50th counted call
  abgleich();
  EXPECT_TRUE(oben(ueber));
  EXPECT_EQ(fokus(), anderes);
}

}  // namespace
}  // namespace tarnello
