#include "overlay/vermittler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/basis/log.h"
#include "overlay/anmeldelage.h"
#include "overlay/rtsp_adresse.h"
#include "overlay/rtsp_anmeldung.h"
#include "overlay/rtsp_leser.h"
#include "rtsp_kamera_double.h"
#include "tests/fixtures/warten.h"

namespace tarnello {
namespace {

// ------------------------------------------------------------ a scripted peer
// The test plays both ffmpeg and the camera over real loopback sockets and
// compares every byte the relay passes on.

int lausche(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

void frist(int fd, int s = 20) {
  timeval tv{s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int verbinde(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  frist(fd);
  return fd;
}

int nimm_an(int lfd) {
  pollfd p{lfd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return -1;
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  frist(fd);
  return fd;
}

void schreibe(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

std::string lies(int fd, std::size_t n) {
  std::string r(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, r.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  r.resize(got);
  return r;
}

// One RTSP message (head and Content-Length body), or what arrived before the end.
std::string lies_nachricht(int fd) {
  std::string r;
  while (r.size() < 4 || r.compare(r.size() - 4, 4, "\r\n\r\n") != 0) {
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return r;
    r += c;
  }
  auto n = detail::lies_inhaltslaenge(r);
  return r + lies(fd, n.value_or(0));
}

// True when the peer closed (and nothing more arrives).
bool zu(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// Everything until the peer closes.
std::string rest(int fd) {
  std::string r;
  char b[4096];
  ssize_t k;
  while ((k = ::recv(fd, b, sizeof b, 0)) > 0) r.append(b, static_cast<std::size_t>(k));
  return r;
}

std::size_t zaehle(const std::string& text, const std::string& teil) {
  std::size_t n = 0;
  for (auto p = text.find(teil); p != std::string::npos; p = text.find(teil, p + 1)) ++n;
  return n;
}

std::string wert_von(const std::string& kopf, const std::string& name) {
  auto p = kopf.find(name + "=");
  if (p == std::string::npos) return {};
  p += name.size() + 1;
  if (kopf[p] == '"') return kopf.substr(p + 1, kopf.find('"', p + 1) - p - 1);
  return kopf.substr(p, kopf.find_first_of(",\r", p) - p);
}

TEST(Adresse, ZugangUndAusUrl) {
  EXPECT_FALSE(hat_zugang(""));
  EXPECT_FALSE(hat_zugang("rtsp://192.168.1.10/s"));
  EXPECT_TRUE(hat_zugang("rtsp://u@192.168.1.10/s"));
  EXPECT_TRUE(hat_zugang("rtsp://:@h/"));
  EXPECT_TRUE(hat_zugang("rtsp://[fe80::1/s"));
  // passwords with unencoded reserved characters end the authority early
  EXPECT_TRUE(hat_zugang("rtsp://admin:12#34@192.168.1.10/s"));
  EXPECT_TRUE(hat_zugang("rtsp://admin:2024/Haus@192.168.1.10/s"));
  EXPECT_TRUE(hat_zugang("rtsp://admin:a?b@192.168.1.10/s"));

  auto v = Vermittler::aus_url("rtsp://us%40er:p%3Ass%C3%A4@CAM.Local:554/stream1?x=1#frag");
  EXPECT_EQ(v->host(), "cam.local");
  EXPECT_EQ(v->port(), 554);
  EXPECT_EQ(v->pfad(), "/stream1?x=1");
  EXPECT_EQ(v->kamera_basis(), "rtsp://CAM.Local:554");
  EXPECT_EQ(v->lokale_url(), "rtsp://127.0.0.1:" + std::to_string(v->lokaler_port()) + "/stream1?x=1");
  EXPECT_GT(v->lokaler_port(), 0);
  std::string t = v->text();
  EXPECT_NE(t.find("rtsp://CAM.Local:554"), std::string::npos);
  EXPECT_EQ(t.find("us"), std::string::npos);
  EXPECT_EQ(t.find("ss"), std::string::npos);
  v->schliesse();
  v->schliesse();

  auto w = Vermittler::aus_url("rtsp://u:p@[FE80::1]:0");
  EXPECT_EQ(w->host(), "fe80::1");
  EXPECT_EQ(w->port(), 554);
  EXPECT_EQ(w->pfad(), "/");
  EXPECT_EQ(w->kamera_basis(), "rtsp://[FE80::1]:0");
  VermittlerOptionen ox;
  ox.host = "fe80::1";
  ox.port = 8554;
  ox.benutzer = "u";
  ox.passwort = "p";
  ox.verbinde_s = 5.0;
  ox.starten = false;
  Vermittler x(ox);
  EXPECT_EQ(x.kamera_basis(), "rtsp://[fe80::1]:8554");
  EXPECT_EQ(x.lokaler_port(), 0);

  for (const char* schlecht : {"rtsp://u:p@/s", "rtsp://u:p@h:abc/", "rtsp://u:p@h:70000/",
                               "rtsp://u:p@[h/"}) {
    try {
      Vermittler::aus_url(schlecht);
      ADD_FAILURE() << schlecht;
    } catch (const AdressFehler& e) {
      EXPECT_EQ(std::string(e.what()).find("p@"), std::string::npos);
    }
  }
  try {
    Vermittler::aus_url("rtsp://u:p@:554/");
  } catch (const AdressFehler& e) {
    EXPECT_STREQ(e.what(), "RTSP-Adresse ohne Rechner");
  }
}

// ------------------------------------------------------------ relay over sockets

constexpr const char* BENUTZER = "kamera-nutzer";
constexpr const char* PASSWORT = "geheim-Passwort-42";

// A relay toward a camera on loopback with the tests' login.
VermittlerOptionen zur_kamera(int port) {
  VermittlerOptionen o;
  o.host = "127.0.0.1";
  o.port = port;
  o.benutzer = BENUTZER;
  o.passwort = PASSWORT;
  return o;
}

struct Aufbau {
  int kamera_lausch = -1;
  int kamera_port = 0;
  std::unique_ptr<Vermittler> v;
  std::string lokal;   // rtsp://127.0.0.1:<port>
  std::string basis;   // camera base
  explicit Aufbau(double sende_s = SENDE_S) {
    kamera_lausch = lausche(kamera_port);
    basis = "rtsp://127.0.0.1:" + std::to_string(kamera_port);
    VermittlerOptionen o = zur_kamera(kamera_port);
    o.pfad = "/s";
    o.verbinde_s = 5.0;
    o.sende_s = sende_s;
    v = std::make_unique<Vermittler>(o);
    lokal = "rtsp://127.0.0.1:" + std::to_string(v->lokaler_port());
  }
  ~Aufbau() {
    v->schliesse();
    ::close(kamera_lausch);
  }
  // ffmpeg's side and the camera's side of one session
  std::pair<int, int> sitzung() {
    int c = verbinde(v->lokaler_port());
    int k = nimm_an(kamera_lausch);
    return {c, k};
  }
};

std::string anfrage(const std::string& methode, const std::string& url, int cseq,
                    const std::string& extra = "") {
  return methode + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
         "\r\n";
}

std::string antwort401(int cseq, const std::string& nonce, bool stale = false) {
  return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(cseq) +
         "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest realm=\"cam\", "
         "nonce=\"" + nonce + "\", qop=\"auth\", opaque=\"op\"" + (stale ? ", stale=true" : "") +
         "\r\n\r\n";
}

// Credentials in the query (some cameras take them there) never reach
// ffmpeg: its address lacks them, and every request towards the camera for
// the stream's address gets them back, also the SETUP of a track below the
// Content-Base that the camera wrote with them.
TEST(Adresse, ZugangsparameterBleibenBeimVermittler) {
  EXPECT_TRUE(hat_zugang("rtsp://192.168.1.10/s?user=admin&password=x"));
  EXPECT_TRUE(hat_zugang("rtsp://192.168.1.10/s?channel=1&PWD="));
  EXPECT_FALSE(hat_zugang("rtsp://192.168.1.10/s?channel=1"));

  int kport = 0;
  int kamera = lausche(kport);
  const std::string basis = "rtsp://127.0.0.1:" + std::to_string(kport);
  auto v = Vermittler::aus_url(basis.substr(0, 7) + "u:p@" + basis.substr(7) +
                               "/stream?user=admin&channel=1&password=Geheim-Quer-7#f");
  const std::string lokal = "rtsp://127.0.0.1:" + std::to_string(v->lokaler_port());
  EXPECT_EQ(v->lokale_url(), lokal + "/stream?channel=1");
  EXPECT_EQ(v->pfad(), "/stream?channel=1");
  const std::string voll = "/stream?user=admin&channel=1&password=Geheim-Quer-7";

  int c = verbinde(v->lokaler_port());
  int k = nimm_an(kamera);
  ASSERT_GE(k, 0);
  schreibe(c, anfrage("DESCRIBE", lokal + "/stream?channel=1", 2));
  EXPECT_EQ(lies_nachricht(k), anfrage("DESCRIBE", basis + voll, 2));
  std::string sdp = "v=0\r\na=control:" + basis + voll + "/trackID=1\r\n";
  schreibe(k, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: " + basis + voll +
                  "/\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  std::string sdp_lokal = "v=0\r\na=control:" + lokal + "/stream?channel=1/trackID=1\r\n";
  EXPECT_EQ(lies_nachricht(c), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: " + lokal +
                                   "/stream?channel=1/\r\nContent-Length: " +
                                   std::to_string(sdp_lokal.size()) + "\r\n\r\n" + sdp_lokal);
  schreibe(c, anfrage("SETUP", lokal + "/stream?channel=1/trackID=1", 3));
  EXPECT_EQ(lies_nachricht(k), anfrage("SETUP", basis + voll + "/trackID=1", 3));
  // another path of the same camera is left as it is
  schreibe(c, anfrage("OPTIONS", lokal + "/stream?channel=12", 4));
  EXPECT_EQ(lies_nachricht(k), anfrage("OPTIONS", basis + "/stream?channel=12", 4));
  ::close(c);
  ::close(k);
  v->schliesse();
  ::close(kamera);

  // without user-info the relay still carries them, and ffmpeg's address has none
  auto w = Vermittler::aus_url("rtsp://cam:8554/s?password=Geheim-Quer-7&token=abc");
  EXPECT_EQ(w->lokale_url(), "rtsp://127.0.0.1:" + std::to_string(w->lokaler_port()) + "/s");
  EXPECT_EQ(w->text().find("Geheim"), std::string::npos);
}

TEST(Vermittler, LeitetByteGenauUndSchreibtUm) {
  Aufbau a;
  auto [c, k] = a.sitzung();
  ASSERT_GE(k, 0);
  // ffmpeg's own Authorization never reaches the camera
  schreibe(c, anfrage("DESCRIBE", a.lokal + "/s", 2, "Authorization: Basic eDp5\r\n"));
  EXPECT_EQ(lies_nachricht(k), anfrage("DESCRIBE", a.basis + "/s", 2));
  std::string sdp = "v=0\r\na=control:" + a.basis + "/s/trackID=1\r\n";
  schreibe(k, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: " + a.basis +
                  "/s/\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  std::string sdp_lokal = "v=0\r\na=control:" + a.lokal + "/s/trackID=1\r\n";
  EXPECT_EQ(lies_nachricht(c), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: " + a.lokal +
                                   "/s/\r\nContent-Length: " + std::to_string(sdp_lokal.size()) +
                                   "\r\n\r\n" + sdp_lokal);
  // interleaved frames pass unchanged both ways, also with length 0 and camera addresses inside
  std::string leer("$\x00\x00\x00", 4);
  std::string voll = std::string("$\x01\x01\x00", 4) + std::string(256 - a.basis.size(), 'x') + a.basis;
  schreibe(k, leer + voll);
  EXPECT_EQ(lies(c, leer.size() + voll.size()), leer + voll);
  schreibe(c, voll + leer);
  EXPECT_EQ(lies(k, voll.size() + leer.size()), voll + leer);
  // an answer of ffmpeg to a camera request is passed with the local base rewritten
  schreibe(k, "GET_PARAMETER " + a.basis + "/s RTSP/1.0\r\nCSeq: 9\r\n\r\n");
  EXPECT_EQ(lies_nachricht(c), "GET_PARAMETER " + a.lokal + "/s RTSP/1.0\r\nCSeq: 9\r\n\r\n");
  schreibe(c, "RTSP/1.0 200 OK\r\nCSeq: 9\r\nX: " + a.lokal + "\r\n\r\n");
  EXPECT_EQ(lies_nachricht(k), "RTSP/1.0 200 OK\r\nCSeq: 9\r\nX: " + a.basis + "\r\n\r\n");
  ::close(c);
  EXPECT_TRUE(zu(k));
  ::close(k);
}

TEST(Vermittler, DigestAnmeldungMitZaehler) {
  log::Mitschnitt m;
  Aufbau a;
  auto [c, k] = a.sitzung();
  schreibe(c, anfrage("DESCRIBE", a.lokal + "/s", 1));
  EXPECT_EQ(lies_nachricht(k), anfrage("DESCRIBE", a.basis + "/s", 1));
  schreibe(k, antwort401(1, "n-1"));
  std::string wieder = lies_nachricht(k);
  ASSERT_NE(wieder.find("Authorization: Digest "), std::string::npos) << wieder;
  std::string ohne = anfrage("DESCRIBE", a.basis + "/s", 1);
  EXPECT_EQ(wieder.rfind(ohne.substr(0, ohne.size() - 2) + "Authorization: Digest ", 0), 0u);
  std::string uri = a.basis + "/s";
  for (int runde = 1; runde <= 3; ++runde) {
    std::string nc = "0000000" + std::to_string(runde);
    EXPECT_EQ(wert_von(wieder, "nc"), nc);
    EXPECT_EQ(wert_von(wieder, "opaque"), "op");
    EXPECT_EQ(wert_von(wieder, "uri"), runde == 1 ? uri : uri + "/t");
    EXPECT_EQ(wert_von(wieder, "response"),
              digest_antwort(BENUTZER, PASSWORT, "cam", "n-1", runde == 1 ? "DESCRIBE" : "SETUP",
                             wert_von(wieder, "uri"), "auth", nc, wert_von(wieder, "cnonce")));
    schreibe(k, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(runde) + "\r\n\r\n");
    // the 401 was swallowed: ffmpeg sees only the 200
    EXPECT_EQ(lies_nachricht(c), "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(runde) + "\r\n\r\n");
    if (runde == 3) break;
    schreibe(c, anfrage("SETUP", a.lokal + "/s/t", runde + 1));
    wieder = lies_nachricht(k);
  }
  EXPECT_FALSE(a.v->abgelehnt());
  ::close(c);
  ::close(k);
  a.v->schliesse();
  EXPECT_EQ(m.alles().find(PASSWORT), std::string::npos);
  EXPECT_EQ(m.alles().find(BENUTZER), std::string::npos);
}

TEST(Vermittler, MeldetDenAusgangDerAnmeldungFuerDasStandbild) {
  // The still picture sends the same password only after the relay's login
  // was accepted: the relay tells what the camera said, and nothing before.
  struct Fall {
    std::vector<std::string> antworten;  // camera answers to the sendings of CSeq 1
    Anmeldestand danach;
  };
  const std::vector<Fall> faelle = {
      {{antwort401(1, "a"), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"}, Anmeldestand::angenommen},
      {{antwort401(1, "a"), antwort401(1, "a")}, Anmeldestand::abgelehnt},
      {{antwort401(1, "a"), "RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\n\r\n"}, Anmeldestand::abgelehnt},
      // a camera that asks for no login decides nothing about the password
      {{"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"}, Anmeldestand::offen},
  };
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    anmeldelage_leeren();
    Aufbau a;
    auto [c, k] = a.sitzung();
    schreibe(c, anfrage("DESCRIBE", a.lokal + "/s", 1));
    for (const auto& antwort : faelle[i].antworten) {
      lies_nachricht(k);
      EXPECT_EQ(anmeldelage("127.0.0.1", BENUTZER, PASSWORT).rtsp, Anmeldestand::offen) << "Fall " << i;
      schreibe(k, antwort);
    }
    EXPECT_EQ(lies_nachricht(c), faelle[i].antworten.back()) << "Fall " << i;
    EXPECT_EQ(anmeldelage("127.0.0.1", BENUTZER, PASSWORT).rtsp, faelle[i].danach) << "Fall " << i;
    EXPECT_EQ(anmeldelage("127.0.0.1", BENUTZER, "anderes").rtsp, Anmeldestand::offen) << "Fall " << i;
    ::close(c);
    ::close(k);
  }
  anmeldelage_leeren();
}

TEST(Vermittler, VonOnvifAbgelehntesPasswortGehtNichtZurKamera) {
  // The still picture's ONVIF login at the start found the password wrong:
  // the camera must not see it a second time, over RTSP.
  struct Fall {
    std::string passwort;  // the one ONVIF refused
    bool gesendet;
  };
  for (const Fall& f : std::vector<Fall>{{PASSWORT, false}, {"anderes", true}}) {
    anmeldelage_leeren();
    melde_onvif_anmeldung("127.0.0.1", BENUTZER, f.passwort, false);
    log::Mitschnitt m;
    Aufbau a;
    auto [c, k] = a.sitzung();
    schreibe(c, anfrage("DESCRIBE", a.lokal + "/s", 1));
    EXPECT_EQ(lies_nachricht(k).find("Authorization:"), std::string::npos) << f.passwort;
    schreibe(k, antwort401(1, "a"));
    if (f.gesendet) {
      EXPECT_NE(lies_nachricht(k).find("Authorization:"), std::string::npos) << f.passwort;
      schreibe(k, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
      EXPECT_EQ(lies_nachricht(c), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
      EXPECT_FALSE(a.v->abgelehnt());
    } else {
      // ffmpeg gets the camera's refusal, the camera sees nothing more
      EXPECT_EQ(lies_nachricht(c), antwort401(1, "a"));
      EXPECT_EQ(zaehle(rest(k), "DESCRIBE "), 0u);
      EXPECT_EQ(a.v->abgelehnt(), std::optional<std::string>("401"));
      EXPECT_EQ(m.alles().find(PASSWORT), std::string::npos);
    }
    ::close(c);
    ::close(k);
  }
  anmeldelage_leeren();
}

TEST(Vermittler, AblehnungBeendetSitzungUndJedeSpaetereVerbindung) {
  struct Fall {
    std::vector<std::string> antworten;  // camera answers to the sendings of CSeq 1
    std::size_t sendungen;
    std::string code;
  };
  const std::vector<Fall> faelle = {
      {{antwort401(1, "a"), antwort401(1, "a")}, 2, "401"},
      {{antwort401(1, "a"), antwort401(1, "b", true), antwort401(1, "c")}, 3, "401"},
      {{antwort401(1, "a"), antwort401(1, "b", true), antwort401(1, "c", true)}, 3, "401"},
      {{antwort401(1, "a"), "RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\n\r\n"}, 2, "403"},
  };
  for (const auto& f : faelle) {
    log::Mitschnitt m;
    Aufbau a;
    auto [c, k] = a.sitzung();
    schreibe(c, anfrage("DESCRIBE", a.lokal + "/s", 1));
    std::string gesehen;
    for (std::size_t i = 0; i < f.antworten.size(); ++i) {
      std::string n = lies_nachricht(k);
      if (i == 2) {
        EXPECT_EQ(wert_von(n, "nc"), "00000001") << "new nonce counts afresh";
      }
      if (i > 0) {
        EXPECT_NE(n.find("Authorization:"), std::string::npos);
      }
      gesehen += n;
      schreibe(k, f.antworten[i]);
    }
    gesehen += rest(k);  // the relay closes the camera connection after the refusal
    EXPECT_EQ(zaehle(gesehen, "DESCRIBE "), f.sendungen);
    // the refusal reaches ffmpeg with the addresses rewritten, then the session ends
    std::string letzte = f.antworten.back();
    EXPECT_EQ(lies_nachricht(c), letzte);
    EXPECT_TRUE(zu(c));
    EXPECT_EQ(a.v->abgelehnt(), f.code);
    int spaeter = verbinde(a.v->lokaler_port());
    EXPECT_TRUE(zu(spaeter));
    ::close(spaeter);
    ::close(c);
    ::close(k);
    EXPECT_NE(m.alles().find("Vermittler: Kamera hat die Zugangsdaten abgelehnt (" + f.code +
                             "), kein weiterer Versuch"),
              std::string::npos);
    EXPECT_EQ(m.alles().find(PASSWORT), std::string::npos);
  }
}

TEST(Vermittler, DerFuenfundsechzigsteVerdraengtDenAeltesten) {
  for (int anzahl : {64, 65}) {
    Aufbau a;
    auto [c, k] = a.sitzung();
    for (int i = 1; i <= anzahl; ++i) schreibe(c, anfrage("OPTIONS", "*", i));
    for (int i = 1; i <= anzahl; ++i) ASSERT_EQ(lies_nachricht(k), anfrage("OPTIONS", "*", i));
    schreibe(k, antwort401(1, "n"));
    if (anzahl == 64) {
      // still remembered: retried with the login
      EXPECT_NE(lies_nachricht(k).find("Authorization: Digest"), std::string::npos);
      EXPECT_FALSE(a.v->abgelehnt());
    } else {
      // forgotten: refused without any login attempt
      EXPECT_EQ(rest(k), "");
      EXPECT_EQ(a.v->abgelehnt(), "401");
    }
    ::close(c);
    ::close(k);
  }
}

TEST(Vermittler, OhneCSeqAblehnungOhneVersuch) {
  Aufbau a;
  auto [c, k] = a.sitzung();
  schreibe(c, "OPTIONS * RTSP/1.0\r\n\r\n");
  EXPECT_EQ(lies_nachricht(k), "OPTIONS * RTSP/1.0\r\n\r\n");
  schreibe(k, "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n");
  EXPECT_EQ(rest(k), "");
  EXPECT_EQ(a.v->abgelehnt(), "401");
  ::close(c);
  ::close(k);
}

TEST(Vermittler, HoechstensEineSitzung) {
  Aufbau a;
  auto [c, k] = a.sitzung();
  int zweite = verbinde(a.v->lokaler_port());
  EXPECT_TRUE(zu(zweite));
  ::close(zweite);
  ::close(c);
  EXPECT_TRUE(zu(k));
  ::close(k);
  // once the session has ended a new one is taken
  int dritte = -1, k3 = -1;
  for (int versuch = 0; versuch < 200 && k3 < 0; ++versuch) {
    dritte = verbinde(a.v->lokaler_port());
    pollfd p{a.kamera_lausch, POLLIN, 0};
    if (::poll(&p, 1, 500) == 1) {
      k3 = nimm_an(a.kamera_lausch);
    } else {
      ::close(dritte);  // the old session was still being forgotten
    }
  }
  ASSERT_GE(k3, 0);
  schreibe(dritte, anfrage("OPTIONS", "*", 1));
  EXPECT_EQ(lies_nachricht(k3), anfrage("OPTIONS", "*", 1));
  ::close(dritte);
  ::close(k3);
}

TEST(Vermittler, UeberlangeKoepfeBeendenDieSitzung) {
  for (bool von_kamera : {false, true}) {
    Aufbau a;
    auto [c, k] = a.sitzung();
    std::string lang = "OPTIONS * RTSP/1.0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
    std::thread t([&, c = c, k = k] { ::send(von_kamera ? k : c, lang.data(), lang.size(), MSG_NOSIGNAL); });
    rest(von_kamera ? c : k);
    EXPECT_TRUE(zu(von_kamera ? c : k));
    t.join();
    EXPECT_FALSE(a.v->abgelehnt());
    ::close(c);
    ::close(k);
  }
}

// An accept that fails for want of descriptors (EMFILE) is logged by its
// kind and retried after a pause: once descriptors are free again, the
// waiting connection is taken and reaches the camera.
TEST(Vermittler, AnnahmeFehlerBeendetDasAnnehmenNicht) {
  log::Mitschnitt m;
  Aufbau a;
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  // The sanitizers check each dynamic type once and need a pipe for it:
  // the logging path is walked once before no descriptor is left.
  log::warnung("tarnello.vermittler", "Vermittler: Probe");
  (void)m.eintraege();
  rlimit alt{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &alt), 0);
  const int frei = ::dup(0);  // the lowest free descriptor
  ASSERT_GE(frei, 0);
  ::close(frei);
  rlimit eng = alt;
  eng.rlim_cur = static_cast<rlim_t>(frei);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &eng), 0);
  sockaddr_in ziel{};
  ziel.sin_family = AF_INET;
  ziel.sin_port = htons(static_cast<uint16_t>(a.v->lokaler_port()));
  ziel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool verbunden = ::connect(c, reinterpret_cast<sockaddr*>(&ziel), sizeof ziel) == 0;
  const bool gemeldet = testhilfe::warte_bis([&] {
    for (const auto& e : m.eintraege())
      if (e.text == "Vermittler: Annahme fehlgeschlagen (EMFILE), neuer Versuch") return true;
    return false;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &alt), 0);
  ASSERT_TRUE(verbunden);
  EXPECT_TRUE(gemeldet);
  int k = nimm_an(a.kamera_lausch);
  EXPECT_GE(k, 0) << "the connection was never taken";
  std::size_t zeilen = 0;
  for (const auto& e : m.eintraege()) zeilen += e.text.find("Annahme fehlgeschlagen") != std::string::npos;
  EXPECT_EQ(zeilen, 1u);  // once per kind, not at every pause
  ::close(c);
  if (k >= 0) ::close(k);
}

TEST(Vermittler, KameraNichtErreichbar) {
  log::Mitschnitt m;
  int port;
  int l = lausche(port);
  ::close(l);  // nothing listens there any more
  Vermittler v(zur_kamera(port));
  int c = verbinde(v.lokaler_port());
  EXPECT_TRUE(zu(c));
  ::close(c);
  v.schliesse();
  EXPECT_NE(m.alles().find("Vermittler: Kamera nicht erreichbar (SocketFehler)"), std::string::npos);
}

// A camera that stops reading must not keep the relay from closing, even while
// a request is being sent with the session lock held and the camera's answer
// waits for that lock.
TEST(Vermittler, SchliessenWartetNichtAufBlockiertesSenden) {
  Aufbau a(/*sende_s=*/600.0);
  int klein = 4096;
  setsockopt(a.kamera_lausch, SOL_SOCKET, SO_RCVBUF, &klein, sizeof klein);
  auto [c, k] = a.sitzung();
  std::atomic<bool> fertig{false};
  std::thread ffmpeg([&, c = c] {
    std::string koerper(RUMPF_MAX, 'x');
    for (int i = 1; i <= 40 && !fertig.load(); ++i) {
      std::string r = anfrage("SET_PARAMETER", "*", i,
                              "Content-Length: " + std::to_string(koerper.size()) + "\r\n") + koerper;
      if (::send(c, r.data(), r.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  // wait until the relay has something stuck towards the camera
  std::string erste = lies(k, 100);
  ASSERT_EQ(erste.size(), 100u);
  schreibe(k, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the sender block
  a.v->schliesse();  // must return although the forward thread is stuck in send
  fertig.store(true);
  ::shutdown(c, SHUT_RDWR);
  ffmpeg.join();
  ::close(c);
  ::close(k);
}

// A send time-out on camera writes ends a session whose camera stopped reading.
TEST(Vermittler, SendezeitBeendetSitzung) {
  Aufbau a(/*sende_s=*/0.3);
  int klein = 4096;
  setsockopt(a.kamera_lausch, SOL_SOCKET, SO_RCVBUF, &klein, sizeof klein);
  auto [c, k] = a.sitzung();
  std::thread ffmpeg([c = c] {
    std::string rahmen = std::string("$\x00\xff\xff", 4) + std::string(65535, 'r');
    for (int i = 0; i < 2000; ++i)
      if (::send(c, rahmen.data(), rahmen.size(), MSG_NOSIGNAL) < 0) break;
  });
  // the camera reads nothing; ffmpeg's side sees the session end
  EXPECT_TRUE(zu(c));
  ffmpeg.join();
  ::close(c);
  ::close(k);
}

// ------------------------------------------------------------ real ffmpeg, real camera double

using test::Kind;
using test::KameraDouble;
using test::ernte;
using test::lies_pipe;
using test::spawne;

constexpr int BREITE = 160, HOEHE = 120;

Kind starte_ffmpeg(const std::string& url, int bilder) {
  return spawne({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                 "-allowed_media_types", "video", "-fflags", "nobuffer", "-flags", "low_delay",
                 "-timeout", "5000000", "-i", url, "-an", "-vf",
                 "scale=" + std::to_string(BREITE) + ":" + std::to_string(HOEHE), "-pix_fmt",
                 "rgb24", "-f", "rawvideo", "-frames:v", std::to_string(bilder), "pipe:1"});
}

std::string kommandozeile(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(VermittlerMitKamera, FfmpegBekommtBilderOhneZugangsdaten) {
  const std::vector<std::vector<std::string>> faelle = {
      {"--verfahren", "digest", "--algorithmus", "MD5"},
      {"--verfahren", "digest", "--algorithmus", "SHA-256"},
      {"--verfahren", "basic"},
  };
  for (const auto& f : faelle) {
    log::Mitschnitt m;
    KameraDouble kamera(BENUTZER, PASSWORT, f);
    ASSERT_GT(kamera.port, 0);
    auto v = Vermittler::aus_url(std::string("rtsp://") + BENUTZER + ":" + PASSWORT +
                                 "@127.0.0.1:" + std::to_string(kamera.port) + "/stream");
    Kind ff = starte_ffmpeg(v->lokale_url(), 3);
    std::string bild = lies_pipe(ff.aus, BREITE * HOEHE * 3);
    EXPECT_EQ(bild.size(), static_cast<std::size_t>(BREITE * HOEHE * 3)) << f[1];
    std::string zeile = kommandozeile(ff.pid);
    EXPECT_NE(zeile.find(v->lokale_url()), std::string::npos);
    EXPECT_EQ(zeile.find(PASSWORT), std::string::npos);
    EXPECT_EQ(zeile.find(BENUTZER), std::string::npos);
    EXPECT_EQ(lies_pipe(ff.aus, 2 * BREITE * HOEHE * 3).size(),
              static_cast<std::size_t>(2 * BREITE * HOEHE * 3));
    int status = ernte(ff);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    v->schliesse();
    EXPECT_FALSE(v->abgelehnt());
    auto anfragen = kamera.anfragen();
    ASSERT_GE(anfragen.size(), 4u);
    // one request without credentials, then every request with them
    EXPECT_FALSE(anfragen[0].second);
    for (std::size_t i = 1; i < anfragen.size(); ++i) EXPECT_TRUE(anfragen[i].second) << anfragen[i].first;
    EXPECT_EQ(m.alles().find(PASSWORT), std::string::npos);
    EXPECT_EQ(m.alles().find(BENUTZER), std::string::npos);
  }
}

TEST(VermittlerMitKamera, FalschesPasswortWirdHoechstensEinmalVersucht) {
  struct Fall {
    std::vector<std::string> extra;
    std::size_t mit_anmeldung;
    std::string code;
  };
  const std::vector<Fall> faelle = {
      {{}, 1, "401"},
      {{"--stale-einmal"}, 1, "401"},  // a wrong password is never called stale
      {{"--algorithmus", "SHA-256"}, 1, "401"},
      {{"--verbiete"}, 1, "403"},
      {{"--verfahren", "basic"}, 1, "401"},
  };
  for (const auto& f : faelle) {
    log::Mitschnitt m;
    KameraDouble kamera(BENUTZER, PASSWORT, f.extra);
    ASSERT_GT(kamera.port, 0);
    auto v = Vermittler::aus_url("rtsp://" + std::string(BENUTZER) + ":falsch%21@127.0.0.1:" +
                                 std::to_string(kamera.port) + "/stream");
    Kind ff = starte_ffmpeg(v->lokale_url(), 1);
    EXPECT_EQ(lies_pipe(ff.aus, 1).size(), 0u);
    int status = ernte(ff);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(v->abgelehnt(), f.code);
    // a second ffmpeg finds the relay closed to it: the camera sees nothing more
    Kind zweiter = starte_ffmpeg(v->lokale_url(), 1);
    EXPECT_EQ(lies_pipe(zweiter.aus, 1).size(), 0u);
    ernte(zweiter);
    v->schliesse();
    std::size_t mit = 0;
    for (const auto& a : kamera.anfragen()) mit += a.second;
    EXPECT_EQ(mit, f.mit_anmeldung) << (f.extra.empty() ? "" : f.extra[0]);
    EXPECT_EQ(kamera.anfragen().size(), 2u);
    EXPECT_EQ(m.alles().find("falsch!"), std::string::npos);
  }
}

TEST(VermittlerMitKamera, StaleNonceErlaubtEineZweiteAnmeldung) {
  KameraDouble kamera(BENUTZER, PASSWORT, {"--stale-einmal"});
  ASSERT_GT(kamera.port, 0);
  auto v = Vermittler::aus_url(std::string("rtsp://") + BENUTZER + ":" + PASSWORT + "@127.0.0.1:" +
                               std::to_string(kamera.port) + "/stream");
  Kind ff = starte_ffmpeg(v->lokale_url(), 1);
  EXPECT_EQ(lies_pipe(ff.aus, BREITE * HOEHE * 3).size(), static_cast<std::size_t>(BREITE * HOEHE * 3));
  ernte(ff);
  v->schliesse();
  EXPECT_FALSE(v->abgelehnt());
  auto a = kamera.anfragen();
  ASSERT_GE(a.size(), 3u);
  // the first request: without, with (called stale), with the fresh nonce
  EXPECT_EQ(a[0].first, a[2].first);
  EXPECT_FALSE(a[0].second);
  EXPECT_TRUE(a[1].second);
  EXPECT_TRUE(a[2].second);
}

// A camera that locks a client out after two refused logins still serves the
// right password after one relay ran with a wrong one.
TEST(VermittlerMitKamera, SperrendeKameraBleibtOffen) {
  KameraDouble kamera(BENUTZER, PASSWORT, {"--sperre", "2"});
  ASSERT_GT(kamera.port, 0);
  const std::string ziel = "@127.0.0.1:" + std::to_string(kamera.port) + "/stream";
  {
    auto falsch = Vermittler::aus_url(std::string("rtsp://") + BENUTZER + ":nein" + ziel);
    Kind ff = starte_ffmpeg(falsch->lokale_url(), 1);
    EXPECT_EQ(lies_pipe(ff.aus, 1).size(), 0u);
    ernte(ff);
    EXPECT_EQ(falsch->abgelehnt(), "401");
  }
  auto richtig = Vermittler::aus_url(std::string("rtsp://") + BENUTZER + ":" + PASSWORT + ziel);
  Kind ff = starte_ffmpeg(richtig->lokale_url(), 1);
  EXPECT_EQ(lies_pipe(ff.aus, BREITE * HOEHE * 3).size(), static_cast<std::size_t>(BREITE * HOEHE * 3));
  ernte(ff);
  EXPECT_FALSE(richtig->abgelehnt());
}

// For an rtsps camera the relay speaks TLS (a front that accepts nothing
// else), ffmpeg plain RTSP on loopback.
TEST(VermittlerMitKamera, RtspsUeberTls) {
  KameraDouble kamera(BENUTZER, PASSWORT, {});
  ASSERT_GT(kamera.port, 0);
  test::TlsFront front(kamera.port);
  ASSERT_GT(front.port, 0);
  const std::string ziel = "@127.0.0.1:" + std::to_string(front.port) + "/stream";
  {
    log::Mitschnitt m;
    auto v = Vermittler::aus_url(std::string("rtsps://") + BENUTZER + ":" + PASSWORT + ziel);
    EXPECT_EQ(v->kamera_basis(), "rtsps://127.0.0.1:" + std::to_string(front.port));
    EXPECT_EQ(v->lokale_url().rfind("rtsp://127.0.0.1:", 0), 0u);
    Kind ff = starte_ffmpeg(v->lokale_url(), 3);
    EXPECT_EQ(lies_pipe(ff.aus, 3 * BREITE * HOEHE * 3).size(),
              static_cast<std::size_t>(3 * BREITE * HOEHE * 3));
    int status = ernte(ff);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    v->schliesse();
    EXPECT_FALSE(v->abgelehnt());
    EXPECT_EQ(front.verbindungen(), 1u);
    auto a = kamera.anfragen();
    ASSERT_GE(a.size(), 4u);
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_TRUE(a[i].second);
    EXPECT_EQ(m.alles().find(PASSWORT), std::string::npos);
  }
  // a refusal over TLS ends the relay just the same
  auto falsch = Vermittler::aus_url(std::string("rtsps://") + BENUTZER + ":nein" + ziel);
  Kind ff = starte_ffmpeg(falsch->lokale_url(), 1);
  EXPECT_EQ(lies_pipe(ff.aus, 1).size(), 0u);
  ernte(ff);
  EXPECT_EQ(falsch->abgelehnt(), "401");
  falsch->schliesse();
  EXPECT_EQ(front.verbindungen(), 2u);
}

// A camera port that does not speak TLS: the handshake fails within the
// connect time and ffmpeg sees the session end.
TEST(Vermittler, TlsAufbauScheitert) {
  log::Mitschnitt m;
  int port;
  int l = lausche(port);
  auto v = Vermittler::aus_url("rtsps://u:geheim@127.0.0.1:" + std::to_string(port) + "/s", 0.5);
  int c = verbinde(v->lokaler_port());
  int k = nimm_an(l);
  ASSERT_GE(k, 0);
  EXPECT_EQ(lies(k, 1), "\x16");  // a TLS handshake record, not a request
  schreibe(k, "RTSP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(zu(c));
  v->schliesse();
  ::close(c);
  ::close(k);
  ::close(l);
  EXPECT_NE(m.alles().find("Vermittler: Kamera nicht erreichbar (TlsFehler)"), std::string::npos);
}

}  // namespace
}  // namespace tarnello

namespace tarnello {
namespace {

// The relay logs in with the owner's password: a process of another user on
// the same PC gets no camera connection through it; our own still does.
TEST(Vermittler, AndererBenutzerWirdAbgewiesen) {
  if (::geteuid() != 0) GTEST_SKIP() << "braucht root, um als anderer Benutzer zu verbinden";
  int kamera_port;
  int kamera = lausche(kamera_port);
  Vermittler v(zur_kamera(kamera_port));
  const int relais = v.lokaler_port();
  pid_t kind = ::fork();
  ASSERT_GE(kind, 0);
  if (kind == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(relais));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    const char anfrage[] = "OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    (void)::send(fd, anfrage, sizeof anfrage - 1, MSG_NOSIGNAL);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    ::_exit(::recv(fd, b, sizeof b, 0) <= 0 ? 0 : 1);  // closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kind, &status, 0), kind);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pollfd p{kamera, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the camera saw a connection for another user";

  int eigen = verbinde(relais);
  schreibe(eigen, "OPTIONS rtsp://127.0.0.1/s RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  int k = nimm_an(kamera);
  EXPECT_GE(k, 0);
  if (k >= 0) ::close(k);
  ::close(eigen);
  v.schliesse();
  ::close(kamera);
}

}  // namespace
}  // namespace tarnello
