/*
 * Answers questions about the process, its environment and its user from the C library's
 * environment, the user database and /proc. A lookup that finds nothing gives an absent value.
 * Folder variables pass through one helper that treats empty as unset, while the general read
 * keeps the two apart. No result is cached here, so a changed variable shows at the next call.
 */
#include "core/system/pfade.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnello::sys {

namespace {

std::optional<std::string> nicht_leer(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer from getenv.
  return std::string(v);
}

// This user's entry in the user database, read into the caller's buffer.
const passwd* eintrag(passwd& pw, std::vector<char>& puffer) {
  puffer.resize(16384);
  passwd* ergebnis = nullptr;
  // An unknown uid returns 0 with ergebnis still null, so callers see null both for that and for
  // an error, including an entry too large for the buffer.
  if (getpwuid_r(getuid(), &pw, puffer.data(), puffer.size(), &ergebnis) != 0) return nullptr;
  return ergebnis;
}

}  // namespace

std::optional<std::filesystem::path> eigenes_programm() {
  std::error_code f;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", f);
  if (f || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> umgebung(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void setze_umgebung(const std::string& name, const std::string& wert, bool ueberschreiben) {
  ::setenv(name.c_str(), wert.c_str(), ueberschreiben ? 1 : 0);
}

void entferne_umgebung(const std::string& name) { ::unsetenv(name.c_str()); }

char listentrenner() { return ':'; }

std::optional<std::filesystem::path> heimordner() {
  if (auto h = nicht_leer("HOME")) return std::filesystem::path(*h);
  // The entry's strings point into puffer, so it must outlive e; the returned path is a copy.
  passwd pw{};
  std::vector<char> puffer;
  const passwd* e = eintrag(pw, puffer);
  if (e && e->pw_dir && *e->pw_dir) return std::filesystem::path(e->pw_dir);
  return std::nullopt;
}

std::optional<std::string> benutzername() {
  passwd pw{};
  std::vector<char> puffer;
  const passwd* e = eintrag(pw, puffer);
  if (e && e->pw_name && *e->pw_name) return std::string(e->pw_name);
  return std::nullopt;
}

std::optional<std::string> rechnername() {
  char rechner[256] = {};
  // The last byte stays zero, since a truncated name may come back unterminated.
  if (::gethostname(rechner, sizeof rechner - 1) != 0 || !rechner[0]) return std::nullopt;
  return std::string(rechner);
}

unsigned benutzernummer() { return static_cast<unsigned>(::getuid()); }

std::optional<std::filesystem::path> laufzeitordner() {
  if (auto v = nicht_leer("XDG_RUNTIME_DIR")) return std::filesystem::path(*v);
  return std::nullopt;
}

std::filesystem::path private_ablage() { return laufzeitordner().value_or("/tmp"); }

std::optional<std::filesystem::path> programmdaten() { return std::nullopt; }
std::optional<std::filesystem::path> lokale_programmdaten() { return std::nullopt; }

}  // namespace tarnello::sys
