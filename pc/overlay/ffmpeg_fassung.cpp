/*
 * Finds out which release an ffmpeg program is by running it with -version and parsing the first
 * line, or for git builds the libavformat line. The path runs through ermittle: the query yields
 * raw text, the parser turns it into a release, and the result is kept under the program string.
 * Output that cannot be read counts as the newest release. A mutex, a set of programs being asked
 * and a condition variable make sure that one thread at a time asks about a given program while
 * others wait for it.
 */
#include "overlay/ffmpeg_fassung.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/basis/log.h"
#include "core/system/prozess.h"

namespace tarnello {
namespace {

constexpr std::string_view LOGGER = "tarnello.video";
constexpr std::string_view KOPF = "ffmpeg version ";
// how much of an unreadable first line goes into the log
constexpr std::size_t AUSZUG_MAX = 80;

bool ziffer(char c) { return c >= '0' && c <= '9'; }

// A run of digits at i, saturating instead of wrapping; absent without one.
std::optional<int> zahl(std::string_view t, std::size_t& i) {
  if (i >= t.size() || !ziffer(t[i])) return std::nullopt;
  long long w = 0;
  // Clamping at each digit keeps w small enough that the next w * 10 + 9 cannot overflow long
  // long. i still moves past the whole run, so the caller sees what follows it.
  for (; i < t.size() && ziffer(t[i]); ++i)
    w = std::min<long long>(w * 10 + (t[i] - '0'), std::numeric_limits<int>::max());
  return static_cast<int>(w);
}

// The lines are views into text, which must outlive them. Empty text gives no lines, and a final
// newline adds no empty one.
std::vector<std::string_view> zeilen(std::string_view text) {
  std::vector<std::string_view> r;
  while (!text.empty()) {
    std::size_t e = text.find('\n');
    std::string_view z = text.substr(0, e);
    if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
    r.push_back(z);
    if (e == std::string_view::npos) break;
    text.remove_prefix(e + 1);
  }
  return r;
}

// A git build's release line from its libavformat major version: 58 was
// 4.0 to 4.4, 59 was 5.0 and 5.1 (taken as 5.0: what 5.0 takes, 5.1 takes
// too), from 60 on each major is one release line (60: 6.x, 61: 7.x).
std::optional<FfmpegFassung> aus_libavformat(const std::vector<std::string_view>& z) {
  constexpr std::string_view NAME = "libavformat";
  for (std::string_view l : z) {
    if (l.substr(0, NAME.size()) != NAME) continue;
    std::size_t i = NAME.size();
    if (i >= l.size() || l[i] != ' ') return std::nullopt;
    while (i < l.size() && l[i] == ' ') ++i;
    auto haupt = zahl(l, i);
    if (!haupt) return std::nullopt;
    if (*haupt < 58) return FfmpegFassung{3, 0};
    if (*haupt == 58) return FfmpegFassung{4, 0};
    if (*haupt == 59) return FfmpegFassung{5, 0};
    return FfmpegFassung{*haupt - 54, 0};
  }
  return std::nullopt;
}

// Printable ASCII only, cut: a version text is outside input.
std::string auszug(std::string_view z) {
  std::string r;
  for (char c : z.substr(0, AUSZUG_MAX)) r += (c >= 0x20 && c < 0x7f) ? c : '?';
  return r;
}

}  // namespace

FfmpegAuskunft lies_ffmpeg_fassung(std::string_view ausgabe) {
  const FfmpegAuskunft unlesbar{FFMPEG_NEUESTE, false};
  const auto z = zeilen(ausgabe);
  if (z.empty() || z[0].substr(0, KOPF.size()) != KOPF) return unlesbar;
  std::string_view wort = z[0].substr(KOPF.size());
  wort = wort.substr(0, wort.find(' '));
  // A git build without a usable libavformat line is taken as the newest release but still counts
  // as readable, so ermittle does not warn about it.
  auto git = [&] { return FfmpegAuskunft{aus_libavformat(z).value_or(FFMPEG_NEUESTE), true}; };
  if (wort.substr(0, 2) == "N-") return git();
  std::size_t i = 0;
  // Release tags carry a leading n: "n4.4" is read from index 1.
  if (wort.size() > 1 && wort[0] == 'n' && ziffer(wort[1])) i = 1;
  auto haupt = zahl(wort, i);
  if (!haupt) return unlesbar;
  // a dated build ("2023-03-05-git-...") is a git build too
  if (*haupt >= 1000) return git();
  int neben = 0;
  if (i < wort.size() && wort[i] == '.') {
    ++i;
    auto n = zahl(wort, i);
    if (!n) return unlesbar;
    neben = *n;
    // Further parts are skipped: "4.4.2-1" gives 4 and 4, passes over ".2" and stops at "-". A dot
    // without a digit after it stays at i and makes the text unreadable below.
    while (i + 1 < wort.size() && wort[i] == '.' && ziffer(wort[i + 1])) {
      ++i;
      zahl(wort, i);
    }
  }
  // what may follow the number: a distribution's suffix, nothing else
  if (i < wort.size() && wort[i] != '-' && wort[i] != '+' && wort[i] != '~' && wort[i] != '_') return unlesbar;
  return {FfmpegFassung{*haupt, neben}, true};
}

std::string fassung_text(FfmpegFassung f) {
  if (f == FFMPEG_NEUESTE) return "neueste";
  return std::to_string(f.haupt) + "." + std::to_string(f.neben);
}

// Absent only when the program cannot be started; after a timeout, a failed read or the size limit
// the text read so far is returned.
std::optional<std::string> frage_ffmpeg(const std::string& programm, double frist_s) {
  auto kind = sys::Kindprozess::starte({programm, "-version"},
                                       {sys::Kanal::nichts, sys::Kanal::rohr, sys::Kanal::nichts});
  if (!kind) return std::nullopt;
  // One deadline for all reads together, so a program that trickles output cannot extend it.
  const auto ende = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(frist_s));
  std::string text;
  char puffer[4096];
  while (text.size() < FASSUNG_MAX) {
    const double rest = std::chrono::duration<double>(ende - std::chrono::steady_clock::now()).count();
    if (rest <= 0) break;
    const auto n = kind->lies(sys::Strom::ausgabe, puffer, std::min(sizeof puffer, FASSUNG_MAX - text.size()), rest);
    if (!n || *n == 0) break;
    text.append(puffer, *n);
  }
  // one that hangs or keeps writing is not waited for
  kind->toete();
  kind->warte();
  return text;
}

FfmpegFassungen::FfmpegFassungen(Abfrage abfrage) : abfrage_(std::move(abfrage)) {
  if (!abfrage_) abfrage_ = [](const std::string& p) { return frage_ffmpeg(p); };
}

std::optional<FfmpegFassung> FfmpegFassungen::bekannt(const std::string& programm) const {
  std::lock_guard<std::mutex> g(lock_);
  auto f = bekannt_.find(programm);
  if (f == bekannt_.end()) return std::nullopt;
  return f->second;
}

FfmpegFassung FfmpegFassungen::ermittle(const std::string& programm) {
  std::unique_lock<std::mutex> g(lock_);
  // After a failed query nothing is stored, so a woken waiter goes on to ask for itself.
  cv_.wait(g, [&] { return !in_arbeit_.count(programm); });
  if (auto f = bekannt_.find(programm); f != bekannt_.end()) return f->second;
  in_arbeit_.insert(programm);
  // The query may take seconds; without the lock, bekannt and queries for other programs go on
  // meanwhile.
  g.unlock();
  std::optional<std::string> text;
  // An exception leaving here would keep the program in in_arbeit_ and block its waiters for good.
  try {
    text = abfrage_(programm);
  } catch (...) {
    log::verschluckt(log::Stufe::fehler, LOGGER, "ffmpeg-Fassung");
  }
  const FfmpegAuskunft a = text ? lies_ffmpeg_fassung(*text) : FfmpegAuskunft{};
  g.lock();
  in_arbeit_.erase(programm);
  // Unreadable output is stored too, so it is not queried again; a missing answer is not, so the
  // next call retries.
  if (text) bekannt_[programm] = a.fassung;
  cv_.notify_all();
  g.unlock();
  if (!text) return a.fassung;
  if (!a.lesbar) {
    log::warnung(LOGGER, "ffmpeg-Fassung nicht lesbar (\"" + auszug(zeilen(*text).empty() ? "" : zeilen(*text)[0]) +
                             "\"), die Befehlszeile der neuesten Fassung wird verwendet");
  } else if (a.fassung < FFMPEG_MINDESTENS) {
    log::fehler(LOGGER, "ffmpeg " + fassung_text(a.fassung) + " ist zu alt fuer das Live-Bild (" + programm +
                            "): es braucht ffmpeg " + fassung_text(FFMPEG_MINDESTENS) + " oder neuer");
  } else {
    log::info(LOGGER, "ffmpeg " + fassung_text(a.fassung) + " (" + programm + ")");
  }
  return a.fassung;
}

std::shared_ptr<FfmpegFassungen> ffmpeg_fassungen() {
  // The holder is never deleted, so the object stays usable while other statics are destroyed at
  // exit.
  static auto* r = new std::shared_ptr<FfmpegFassungen>(std::make_shared<FfmpegFassungen>());
  return *r;
}

}  // namespace tarnello
