// The window half of the display path: one 768x432 RGB24 frame handed to
// Fenster::zeichne and painted by GTK into the X server, per iteration.
// Build without sanitizers and run under an X display (scripts/testumgebung
// starts Xvfb):
//   cmake -S . -B build/bench -DTARNELLO_BENCH=ON -DTARNELLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target fenster_bench
//   scripts/testumgebung build/bench/bench/fenster_bench
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include "overlay/fenster.h"
#include "overlay/zeitplan.h"

namespace {

using namespace tarnello;

int g_gemalt = 0;

void nach_malen(GdkFrameClock*, gpointer) { ++g_gemalt; }

// Waits for GTK's next paint, bounded so that a lost frame cannot hang the run.
void warte_auf_malen() {
  const int vorher = g_gemalt;
  for (int n = 0; n < 1000 && g_gemalt == vorher; ++n) g_main_context_iteration(nullptr, TRUE);
}

void BM_Zeichne(benchmark::State& state) {
  Wurzel wurzel;
  Fenster fenster(wurzel);
  const Rechteck p = fenster_platz(arbeitsbereich(), "unten-rechts", 40);
  fenster.setze_text("Haustür · Person · seit 12:00:00");
  fenster.zeige(p.x, p.y, p.breite, p.hoehe);

  // The overlay is the one toplevel GDK window that is mapped.
  GdkFrameClock* uhr = nullptr;
  GList* fenster_liste = gdk_screen_get_toplevel_windows(gdk_screen_get_default());
  for (GList* l = fenster_liste; l; l = l->next)
    if (gdk_window_is_visible(GDK_WINDOW(l->data))) uhr = gdk_window_get_frame_clock(GDK_WINDOW(l->data));
  g_list_free(fenster_liste);
  if (!uhr) {
    state.SkipWithError("kein abgebildetes Fenster");
    return;
  }
  const gulong id = g_signal_connect(uhr, "after-paint", G_CALLBACK(nach_malen), nullptr);

  std::vector<std::vector<std::uint8_t>> bilder(2, std::vector<std::uint8_t>(
                                                       static_cast<size_t>(p.breite) * p.hoehe * 3));
  for (size_t i = 0; i < bilder[0].size(); ++i) {
    bilder[0][i] = static_cast<std::uint8_t>(i * 7);
    bilder[1][i] = static_cast<std::uint8_t>(i * 13);
  }
  size_t k = 0;
  for (auto _ : state) {
    fenster.zeichne(RgbBild{p.breite, p.hoehe, bilder[k++ % 2]});
    warte_auf_malen();
  }
  g_signal_handler_disconnect(uhr, id);
  fenster.verstecke();
}
// Process CPU time (GTK, cairo and Xlib on this side; the X server is not
// counted), per painted frame.
BENCHMARK(BM_Zeichne)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

// The one conversion alone: repacking RGB24 into the cairo surface, without
// painting.
void BM_NurUmpacken(benchmark::State& state) {
  Wurzel wurzel;
  Fenster fenster(wurzel);
  fenster.zeige(0, 0, 768, 432);
  std::vector<std::uint8_t> bild(768 * 432 * 3, 90);
  for (auto _ : state) {
    fenster.zeichne(RgbBild{768, 432, bild});
    benchmark::ClobberMemory();
  }
  fenster.verstecke();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}
BENCHMARK(BM_NurUmpacken)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
