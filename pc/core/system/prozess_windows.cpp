#include "core/system/prozess.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/system/breit_windows.h"

namespace tarnello::sys {

using Uhr = std::chrono::steady_clock;

namespace {

constexpr std::intptr_t KEIN = -1;

HANDLE griff(std::intptr_t roh) { return roh == KEIN ? nullptr : reinterpret_cast<HANDLE>(roh); }
std::intptr_t roh_von(HANDLE h) { return h ? reinterpret_cast<std::intptr_t>(h) : KEIN; }

void schliesse_griff(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

Uhr::time_point frist_ab_jetzt(double sekunden) {
  if (!(sekunden > 0)) return Uhr::now();
  if (sekunden > 1e9) sekunden = 1e9;
  return Uhr::now() + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(sekunden));
}

DWORD millis_bis(Uhr::time_point ende) {
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(ende - Uhr::now()).count();
  if (rest <= 0) return 0;
  return rest > 1000000 ? 1000000 : static_cast<DWORD>(rest);
}

// Anonymous pipes have no waitable readiness, so a wait looks at them in
// short steps that grow to 10 ms: quick for a chatty child, cheap for a
// silent one. True: data or the writer's end is there to read.
bool lesbar(HANDLE h) {
  DWORD da = 0;
  if (!PeekNamedPipe(h, nullptr, 0, nullptr, &da, nullptr)) return true;  // broken: the end is there
  return da > 0;
}

void ruhe(DWORD& schritt, Uhr::time_point ende) {
  Sleep(std::min(schritt, millis_bis(ende)));
  schritt = std::min<DWORD>(schritt * 2, 10);
}

// Our end stays ours alone; the child's end is made inheritable, and only the
// handle list of the start decides which child gets it.
bool rohr(HANDLE& lese, HANDLE& schreib, bool kind_liest) {
  if (!CreatePipe(&lese, &schreib, nullptr, 0)) return false;
  HANDLE kind = kind_liest ? lese : schreib;
  if (!SetHandleInformation(kind, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    schliesse_griff(lese);
    schliesse_griff(schreib);
    return false;
  }
  return true;
}

HANDLE nullgeraet(bool schreiben) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", schreiben ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Starts the command line with exactly the three given handles (inheritable,
// a null one: the null device), none of the program's others: the handle
// list keeps a socket or lock another thread made inheritable for its own
// child from reaching this one.
std::optional<Kindfehler> erzeuge(const std::vector<std::string>& argumente, HANDLE kanal[3], DWORD art,
                                  PROCESS_INFORMATION& pi) {
  const auto zeile = detail::windows_befehlszeile(argumente);
  if (!zeile) return Kindfehler::argumente;
  std::wstring breit = detail::breit(*zeile);
  HANDLE eigene[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i)
    if (!kanal[i]) {
      eigene[i] = nullgeraet(i != 0);
      if (!eigene[i]) {
        for (HANDLE& h : eigene) schliesse_griff(h);
        return Kindfehler::system;
      }
      kanal[i] = eigene[i];
    }
  HANDLE liste[3];
  DWORD n = 0;
  for (int i = 0; i < 3; ++i)
    if (std::find(liste, liste + n, kanal[i]) == liste + n) liste[n++] = kanal[i];  // a twice-named handle is refused
  SIZE_T groesse = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &groesse);
  std::vector<unsigned char> speicher(groesse);
  auto* attribute = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(speicher.data());
  std::optional<Kindfehler> fehler;
  if (!InitializeProcThreadAttributeList(attribute, 1, 0, &groesse)) {
    fehler = Kindfehler::system;
  } else {
    if (!UpdateProcThreadAttribute(attribute, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, liste, n * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      fehler = Kindfehler::system;
    } else {
      STARTUPINFOEXW si{};
      si.StartupInfo.cb = sizeof si;
      si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = kanal[0];
      si.StartupInfo.hStdOutput = kanal[1];
      si.StartupInfo.hStdError = kanal[2];
      si.lpAttributeList = attribute;
      // A bare name is looked up by the system's own rule (the program's
      // folder, the system folders, then PATH, ".exe" added).
      if (!CreateProcessW(nullptr, breit.data(), nullptr, nullptr, TRUE,
                          art | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                          &si.StartupInfo, &pi))
        fehler = Kindfehler::nicht_startbar;
    }
    DeleteProcThreadAttributeList(attribute);
  }
  for (HANDLE& h : eigene) schliesse_griff(h);
  return fehler;
}

}  // namespace

struct Kindprozess::Innen {
  HANDLE prozess = nullptr;
  HANDLE eingabe = nullptr;
  HANDLE aus[2] = {nullptr, nullptr};  // Strom::ausgabe, Strom::fehler
  // When the last write found the pipe full; Windows cannot say when room
  // comes back, so the input counts as writable again a little later.
  Uhr::time_point voll_seit{};
  bool voll = false;

  mutable std::mutex lock;  // guards the two below
  bool geerntet = false;
  bool getoetet = false;
  Ausgang ausgang;

  HANDLE& h(Strom s) { return aus[s == Strom::ausgabe ? 0 : 1]; }
  HANDLE h(Strom s) const { return aus[s == Strom::ausgabe ? 0 : 1]; }

  // With the lock held. The process handle keeps the id from being reused
  // until it closes, so "reaped" here means the exit code was taken.
  bool ernte_jetzt() {
    if (geerntet) return true;
    if (WaitForSingleObject(prozess, 0) != WAIT_OBJECT_0) return false;
    geerntet = true;
    DWORD code = 0;
    // Killed by us it has no exit code of its own, as after SIGKILL; Windows
    // has no signal to name, so the signal stays 0.
    if (!getoetet && GetExitCodeProcess(prozess, &code)) ausgang.code = static_cast<int>(code);
    return true;
  }

  ~Innen() {
    schliesse_griff(eingabe);
    schliesse_griff(aus[0]);
    schliesse_griff(aus[1]);
    schliesse_griff(prozess);
  }
};

Kindprozess::Kindprozess(std::unique_ptr<Innen> innen) : innen_(std::move(innen)) {}
Kindprozess::Kindprozess(Kindprozess&&) noexcept = default;

Kindprozess& Kindprozess::operator=(Kindprozess&& anderer) noexcept {
  if (this != &anderer) {
    Kindprozess weg(std::move(*this));
    innen_ = std::move(anderer.innen_);
  }
  return *this;
}

Kindprozess::~Kindprozess() {
  if (!innen_ || !innen_->prozess) return;
  toete();
  warte();
}

std::optional<Kindprozess> Kindprozess::starte(const std::vector<std::string>& argumente, Kanaele kanaele,
                                               Kindfehler* warum) {
  auto fehlschlag = [warum](Kindfehler f) -> std::optional<Kindprozess> {
    if (warum) *warum = f;
    return std::nullopt;
  };
  if (argumente.empty()) return fehlschlag(Kindfehler::argumente);
  auto innen = std::make_unique<Innen>();
  HANDLE kind[3] = {nullptr, nullptr, nullptr};
  auto schliesse_kind = [&] {
    if (kind[2] == kind[1]) kind[2] = nullptr;
    for (HANDLE& h : kind) schliesse_griff(h);
  };
  if (kanaele.eingabe == Kanal::rohr) {
    if (!rohr(kind[0], innen->eingabe, true)) return fehlschlag(Kindfehler::system);
    // Writes never block: a full pipe takes 0 bytes, a child that left
    // gives an error, never a signal.
    DWORD modus = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(innen->eingabe, &modus, nullptr, nullptr);
  }
  for (int i = 0; i < 2; ++i) {
    const Kanal k = i == 0 ? kanaele.ausgabe : kanaele.fehler;
    if (k == Kanal::rohr) {
      if (!rohr(innen->aus[i], kind[1 + i], false)) {
        schliesse_kind();
        return fehlschlag(Kindfehler::system);
      }
    } else if (k == Kanal::wie_ausgabe && i == 1) {
      kind[2] = kind[1];
    }
  }
  PROCESS_INFORMATION pi{};
  // No console window of its own for a console program such as ffmpeg.
  const auto f = erzeuge(argumente, kind, CREATE_NO_WINDOW, pi);
  schliesse_kind();
  if (f) return fehlschlag(*f);
  CloseHandle(pi.hThread);
  innen->prozess = pi.hProcess;
  return Kindprozess(std::move(innen));
}

Kindprozess Kindprozess::uebernimm(Kindgriffe g) {
  auto innen = std::make_unique<Innen>();
  innen->prozess = griff(g.prozess);
  innen->eingabe = griff(g.eingabe);
  innen->aus[0] = griff(g.ausgabe);
  innen->aus[1] = griff(g.fehler);
  return Kindprozess(std::move(innen));
}

Kindgriffe Kindprozess::gib_frei() {
  Kindgriffe g{roh_von(innen_->prozess), roh_von(innen_->eingabe), roh_von(innen_->aus[0]), roh_von(innen_->aus[1])};
  innen_->prozess = innen_->eingabe = innen_->aus[0] = innen_->aus[1] = nullptr;
  innen_.reset();
  return g;
}

int Kindprozess::kennung() const { return innen_->prozess ? static_cast<int>(GetProcessId(innen_->prozess)) : -1; }

std::optional<std::size_t> Kindprozess::schreibe(std::string_view daten) {
  if (!innen_->eingabe) return std::nullopt;
  if (daten.empty()) return 0;
  DWORD m = 0;
  const DWORD n = static_cast<DWORD>(std::min<std::size_t>(daten.size(), 1u << 20));
  if (!WriteFile(innen_->eingabe, daten.data(), n, &m, nullptr)) return std::nullopt;  // the child left
  innen_->voll = m < n;
  if (innen_->voll) innen_->voll_seit = Uhr::now();
  return static_cast<std::size_t>(m);
}

void Kindprozess::schliesse_eingabe() { schliesse_griff(innen_->eingabe); }
bool Kindprozess::eingabe_offen() const { return innen_->eingabe != nullptr; }

std::optional<std::size_t> Kindprozess::lies(Strom s, void* puffer, std::size_t n,
                                             std::optional<double> frist_s) {
  const HANDLE h = innen_->h(s);
  if (!h) return 0;
  if (frist_s) {
    const auto ende = frist_ab_jetzt(*frist_s);
    DWORD schritt = 1;
    while (!lesbar(h)) {
      if (Uhr::now() >= ende) return std::nullopt;
      ruhe(schritt, ende);
    }
  }
  DWORD m = 0;
  const DWORD max = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(h, puffer, max, &m, nullptr)) return 0;  // the writer's end: ERROR_BROKEN_PIPE
  return static_cast<std::size_t>(m);
}

void Kindprozess::schliesse(Strom s) { schliesse_griff(innen_->h(s)); }
bool Kindprozess::offen(Strom s) const { return innen_->h(s) != nullptr; }

Bereit Kindprozess::warte_bereit(double frist_s) {
  const auto ende = frist_ab_jetzt(frist_s);
  DWORD schritt = 1;
  while (true) {
    Bereit b;
    b.ausgabe = innen_->aus[0] && lesbar(innen_->aus[0]);
    b.fehler = innen_->aus[1] && lesbar(innen_->aus[1]);
    b.eingabe = innen_->eingabe && (!innen_->voll || Uhr::now() - innen_->voll_seit >= std::chrono::milliseconds(10));
    if (b.ausgabe || b.fehler || b.eingabe || Uhr::now() >= ende) return b;
    ruhe(schritt, ende);
  }
}

void Kindprozess::toete() {
  std::lock_guard<std::mutex> g(innen_->lock);
  if (innen_->prozess && !innen_->ernte_jetzt()) {
    if (TerminateProcess(innen_->prozess, 1)) innen_->getoetet = true;
  }
}

std::optional<Ausgang> Kindprozess::warte(double frist_s) {
  {
    std::lock_guard<std::mutex> g(innen_->lock);
    if (!innen_->prozess) return Ausgang{};
    if (innen_->ernte_jetzt()) return innen_->ausgang;
  }
  // The handle stays open while this object lives, so waiting on it without
  // the lock is safe and lets toete() run meanwhile.
  WaitForSingleObject(innen_->prozess, millis_bis(frist_ab_jetzt(frist_s)));
  std::lock_guard<std::mutex> g(innen_->lock);
  if (innen_->ernte_jetzt()) return innen_->ausgang;
  return std::nullopt;
}

Ausgang Kindprozess::warte() {
  while (true)
    if (auto a = warte(1.0)) return *a;
}

// Without a console (so the Ctrl+C of ours never reaches it) and in a process
// group of its own; its handles close at once, since Windows keeps no zombie
// that would need reaping.
std::optional<Kindfehler> starte_losgeloest(const std::vector<std::string>& argumente) {
  if (argumente.empty()) return Kindfehler::argumente;
  HANDLE kanal[3] = {nullptr, nullptr, nullptr};
  PROCESS_INFORMATION pi{};
  if (auto f = erzeuge(argumente, kanal, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, pi)) return f;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return std::nullopt;
}

// The shell finds the program for the file type or the address itself, as
// a double click would. Some of its handlers use COM, which it wants set up
// on the calling thread first.
std::optional<Kindfehler> oeffne_mit_standardprogramm(const std::filesystem::path& ziel) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto ergebnis = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", ziel.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  if (ergebnis > 32) return std::nullopt;
  return ergebnis == 0 || ergebnis == SE_ERR_OOM ? Kindfehler::system : Kindfehler::nicht_startbar;
}

}  // namespace tarnello::sys
