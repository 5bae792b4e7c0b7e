#include "overlay/fenster.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/system/signale.h"

namespace tarnello {

// ---------------------------------------------------------------- DPI

namespace {

// Looked up at run time: Windows 10 1703 has it, older systems and some
// emulators do not, and the program must start there as well.
bool werde_dpi_bewusst() {
  using Setze = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) user32 = LoadLibraryW(L"user32.dll");
  if (!user32) return false;
  auto setze = reinterpret_cast<Setze>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, spelled out so that the
  // headers' level does not decide whether the call is made.
  return setze && setze(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4))) != FALSE;
}

}  // namespace

// While the module is loaded, before main and so before any window exists.
const bool DPI_ERGEBNIS = werde_dpi_bewusst();

// ---------------------------------------------------------------- window

namespace {

constexpr const wchar_t* FENSTER_KLASSE = L"TarnelloOverlay";
constexpr std::uint64_t RAISE_TAKT = 25;
constexpr COLORREF KUPFER_FARBE = RGB(200, 116, 58);  // KUPFER
constexpr COLORREF TEXT_GRUND = RGB(0x20, 0x20, 0x20);
constexpr COLORREF TEXT_FARBE = RGB(0xFF, 0xFF, 0xFF);
// The label's padding in points at 96 DPI, as on Linux.
constexpr int RAND_WAAGRECHT = 8;
constexpr int RAND_SENKRECHT = 2;
constexpr int SCHRIFT_PUNKTE = 11;

Wurzel* g_wurzel = nullptr;

std::wstring breit(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// The DPI of the window's monitor (per-monitor aware), or of the system.
UINT dpi_von(HWND h) {
  using Frage = UINT(WINAPI*)(HWND);
  static const Frage frage = [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Frage>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")))
                  : nullptr;
  }();
  if (frage) {
    if (const UINT d = frage(h)) return d;
  }
  HDC dc = GetDC(h);
  const int d = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ReleaseDC(h, dc);
  return d > 0 ? static_cast<UINT>(d) : 96;
}

struct Monitorsuche {
  std::wstring name;
  bool gefunden = false;
  RECT arbeit{};
};

BOOL CALLBACK pruefe_monitor(HMONITOR m, HDC, LPRECT, LPARAM p) {
  auto& suche = *reinterpret_cast<Monitorsuche*>(p);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(m, &info)) return TRUE;
  if (suche.name != info.szDevice) return TRUE;
  suche.gefunden = true;
  suche.arbeit = info.rcWork;
  return FALSE;
}

}  // namespace

struct Fenster::Innen {
  HWND fenster = nullptr;
  std::wstring text;
  int breite = 0;
  int hoehe = 0;
  bool hat_bild = false;
  // The picture as the system draws it: BGR, rows padded to whole words.
  std::vector<std::uint8_t> bgr;
  HFONT schrift = nullptr;
  UINT schrift_dpi = 0;

  ~Innen() {
    if (fenster) {
      SetWindowLongPtrW(fenster, GWLP_USERDATA, 0);
      DestroyWindow(fenster);
    }
    if (schrift) DeleteObject(schrift);
  }

  int zeilenschritt() const { return (breite * 3 + 3) & ~3; }

  HFONT schrift_fuer(UINT dpi) {
    if (schrift && schrift_dpi == dpi) return schrift;
    if (schrift) DeleteObject(schrift);
    LOGFONTW f{};
    f.lfHeight = -MulDiv(SCHRIFT_PUNKTE, static_cast<int>(dpi), 72);
    f.lfWeight = FW_NORMAL;
    f.lfCharSet = DEFAULT_CHARSET;
    f.lfQuality = CLEARTYPE_QUALITY;
    std::wcscpy(f.lfFaceName, L"DejaVu Sans");
    schrift = CreateFontIndirectW(&f);
    schrift_dpi = dpi;
    return schrift;
  }

  void packe_um(const RgbBild& bild) {
    const int schritt = zeilenschritt();
    bgr.assign(static_cast<std::size_t>(schritt) * static_cast<std::size_t>(hoehe), 0);
    const std::uint8_t* q = bild.daten.data();
    for (int y = 0; y < hoehe; ++y) {
      std::uint8_t* z = bgr.data() + static_cast<std::ptrdiff_t>(y) * schritt;
      for (int x = 0; x < breite; ++x, q += 3, z += 3) {
        z[0] = q[2];
        z[1] = q[1];
        z[2] = q[0];
      }
    }
  }

  // Frame, picture and label into one memory picture, then onto the screen
  // at once: the label never flickers over a new frame.
  void male(HDC ziel) {
    RECT ganz{};
    GetClientRect(fenster, &ganz);
    const int gb = ganz.right, gh = ganz.bottom;
    HDC dc = CreateCompatibleDC(ziel);
    HBITMAP puffer = CreateCompatibleBitmap(ziel, std::max(1, gb), std::max(1, gh));
    HGDIOBJ altes_bild = SelectObject(dc, puffer);

    HBRUSH kupfer = CreateSolidBrush(KUPFER_FARBE);
    FillRect(dc, &ganz, kupfer);
    DeleteObject(kupfer);

    RECT video{LINIE, LINIE, LINIE + breite, LINIE + hoehe};
    if (hat_bild && !bgr.empty()) {
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      info.bmiHeader.biWidth = breite;
      info.bmiHeader.biHeight = -hoehe;  // rows top to bottom
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 24;
      info.bmiHeader.biCompression = BI_RGB;
      StretchDIBits(dc, LINIE, LINIE, breite, hoehe, 0, 0, breite, hoehe, bgr.data(), &info,
                    DIB_RGB_COLORS, SRCCOPY);
    } else {
      FillRect(dc, &video, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    }

    if (!text.empty()) {
      const UINT dpi = dpi_von(fenster);
      HGDIOBJ alte_schrift = SelectObject(dc, schrift_fuer(dpi));
      RECT mass{0, 0, 0, 0};
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &mass,
                DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
      const int rw = MulDiv(RAND_WAAGRECHT, static_cast<int>(dpi), 96);
      const int rs = MulDiv(RAND_SENKRECHT, static_cast<int>(dpi), 96);
      // bottom-right corner of the label on that of the picture
      RECT feld{video.right - (mass.right + 2 * rw), video.bottom - (mass.bottom + 2 * rs), video.right,
                video.bottom};
      HBRUSH grund = CreateSolidBrush(TEXT_GRUND);
      FillRect(dc, &feld, grund);
      DeleteObject(grund);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, TEXT_FARBE);
      RECT innen{feld.left + rw, feld.top + rs, feld.right - rw, feld.bottom - rs};
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &innen, DT_SINGLELINE | DT_NOPREFIX);
      SelectObject(dc, alte_schrift);
    }

    BitBlt(ziel, 0, 0, gb, gh, dc, 0, 0, SRCCOPY);
    SelectObject(dc, altes_bild);
    DeleteObject(puffer);
    DeleteDC(dc);
  }

  static LRESULT CALLBACK prozedur(HWND h, UINT nachricht, WPARAM w, LPARAM l) {
    auto* innen = reinterpret_cast<Innen*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (nachricht) {
      case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;  // a click never takes the focus from the user's window
      case WM_ERASEBKGND:
        return 1;  // WM_PAINT covers every pixel
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        if (innen) innen->male(dc);
        EndPaint(h, &ps);
        return 0;
      }
      default:
        return DefWindowProcW(h, nachricht, w, l);
    }
  }
};

Wurzel::Wurzel() {
  WNDCLASSEXW k{};
  k.cbSize = sizeof k;
  k.lpfnWndProc = &Fenster::Innen::prozedur;
  k.hInstance = GetModuleHandleW(nullptr);
  k.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  k.lpszClassName = FENSTER_KLASSE;
  if (!RegisterClassExW(&k) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw FensterFehler("Fensterklasse nicht anlegbar");
  g_wurzel = this;
}

Wurzel::~Wurzel() {
  if (g_wurzel == this) g_wurzel = nullptr;
}

Rechteck arbeitsbereich(const std::optional<std::string>& panel) {
  if (!g_wurzel) throw FensterFehler("Kein Tk-Fenster vorhanden");
  Monitorsuche suche;
  if (panel && !panel->empty()) {
    suche.name = breit(*panel);
    EnumDisplayMonitors(nullptr, nullptr, pruefe_monitor, reinterpret_cast<LPARAM>(&suche));
  }
  if (!suche.gefunden) {
    // absent or unknown: the primary monitor, which holds (0, 0)
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info))
      throw FensterFehler("Kein Bildschirm gefunden");
    suche.arbeit = info.rcWork;
  }
  const RECT& r = suche.arbeit;
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

Fenster::Fenster(Wurzel& root) : innen_(std::make_unique<Innen>()) {
  g_wurzel = &root;
  Innen& i = *innen_;
  // A tool window (no taskbar button, not in Alt+Tab) that is never
  // activated and stays above the normal windows.
  i.fenster = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, FENSTER_KLASSE, L"Tarnello",
                              WS_POPUP, 0, 0, 16 + 2 * LINIE, 9 + 2 * LINIE, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (!i.fenster) throw FensterFehler("Overlay-Fenster nicht anlegbar");
  SetWindowLongPtrW(i.fenster, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&i));
}

Fenster::~Fenster() = default;

void Fenster::setze_text(std::string_view text) {
  innen_->text = breit(text);
  if (sichtbar_) InvalidateRect(innen_->fenster, nullptr, FALSE);
}

void Fenster::zeige(int x, int y, int b, int h) {
  Innen& i = *innen_;
  i.breite = std::max(1, b);
  i.hoehe = std::max(1, h);
  i.hat_bild = false;
  i.bgr.clear();
  SetWindowPos(i.fenster, HWND_TOPMOST, x, y, i.breite + 2 * LINIE, i.hoehe + 2 * LINIE, SWP_NOACTIVATE);
  ShowWindow(i.fenster, SW_SHOWNOACTIVATE);
  InvalidateRect(i.fenster, nullptr, FALSE);
  nach_vorn();
  sichtbar_ = true;
}

void Fenster::verstecke() {
  if (!sichtbar_) return;
  ShowWindow(innen_->fenster, SW_HIDE);
  innen_->hat_bild = false;
  innen_->bgr.clear();
  sichtbar_ = false;
}

void Fenster::nach_vorn() {
  // Topmost again and to the top of that band, without activation.
  SetWindowPos(innen_->fenster, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void Fenster::zeichne(const std::optional<RgbBild>& bild) {
  if (!sichtbar_) return;
  if (++takt_ % RAISE_TAKT == 0) nach_vorn();
  if (!bild) return;
  Innen& i = *innen_;
  pruefe_videobild(*bild, i.breite, i.hoehe);
  i.packe_um(*bild);
  i.hat_bild = true;
  InvalidateRect(i.fenster, nullptr, FALSE);
}

// ---------------------------------------------------------------- test picture

std::vector<std::uint8_t> male_testbild(int breite, int hoehe) {
  if (breite <= 0 || hoehe <= 0) return {};
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = breite;
  info.bmiHeader.biHeight = -hoehe;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bild = dc ? CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  if (!bild || !bits) {
    if (bild) DeleteObject(bild);
    if (dc) DeleteDC(dc);
    throw FensterFehler("Testbild nicht zeichenbar");
  }
  HGDIOBJ altes = SelectObject(dc, bild);

  RECT ganz{0, 0, breite, hoehe};
  HBRUSH grund = CreateSolidBrush(RGB(38, 38, 38));
  FillRect(dc, &ganz, grund);
  DeleteObject(grund);
  // the frame covers exactly the outer `linie` pixels, as on Linux
  const int linie = std::max(2, breite / 160);
  HBRUSH kupfer = CreateSolidBrush(KUPFER_FARBE);
  const RECT streifen[] = {{0, 0, breite, linie},
                           {0, hoehe - linie, breite, hoehe},
                           {0, 0, linie, hoehe},
                           {breite - linie, 0, breite, hoehe}};
  for (const RECT& r : streifen) FillRect(dc, &r, kupfer);
  DeleteObject(kupfer);

  LOGFONTW f{};
  f.lfHeight = -std::max(14, hoehe / 8);  // the em size in pixels, as cairo's font size
  f.lfWeight = FW_NORMAL;
  f.lfCharSet = DEFAULT_CHARSET;
  f.lfQuality = ANTIALIASED_QUALITY;
  std::wcscpy(f.lfFaceName, L"DejaVu Sans");
  HFONT schrift = CreateFontIndirectW(&f);
  HGDIOBJ alte_schrift = SelectObject(dc, schrift);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, KUPFER_FARBE);
  static constexpr wchar_t TEXT[] = L"Tarnello Test";
  DrawTextW(dc, TEXT, -1, &ganz, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, alte_schrift);
  DeleteObject(schrift);
  GdiFlush();

  std::vector<std::uint8_t> daten(static_cast<std::size_t>(breite) * static_cast<std::size_t>(hoehe) * 3);
  const auto* q = static_cast<const std::uint8_t*>(bits);  // B G R x
  std::uint8_t* z = daten.data();
  for (std::size_t n = 0; n < daten.size() / 3; ++n, q += 4) {
    *z++ = q[2];
    *z++ = q[1];
    *z++ = q[0];
  }
  SelectObject(dc, altes);
  DeleteObject(bild);
  DeleteDC(dc);
  return daten;
}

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
