#pragma once
// The RTSP message reader: cuts a byte stream from either side of the relay
// into interleaved frames and heads with their bodies, within fixed bounds,
// and reads the few header fields the relay needs.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnello {

inline constexpr std::size_t KOPF_MAX = 65536;
inline constexpr std::size_t RUMPF_MAX = 1048576;

namespace detail {

// One unit read from a socket: an interleaved frame, or a head and its body.
struct Nachricht {
  std::optional<std::string> rahmen;
  std::string kopf;
  std::string rumpf;
};

// Cuts a byte stream into RTSP units. The source works like recv(): bytes
// read, 0 when the peer closed, negative on an error. Never throws; memory is
// bounded by KOPF_MAX plus one receive for heads and RUMPF_MAX for bodies.
class Leser {
 public:
  using Quelle = std::function<long(char*, std::size_t)>;
  explicit Leser(Quelle quelle) : quelle_(std::move(quelle)) {}
  // The next unit; absent at the end of the stream or on a defect (then
  // grund() names it: "RTSP-Kopf zu lang", "RTSP-Rumpf zu lang", "Empfangsfehler").
  std::optional<Nachricht> naechste();
  const std::string& grund() const { return grund_; }

 private:
  bool fuelle(std::size_t bis);  // until that many unread bytes are buffered
  std::size_t offen() const { return puffer_.size() - pos_; }
  std::string nimm(std::size_t n);
  Quelle quelle_;
  std::string puffer_;
  std::size_t pos_ = 0;
  std::string grund_;
};

// Header reading helpers, all linear scans over the head text.
std::string erste_zeile(std::string_view kopf);
std::optional<std::string> lies_cseq(std::string_view kopf);
int lies_status(std::string_view kopf);
std::optional<std::size_t> lies_inhaltslaenge(std::string_view kopf);

}  // namespace detail

}  // namespace tarnello
