#pragma once
// The video pipe: an ffmpeg child pulls the camera's RTSP stream and writes
// raw RGB24 frames of a fixed size to a pipe; a reader thread hands each whole
// frame to a callback. When ffmpeg ends, the pipe classifies why (refused
// login, failure without picture, end after pictures) and restarts after a
// pause. Pauses live per camera in a register for the whole process, so a new
// Video for the same camera never logs in again during a pending pause: some
// cameras lock a client out after a few failed logins.
//
// Addresses with credentials go through a local relay (Vermittler); ffmpeg's
// command line and every log line stay free of user names and passwords.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/basis/fehler.h"
#include "core/konfig/pfade.h"  // ffmpeg_programm
#include "overlay/ffmpeg_fassung.h"

namespace tarnello {

inline constexpr double NEUSTART_S = 1.5;
inline constexpr double NEUSTART_MAX_S = 30.0;
inline constexpr double AUTH_S = 60.0;
inline constexpr double AUTH_MAX_S = 900.0;
inline constexpr double SCHNELL_S = 3.0;
inline constexpr std::size_t STDERR_ZEILEN = 8;
// How long the frame reader waits for the error reader and for the exit code
// after the output closed; a process still alive then is killed and reaped.
inline constexpr double NACHLAUF_S = 2.0;
// ffmpeg's RTSP I/O time-out in microseconds: a frozen camera or relay ends
// the run instead of hanging without frames.
inline constexpr std::string_view RTSP_ZEITLIMIT_US = "5000000";

inline constexpr std::string_view VERBINDE = "verbinde";
inline constexpr std::string_view LAEUFT = "laeuft";
inline constexpr std::string_view ABGELEHNT = "anmeldung_abgelehnt";
inline constexpr std::string_view FEHLER = "fehler";

// Marker for an address without port in the camera key, and for a run whose
// exit code is unknown in log lines.
inline constexpr std::string_view OHNE_PORT = "-";
inline constexpr std::string_view KEIN_CODE = "keiner";

TARNELLO_FEHLERART(ProzessFehler, Fehler);

using Bild = std::vector<std::uint8_t>;

// Camera key "<host>:<port><path>" without credentials and query; "?" when
// host or port cannot be read.
std::string schluessel(std::string_view url);
// Empties the process-wide pause register.
void register_leeren();
// The command line as the given ffmpeg version spells it (program: the
// result of ffmpeg_programm()).
std::vector<std::string> standard_befehl(std::string_view url, int breite, int hoehe, FfmpegFassung fassung,
                                         std::string programm);
// The same for the ffmpeg found here: reads its version first when it is
// not yet known, which may take up to FASSUNG_FRIST_S (a Video never calls
// it on the thread that started it).
std::vector<std::string> standard_befehl(std::string_view url, int breite, int hoehe);

// Waits until the work left by every Video that has ended or been stopped is
// done: readers joined, children reaped, relays closed (which may take the
// resolver's whole time-out while a session thread looks up a camera's host
// name). Called at program end after every Video was stopped; a Video still
// running would keep it waiting.
void videos_abwarten();

// Only these schemes are ever handed to ffmpeg: any other address could make
// it read local files or speak other protocols.
bool rtsp_schema(std::string_view url);

// A started child: its process id and the read ends of its standard output
// and error (sys::Kindgriffe), handed over from the starter to the run.
struct Kindprozess {
  int pid = -1;
  int aus = -1;
  int fehler = -1;
};

// Collaborators of a Video, replaceable in tests.
struct VideoUmgebung {
  using Abbruch = std::function<void()>;
  // monotonic seconds
  std::function<double()> uhr;
  // runs the task once after that many seconds on a background thread unless
  // the returned function was called first
  std::function<Abbruch(double sekunden, std::function<void()> aufgabe)> zeitgeber;
  // starts the child (no shell); throws on failure
  std::function<Kindprozess(const std::vector<std::string>&)> starter;
  // the versions of the ffmpeg programs, read for the standard command line
  std::shared_ptr<FfmpegFassungen> fassungen;
  static VideoUmgebung standard();
};

using VideoBefehl = std::function<std::vector<std::string>(const std::string&, int, int)>;

// What a Video shows, how it starts and how it waits between runs: the
// stream, the frame size, the frames' receiver, the command line (absent:
// standard_befehl), the restart waits (the constants above) and the collaborators.
struct VideoOptionen {
  std::string rtsp_url;
  int breite = 0;
  int hoehe = 0;
  std::function<void(Bild)> bei_bild;
  VideoBefehl befehl;
  double neustart_s = NEUSTART_S;
  double neustart_max_s = NEUSTART_MAX_S;
  double auth_s = AUTH_S;
  double auth_max_s = AUTH_MAX_S;
  double schnell_s = SCHNELL_S;
  VideoUmgebung umgebung = VideoUmgebung::standard();
};

class Video {
 public:
  using Befehl = VideoBefehl;

  explicit Video(VideoOptionen o);
  ~Video();
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  // Returns at once: when the standard command line needs the version of an
  // ffmpeg not read yet, it is read and the child started on a background
  // thread ("verbinde" until then).
  void starte();
  // Cancels the restart timer and kills the child; returns at once. Reaping
  // the child, closing the relay and joining the readers finish in the
  // background (videos_abwarten). Safe to call more than once and from any
  // thread.
  void stoppe();

  std::string bereinige(std::string_view text) const;

  std::string zustand() const;
  int starts() const;
  double wartezeit_s() const;
  // pid of the running child, absent between runs (for tests and status)
  std::optional<int> prozess() const;

  struct Kern;

 private:
  std::shared_ptr<Kern> kern_;
};

namespace detail {

// Starts the child with standard input from the null device, output and
// error into pipes and nothing else of ours (sys::Kindprozess); the
// environment is the process's current one (prepared at start-up).
Kindprozess spawne(const std::vector<std::string>& argumente);

// The values to redact, longest first (user name and password as written and
// percent-decoded, each at least 2 characters).
std::vector<std::string> geheimnisse(std::string_view url);
std::string bereinige(std::string_view text, std::string_view url,
                      const std::vector<std::string>& geheimnisse);

// The code of the first refusal match in an already lower-cased text:
// "403" or "401", absent when there is none.
std::optional<std::string> ablehnung(std::string_view text);

}  // namespace detail
}  // namespace tarnello
