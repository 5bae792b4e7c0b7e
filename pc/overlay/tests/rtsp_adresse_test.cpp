/*
 * Checks the address rewriting between a camera and the relay's local port 9000 in both
 * directions. Camera addresses in heads and SDP bodies must become local ones, and local addresses
 * in requests must become the camera's base address again. Much of the input is near misses that
 * have to pass through unchanged, because a plain prefix replacement would damage them.
 */
#include "overlay/rtsp_adresse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnello {
namespace {

TEST(Umschreiber, KameraAdressenNachLokal) {
  struct Fall {
    int port;
    std::string ein, aus;
  };
  // The near misses share a prefix with the camera's address: host .100 starts with .10, and port
  // 5540 starts with 554. An address without a port means 554, so it matches the camera on 554 but
  // not the one on 8554.
  const std::vector<Fall> faelle = {
      {554, "rtsp://192.168.1.10/stream", "rtsp://127.0.0.1:9000/stream"},
      {554, "RTSP://192.168.1.10:554/stream", "rtsp://127.0.0.1:9000/stream"},
      {554, "rtsp://192.168.1.100/", "rtsp://192.168.1.100/"},
      {554, "rtsp://192.168.1.10:5540/", "rtsp://192.168.1.10:5540/"},
      {554, "rtsp://192.168.1.10.evil/", "rtsp://192.168.1.10.evil/"},
      {554, "a rtsp://192.168.1.10 b rtsp://192.168.1.10:554", "a rtsp://127.0.0.1:9000 b rtsp://127.0.0.1:9000"},
      {8554, "rtsp://192.168.1.10:8554/s", "rtsp://127.0.0.1:9000/s"},
      {8554, "rtsp://192.168.1.10/s", "rtsp://192.168.1.10/s"},
      {8554, "rtsp://192.168.1.10:554/s", "rtsp://192.168.1.10:554/s"},
      {8554, "rtsp://192.168.1.10:85540/s", "rtsp://192.168.1.10:85540/s"},
  };
  for (const auto& f : faelle) {
    Umschreiber u("rtsp://192.168.1.10", "192.168.1.10", f.port, 9000);
    EXPECT_EQ(u.ersetze_kamera(f.ein), f.aus) << f.ein;
  }
  // rtsps cameras: their own scheme, 322 as the port an address without one means
  Umschreiber s("rtsps://cam", "cam", 322, 9000, "rtsps");
  // Both the scheme and the port must fit: plain rtsp to the same host stays, and so does rtsps on
  // 554.
  EXPECT_EQ(s.ersetze_kamera("RTSPS://cam/a rtsps://cam:322/b rtsp://cam/c rtsps://cam:554/d"),
            "rtsp://127.0.0.1:9000/a rtsp://127.0.0.1:9000/b rtsp://cam/c rtsps://cam:554/d");
  EXPECT_EQ(s.ersetze_lokal("rtsp://127.0.0.1:9000/a"), "rtsps://cam/a");
  Umschreiber v6("rtsp://[fe80::1]", "fe80::1", 554, 9000);
  // The host is given without brackets, yet must match the bracketed form in any letter case.
  EXPECT_EQ(v6.ersetze_kamera("rtsp://[FE80::1]:554/x"), "rtsp://127.0.0.1:9000/x");
}

TEST(Umschreiber, LokalZurKamera) {
  Umschreiber u("rtsp://Cam.local:554", "cam.local", 554, 9000);
  // Both Authorization lines disappear whatever their letter case, while the query and the other
  // headers survive. The base address keeps its capital C although the host is given in lower
  // case.
  EXPECT_EQ(u.zur_kamera("DESCRIBE RTSP://127.0.0.1:9000/s?x=1 RTSP/1.0\r\nCSeq: 2\r\n"
                         "authorization: Basic Zm9vOmJhcg==\r\nAccept: application/sdp\r\n"
                         "Authorization: Digest x\r\n\r\n"),
            "DESCRIBE rtsp://Cam.local:554/s?x=1 RTSP/1.0\r\nCSeq: 2\r\n"
            "Accept: application/sdp\r\n\r\n");
  // Port 90001 merely begins with 9000 and must not be taken for the relay.
  EXPECT_EQ(u.ersetze_lokal("rtsp://127.0.0.1:90001/ rtsp://127.0.0.1:9000"),
            "rtsp://127.0.0.1:90001/ rtsp://Cam.local:554");
}

TEST(Umschreiber, SdpRumpfUndInhaltslaenge) {
  Umschreiber u("rtsp://192.168.1.10:554", "192.168.1.10", 554, 9000);
  std::string rumpf = "v=0\r\na=control:rtsp://192.168.1.10:554/stream/trackID=1\r\n";
  std::string kopf = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://192.168.1.10/stream/\r\n"
                     "content-length:\t" + std::to_string(rumpf.size()) + "\r\n\r\n";
  // The local address is two characters shorter than the camera's with its port, so the body
  // shrinks from 57 to 55 bytes and the length in the head has to follow.
  u.nach_lokal(kopf, rumpf);
  EXPECT_EQ(rumpf, "v=0\r\na=control:rtsp://127.0.0.1:9000/stream/trackID=1\r\n");
  // rumpf is already rewritten here, so its size is the new length. The header's lower-case name
  // and its tab must stay.
  EXPECT_EQ(kopf, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://127.0.0.1:9000/stream/\r\n"
                  "content-length:\t" + std::to_string(rumpf.size()) + "\r\n\r\n");
  // a body without camera addresses keeps its length text, even a wrong one
  std::string k2 = "RTSP/1.0 200 OK\r\nContent-Length: 0099\r\n\r\n", r2 = "v=0\r\n";
  u.nach_lokal(k2, r2);
  EXPECT_EQ(k2, "RTSP/1.0 200 OK\r\nContent-Length: 0099\r\n\r\n");
}

}  // namespace
}  // namespace tarnello
