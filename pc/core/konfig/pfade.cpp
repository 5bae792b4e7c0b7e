/*
 * Decides whether the program runs as an installed package or from its source tree, and derives
 * the data root, the version text and the ffmpeg path from that answer. The functions in detail
 * take paths and flags as arguments; the public ones feed them the folders fixed at build time and
 * the path of the running executable. gebuendelt() and wurzel() keep their first result for the
 * life of the process. The home, lock and log folders do not depend on that decision: they read
 * variables through an Umgebungsleser and treat an empty value like an unset one.
 */
#include "core/konfig/pfade.h"

#include "core/system/pfade.h"
#include "core/system/plattform.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/basis/utf8.h"

#ifndef TARNELLO_QUELLE
#error "TARNELLO_QUELLE must name the source folder"
#endif
#ifndef TARNELLO_PREFIX
#error "TARNELLO_PREFIX must name the install prefix"
#endif
#ifndef TARNELLO_DATENORDNER
#error "TARNELLO_DATENORDNER must name the installed data folder"
#endif

namespace tarnello {
namespace fs = std::filesystem;
namespace {

// A VERSION file holds one short line; anything this large is not one.
constexpr std::uintmax_t VERSION_GROESSE_MAX = 64 * 1024;

// Resolves symbolic links where the path exists, so that a prefix reached
// through a link still matches what /proc/self/exe reports.
fs::path aufgeloest(const fs::path& p) {
  // With an error code the call reports failure instead of throwing; the fallback then only tidies
  // the text and leaves links unresolved.
  std::error_code f;
  fs::path r = fs::weakly_canonical(p, f);
  return f ? p.lexically_normal() : r;
}

// True when `innen` lies strictly below `aussen` (component by component,
// so /usr/local2 is not below /usr/local).
bool liegt_unter(const fs::path& innen, const fs::path& aussen) {
  // Normalising first keeps ".." from faking containment: /usr/local/../bin/x becomes /usr/bin/x,
  // which is not below /usr/local.
  fs::path i = innen.lexically_normal(), a = aussen.lexically_normal();
  // An empty `aussen` has no component that could differ, so without this test it would contain
  // every path.
  if (a.empty() || i.empty()) return false;
  auto ii = i.begin(), ai = a.begin();
  for (; ai != a.end(); ++ai, ++ii) {
    if (ai->empty()) continue;  // the empty last element of a path with a trailing slash
    if (ii == i.end() || *ii != *ai) return false;
  }
  // Only a real component left over means strictly below; equal paths leave nothing, and a
  // trailing slash leaves just an empty element.
  for (; ii != i.end(); ++ii)
    if (!ii->empty()) return true;
  return false;
}

// Writes `wert` only when it returns true, so a caller can reuse one string for several variables.
bool gesetzt(const Umgebungsleser& umgebung, const std::string& name, std::string& wert) {
  auto v = umgebung(name);
  if (!v || v->empty()) return false;
  wert = *v;
  return true;
}

// White space as Unicode defines it; a VERSION file edited on another
// system may end in any of them.
bool leerraum(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

namespace detail {

bool gebuendelt(const fs::path& programm, const fs::path& prefix, const fs::path& quelle) {
  if (!liegt_unter(programm, prefix)) return false;
  // With prefix /home/u, source /home/u/src and program /home/u/src/build/x, the first test passes
  // and this one refuses. With prefix /home/u/src/stage and a program below it, the answer stays
  // true.
  if (liegt_unter(programm, quelle) && !liegt_unter(prefix, quelle)) return false;
  return true;
}

bool gebuendelt_windows(const fs::path& programm, const fs::path& quelle) {
  // An empty path lies under nothing, so without the first test an unknown program would count as
  // installed.
  return !programm.empty() && !liegt_unter(programm, quelle);
}

fs::path wurzel(bool gebuendelt, std::string_view plattform, const fs::path& programm,
                const fs::path& datenordner, const fs::path& quelle) {
  if (!gebuendelt) return quelle;
  return plattform == "windows" ? programm.parent_path() : datenordner;
}

std::string version(const fs::path& ordner) {
  const fs::path datei = ordner / "VERSION";
  std::error_code f;
  if (!fs::is_regular_file(datei, f)) return std::string(UNBEKANNT);
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  auto groesse = fs::file_size(datei, f);
  if (f || groesse > VERSION_GROESSE_MAX) return std::string(UNBEKANNT);
  std::ifstream ein(datei, std::ios::binary);
  if (!ein) return std::string(UNBEKANNT);
  std::string inhalt(static_cast<std::size_t>(groesse), '\0');
  ein.read(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
  // A file that shrank after the size was taken ends the read early without setting bad(), hence
  // the comparison of the count as well.
  if (ein.bad() || static_cast<std::uintmax_t>(ein.gcount()) != groesse)
    return std::string(UNBEKANNT);
  // Trimming works on code points because some white space takes several bytes in UTF-8, such as
  // U+3000 with three.
  auto cps = utf8::dekodiere(inhalt);
  if (!cps) return std::string(UNBEKANNT);
  std::size_t a = 0, e = cps->size();
  while (a < e && leerraum((*cps)[a])) ++a;
  while (e > a && leerraum((*cps)[e - 1])) --e;
  if (a == e) return std::string(UNBEKANNT);
  return utf8::kodiere(std::u32string_view(*cps).substr(a, e - a));
}

std::string paketordner() {
  return (fs::path(TARNELLO_PREFIX) / "lib" / "tarnello").lexically_normal().string();
}

void bereite_kindumgebung_vor(const std::optional<std::string>& paket, bool gebuendelt) {
  // Only the packaged program on Linux runs with a library path of its own;
  // on Windows its libraries lie beside it and nothing is inherited.
  if (sys::WINDOWS || !gebuendelt) return;
  // A saved value, even an empty one, settles the matter. The helper variable is removed first so
  // that children do not inherit it.
  if (const auto orig = sys::umgebung("LD_LIBRARY_PATH_ORIG")) {
    sys::entferne_umgebung("LD_LIBRARY_PATH_ORIG");
    // An empty saved value leads to removal, because the Linux loader reads an empty entry in
    // LD_LIBRARY_PATH as the current folder.
    if (!orig->empty())
      sys::setze_umgebung("LD_LIBRARY_PATH", *orig);
    else
      sys::entferne_umgebung("LD_LIBRARY_PATH");
    return;
  }
  // An empty folder name is no known folder: it would match an empty first
  // entry that the user wrote.
  if (!paket || paket->empty()) return;
  const auto pfad = sys::umgebung("LD_LIBRARY_PATH");
  if (!pfad) return;
  // Without a separator find() gives npos, and substr then takes the whole value as the first
  // entry. The comparison is textual, so another spelling of the same folder does not match.
  if (std::string_view(*pfad).substr(0, pfad->find(sys::listentrenner())) == *paket)
    sys::entferne_umgebung("LD_LIBRARY_PATH");
}

}  // namespace detail

bool gebuendelt() {
  static const bool wert = [] {
    const auto programm = sys::eigenes_programm();
    if (!programm) return false;  // cannot tell: treat as the development tree
    if (sys::WINDOWS) return detail::gebuendelt_windows(aufgeloest(*programm), aufgeloest(TARNELLO_QUELLE));
    return detail::gebuendelt(*programm, aufgeloest(TARNELLO_PREFIX), aufgeloest(TARNELLO_QUELLE));
  }();
  return wert;
}

fs::path wurzel() {
  static const fs::path wert = detail::wurzel(gebuendelt(), sys::PLATTFORM,
                                              sys::eigenes_programm().value_or(fs::path()),
                                              TARNELLO_DATENORDNER, TARNELLO_QUELLE);
  return wert;
}

std::string version() { return detail::version(wurzel()); }

std::string ffmpeg_programm(std::optional<bool> gebuendelt_, std::optional<std::filesystem::path> exe,
                            std::optional<std::string> plattform) {
  bool paket = gebuendelt_ ? *gebuendelt_ : gebuendelt();
  if (paket) {
    std::string p = plattform.value_or(std::string(sys::PLATTFORM));
    std::string name = p == "windows" ? "ffmpeg.exe" : "ffmpeg";
    std::error_code f;
    fs::path programm = exe ? *exe : sys::eigenes_programm().value_or(fs::path());
    if (!programm.empty()) {
      // For the executable /opt/t/bin/app this tries /opt/t/bin/ffmpeg/ffmpeg. If that is no
      // regular file, the plain name below is used even in a package.
      fs::path kandidat = programm.parent_path() / "ffmpeg" / name;
      if (fs::is_regular_file(kandidat, f)) return kandidat.string();
    }
  }
  return "ffmpeg";
}

// Changes this process's own environment, so it must run before the first child is started.
void bereite_kindumgebung_vor() {
  detail::bereite_kindumgebung_vor(detail::paketordner(), gebuendelt());
}

Umgebungsleser system_umgebung() {
  return [](const std::string& name) { return sys::umgebung(name); };
}

// The reader owns its map. A name stored with an empty value comes back as an empty string, not as
// absent.
Umgebungsleser umgebung_aus(std::map<std::string, std::string> werte) {
  return [w = std::move(werte)](const std::string& name) -> std::optional<std::string> {
    auto it = w.find(name);
    if (it == w.end()) return std::nullopt;
    return it->second;
  };
}

fs::path heim_ordner(const Umgebungsleser& umgebung) {
  std::string heim;
  if (gesetzt(umgebung, "HOME", heim)) return heim;
  return sys::heimordner().value_or(".");
}

fs::path sperrdatei_pfad(const Umgebungsleser& umgebung, std::optional<unsigned> uid) {
  std::string wert;
  if (gesetzt(umgebung, "XDG_RUNTIME_DIR", wert)) return fs::path(wert) / "tarnello.lock";
  // A temporary folder can be shared by several users, so the user number keeps their locks apart:
  // uid 1000 gives /tmp/tarnello-1000.lock.
  fs::path tmp = gesetzt(umgebung, "TMPDIR", wert) ? fs::path(wert) : fs::path("/tmp");
  return tmp / ("tarnello-" + std::to_string(uid ? *uid : sys::benutzernummer()) + ".lock");
}

fs::path log_ordner(std::string_view plattform, const Umgebungsleser& umgebung, std::optional<fs::path> heim) {
  std::string wert;
  if (plattform == "windows") {
    std::string basis = gesetzt(umgebung, "LOCALAPPDATA", wert) ? wert : ".";
    // `basis` is never empty here, so back() is valid. The separator is added by hand, which gives
    // .\Tarnello for "." on any host platform.
    if (basis.back() != '\\' && basis.back() != '/') basis += '\\';
    return basis + "Tarnello";
  }
  if (gesetzt(umgebung, "XDG_STATE_HOME", wert)) return fs::path(wert) / "tarnello";
  fs::path h = heim ? *heim : heim_ordner(umgebung);
  return h / ".local" / "state" / "tarnello";
}

}  // namespace tarnello
