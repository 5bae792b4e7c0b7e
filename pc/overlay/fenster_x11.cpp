#include "overlay/fenster.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "core/system/signale.h"

namespace tarnello {

namespace {

// The latest root given to a Fenster, or else the latest one created: the
// screen that arbeitsbereich reports.
Wurzel* g_wurzel = nullptr;

constexpr std::uint64_t RAISE_TAKT = 25;

std::string stil_text() {
  // The provider sits on the overlay's own widgets only, at application
  // priority, so the desktop theme can neither recolour the frame nor leak
  // into other windows.
  return std::string("window.tarnello-overlay { background-color: ") + std::string(KUPFER) +
         "; background-image: none; border: none; box-shadow: none; border-radius: 0; }\n"
         "label.tarnello-text { color: #FFFFFF; background-color: #202020; background-image: none;"
         " font-family: \"DejaVu Sans\"; font-size: 11pt; padding: 2px 8px; text-shadow: none;"
         " border: none; border-radius: 0; margin: 0; }\n";
}

}  // namespace

Wurzel::Wurzel() {
  // X11 only: under a Wayland desktop this goes through XWayland, where an
  // override-redirect window is kept above normal windows and never focused.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) throw FensterFehler("Keine X11-Anzeige erreichbar");
  g_wurzel = this;
}

Wurzel::~Wurzel() {
  if (g_wurzel == this) g_wurzel = nullptr;
}

Rechteck arbeitsbereich(const std::optional<std::string>& /*panel*/) {
  if (!g_wurzel) throw FensterFehler("Kein Tk-Fenster vorhanden");
  GdkScreen* bildschirm = gdk_screen_get_default();
  if (!bildschirm) throw FensterFehler("Kein Tk-Fenster vorhanden");
  // The whole screen as the toolkit reports it; GTK has no other call for
  // the size of the X screen itself.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const int b = gdk_screen_get_width(bildschirm);
  const int h = gdk_screen_get_height(bildschirm);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {0, 0, b, h};
}

struct Fenster::Innen {
  GtkWidget* fenster = nullptr;
  GtkWidget* video = nullptr;
  GtkWidget* text = nullptr;
  GtkCssProvider* stil = nullptr;
  // The one surface that every frame is repacked into (cairo has no
  // 3-byte format); reused as long as the video area keeps its size.
  cairo_surface_t* flaeche = nullptr;
  int breite = 0;
  int hoehe = 0;
  bool hat_bild = false;

  ~Innen() {
    if (fenster) gtk_widget_destroy(fenster);
    if (flaeche) cairo_surface_destroy(flaeche);
    if (stil) g_object_unref(stil);
  }

  static gboolean male(GtkWidget*, cairo_t* cr, gpointer daten) {
    auto* innen = static_cast<Innen*>(daten);
    if (innen->hat_bild && innen->flaeche) {
      cairo_set_source_surface(cr, innen->flaeche, 0, 0);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    } else {
      cairo_set_source_rgb(cr, 0, 0, 0);
    }
    cairo_paint(cr);
    return TRUE;
  }

  void bereite_flaeche(int b, int h) {
    if (flaeche && breite == b && hoehe == h) return;
    if (flaeche) cairo_surface_destroy(flaeche);
    flaeche = cairo_image_surface_create(CAIRO_FORMAT_RGB24, b, h);
    breite = b;
    hoehe = h;
  }

  void packe_um(const RgbBild& bild) {
    cairo_surface_flush(flaeche);
    unsigned char* ziel = cairo_image_surface_get_data(flaeche);
    const int schritt = cairo_image_surface_get_stride(flaeche);
    const std::uint8_t* q = bild.daten.data();
    for (int y = 0; y < bild.hoehe; ++y) {
      auto* zeile = reinterpret_cast<std::uint32_t*>(ziel + static_cast<std::ptrdiff_t>(y) * schritt);
      // R G B and the next pixel's first byte read as one word, one byte
      // swap puts them where the native xRGB word wants them: about a third
      // less time than assembling the bytes one by one. The very last pixel
      // has no next byte and is assembled bytewise.
      const int ende = y + 1 < bild.hoehe ? bild.breite : bild.breite - 1;
      for (int x = 0; x < ende; ++x, q += 3) {
        std::uint32_t w;
        std::memcpy(&w, q, 4);
        if constexpr (std::endian::native == std::endian::little)
          zeile[x] = 0xFF000000u | (__builtin_bswap32(w) >> 8);
        else
          zeile[x] = 0xFF000000u | (w >> 8);
      }
      if (ende < bild.breite) {
        zeile[ende] = 0xFF000000u | std::uint32_t{q[0]} << 16 | std::uint32_t{q[1]} << 8 | q[2];
        q += 3;
      }
    }
    cairo_surface_mark_dirty(flaeche);
  }
};

Fenster::Fenster(Wurzel& root) : innen_(std::make_unique<Innen>()) {
  g_wurzel = &root;
  Innen& i = *innen_;

  i.stil = gtk_css_provider_new();
  const std::string stil = stil_text();
  gtk_css_provider_load_from_data(i.stil, stil.c_str(), -1, nullptr);

  // GTK_WINDOW_POPUP is an override-redirect window: no decoration, not
  // managed by the window manager, never given the input focus.
  i.fenster = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_accept_focus(GTK_WINDOW(i.fenster), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(i.fenster), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(i.fenster), TRUE);
  gtk_window_set_title(GTK_WINDOW(i.fenster), "Tarnello");
  GtkStyleContext* fs = gtk_widget_get_style_context(i.fenster);
  gtk_style_context_add_class(fs, "tarnello-overlay");
  gtk_style_context_add_provider(fs, GTK_STYLE_PROVIDER(i.stil), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* ueberlagerung = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(i.fenster), ueberlagerung);

  // The window's copper background shows as the frame around the picture.
  i.video = gtk_drawing_area_new();
  gtk_widget_set_margin_start(i.video, LINIE);
  gtk_widget_set_margin_end(i.video, LINIE);
  gtk_widget_set_margin_top(i.video, LINIE);
  gtk_widget_set_margin_bottom(i.video, LINIE);
  gtk_widget_set_size_request(i.video, 16, 9);
  g_signal_connect(i.video, "draw", G_CALLBACK(&Innen::male), &i);
  gtk_container_add(GTK_CONTAINER(ueberlagerung), i.video);

  // The label overlaps the picture's bottom-right corner.
  i.text = gtk_label_new("");
  gtk_widget_set_halign(i.text, GTK_ALIGN_END);
  gtk_widget_set_valign(i.text, GTK_ALIGN_END);
  gtk_widget_set_margin_end(i.text, LINIE);
  gtk_widget_set_margin_bottom(i.text, LINIE);
  gtk_label_set_single_line_mode(GTK_LABEL(i.text), TRUE);
  GtkStyleContext* ts = gtk_widget_get_style_context(i.text);
  gtk_style_context_add_class(ts, "tarnello-text");
  gtk_style_context_add_provider(ts, GTK_STYLE_PROVIDER(i.stil), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_overlay_add_overlay(GTK_OVERLAY(ueberlagerung), i.text);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(ueberlagerung), i.text, TRUE);

  gtk_widget_show(ueberlagerung);
  gtk_widget_show(i.video);
  gtk_widget_show(i.text);
  gtk_window_move(GTK_WINDOW(i.fenster), 0, 0);
  gtk_window_resize(GTK_WINDOW(i.fenster), 16 + 2 * LINIE, 9 + 2 * LINIE);
  // The X window exists from here on, unmapped until the first showing.
  gtk_widget_realize(i.fenster);
}

Fenster::~Fenster() = default;

void Fenster::setze_text(std::string_view text) {
  gtk_label_set_text(GTK_LABEL(innen_->text), std::string(text).c_str());
}

void Fenster::zeige(int x, int y, int b, int h) {
  Innen& i = *innen_;
  b = std::max(1, b);
  h = std::max(1, h);
  i.bereite_flaeche(b, h);
  i.hat_bild = false;
  gtk_widget_set_size_request(i.video, b, h);
  gtk_window_move(GTK_WINDOW(i.fenster), x, y);
  gtk_window_resize(GTK_WINDOW(i.fenster), b + 2 * LINIE, h + 2 * LINIE);
  gtk_widget_queue_draw(i.video);
  // A plain map request: the window manager is not involved.
  gtk_widget_show(i.fenster);
  nach_vorn();
  sichtbar_ = true;
}

void Fenster::verstecke() {
  if (!sichtbar_) return;
  gtk_widget_hide(innen_->fenster);
  innen_->hat_bild = false;
  sichtbar_ = false;
}

void Fenster::nach_vorn() {
  // A raise in the stacking order only; no focus request, no activation.
  if (GdkWindow* w = gtk_widget_get_window(innen_->fenster)) gdk_window_raise(w);
}

void Fenster::zeichne(const std::optional<RgbBild>& bild) {
  if (!sichtbar_) return;
  if (++takt_ % RAISE_TAKT == 0) nach_vorn();
  if (!bild) return;
  Innen& i = *innen_;
  pruefe_videobild(*bild, i.breite, i.hoehe);
  i.packe_um(*bild);
  i.hat_bild = true;
  gtk_widget_queue_draw(i.video);
}

// ---------------------------------------------------------------- test picture

std::vector<std::uint8_t> male_testbild(int breite, int hoehe) {
  if (breite <= 0 || hoehe <= 0) return {};
  cairo_surface_t* flaeche = cairo_image_surface_create(CAIRO_FORMAT_RGB24, breite, hoehe);
  cairo_t* cr = cairo_create(flaeche);
  cairo_set_source_rgb(cr, 38 / 255.0, 38 / 255.0, 38 / 255.0);
  cairo_paint(cr);

  // Whole-pixel line width and a path on half the width inside the edge:
  // the frame covers exactly the outer `linie` pixels, without blur.
  const int linie = std::max(2, breite / 160);
  cairo_set_source_rgb(cr, 200 / 255.0, 116 / 255.0, 58 / 255.0);
  cairo_set_line_width(cr, linie);
  cairo_rectangle(cr, linie / 2.0, linie / 2.0, breite - linie, hoehe - linie);
  cairo_stroke(cr);

  // cairo's own default face, scaled; centred on its ink, not its advance.
  static constexpr const char* TEXT = "Tarnello Test";
  cairo_set_font_size(cr, std::max(14, hoehe / 8));
  cairo_text_extents_t masse{};
  cairo_text_extents(cr, TEXT, &masse);
  cairo_move_to(cr, breite / 2.0 - (masse.x_bearing + masse.width / 2),
                hoehe / 2.0 - (masse.y_bearing + masse.height / 2));
  cairo_show_text(cr, TEXT);
  cairo_destroy(cr);
  cairo_surface_flush(flaeche);

  std::vector<std::uint8_t> daten;
  if (cairo_surface_status(flaeche) == CAIRO_STATUS_SUCCESS) {
    daten.resize(static_cast<std::size_t>(breite) * static_cast<std::size_t>(hoehe) * 3);
    const unsigned char* quelle = cairo_image_surface_get_data(flaeche);
    const int schritt = cairo_image_surface_get_stride(flaeche);
    std::uint8_t* z = daten.data();
    for (int y = 0; y < hoehe; ++y) {
      const auto* zeile = reinterpret_cast<const std::uint32_t*>(quelle + static_cast<std::ptrdiff_t>(y) * schritt);
      for (int x = 0; x < breite; ++x) {
        const std::uint32_t p = zeile[x];
        *z++ = static_cast<std::uint8_t>(p >> 16);
        *z++ = static_cast<std::uint8_t>(p >> 8);
        *z++ = static_cast<std::uint8_t>(p);
      }
    }
  }
  cairo_surface_destroy(flaeche);
  if (daten.empty()) throw FensterFehler("Testbild nicht zeichenbar");
  return daten;
}

// ---------------------------------------------------------------- main loop

// GTK scales by itself on X11; there is nothing to make aware.
const bool DPI_ERGEBNIS = false;

namespace {

// What the messenger and its idle sources hold: whether the loop still
// lives. Cleared on the loop's thread, read on any.
struct Lebenszeichen {
  std::atomic<bool> lebt{true};
};

}  // namespace

struct Schleife::Innen {
  struct Eintrag {
    std::shared_ptr<Auftrag> f;
    bool wiederholt = false;
    guint quelle = 0;
  };
  // What a timer source carries: the key to look up, not the job, so that a
  // removed timer finds nothing even when its source is already dispatching.
  struct Ziel {
    Innen* innen;
    Kennung kennung;
  };

  GMainLoop* schleife = g_main_loop_new(nullptr, FALSE);
  std::map<Kennung, Eintrag> zeitgeber;
  Kennung naechste = 1;
  std::vector<guint> signale;
  std::shared_ptr<Lebenszeichen> leben = std::make_shared<Lebenszeichen>();
  bool beendet = false;
  bool laeuft = false;

  ~Innen() {
    leben->lebt = false;
    for (guint id : signale) entferne_quelle(id);
    // Removing a source frees its Ziel, but not the jobs: those go with the map.
    for (auto& [k, e] : zeitgeber) entferne_quelle(e.quelle);
    g_main_loop_unref(schleife);
  }

  static void entferne_quelle(guint id) {
    if (GSource* q = id ? g_main_context_find_source_by_id(nullptr, id) : nullptr) g_source_destroy(q);
  }

  static void fuehre_aus(const Auftrag& f) {
    try {
      f();
    } catch (...) {
    }
  }

  static gboolean bei_zeit(gpointer p) {
    const Ziel& z = *static_cast<Ziel*>(p);
    Innen& i = *z.innen;
    auto it = i.zeitgeber.find(z.kennung);
    if (it == i.zeitgeber.end()) return G_SOURCE_REMOVE;
    // The job lives through its own call even when the call removes it.
    const std::shared_ptr<Auftrag> f = it->second.f;
    const bool wiederholt = it->second.wiederholt;
    if (!wiederholt) i.zeitgeber.erase(it);
    fuehre_aus(*f);
    if (!wiederholt) return G_SOURCE_REMOVE;
    return i.zeitgeber.count(z.kennung) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static gboolean bei_signal(gpointer p) {
    static_cast<Innen*>(p)->beende();
    return G_SOURCE_CONTINUE;
  }

  Kennung neu(unsigned ms, Auftrag f, bool wiederholt) {
    const Kennung k = naechste++;
    Eintrag& e = zeitgeber[k];
    e.f = std::make_shared<Auftrag>(std::move(f));
    e.wiederholt = wiederholt;
    e.quelle = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, bei_zeit, new Ziel{this, k},
                                  [](gpointer p) { delete static_cast<Ziel*>(p); });
    return k;
  }

  void beende() {
    beendet = true;
    g_main_loop_quit(schleife);
  }
};

Schleife::Schleife(Endewunsch /*endewunsch: the signals say it here*/) : innen_(std::make_unique<Innen>()) {
  // Taken at once, so that a signal during the start-up ends the loop
  // instead of the process and the clean-up still runs.
  for (int s : sys::endesignale())
    innen_->signale.push_back(g_unix_signal_add(s, &Innen::bei_signal, innen_.get()));
}

Schleife::~Schleife() = default;

Schleife::Kennung Schleife::alle(unsigned ms, Auftrag f) { return innen_->neu(ms, std::move(f), true); }
Schleife::Kennung Schleife::einmal(unsigned ms, Auftrag f) { return innen_->neu(ms, std::move(f), false); }

void Schleife::entferne(Kennung k) {
  auto it = innen_->zeitgeber.find(k);
  if (it == innen_->zeitgeber.end()) return;
  const guint quelle = it->second.quelle;
  // The job may be the one running now: the dispatcher holds its own copy.
  innen_->zeitgeber.erase(it);
  Innen::entferne_quelle(quelle);
}

Schleife::Bote Schleife::bote() const {
  return [leben = innen_->leben](Auftrag f) {
    if (!leben->lebt.load()) return;  // f goes with this call
    struct Post {
      std::shared_ptr<Lebenszeichen> leben;
      Auftrag f;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& post = *static_cast<Post*>(p);
          if (post.leben->lebt) Innen::fuehre_aus(post.f);
          return G_SOURCE_REMOVE;
        },
        new Post{leben, std::move(f)}, [](gpointer p) { delete static_cast<Post*>(p); });
  };
}

void Schleife::laufe() {
  if (innen_->beendet) return;
  innen_->laeuft = true;
  g_main_loop_run(innen_->schleife);
  innen_->laeuft = false;
}

void Schleife::beende() { innen_->beende(); }

bool Schleife::laeuft() const { return innen_->laeuft && !innen_->beendet; }

}  // namespace tarnello

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps its configuration and font caches for the life of the
// process and never frees them; LeakSanitizer would report them at every
// exit of a program that shows the overlay.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif
