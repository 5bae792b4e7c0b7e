#include "overlay/fenster.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/system/signale.h"

namespace tarnello {

// ---------------------------------------------------------------- main loop

namespace {

// Jobs from other threads wait in the mailbox; this message only wakes the
// loop, so that a job posted while the window goes away is freed, not lost
// in a message queue.
constexpr UINT NACHRICHT_POST = WM_APP + 1;
// The end request, from the thread that waits for it.
constexpr UINT NACHRICHT_ENDE = WM_APP + 2;
constexpr const wchar_t* SCHLEIFEN_KLASSE = L"TarnelloSchleife";
// How long the waiting thread sleeps between two looks at its own end.
constexpr double ENDE_BLICK_S = 0.25;

struct Postfach {
  std::mutex lock;
  HWND ziel = nullptr;  // null once the loop is gone
  std::deque<Schleife::Auftrag> auftraege;
};

void fuehre_aus(const Schleife::Auftrag& f) {
  // Nothing may unwind through the system's window procedure.
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

struct Schleife::Innen {
  struct Eintrag {
    std::shared_ptr<Auftrag> f;
    bool wiederholt = false;
  };

  HWND fenster = nullptr;
  std::map<Kennung, Eintrag> zeitgeber;
  Kennung naechste = 1;
  std::shared_ptr<Postfach> post = std::make_shared<Postfach>();
  bool beendet = false;
  bool laeuft = false;
  std::atomic<bool> halt{false};
  std::thread waechter;

  static LRESULT CALLBACK prozedur(HWND h, UINT nachricht, WPARAM w, LPARAM l) {
    auto* innen = reinterpret_cast<Innen*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (innen) switch (nachricht) {
        case WM_TIMER:
          innen->bei_zeit(static_cast<Kennung>(w));
          return 0;
        case NACHRICHT_POST:
          innen->leere_postfach();
          return 0;
        case NACHRICHT_ENDE:
          innen->beende();
          return 0;
        default:
          break;
      }
    return DefWindowProcW(h, nachricht, w, l);
  }

  void bei_zeit(Kennung k) {
    auto it = zeitgeber.find(k);
    // A WM_TIMER already queued when its timer was removed finds nothing.
    if (it == zeitgeber.end()) {
      KillTimer(fenster, static_cast<UINT_PTR>(k));
      return;
    }
    // The job lives through its own call even when the call removes it.
    const std::shared_ptr<Auftrag> f = it->second.f;
    if (!it->second.wiederholt) {
      zeitgeber.erase(it);
      KillTimer(fenster, static_cast<UINT_PTR>(k));
    }
    fuehre_aus(*f);
  }

  void leere_postfach() {
    std::deque<Auftrag> jetzt;
    {
      std::lock_guard<std::mutex> g(post->lock);
      jetzt.swap(post->auftraege);
    }
    for (const Auftrag& f : jetzt) fuehre_aus(f);
  }

  void beende() {
    beendet = true;
    // wakes a GetMessage that has nothing else to do
    if (fenster) PostMessageW(fenster, WM_NULL, 0, 0);
  }
};

namespace {

void registriere_schleifenklasse() {
  static std::once_flag einmal;
  std::call_once(einmal, [] {
    WNDCLASSEXW k{};
    k.cbSize = sizeof k;
    k.lpfnWndProc = &Schleife::Innen::prozedur;
    k.hInstance = GetModuleHandleW(nullptr);
    k.lpszClassName = SCHLEIFEN_KLASSE;
    RegisterClassExW(&k);
  });
}

Schleife::Endewunsch system_endewunsch() {
  static std::once_flag einmal;
  std::call_once(einmal, [] { sys::fange_ende_ab(); });
  return [](double s) { return sys::warte_auf_ende(s); };
}

}  // namespace

Schleife::Schleife(Endewunsch endewunsch) : innen_(std::make_unique<Innen>()) {
  registriere_schleifenklasse();
  // A message-only window: never shown, not enumerated, no broadcasts; it
  // only carries the timers and the wake-ups to this thread.
  innen_->fenster = CreateWindowExW(0, SCHLEIFEN_KLASSE, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
  if (!innen_->fenster) throw FensterFehler("Nachrichtenfenster nicht anlegbar");
  SetWindowLongPtrW(innen_->fenster, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(innen_.get()));
  innen_->post->ziel = innen_->fenster;

  if (!endewunsch) endewunsch = system_endewunsch();
  // The console's handler runs on a thread of its own and only records the
  // request; this thread carries it into the loop.
  innen_->waechter = std::thread([i = innen_.get(), warte = std::move(endewunsch)] {
    while (!i->halt.load()) {
      if (warte(ENDE_BLICK_S) && !i->halt.load()) PostMessageW(i->fenster, NACHRICHT_ENDE, 0, 0);
    }
  });
}

Schleife::~Schleife() {
  Innen& i = *innen_;
  i.halt.store(true);
  i.waechter.join();
  std::deque<Auftrag> liegen;
  {
    std::lock_guard<std::mutex> g(i.post->lock);
    i.post->ziel = nullptr;
    liegen.swap(i.post->auftraege);
  }
  for (const auto& [k, e] : i.zeitgeber) KillTimer(i.fenster, static_cast<UINT_PTR>(k));
  SetWindowLongPtrW(i.fenster, GWLP_USERDATA, 0);
  DestroyWindow(i.fenster);
}

Schleife::Kennung Schleife::alle(unsigned ms, Auftrag f) {
  const Kennung k = innen_->naechste++;
  innen_->zeitgeber[k] = Innen::Eintrag{std::make_shared<Auftrag>(std::move(f)), true};
  SetTimer(innen_->fenster, static_cast<UINT_PTR>(k), ms, nullptr);
  return k;
}

Schleife::Kennung Schleife::einmal(unsigned ms, Auftrag f) {
  const Kennung k = innen_->naechste++;
  innen_->zeitgeber[k] = Innen::Eintrag{std::make_shared<Auftrag>(std::move(f)), false};
  SetTimer(innen_->fenster, static_cast<UINT_PTR>(k), ms, nullptr);
  return k;
}

void Schleife::entferne(Kennung k) {
  auto it = innen_->zeitgeber.find(k);
  if (it == innen_->zeitgeber.end()) return;
  // The job may be the one running now: bei_zeit holds its own copy.
  innen_->zeitgeber.erase(it);
  KillTimer(innen_->fenster, static_cast<UINT_PTR>(k));
}

Schleife::Bote Schleife::bote() const {
  return [post = innen_->post](Auftrag f) {
    std::unique_lock<std::mutex> g(post->lock);
    if (!post->ziel) {
      g.unlock();
      return;  // f goes here, outside the lock
    }
    const bool erster = post->auftraege.empty();
    post->auftraege.push_back(std::move(f));
    if (erster) PostMessageW(post->ziel, NACHRICHT_POST, 0, 0);
  };
}

void Schleife::laufe() {
  Innen& i = *innen_;
  if (i.beendet) return;
  i.laeuft = true;
  MSG m;
  while (!i.beendet) {
    const BOOL r = GetMessageW(&m, nullptr, 0, 0);
    if (r == 0 || r == -1) {
      // WM_QUIT (or a broken queue): the loop ends like on any end request.
      i.beendet = true;
      break;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  i.laeuft = false;
}

void Schleife::beende() { innen_->beende(); }

bool Schleife::laeuft() const { return innen_->laeuft && !innen_->beendet; }

}  // namespace tarnello
