#include "core/system/prozess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/system/faden.h"

extern char** environ;

namespace tarnello::sys {

using Uhr = std::chrono::steady_clock;

namespace {

void schliesse_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Uhr::time_point frist_ab_jetzt(double sekunden) {
  if (!(sekunden > 0)) return Uhr::now();
  // a deadline beyond any wait still fits the clock
  if (sekunden > 1e9) sekunden = 1e9;
  return Uhr::now() + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(sekunden));
}

int millis_bis(Uhr::time_point ende) {
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(ende - Uhr::now()).count();
  if (rest <= 0) return 0;
  return rest > 1000000 ? 1000000 : static_cast<int>(rest);
}

// The child gets exactly the descriptors given for 0, 1 and 2 (-1: the null
// device) and the default signal state: we ignore SIGPIPE and may block the
// end signals for sigtimedwait, neither of which a child should inherit.
int spawne(const std::vector<std::string>& argumente, const int kanal[3], bool losgeloest, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    if (kanal[i] >= 0)
      posix_spawn_file_actions_adddup2(&fa, kanal[i], i);
    else
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Libraries (libcurl, GTK, D-Bus) may hold descriptors without close-on-exec:
  // none of them reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t keine, alle;
  sigemptyset(&keine);
  sigfillset(&alle);
  posix_spawnattr_setsigmask(&attr, &keine);
  posix_spawnattr_setsigdefault(&attr, &alle);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (losgeloest) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> kopie = argumente;
  std::vector<char*> argv;
  for (auto& a : kopie) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int r = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return r;
}

}  // namespace

struct Kindprozess::Innen {
  pid_t pid = -1;
  int eingabe = -1;
  int aus[2] = {-1, -1};  // Strom::ausgabe, Strom::fehler

  mutable std::mutex lock;  // guards the two below: a reaped pid is never signalled
  bool geerntet = false;
  Ausgang ausgang;

  int& fd(Strom s) { return aus[s == Strom::ausgabe ? 0 : 1]; }
  int fd(Strom s) const { return aus[s == Strom::ausgabe ? 0 : 1]; }

  // With the lock held.
  bool ernte_jetzt() {
    if (geerntet) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    geerntet = true;
    if (r == pid) {
      if (WIFEXITED(status))
        ausgang.code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status))
        ausgang.signal = WTERMSIG(status);
    }
    return true;
  }

  ~Innen() {
    schliesse_fd(eingabe);
    schliesse_fd(aus[0]);
    schliesse_fd(aus[1]);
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
  if (!innen_ || innen_->pid < 0) return;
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
  // The child's ends; ours sit in `innen` and close with it on failure.
  int kind[3] = {-1, -1, -1};
  auto schliesse_kind = [&] {
    for (int& fd : kind) schliesse_fd(fd);
  };
  if (kanaele.eingabe == Kanal::rohr) {
    // A socket pair rather than a pipe: sending with MSG_NOSIGNAL to a child
    // that stopped reading gives EPIPE, not SIGPIPE.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fehlschlag(Kindfehler::system);
    innen->eingabe = sv[0];
    kind[0] = sv[1];
  }
  for (int i = 0; i < 2; ++i) {
    const Kanal k = i == 0 ? kanaele.ausgabe : kanaele.fehler;
    if (k == Kanal::rohr) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        schliesse_kind();
        return fehlschlag(Kindfehler::system);
      }
      innen->aus[i] = p[0];
      kind[1 + i] = p[1];
    } else if (k == Kanal::wie_ausgabe && i == 1) {
      kind[2] = kind[1];
    }
  }
  const int r = spawne(argumente, kind, false, innen->pid);
  if (kind[2] == kind[1]) kind[2] = -1;
  schliesse_kind();
  if (r != 0) {
    innen->pid = -1;
    return fehlschlag(Kindfehler::nicht_startbar);
  }
  return Kindprozess(std::move(innen));
}

Kindprozess Kindprozess::uebernimm(Kindgriffe g) {
  auto innen = std::make_unique<Innen>();
  innen->pid = static_cast<pid_t>(g.prozess);
  innen->eingabe = static_cast<int>(g.eingabe);
  innen->aus[0] = static_cast<int>(g.ausgabe);
  innen->aus[1] = static_cast<int>(g.fehler);
  return Kindprozess(std::move(innen));
}

Kindgriffe Kindprozess::gib_frei() {
  Kindgriffe g{innen_->pid, innen_->eingabe, innen_->aus[0], innen_->aus[1]};
  innen_->pid = -1;
  innen_->eingabe = innen_->aus[0] = innen_->aus[1] = -1;
  innen_.reset();
  return g;
}

int Kindprozess::kennung() const { return static_cast<int>(innen_->pid); }

std::optional<std::size_t> Kindprozess::schreibe(std::string_view daten) {
  if (innen_->eingabe < 0) return std::nullopt;
  if (daten.empty()) return 0;
  const ssize_t m = ::send(innen_->eingabe, daten.data(), daten.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (m >= 0) return static_cast<std::size_t>(m);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return std::nullopt;
}

void Kindprozess::schliesse_eingabe() { schliesse_fd(innen_->eingabe); }
bool Kindprozess::eingabe_offen() const { return innen_->eingabe >= 0; }

std::optional<std::size_t> Kindprozess::lies(Strom s, void* puffer, std::size_t n,
                                             std::optional<double> frist_s) {
  const int fd = innen_->fd(s);
  if (fd < 0) return 0;
  if (frist_s) {
    const auto ende = frist_ab_jetzt(*frist_s);
    while (true) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, millis_bis(ende));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return 0;
      if (r == 0 && Uhr::now() >= ende) return std::nullopt;
    }
  }
  while (true) {
    const ssize_t m = ::read(fd, puffer, n);
    if (m >= 0) return static_cast<std::size_t>(m);
    if (errno != EINTR) return 0;
  }
}

void Kindprozess::schliesse(Strom s) { schliesse_fd(innen_->fd(s)); }
bool Kindprozess::offen(Strom s) const { return innen_->fd(s) >= 0; }

Bereit Kindprozess::warte_bereit(double frist_s) {
  pollfd p[3] = {{innen_->aus[0], POLLIN, 0}, {innen_->aus[1], POLLIN, 0}, {innen_->eingabe, POLLOUT, 0}};
  const auto ende = frist_ab_jetzt(frist_s);
  int n;
  do {
    n = ::poll(p, 3, millis_bis(ende));
  } while (n < 0 && errno == EINTR);
  Bereit b;
  if (n <= 0) return b;
  const short lesbar = POLLIN | POLLHUP | POLLERR;
  b.ausgabe = p[0].fd >= 0 && (p[0].revents & lesbar);
  b.fehler = p[1].fd >= 0 && (p[1].revents & lesbar);
  b.eingabe = p[2].fd >= 0 && (p[2].revents & (POLLOUT | POLLHUP | POLLERR));
  return b;
}

void Kindprozess::toete() {
  std::lock_guard<std::mutex> g(innen_->lock);
  if (innen_->pid > 0 && !innen_->ernte_jetzt()) ::kill(innen_->pid, SIGKILL);
}

std::optional<Ausgang> Kindprozess::warte(double frist_s) {
  const auto ende = frist_ab_jetzt(frist_s);
  while (true) {
    {
      std::lock_guard<std::mutex> g(innen_->lock);
      if (innen_->pid <= 0) return Ausgang{};
      if (innen_->ernte_jetzt()) return innen_->ausgang;
    }
    const auto jetzt = Uhr::now();
    if (jetzt >= ende) return std::nullopt;
    std::this_thread::sleep_for(std::min<Uhr::duration>(std::chrono::milliseconds(5), ende - jetzt));
  }
}

Ausgang Kindprozess::warte() {
  while (true)
    if (auto a = warte(1.0)) return *a;
}

std::optional<Kindfehler> starte_losgeloest(const std::vector<std::string>& argumente) {
  if (argumente.empty()) return Kindfehler::argumente;
  const int kanal[3] = {-1, -1, -1};
  pid_t pid = -1;
  if (spawne(argumente, kanal, true, pid) != 0) return Kindfehler::nicht_startbar;
  // Most such programs hand over and end at once; one that stays is reaped
  // whenever it ends, and after our own end its new parent does it.
  try {
    std::thread([pid] {
      setze_fadenname("kind-ernte");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // no thread left: it stays a zombie until we end, which is all that is lost
  }
  return std::nullopt;
}

std::optional<Kindfehler> oeffne_mit_standardprogramm(const std::filesystem::path& ziel) {
  return starte_losgeloest({"xdg-open", ziel.string()});
}

}  // namespace tarnello::sys
