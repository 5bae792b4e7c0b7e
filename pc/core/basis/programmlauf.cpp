#include "core/basis/programm.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/basis/utf8.h"

extern char** environ;

namespace tarnello {

ProgrammLauf fuehre_programm_aus(const std::vector<std::string>& argumente, double frist_s,
                            const std::optional<std::string>& eingabe) {
  if (argumente.empty()) return {1, "Wertfehler"};
  int aus[2], err[2] = {-1, -1};
  // Standard input is a socket pair rather than a pipe: sending with
  // MSG_NOSIGNAL to a program that stopped reading gives EPIPE, not SIGPIPE.
  int ein[2] = {-1, -1};
  if (pipe2(aus, O_CLOEXEC) != 0) return {1, "Systemfehler"};
  if (pipe2(err, O_CLOEXEC) != 0 ||
      (eingabe && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ein) != 0)) {
    for (int fd : {aus[0], aus[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return {1, "Systemfehler"};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (eingabe)
    posix_spawn_file_actions_adddup2(&fa, ein[1], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, aus[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> kopie = argumente;
  std::vector<char*> argv;
  for (auto& a : kopie) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(aus[1]);
  ::close(err[1]);
  if (ein[1] >= 0) ::close(ein[1]);
  // Our end of standard input: written without blocking, closed at its end.
  int ein_fd = ein[0];
  std::size_t geschrieben = 0;
  auto schliesse_eingabe = [&] {
    if (ein_fd >= 0) ::close(ein_fd);
    ein_fd = -1;
  };
  if (r != 0) {
    ::close(aus[0]);
    ::close(err[0]);
    schliesse_eingabe();
    return {1, "ProgrammNichtGefunden"};
  }
  if (eingabe && eingabe->empty()) schliesse_eingabe();
  const auto ende = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(frist_s));
  std::string texte[2];
  int fds[2] = {aus[0], err[0]};
  bool beendet = false, zeit_um = false;
  int status = 0;
  char puffer[8192];
  // The adb program may leave a server behind that holds our pipes open, so
  // reading ends when the program itself has ended and its pipes are drained.
  for (;;) {
    if (beendet) schliesse_eingabe();
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {ein_fd, POLLOUT, 0}};
    const int n = ::poll(p, 3, beendet ? 0 : 50);
    bool gelesen = false;
    if (n > 0 && ein_fd >= 0 && (p[2].revents & (POLLOUT | POLLHUP | POLLERR))) {
      const ssize_t m = ::send(ein_fd, eingabe->data() + geschrieben, eingabe->size() - geschrieben,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m > 0) geschrieben += static_cast<std::size_t>(m);
      if (geschrieben >= eingabe->size() || (m < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        schliesse_eingabe();
    }
    if (n > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t m = ::read(fds[i], puffer, sizeof puffer);
        if (m > 0) {
          texte[i].append(puffer, static_cast<std::size_t>(m));
          gelesen = true;
        } else if (m == 0 || errno != EINTR) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    if (beendet && !gelesen) break;
    if (!beendet && ::waitpid(pid, &status, WNOHANG) == pid) beendet = true;
    if (fds[0] < 0 && fds[1] < 0 && ein_fd < 0 && !beendet) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      beendet = true;
    }
    if (!beendet && std::chrono::steady_clock::now() >= ende) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      zeit_um = true;
      break;
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  schliesse_eingabe();
  if (zeit_um) return {1, "Zeitueberschreitung"};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return {code, utf8::repariere(texte[0] + texte[1])};
}

}  // namespace tarnello
