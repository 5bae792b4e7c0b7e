// The demo's camera events and what the screen shows of them: makes the
// simulated camera report a person, a ring and motion 20 s apart and, for
// each, prints the time from the camera's event to the overlay being mapped
// (the X server's map notification), to its first picture of any kind (the
// camera's still picture, plain blue at the simulated camera, or a live
// frame) and to its first live frame (the first picture in which the
// camera's moving ball or clock shows; the overlay is black before).
// Optionally saves a screenshot while the first live picture shows.
//
//   tarnello_demo_ablauf --kamera-port P --anzeige :N [--bildschirmfoto DATEI.png]
//                        [--abstand S]
// Talks only to the camera double on 127.0.0.1.
#include <time.h>

#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/basis/http_klient.h"
#include "tests/fixtures/x_bild.h"  // last: Xlib defines None and Bool

namespace {

using namespace tarnello;
using testhilfe::Bildschirm;
using testhilfe::Bildschirmfoto;
using testhilfe::Kartenwache;

double wand() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
void schlafe(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

struct Optionen {
  int kamera_port = 0;
  std::string anzeige;
  std::optional<std::string> bildschirmfoto;
  double abstand_s = 20;
};

std::optional<Optionen> lies(int argc, char** argv) {
  Optionen o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], wert = argv[i + 1];
    if (name == "--kamera-port") o.kamera_port = std::atoi(wert.c_str());
    else if (name == "--anzeige") o.anzeige = wert;
    else if (name == "--bildschirmfoto") o.bildschirmfoto = wert;
    else if (name == "--abstand") o.abstand_s = std::atof(wert.c_str());
    else return std::nullopt;
  }
  if (argc % 2 == 0 || o.kamera_port <= 0 || o.anzeige.empty() || !(o.abstand_s > 0)) return std::nullopt;
  return o;
}

class Kamera {
 public:
  explicit Kamera(int port) : basis_("http://127.0.0.1:" + std::to_string(port)) {}
  bool steuere(const std::string& json) const {
    HttpAnfrage a;
    a.methode = "POST";
    a.url = basis_ + "/steuerung";
    a.kopf = {{"Content-Type", "application/json"}};
    a.inhalt = json;
    try {
      return http_sende(a).status == 200;
    } catch (const HttpFehler&) {
      return false;
    }
  }
  // True once the desktop client waits on the camera's events (its poller
  // has subscribed and pulls).
  bool wird_abgefragt() const {
    HttpAnfrage a;
    a.url = basis_ + "/steuerung/protokoll";
    try {
      return http_sende(a).inhalt.find("\"PullMessages\"") != std::string::npos;
    } catch (const HttpFehler&) {
      return false;
    }
  }

 private:
  std::string basis_;
};

// The picture part of the overlay (above its text line) shows something
// other than black: the camera's ball and clock are bright.
// Whether any pixel of the video area is brighter than `schwelle` (sum of
// the three channels): 300 for the live picture's white ball and clock, 150
// for any picture at all (the still picture's blue sums to 255).
bool zeigt_bild(Display* x, const XWindowAttributes& f, int schwelle = 300) {
  const int b = f.width - 16, h = f.height * 3 / 4 - 8;
  if (b <= 0 || h <= 0) return false;
  Bildschirmfoto foto(x, f.x + 8, f.y + 8, b, h);
  if (!foto.gut()) return false;
  for (int y = 0; y < h; y += 2)
    for (int xx = 0; xx < b; xx += 2) {
      const auto p = foto.pixel(xx, y);
      if (p.r + p.g + p.b > schwelle) return true;
    }
  return false;
}

bool speichere_bildschirm(Display* x, const std::string& datei) {
  const int b = DisplayWidth(x, DefaultScreen(x)), h = DisplayHeight(x, DefaultScreen(x));
  XImage* bild = XGetImage(x, DefaultRootWindow(x), 0, 0, b, h, AllPlanes, ZPixmap);
  if (!bild) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, b, h);
  unsigned char* daten = cairo_image_surface_get_data(s);
  const int schritt = cairo_image_surface_get_stride(s);
  cairo_surface_flush(s);
  for (int y = 0; y < h; ++y) {
    auto* zeile = reinterpret_cast<std::uint32_t*>(daten + y * schritt);
    for (int xx = 0; xx < b; ++xx) {
      const unsigned long p = XGetPixel(bild, xx, y);
      zeile[xx] = static_cast<std::uint32_t>(p & 0xFFFFFF);  // both are 0x00RRGGBB on a 24-bit screen
    }
  }
  cairo_surface_mark_dirty(s);
  const bool gut = cairo_surface_write_to_png(s, datei.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  XDestroyImage(bild);
  return gut;
}

}  // namespace

int main(int argc, char** argv) {
  const auto o = lies(argc, argv);
  if (!o) {
    std::fprintf(stderr, "Aufruf: %s --kamera-port P --anzeige :N [--bildschirmfoto DATEI.png] [--abstand S]\n",
                 argv[0]);
    return 2;
  }
  http_vorbereiten();
  Bildschirm bildschirm(o->anzeige);
  if (!bildschirm.offen()) {
    std::fprintf(stderr, "Keine Verbindung zur Anzeige %s\n", o->anzeige.c_str());
    return 1;
  }
  Kartenwache wache(o->anzeige, wand);
  Kamera kamera(o->kamera_port);

  std::printf("Warte, bis der Desktop-Client die Kamera abfragt ...\n");
  std::fflush(stdout);
  const double bereit_bis = wand() + 60;
  while (!kamera.wird_abgefragt()) {
    if (wand() > bereit_bis) {
      std::fprintf(stderr, "Der Desktop-Client fragt die Kamera nicht ab.\n");
      return 1;
    }
    schlafe(0.2);
  }

  const std::vector<std::pair<std::string, std::string>> ereignisse = {
      {"person", "Person erkannt"}, {"klingel", "Es klingelt"}, {"bewegung", "Bewegung"}};
  int fehlend = 0;
  for (std::size_t i = 0; i < ereignisse.size(); ++i) {
    const auto& [ereignis, text] = ereignisse[i];
    const double t0 = wand();
    if (!kamera.steuere("{\"ereignis\": \"" + ereignis + "\", \"wert\": true}")) {
      std::fprintf(stderr, "Die Kamera nimmt das Ereignis nicht an.\n");
      return 1;
    }
    std::optional<double> abgebildet, irgendein_bild, erstes_bild;
    while (wand() - t0 < 10 && !erstes_bild) {
      if (!abgebildet)
        if (auto e = wache.abbildung_nach(t0)) abgebildet = e->zeit;
      if (abgebildet) {
        if (auto f = bildschirm.overlay()) {
          if (!irgendein_bild && zeigt_bild(bildschirm.x(), *f, 150)) irgendein_bild = wand();
          if (zeigt_bild(bildschirm.x(), *f)) erstes_bild = wand();
        }
      }
      schlafe(0.005);
    }
    auto ms = [t0](const std::optional<double>& t) {
      return t ? std::to_string(static_cast<long>((*t - t0) * 1000 + 0.5)) + " ms" : std::string("-");
    };
    std::printf("%-15s Ereignis -> Overlay: %8s   -> erstes Bild: %8s   -> erstes Livebild: %8s\n",
                text.c_str(), ms(abgebildet).c_str(), ms(irgendein_bild).c_str(), ms(erstes_bild).c_str());
    std::fflush(stdout);
    if (!erstes_bild) ++fehlend;
    if (i == 0 && o->bildschirmfoto && erstes_bild) {
      schlafe(1.0);
      if (speichere_bildschirm(bildschirm.x(), *o->bildschirmfoto))
        std::printf("Bildschirmfoto: %s\n", o->bildschirmfoto->c_str());
      else
        std::fprintf(stderr, "Bildschirmfoto nicht gespeichert.\n");
      std::fflush(stdout);
    }
    schlafe(t0 + 6 - wand());
    kamera.steuere("{\"ereignis\": \"" + ereignis + "\", \"wert\": false}");
    if (i + 1 < ereignisse.size()) schlafe(t0 + o->abstand_s - wand());
  }
  // The last overlay hides by the after-run and minimum rules.
  const double ende = wand() + 30;
  while (bildschirm.overlay() && wand() < ende) schlafe(0.2);
  return fehlend == 0 ? 0 : 1;
}
