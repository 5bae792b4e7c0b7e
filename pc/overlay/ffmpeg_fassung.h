#pragma once
// Which ffmpeg runs here decides how the video pipe spells two options:
// ffmpeg 5.1 brought "-fps_mode" (before it only knew "-vsync"), and 5.0
// made "-timeout" the RTSP socket time-out (before, that was "-stimeout" in
// microseconds, and "-timeout" made ffmpeg wait for the camera to call it).
// The version is read once per program run and ffmpeg path, on a thread
// that may wait, never on the one that draws the window.
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnello {

struct FfmpegFassung {
  int haupt = 0;
  int neben = 0;
  auto operator<=>(const FfmpegFassung&) const = default;
};

// What an ffmpeg gets whose version text we cannot read: the newest form.
inline constexpr FfmpegFassung FFMPEG_NEUESTE{std::numeric_limits<int>::max(), 0};
// Older ffmpeg lacks options of the command line (and is not tested).
inline constexpr FfmpegFassung FFMPEG_MINDESTENS{4, 0};
inline constexpr FfmpegFassung FFMPEG_FPS_MODE{5, 1};
inline constexpr FfmpegFassung FFMPEG_TIMEOUT{5, 0};

// How long `ffmpeg -version` may take (under Wine the first start of a
// program is slow), and how much of its output is read.
inline constexpr double FASSUNG_FRIST_S = 15.0;
inline constexpr std::size_t FASSUNG_MAX = 16 * 1024;

// What the output of `ffmpeg -version` says.
struct FfmpegAuskunft {
  FfmpegFassung fassung = FFMPEG_NEUESTE;
  // false: no version could be read from it; the newest form is taken
  bool lesbar = true;
};

// Reads the first line ("ffmpeg version 5.1.8-0+deb12u1 ...", "ffmpeg
// version n4.4.2 ..."). A build from git ("N-92722-gf22fcd4483", or dated)
// names no release: its libavformat line tells the release line it belongs
// to (58: 4.x, 59: 5.x, ...); without one it is taken as the newest. Never
// throws, whatever the text holds.
FfmpegAuskunft lies_ffmpeg_fassung(std::string_view ausgabe);

// "4.1", "5.1"; "neueste" for FFMPEG_NEUESTE.
std::string fassung_text(FfmpegFassung f);

// Runs `programm -version` as a child with a deadline and returns at most
// FASSUNG_MAX bytes of its standard output (what came by the deadline);
// absent when the program could not be started.
std::optional<std::string> frage_ffmpeg(const std::string& programm, double frist_s = FASSUNG_FRIST_S);

// The versions read so far, one per ffmpeg path. Callers of ermittle() for
// the same path while it is being read wait for that one reading. A version
// that cannot be read, and one too old, is logged once, when it is read. A
// program that does not start is not remembered: it may be installed later,
// and the pipe's own start then reports it.
class FfmpegFassungen {
 public:
  using Abfrage = std::function<std::optional<std::string>(const std::string& programm)>;
  explicit FfmpegFassungen(Abfrage abfrage = {});

  // The version already read, without waiting; absent while unknown.
  std::optional<FfmpegFassung> bekannt(const std::string& programm) const;
  // Reads the version unless it is known; may take up to the deadline.
  FfmpegFassung ermittle(const std::string& programm);

 private:
  Abfrage abfrage_;
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::map<std::string, FfmpegFassung> bekannt_;
  std::set<std::string> in_arbeit_;
};

// The one register of the process.
std::shared_ptr<FfmpegFassungen> ffmpeg_fassungen();

}  // namespace tarnello
