/*
 * Runs a Python script as a child process that plays a camera for one test. The constructor writes
 * the login into a temporary folder and starts the script, which reports its port through a file
 * there. Tests then talk to it over HTTP at basis, and the destructor stops the process before it
 * deletes the folder.
 */
#pragma once
// Starts the ONVIF camera double (tests/fixtures/onvif_kamera.py) on a free
// loopback port (or a fixed one) for one test and stops and reaps it afterwards.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_klient.h"

extern char** environ;

namespace tarnello::test {

class KameraDouble {
 public:
  KameraDouble(const std::string& benutzer, const std::string& passwort, int fester_port = 0) {
    char vorlage[] = "/tmp/onvif-kamera.XXXXXX";
    if (!mkdtemp(vorlage)) throw std::runtime_error("mkdtemp");
    ordner_ = vorlage;
    {
      // The inner block closes the file, so the login is fully written before the script starts.
      std::ofstream k(ordner_ / "konfig.json");
      k << nlohmann::json{{"benutzer", benutzer}, {"passwort", passwort}}.dump();
    }
    starte(fester_port);
  }

  ~KameraDouble() {
    halte_an();
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::filesystem::remove_all(ordner_, ec);
  }

  // A copy would stop the same process and delete the same folder a second time.
  KameraDouble(const KameraDouble&) = delete;
  KameraDouble& operator=(const KameraDouble&) = delete;

  // Ends the double and starts it afresh on the same port, as a camera
  // reboots: the login stays, subscriptions and settings are forgotten.
  void neustart() {
    halte_an();
    // The port goes in by value, so starte can reset the member without losing the number.
    starte(port);
  }

  std::string basis() const { return "http://127.0.0.1:" + std::to_string(port); }

  void steuere(const nlohmann::json& befehl) const {
    HttpAnfrage a;
    a.methode = "POST";
    a.url = basis() + "/steuerung";
    a.inhalt = befehl.dump();
    if (http_sende(a).status != 200) throw std::runtime_error("Steuerung abgelehnt");
  }

  nlohmann::json protokoll() const {
    HttpAnfrage a;
    a.url = basis() + "/steuerung/protokoll";
    return nlohmann::json::parse(http_sende(a).inhalt);
  }

  int port = 0;

 private:
  void starte(int fester_port) {
    const std::string skript = std::string(TARNELLO_QUELLE) + "/tests/fixtures/onvif_kamera.py";
    const std::string konfig = (ordner_ / "konfig.json").string();
    const std::string portdatei = (ordner_ / "port").string();
    std::error_code ec;
    // After a restart the old file would otherwise be read at once, before the new process
    // listens.
    std::filesystem::remove(portdatei, ec);
    port = 0;
    std::vector<std::string> args = {"/usr/bin/python3", skript, "--konfig", konfig,
                                     "--portdatei", portdatei};
    if (fester_port != 0) {
      args.push_back("--port");
      args.push_back(std::to_string(fester_port));
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("python3 startet nicht");
    // Wait for the double to listen: it writes its port once bound.
    for (int i = 0; i < 1000 && port == 0; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // The process is already reaped, so halte_an must not signal or wait for this number
        // again.
        pid_ = -1;
        throw std::runtime_error("Kamera-Double beendet sich beim Start");
      }
      std::ifstream p(portdatei);
      // A missing or still empty file counts as not ready. With 1000 rounds of 20 ms the wait ends
      // after about 20 seconds.
      if (!(p >> port)) port = 0;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port == 0) throw std::runtime_error("Kamera-Double meldet keinen Port");
  }
  void halte_an() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      // Waits until the process is gone, so a restart does not compete with it for the port.
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  std::filesystem::path ordner_;
  pid_t pid_ = -1;
};

}  // namespace tarnello::test
