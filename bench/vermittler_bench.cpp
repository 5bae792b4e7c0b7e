// The local relay on loopback: throughput of interleaved frames from the
// camera to ffmpeg, and the latency it adds per frame, each next to a plain
// socket copy (one thread, recv then send) in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "overlay/vermittler.h"

namespace {

// Binds to port 0, since `a` is zeroed and only family and address are set, so the kernel picks a
// free port. getsockname reads it back, and `port` receives it in host byte order, ready for
// verbinde.
int lausche(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

int verbinde(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int eins = 1;
  // Turns off Nagle's algorithm, which could hold back a small last segment until earlier data is
  // acknowledged and so distort the per-frame times.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &eins, sizeof eins);
  return fd;
}

int nimm_an(int l) {
  int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  int eins = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &eins, sizeof eins);
  return fd;
}

// Loops because send may accept only part of the buffer. False means the connection failed,
// possibly after some bytes had already gone out.
bool sende(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Blocks until exactly n bytes have arrived, however TCP splits them. False on an error or when
// the peer closes early.
bool lies(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// An RTP packet in an interleaved frame, the size cameras send.
std::string rahmen(std::size_t nutzlast) {
  // Four header bytes: '$', channel 0, then the payload length in 16 bits, high byte first. For
  // 1400 (0x0578) these are 0x05 and 0x78, giving 1404 bytes in all. A payload above 65535 would
  // not fit the length field.
  std::string r = "$";
  r += '\0';
  r += static_cast<char>(nutzlast >> 8);
  r += static_cast<char>(nutzlast & 0xff);
  r += std::string(nutzlast, 'v');
  return r;
}

// A path camera -> ffmpeg: either through a relay or through a plain copy.
struct Strecke {
  int kamera = -1;  // the camera's end (writes)
  int ffmpeg = -1;  // ffmpeg's end (reads)
  std::unique_ptr<tarnello::Vermittler> v;
  std::thread kopie;
  // `in` and `out` are the copy thread's two sockets; they stay -1 when a relay is used.
  int k_lausch = -1, in = -1, out = -1;
  std::atomic<bool> ende{false};

  explicit Strecke(bool mit_vermittler) {
    int kport;
    // The camera port must be listening before either path is built, as both connect to it.
    k_lausch = lausche(kport);
    if (mit_vermittler) {
      tarnello::VermittlerOptionen o;
      o.host = "127.0.0.1";
      o.port = kport;
      o.benutzer = "nutzer";
      o.passwort = "passwort";
      o.pfad = "/s";
      v = std::make_unique<tarnello::Vermittler>(o);
      ffmpeg = verbinde(v->lokaler_port());
      // Blocks until the relay has connected to the camera port.
      kamera = nimm_an(k_lausch);
    } else {
      int lport;
      int l = lausche(lport);
      // Connecting before accepting works on one thread because the kernel completes the handshake
      // from the listen backlog.
      ffmpeg = verbinde(lport);
      in = nimm_an(l);
      ::close(l);
      out = verbinde(kport);
      kamera = nimm_an(k_lausch);
      kopie = std::thread([this] {
        std::string b(65536, '\0');
        while (true) {
          ssize_t r = ::recv(out, b.data(), b.size(), 0);
          if (r <= 0 || !sende(in, b.data(), static_cast<std::size_t>(r))) break;
        }
      });
    }
  }
  // The shutdowns wake a copy thread blocked in recv or send. Descriptors are closed only after
  // the join, so the thread can't touch a number that has been reused.
  ~Strecke() {
    ::shutdown(kamera, SHUT_RDWR);
    ::shutdown(ffmpeg, SHUT_RDWR);
    if (v) v->schliesse();
    if (kopie.joinable()) {
      ::shutdown(out, SHUT_RDWR);
      ::shutdown(in, SHUT_RDWR);
      kopie.join();
      ::close(out);
      ::close(in);
    }
    ::close(kamera);
    ::close(ffmpeg);
    ::close(k_lausch);
  }
};

void durchsatz(benchmark::State& s) {
  Strecke st(s.range(0) == 1);
  const std::string r = rahmen(static_cast<std::size_t>(s.range(1)));
  constexpr int STOSS = 256;
  std::string stoss;
  for (int i = 0; i < STOSS; ++i) stoss += r;
  std::string empfang(stoss.size(), '\0');
  for (auto _ : s) {
    // Sending needs its own thread: a burst is 256 frames, about 359 KB or 16.6 MB, and a single
    // thread could block in send with nobody draining the other end.
    std::thread schreiber([&] { sende(st.kamera, stoss.data(), stoss.size()); });
    lies(st.ffmpeg, empfang.data(), empfang.size());
    schreiber.join();
  }
  // Counts the four header bytes of each frame as well as the payload.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(stoss.size()));
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * STOSS);
  s.SetLabel(s.range(0) == 1 ? "Vermittler" : "direkte Kopie");
}
// Wall time is used because much of the work happens in other threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(durchsatz)->ArgsProduct({{0, 1}, {1400, 65000}})->UseRealTime();

// One frame at a time: the time from the camera's send to ffmpeg's complete read.
void latenz(benchmark::State& s) {
  Strecke st(s.range(0) == 1);
  const std::string r = rahmen(1400);
  std::string empfang(r.size(), '\0');
  for (auto _ : s) {
    // No writer thread here: one 1404-byte frame fits in the socket buffers, so the send returns
    // before the read begins.
    sende(st.kamera, r.data(), r.size());
    lies(st.ffmpeg, empfang.data(), empfang.size());
  }
  s.SetLabel(s.range(0) == 1 ? "Vermittler" : "direkte Kopie");
}
BENCHMARK(latenz)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
