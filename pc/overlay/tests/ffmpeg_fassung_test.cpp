#include "overlay/ffmpeg_fassung.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/basis/log.h"
#include "overlay/video.h"

namespace tarnello {
namespace {

namespace fs = std::filesystem;

// The command line of the ffmpeg here (5.1); older ones differ in exactly
// the two words of the table below.
std::vector<std::string> liste(std::string_view fps, std::string_view zeitlimit) {
  return {"ffmpeg", "-loglevel", "error", "-rtsp_transport", "tcp", "-allowed_media_types", "video",
          "-probesize", "32", "-flags", "low_delay", std::string(zeitlimit), "5000000", "-i",
          "rtsp://127.0.0.1:9000/s", "-an", std::string(fps), "passthrough", "-filter_threads", "1", "-vf",
          "scale=768:432:flags=area,format=yuv420p", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"};
}

constexpr std::string_view LAVF_58 = "libavformat    58. 24.101 / 58. 24.101\n";

TEST(FfmpegFassung, VersionstextUndBefehlszeile) {
  struct Fall {
    std::string text;
    FfmpegFassung fassung;
    bool lesbar;
    // the list's two words, empty: refused as too old
    std::string fps, zeitlimit;
  };
  const std::string neu_fps = "-fps_mode", alt_fps = "-vsync", neu_zeit = "-timeout", alt_zeit = "-stimeout";
  const std::vector<Fall> faelle = {
      {"ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers\nbuilt with gcc 12\n",
       {5, 1}, true, neu_fps, neu_zeit},
      {"ffmpeg version 4.1 Copyright (c) 2000-2018 the FFmpeg developers\n", {4, 1}, true, alt_fps, alt_zeit},
      {"ffmpeg version n4.4.2 Copyright (c) 2000-2021\n", {4, 4}, true, alt_fps, alt_zeit},
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright\r\n", {4, 4}, true, alt_fps, alt_zeit},
      // 5.0 has the new time-out but not yet -fps_mode
      {"ffmpeg version 5.0.1 Copyright", {5, 0}, true, alt_fps, neu_zeit},
      {"ffmpeg version 7.1.1-1+b1 Copyright", {7, 1}, true, neu_fps, neu_zeit},
      {"ffmpeg version 4.0", {4, 0}, true, alt_fps, alt_zeit},
      {"ffmpeg version 3.4.11-0ubuntu0.1 Copyright", {3, 4}, true, "", ""},
      // git builds: the libavformat line tells the release line; without
      // one they are taken as new
      {"ffmpeg version N-109000-g1b2c3d4e5f Copyright (c) 2000-2022\n", FFMPEG_NEUESTE, true, neu_fps, neu_zeit},
      {"ffmpeg version N-109000-g1b2c3d4e5f Copyright\nlibavformat    60.  3.100 / 60.  3.100\n", {6, 0}, true,
       neu_fps, neu_zeit},
      // the Windows test's "4.1" (a git build of December 2018)
      {"ffmpeg version N-92722-gf22fcd4483 Copyright (c) 2000-2018 the FFmpeg developers\nbuilt with gcc 8.2.1\n" +
           std::string(LAVF_58),
       {4, 0}, true, alt_fps, alt_zeit},
      {"ffmpeg version N-104000-gabc Copyright\nlibavformat    59.  4.101 / 59.  4.101\n", {5, 0}, true, alt_fps,
       neu_zeit},
      {"ffmpeg version N-80000-gabc\nlibavformat    57. 40.101 / 57. 40.101\n", {3, 0}, true, "", ""},
      {"ffmpeg version 2019-08-01-git-abc-static Copyright\n" + std::string(LAVF_58), {4, 0}, true, alt_fps,
       alt_zeit},
      {"ffmpeg version N-1-gx\nlibavformat    \x01\x02\n", FFMPEG_NEUESTE, true, neu_fps, neu_zeit},
      // hostile or foreign texts: the newest form
      {"", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"\n\n", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"avconv version 12.3", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"\nffmpeg version 4.1", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"FFMPEG VERSION 4.1", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"ffmpeg version ", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"ffmpeg version 4.", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"ffmpeg version 4\x1b[31m.1", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {std::string("ffmpeg version 4\0.1", 19), FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"ffmpeg version \x01\x02\x03 4.1", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"ffmpeg version n", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      {"ffmpeg version 4.1abc", FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
      // digit runs saturate: a huge number is no small one
      {"ffmpeg version 4294967300.1", FFMPEG_NEUESTE, true, neu_fps, neu_zeit},
      {"ffmpeg version 3." + std::string(100000, '9'), {3, std::numeric_limits<int>::max()}, true, "", ""},
      {"ffmpeg version " + std::string(1 << 20, '9'), FFMPEG_NEUESTE, true, neu_fps, neu_zeit},
      {std::string(1 << 20, 'x'), FFMPEG_NEUESTE, false, neu_fps, neu_zeit},
  };
  for (const auto& f : faelle) {
    const std::string name = f.text.substr(0, 60);
    const FfmpegAuskunft a = lies_ffmpeg_fassung(f.text);
    EXPECT_EQ(a.fassung, f.fassung) << name;
    EXPECT_EQ(a.lesbar, f.lesbar) << name;
    EXPECT_EQ(a.fassung < FFMPEG_MINDESTENS, f.fps.empty()) << name;
    if (f.fps.empty()) continue;
    EXPECT_EQ(standard_befehl("rtsp://127.0.0.1:9000/s", 768, 432, a.fassung, "ffmpeg"), liste(f.fps, f.zeitlimit))
        << name;
  }
}

#ifndef _WIN32
// A program standing in for ffmpeg, written to a temporary folder.
struct Skript {
  fs::path ordner;
  fs::path pfad;
  explicit Skript(const std::string& rumpf) {
    char vorlage[] = "/tmp/fassung-XXXXXX";
    ordner = ::mkdtemp(vorlage);
    pfad = ordner / "ffmpeg";
    std::ofstream(pfad) << "#!/bin/sh\n" << rumpf << "\n";
    fs::permissions(pfad, fs::perms::owner_all);
  }
  ~Skript() { fs::remove_all(ordner); }
};

TEST(FfmpegFassung, FrageAnEinEchtesProgramm) {
  {
    Skript s("[ \"$1\" = -version ] && echo 'ffmpeg version 4.1 Copyright' && echo 'built with gcc'");
    auto t = frage_ffmpeg(s.pfad.string());
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "ffmpeg version 4.1 Copyright\nbuilt with gcc\n");
  }
  {
    // one that never stops writing gives what fits, and is ended
    Skript s("exec yes 'ffmpeg version 4.1'");
    auto t = frage_ffmpeg(s.pfad.string());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), FASSUNG_MAX);
    EXPECT_EQ(lies_ffmpeg_fassung(*t).fassung, (FfmpegFassung{4, 1}));
  }
  {
    // one that hangs without a word is given up at the deadline (here 0.5 s;
    // the bound below is many times that, far below the child's 300 s)
    Skript s("echo $$ > " + (fs::path("/tmp") / ("fassung-pid-" + std::to_string(::getpid()))).string() +
             "; exec sleep 300");
    const auto beginn = std::chrono::steady_clock::now();
    auto t = frage_ffmpeg(s.pfad.string(), 0.5);
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(30));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "");
    std::ifstream f("/tmp/fassung-pid-" + std::to_string(::getpid()));
    int pid = 0;
    f >> pid;
    fs::remove("/tmp/fassung-pid-" + std::to_string(::getpid()));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1) << "the child was left running or unreaped";
  }
  EXPECT_FALSE(frage_ffmpeg("/gibt/es/nicht/ffmpeg"));
}
#endif

TEST(FfmpegFassung, EinmalJeProgrammUndEinmalGeloggt) {
  log::Mitschnitt m;
  std::atomic<int> fragen{0};
  FfmpegFassungen f([&](const std::string& p) -> std::optional<std::string> {
    ++fragen;
    if (p == "alt") return "ffmpeg version 3.4.8 Copyright";
    if (p == "fehlt") return std::nullopt;
    // control characters and escape sequences never reach the log
    return "ffmpeg version \x1b]0;titel\x07\x01 und mehr " + std::string(500, 'z');
  });
  EXPECT_FALSE(f.bekannt("alt"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.ermittle("alt"), (FfmpegFassung{3, 4}));
    EXPECT_EQ(f.ermittle("wirr"), FFMPEG_NEUESTE);
  }
  EXPECT_EQ(f.bekannt("alt"), (FfmpegFassung{3, 4}));
  EXPECT_EQ(fragen, 2);
  // a program that does not start is asked again next time
  EXPECT_EQ(f.ermittle("fehlt"), FFMPEG_NEUESTE);
  EXPECT_EQ(f.ermittle("fehlt"), FFMPEG_NEUESTE);
  EXPECT_FALSE(f.bekannt("fehlt"));
  EXPECT_EQ(fragen, 4);
  int zu_alt = 0, unlesbar = 0;
  for (const auto& e : m.eintraege()) {
    if (e.text.find("ist zu alt") != std::string::npos) ++zu_alt;
    if (e.text.find("nicht lesbar") != std::string::npos) {
      ++unlesbar;
      for (char c : e.text) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20) << e.text;
      EXPECT_LT(e.text.size(), 250u);
    }
  }
  EXPECT_EQ(zu_alt, 1) << m.alles();
  EXPECT_EQ(unlesbar, 1) << m.alles();
  EXPECT_NE(m.alles().find("ffmpeg 3.4 ist zu alt fuer das Live-Bild (alt): es braucht ffmpeg 4.0 oder neuer"),
            std::string::npos)
      << m.alles();
}

#ifdef _WIN32
// The Windows tests' ffmpeg.exe (scripts/install-deps puts it there) read
// through the Windows child-process layer: a git build of 4.1's time, whose
// command line must be the one of ffmpeg 4.x.
TEST(FfmpegFassung, WindowsFfmpegAusDemNpmPaket) {
  const fs::path exe =
      fs::path(TARNELLO_QUELLE) / "tests" / "windows" / "node_modules" / "@ffmpeg-installer" / "win32-x64" / "ffmpeg.exe";
  if (!fs::is_regular_file(exe)) GTEST_SKIP() << "no " << exe.string() << " (scripts/install-deps)";
  const auto text = frage_ffmpeg(exe.string());
  ASSERT_TRUE(text) << exe.string();
  EXPECT_EQ(text->rfind("ffmpeg version N-92722-", 0), 0u) << *text;
  const auto a = lies_ffmpeg_fassung(*text);
  EXPECT_TRUE(a.lesbar);
  EXPECT_EQ(a.fassung, (FfmpegFassung{4, 0}));
  EXPECT_EQ(standard_befehl("rtsp://127.0.0.1:9000/s", 768, 432, a.fassung, "ffmpeg"), liste("-vsync", "-stimeout"));
}
#endif

// Several videos starting at once for one ffmpeg wait for the one reading.
TEST(FfmpegFassung, GleichzeitigeFragenWartenAufEine) {
  std::atomic<int> fragen{0};
  std::atomic<bool> los{false};
  FfmpegFassungen f([&](const std::string&) -> std::optional<std::string> {
    ++fragen;
    while (!los) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "ffmpeg version 4.4.1";
  });
  std::vector<std::thread> t;
  std::atomic<int> richtig{0};
  for (int i = 0; i < 4; ++i)
    t.emplace_back([&] {
      if (f.ermittle("ffmpeg") == FfmpegFassung{4, 4}) ++richtig;
    });
  while (fragen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(f.bekannt("ffmpeg"));
  los = true;
  for (auto& x : t) x.join();
  EXPECT_EQ(fragen, 1);
  EXPECT_EQ(richtig, 4);
}

}  // namespace
}  // namespace tarnello
