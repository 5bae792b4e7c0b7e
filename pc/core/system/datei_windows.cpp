#include "core/system/datei.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <random>

#include "core/system/breit_windows.h"

namespace tarnello::sys {

namespace fs = std::filesystem;

namespace {

// Callers compare with std::errc (file_exists, no_such_file_or_directory):
// the common codes become generic ones, the rest keeps the system's number.
std::error_code fehlercode(DWORD e) {
  switch (e) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_CANT_RESOLVE_FILENAME:
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    default:
      return {static_cast<int>(e), std::system_category()};
  }
}

std::string zufallsteil() {
  static thread_local std::mt19937_64 zufall{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(zufall()));
  return text;
}

struct Griff {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Griff() { zu(); }
  bool zu() {
    if (h == INVALID_HANDLE_VALUE) return true;
    const bool ok = CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
  bool gut() const { return h != INVALID_HANDLE_VALUE; }
};

bool schreibe_griff(HANDLE h, std::string_view daten) {
  while (!daten.empty()) {
    DWORD n = 0;
    const DWORD stueck = static_cast<DWORD>(std::min<std::size_t>(daten.size(), 1u << 30));
    if (!WriteFile(h, daten.data(), stueck, &n, nullptr)) return false;
    daten.remove_prefix(n);
  }
  return true;
}

// Every share mode, so that a log rotation or a durable replace by another
// thread or process is never refused because this handle is open.
constexpr DWORD TEILEN = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// The C runtime's descriptors (1 and 2 are the standard channels); it sets
// errno on a failure as on POSIX.
bool schreibe_alles(int fd, std::string_view daten) {
  while (!daten.empty()) {
    const int n = ::_write(fd, daten.data(), static_cast<unsigned>(std::min<std::size_t>(daten.size(), INT_MAX)));
    if (n < 0) return false;
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The mode is not applied: the files live in the user's own profile folders,
// whose inherited access list already keeps other users out. The rename
// with MOVEFILE_WRITE_THROUGH returns only once it is on disk, which is what
// the folder's fsync does on POSIX.
void schreibe_dauerhaft(const fs::path& ziel, std::string_view text, const Dauerhaft& wie) {
  auto fehler = [&](const fs::path& pfad, DWORD nr) {
    throw fs::filesystem_error(wie.fehlertext, pfad, fehlercode(nr));
  };
  const fs::path ordner = ziel.parent_path();
  if (!ordner.empty()) fs::create_directories(ordner);
  fs::path temp;
  Griff g;
  for (int versuch = 0; !g.gut(); ++versuch) {
    std::string name = ".";
    name.append(ziel.filename().string()).append(".").append(zufallsteil()).append(".tmp");
    temp = (ordner.empty() ? fs::path(".") : ordner) / name;
    // CREATE_NEW never opens what is there, a link included.
    g.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD e = GetLastError();
    if (!g.gut() && (e != ERROR_FILE_EXISTS || versuch >= 10)) fehler(temp, e);
  }
  try {
    if (!schreibe_griff(g.h, text)) fehler(temp, GetLastError());
    if (!FlushFileBuffers(g.h)) fehler(temp, GetLastError());
    if (!g.zu()) fehler(temp, GetLastError());
    if (wie.vor_umbenennen) wie.vor_umbenennen(temp);
    // Replaces a link at the target rather than what it points to.
    if (!MoveFileExW(temp.c_str(), ziel.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      fehler(ziel, GetLastError());
  } catch (...) {
    g.zu();
    DeleteFileW(temp.c_str());
    throw;
  }
}

void entferne_dauerhaft(const fs::path& ziel) {
  if (DeleteFileW(ziel.c_str())) return;
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return;
  throw fs::filesystem_error("Datei nicht entfernt", ziel, fehlercode(e));
}

void schreibe_neu(const fs::path& pfad, std::string_view inhalt, unsigned) {
  Griff g;
  g.h = CreateFileW(pfad.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!g.gut()) throw std::system_error(fehlercode(GetLastError()));
  const bool ok = schreibe_griff(g.h, inhalt);
  const DWORD e = GetLastError();
  if (!g.zu() || !ok) {
    DeleteFileW(pfad.c_str());
    throw std::system_error(fehlercode(ok ? ERROR_WRITE_FAULT : e));
  }
}

std::error_code lege_ordner_an(const fs::path& pfad, unsigned) {
  if (!CreateDirectoryW(pfad.c_str(), nullptr)) return fehlercode(GetLastError());
  return {};
}

Gelesen lies_datei(const fs::path& pfad, std::uintmax_t hoechstens, Verweis verweis) {
  Gelesen g;
  auto scheitert = [&](Gelesen::Stand stand, DWORD nr = 0) {
    g.stand = stand;
    if (nr) g.grund = fehlercode(nr);
    g.text.clear();
    return std::move(g);
  };
  // Backup semantics let a folder open, so that it is told apart as
  // keine_datei as on POSIX; a link is opened as itself when not followed.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (verweis == Verweis::nicht_folgen) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Griff d;
  d.h = CreateFileW(pfad.c_str(), GENERIC_READ, TEILEN, nullptr, OPEN_EXISTING, flags, nullptr);
  if (!d.gut()) {
    const DWORD e = GetLastError();
    const bool fehlt = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    return scheitert(fehlt ? Gelesen::Stand::fehlt : Gelesen::Stand::nicht_lesbar, e);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(d.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(d.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return scheitert(Gelesen::Stand::keine_datei);
  if (verweis == Verweis::nicht_folgen && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return scheitert(Gelesen::Stand::nicht_lesbar, ERROR_CANT_RESOLVE_FILENAME);
  const std::uintmax_t groesse = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (groesse > hoechstens) return scheitert(Gelesen::Stand::zu_gross);
  char puffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(d.h, puffer, sizeof puffer, &n, nullptr)) return scheitert(Gelesen::Stand::nicht_lesbar, GetLastError());
    if (n == 0) break;
    g.text.append(puffer, n);
    if (g.text.size() > hoechstens) return scheitert(Gelesen::Stand::zu_gross);
  }
  return g;
}

// Windows has no run bit: a regular file the loader takes as a program.
bool ist_ausfuehrbar(const fs::path& pfad) {
  std::error_code f;
  DWORD art = 0;
  return fs::is_regular_file(pfad, f) && GetBinaryTypeW(pfad.c_str(), &art);
}

std::optional<Dateistempel> stempel(const fs::path& pfad) {
  Griff d;
  d.h = CreateFileW(pfad.c_str(), FILE_READ_ATTRIBUTES, TEILEN, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                    nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!d.gut() || !GetFileInformationByHandle(d.h, &info)) return std::nullopt;
  // 100 ns steps since 1601; the POSIX epoch is 11644473600 s later.
  const unsigned long long t =
      (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  const long long sekunden = static_cast<long long>(t / 10000000ULL) - 11644473600LL;
  const long long nano = static_cast<long long>(t % 10000000ULL) * 100;
  const unsigned long long kennung = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return Dateistempel{sekunden, nano, kennung};
}

// A program started without a console has no standard handles: the C
// runtime's descriptors 0 to 2 then get the null device.
Standardkanaele sichere_standardkanaele() {
  bool offen[3];
  for (int fd = 0; fd < 3; ++fd) {
    const intptr_t h = ::_get_osfhandle(fd);
    offen[fd] = h != -1 && h != -2;
    if (offen[fd]) continue;
    const int neu = ::_wopen(L"NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (neu < 0) continue;
    if (neu != fd) {
      ::_dup2(neu, fd);
      ::_close(neu);
    }
  }
  return {offen[1], offen[2]};
}

// ---------------------------------------------------------------- Anhangdatei

namespace {

HANDLE h_von(std::intptr_t roh) { return reinterpret_cast<HANDLE>(roh); }

}  // namespace

Anhangdatei::Anhangdatei(fs::path pfad, unsigned modus) : pfad_(std::move(pfad)), modus_(modus) { oeffne(); }

Anhangdatei::~Anhangdatei() {
  if (fd_ >= 0) CloseHandle(h_von(fd_));
}

// Append access alone makes every write land at the end, also beside another
// process; sharing delete lets another holder rename the file while it is open.
bool Anhangdatei::oeffne() {
  if (fd_ < 0) {
    HANDLE h = CreateFileW(pfad_.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, TEILEN, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) fd_ = reinterpret_cast<std::intptr_t>(h);
  }
  return fd_ >= 0;
}

std::optional<std::uintmax_t> Anhangdatei::groesse() const {
  LARGE_INTEGER g{};
  if (fd_ < 0 || !GetFileSizeEx(h_von(fd_), &g)) return std::nullopt;
  return static_cast<std::uintmax_t>(g.QuadPart);
}

void Anhangdatei::rotiere(const fs::path& alt) {
  if (fd_ >= 0) CloseHandle(h_von(fd_));
  fd_ = -1;
  (void)MoveFileExW(pfad_.c_str(), alt.c_str(), MOVEFILE_REPLACE_EXISTING);
  oeffne();
}

bool Anhangdatei::schreibe(std::string_view text) { return fd_ >= 0 && schreibe_griff(h_von(fd_), text); }

}  // namespace tarnello::sys
