/*
 * Turns received bytes into RTSP units. naechste() drops what the last call consumed, has fuelle()
 * receive until enough unread bytes are buffered, and cuts the unit off with nimm(). A leading '$'
 * marks an interleaved frame; anything else is read as a head whose Content-Length gives the body
 * size. These steps share puffer_ and pos_, the offset of the first unread byte.
 */
#include "overlay/rtsp_leser.h"

#include <algorithm>

#include "overlay/rtsp_kopfzeilen.h"

namespace tarnello {

namespace {

constexpr std::size_t EMPFANG = 65536;

using rtsp_kopf::je_zeile;
using rtsp_kopf::ziffer;
using rtsp_kopf::ziffern_nach;

}  // namespace

namespace detail {

std::string erste_zeile(std::string_view kopf) {
  return std::string(kopf.substr(0, kopf.find("\r\n")));
}

std::optional<std::string> lies_cseq(std::string_view kopf) {
  std::optional<std::string> r;
  je_zeile(kopf, [&](std::size_t a, std::size_t) {
    if (r) return;
    if (auto z = ziffern_nach(kopf, a, "cseq:")) r = std::string(kopf.substr(z->first, z->second));
  });
  return r;
}

// Reads the second word of the first line: "RTSP/1.0 401 Unauthorized" gives 401. A word that is
// not all digits, such as the address in a request line, gives 0.
int lies_status(std::string_view kopf) {
  std::string z = erste_zeile(kopf);
  std::size_t a = z.find(' ');
  if (a == std::string::npos) return 0;
  std::size_t e = z.find(' ', a + 1);
  std::string_view wort = std::string_view(z).substr(a + 1, e == std::string::npos ? std::string::npos : e - a - 1);
  // Nine digits at most keep the sum below within an int.
  if (wort.empty() || wort.size() > 9) return 0;
  int r = 0;
  for (char c : wort) {
    if (!ziffer(c)) return 0;
    r = r * 10 + (c - '0');
  }
  return r;
}

std::optional<std::size_t> lies_inhaltslaenge(std::string_view kopf) {
  std::optional<std::size_t> r;
  je_zeile(kopf, [&](std::size_t a, std::size_t) {
    if (r) return;
    if (auto z = ziffern_nach(kopf, a, "content-length:")) {
      std::size_t n = 0;
      for (char c : kopf.substr(z->first, z->second)) {
        // saturate: any run beyond the limit stays beyond it
        n = n > RUMPF_MAX * 10 ? n : n * 10 + static_cast<std::size_t>(c - '0');
      }
      r = n;
    }
  });
  return r;
}

bool Leser::fuelle(std::size_t bis) {
  while (offen() < bis) {
    std::size_t alt = puffer_.size();
    puffer_.resize(alt + EMPFANG);
    long r = quelle_(puffer_.data() + alt, EMPFANG);
    // A closed peer leaves grund_ empty, even in the middle of a unit; only a negative result
    // counts as a defect.
    if (r <= 0) {
      puffer_.resize(alt);
      if (r < 0) grund_ = "Empfangsfehler";
      return false;
    }
    puffer_.resize(alt + static_cast<std::size_t>(std::min<long>(r, EMPFANG)));
  }
  return true;
}

// fuelle() must have buffered n bytes before: substr would merely shorten the text, but pos_ would
// still move by n.
std::string Leser::nimm(std::size_t n) {
  std::string r = puffer_.substr(pos_, n);
  pos_ += n;
  return r;
}

std::optional<Nachricht> Leser::naechste() {
  grund_.clear();
  if (pos_ > 0) {
    puffer_.erase(0, pos_);
    pos_ = 0;
  }
  if (!fuelle(1)) return std::nullopt;
  Nachricht n;
  if (puffer_[pos_] == '$') {
    if (!fuelle(4)) return std::nullopt;
    // Bytes 2 and 3 hold the payload length, high byte first: 0x01 0x02 gives 4 + 256 + 2 = 262.
    // Without the casts, bytes above 0x7f could count as negative.
    std::size_t laenge = 4 + (static_cast<unsigned char>(puffer_[pos_ + 2]) << 8) +
                         static_cast<unsigned char>(puffer_[pos_ + 3]);
    if (!fuelle(laenge)) return std::nullopt;
    n.rahmen = nimm(laenge);
    return n;
  }
  std::size_t such = pos_;
  std::size_t ende;
  while (true) {
    ende = puffer_.find("\r\n\r\n", such);
    if (ende != std::string::npos) break;
    if (offen() > KOPF_MAX) {
      grund_ = "RTSP-Kopf zu lang";
      return std::nullopt;
    }
    // Steps back three bytes, since the end mark may be split between receives, such as "\r\n\r"
    // now and "\n" next.
    such = puffer_.size() >= pos_ + 3 ? puffer_.size() - 3 : pos_;
    if (!fuelle(offen() + 1)) return std::nullopt;
  }
  std::size_t kopf_laenge = ende + 4 - pos_;
  // The limit holds however the bytes were cut into receives: a head whose end
  // lies beyond KOPF_MAX is refused even when it arrived in one piece.
  if (kopf_laenge > KOPF_MAX) {
    grund_ = "RTSP-Kopf zu lang";
    return std::nullopt;
  }
  std::string_view kopf(puffer_.data() + pos_, kopf_laenge);
  std::size_t rumpf = lies_inhaltslaenge(kopf).value_or(0);
  if (rumpf > RUMPF_MAX) {
    grund_ = "RTSP-Rumpf zu lang";
    return std::nullopt;
  }
  // This may reallocate puffer_ and leave the view kopf dangling, so only the two lengths are used
  // from here on.
  if (!fuelle(kopf_laenge + rumpf)) return std::nullopt;
  n.kopf = nimm(kopf_laenge);
  n.rumpf = nimm(rumpf);
  return n;
}

}  // namespace detail

}  // namespace tarnello
