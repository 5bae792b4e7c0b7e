#pragma once
// Starts the RTSP camera double (tests/fixtures/rtsp_kamera.py) on a free
// loopback port, reads its request log, and ends and reaps it afterwards;
// plus the small child-process helpers the tests use to run ffmpeg directly.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern "C" char** environ;

namespace tarnello::test {

struct Kind {
  pid_t pid = -1;
  int ein = -1;  // the child's standard input (write end)
  int aus = -1;  // the child's standard output (read end)
};

inline Kind spawne(const std::vector<std::string>& argumente) {
  int ein[2], aus[2];
  EXPECT_EQ(pipe2(ein, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(aus, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, ein[0], 0);
  posix_spawn_file_actions_adddup2(&fa, aus[1], 1);
  std::vector<char*> argv;
  for (const auto& a : argumente) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Kind k;
  EXPECT_EQ(posix_spawnp(&k.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(ein[0]);
  ::close(aus[1]);
  k.ein = ein[1];
  k.aus = aus[0];
  return k;
}

inline int ernte(Kind& k) {
  if (k.ein >= 0) ::close(k.ein);
  if (k.aus >= 0) ::close(k.aus);
  k.ein = k.aus = -1;
  int status = 0;
  if (k.pid > 0) waitpid(k.pid, &status, 0);
  k.pid = -1;
  return status;
}

inline std::string lies_pipe(int fd, std::size_t n) {
  std::string r(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(fd, r.data() + got, n - got);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  r.resize(got);
  return r;
}

struct KameraDouble {
  Kind kind;
  int port = 0;
  std::string log;
  KameraDouble(const std::string& benutzer, const std::string& passwort,
               std::vector<std::string> extra) {
    char vorlage[] = "/tmp/rtsp-kamera-XXXXXX";
    int fd = mkstemp(vorlage);
    ::close(fd);
    log = vorlage;
    std::vector<std::string> a = {"/usr/bin/python3", std::string(TARNELLO_QUELLE) + "/tests/fixtures/rtsp_kamera.py",
                                  "--log", log, "--benutzer", benutzer, "--passwort", passwort};
    a.insert(a.end(), extra.begin(), extra.end());
    kind = spawne(a);
    std::string zeile;
    char c;
    while (::read(kind.aus, &c, 1) == 1 && c != '\n') zeile += c;
    if (zeile.rfind("PORT ", 0) == 0) port = std::stoi(zeile.substr(5));
  }
  ~KameraDouble() {
    ernte(kind);  // closing its standard input ends it
    ::unlink(log.c_str());
  }
  // requests of the log: (method, with credentials)
  std::vector<std::pair<std::string, bool>> anfragen() const {
    std::vector<std::pair<std::string, bool>> r;
    std::ifstream f(log);
    std::string z;
    while (std::getline(f, z)) {
      auto m = z.find("\"methode\": \"");
      auto e = z.find('"', m + 12);
      r.emplace_back(z.substr(m + 12, e - m - 12), z.find("\"mit_anmeldung\": true") != std::string::npos);
    }
    return r;
  }
};

// A TLS front (tests/fixtures/tls_front.py) before a plain port, with a
// self-signed certificate made for this test by openssl's command-line tool.
struct TlsFront {
  Kind kind;
  int port = 0;
  std::string ordner;
  explicit TlsFront(int ziel_port) {
    char vorlage[] = "/tmp/tls-front-XXXXXX";
    if (!mkdtemp(vorlage)) return;
    ordner = vorlage;
    Kind o = spawne({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ordner + "/schluessel.pem",
                     "-out", ordner + "/zertifikat.pem", "-subj", "/CN=kamera", "-days", "1"});
    int status = ernte(o);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl req";
    kind = spawne({"/usr/bin/python3", std::string(TARNELLO_QUELLE) + "/tests/fixtures/tls_front.py",
                   "--ziel-port", std::to_string(ziel_port), "--zertifikat", ordner + "/zertifikat.pem",
                   "--schluessel", ordner + "/schluessel.pem", "--log", ordner + "/log"});
    std::string zeile;
    char c;
    while (::read(kind.aus, &c, 1) == 1 && c != '\n') zeile += c;
    if (zeile.rfind("PORT ", 0) == 0) port = std::stoi(zeile.substr(5));
  }
  ~TlsFront() {
    ernte(kind);
    if (!ordner.empty()) {
      for (const char* d : {"/schluessel.pem", "/zertifikat.pem", "/log"}) ::unlink((ordner + d).c_str());
      ::rmdir(ordner.c_str());
    }
  }
  // connections that completed the TLS handshake
  std::size_t verbindungen() const {
    std::ifstream f(ordner + "/log");
    std::size_t n = 0;
    std::string z;
    while (std::getline(f, z)) n += z == "tls";
    return n;
  }
};

}  // namespace tarnello::test
