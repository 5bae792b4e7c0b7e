#include "overlay/fenster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace tarnello {
namespace {

// Far beyond every time used below: a loop that misses its end still ends,
// and the test says so instead of hanging.
constexpr unsigned NOTBREMSE_MS = 20000;

struct Notbremse {
  Schleife& schleife;
  bool gezogen = false;
  explicit Notbremse(Schleife& s) : schleife(s) {
    s.einmal(NOTBREMSE_MS, [this] {
      gezogen = true;
      schleife.beende();
    });
  }
};

TEST(Schleife, ZeitgeberUndBotenLaufenAufDemFadenDerSchleife) {
  Schleife s;
  Notbremse bremse(s);
  const auto faden = std::this_thread::get_id();
  int takte = 0;
  int fremde_faeden = 0;
  Schleife::Kennung k = 0;
  k = s.alle(5, [&] {
    if (std::this_thread::get_id() != faden) ++fremde_faeden;
    if (++takte == 3) s.entferne(k);
  });
  bool post_da = false;
  std::thread anderer([bote = s.bote(), &post_da, &fremde_faeden, faden, &s] {
    bote([&post_da, &fremde_faeden, faden, &s] {
      if (std::this_thread::get_id() != faden) ++fremde_faeden;
      post_da = true;
      // after this job, let the repeated timer finish its three steps
      s.einmal(200, [&s] { s.beende(); });
    });
  });
  anderer.join();
  EXPECT_FALSE(s.laeuft());
  s.laufe();
  EXPECT_FALSE(bremse.gezogen);
  EXPECT_TRUE(post_da);
  EXPECT_EQ(takte, 3);  // removed from inside its own callback
  EXPECT_EQ(fremde_faeden, 0);
  EXPECT_FALSE(s.laeuft());
}

TEST(Schleife, EinmaligerZeitgeberFeuertEinmal) {
  Schleife s;
  Notbremse bremse(s);
  int einmal = 0;
  bool lief_waehrenddessen = false;
  s.einmal(5, [&] {
    ++einmal;
    lief_waehrenddessen = s.laeuft();
  });
  s.einmal(300, [&] { s.beende(); });
  s.laufe();
  EXPECT_FALSE(bremse.gezogen);
  EXPECT_EQ(einmal, 1);
  EXPECT_TRUE(lief_waehrenddessen);
}

TEST(Schleife, EntfernterZeitgeberFeuertNie) {
  Schleife s;
  Notbremse bremse(s);
  std::vector<int> feuerten;
  // removed before the loop runs
  const auto vorher = s.alle(1, [&] { feuerten.push_back(0); });
  s.entferne(vorher);
  // Two timers of the same time: whichever runs first removes the other,
  // after waiting long enough that the other's time has surely come.
  Schleife::Kennung a = 0, b = 0;
  a = s.einmal(10, [&] {
    feuerten.push_back(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    s.entferne(b);
  });
  b = s.einmal(10, [&] {
    feuerten.push_back(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    s.entferne(a);
  });
  s.entferne(0);       // ignored
  s.entferne(999999);  // unknown: ignored
  s.einmal(400, [&] { s.beende(); });
  s.laufe();
  EXPECT_FALSE(bremse.gezogen);
  ASSERT_EQ(feuerten.size(), 1u);
  EXPECT_NE(feuerten[0], 0);
}

TEST(Schleife, EndewunschBeendetDieLaufendeSchleife) {
  std::atomic<bool> gewuenscht{false};
  Schleife s([&](double sekunden) {
    const auto bis = std::chrono::steady_clock::now() + std::chrono::duration<double>(sekunden);
    while (std::chrono::steady_clock::now() < bis) {
      if (gewuenscht.exchange(false)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  });
  Notbremse bremse(s);
  int nach_dem_ende = 0;
  s.einmal(20, [&] {
#ifdef _WIN32
    gewuenscht = true;
#else
    std::raise(SIGTERM);
#endif
  });
  s.alle(5, [&] {
    if (!s.laeuft()) ++nach_dem_ende;
  });
  s.laufe();
  EXPECT_FALSE(bremse.gezogen);
  EXPECT_FALSE(s.laeuft());
  EXPECT_EQ(nach_dem_ende, 0);
}

TEST(Schleife, EndeVorDemLaufUndBoteNachDerSchleife) {
  Schleife::Bote bote;
  auto zaehler = std::make_shared<int>(0);
  {
    Schleife s;
    s.beende();
    s.einmal(1, [&] { ++*zaehler; });
    s.laufe();  // returns at once: the end came first
    EXPECT_FALSE(s.laeuft());
    bote = s.bote();
  }
  // After the loop is gone a job is dropped, never run, and freed.
  std::weak_ptr<int> schwach = zaehler;
  bote([z = std::move(zaehler)] { ++*z; });
  EXPECT_TRUE(schwach.expired());
}

}  // namespace
}  // namespace tarnello
