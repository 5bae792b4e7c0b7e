#pragma once
// Camera search by WS-Discovery (the April 2005 version ONVIF uses): Probe
// messages to the discovery group on every own IPv4 interface, ProbeMatch
// answers collected for a few seconds. It only probes and never announces
// itself. Answers come from any device in the network: every value taken
// from them is bounded and cleaned, and no answer makes the search fail.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/basis/ipv4.h"

namespace tarnello {

// Where the Probes go.
struct Suchziel {
  std::string ip;
  std::uint16_t port = 0;
};
// The WS-Discovery multicast group and port.
inline const Suchziel ZIEL{"239.255.255.250", 3702};

inline constexpr double SUCHE_S = 4.0;

// One camera found.
struct Fund {
  std::string ip;
  std::vector<std::string> xaddrs;  // service addresses, in order, without duplicates
  std::vector<std::string> scopes;  // scope URIs, in order, without duplicates
  std::optional<std::string> name;
  std::optional<std::string> hardware;
  bool operator==(const Fund&) const = default;
};

// Probes on `schnittstelle` if given, else on every address of
// `schnittstellen`, else on every address of ipv4::lokale(); with none of
// them, one search without a chosen interface. One thread and socket per
// interface, `timeout_s` long; the finds merged by IP in interface order.
// Never fails: a socket error only empties that interface's result.
std::vector<Fund> suche(double timeout_s = SUCHE_S, std::optional<std::string> schnittstelle = std::nullopt,
                        const Suchziel& ziel = ZIEL,
                        std::optional<std::vector<std::string>> schnittstellen = std::nullopt);

namespace detail {

inline constexpr std::size_t MAX_TEXT = 4096;   // characters taken from one element's text
inline constexpr std::size_t MAX_FELD = 64;     // characters of a name or hardware name
inline constexpr std::size_t MAX_FUNDE = 256;   // cameras one search returns
inline constexpr double NACHPROBE_S = 0.5;      // the untyped Probe after the typed one

// One search on one interface (absent: the system's choice), the body of
// each of suche's threads. `bei_fund`, when set, sees every find as it is
// parsed (for measurements), on the calling thread.
std::vector<Fund> suche_auf(const std::optional<std::string>& schnittstelle, const Suchziel& ziel,
                            double timeout_s, const std::function<void(const Fund&)>& bei_fund = {});

// The Probe message; typed: asks only for ONVIF video transmitters.
std::string probe(bool typisiert, std::string_view message_id);
// "uuid:" and a new random UUID.
std::string neue_message_id();

// Where a datagram came in: what an answer is checked against.
struct Empfang {
  std::string absender;                 // the source's IPv4 text
  std::set<std::string> probe_ids;      // the MessageIDs of the Probes sent from here
  std::vector<ipv4::Netz> netze;        // the networks of the receiving interface
};

// The finds of one datagram, in the order of its ProbeMatch elements; empty
// when nothing in it is usable or when its RelatesTo answers none of our
// Probes (anyone in the network can send a datagram to the port). A find's
// IP is the first XAddrs IPv4 address that is a host of one of the
// receiving networks, else the sender's: a device's list may name addresses
// it is not reachable at from here.
std::vector<Fund> parse_antwort(std::string_view datagramm, const Empfang& empfang);
// The cleaned value of an ONVIF scope "onvif://www.onvif.org/<art>/<value>"
// (art "name" or "hardware"); absent when it is another scope or empty.
std::optional<std::string> scope_wert(std::string_view scope, std::string_view art);

// Finds by IP in the order of their first answer; a find of a new IP that
// names a service address already held is that find's device seen from
// another network and joins it. A new IP is taken only
// while fewer than MAX_FUNDE are held; for a known one the new service
// addresses and scopes are appended and name and hardware filled where
// still absent. Each list of a find grows only while its characters stay
// within MAX_TEXT (what one answer can carry), so answers repeated with
// ever new entries cannot grow it without end.
class Fundkarte {
 public:
  void fuege_ein(Fund f);
  const std::vector<Fund>& funde() const { return funde_; }
  std::vector<Fund> nimm() { return std::move(funde_); }

 private:
  struct Gesehen {
    std::set<std::string> xaddrs, scopes;
    std::size_t xaddrs_zeichen = 0, scopes_zeichen = 0;
  };
  std::vector<Fund> funde_;
  std::vector<Gesehen> gesehen_;
  std::map<std::string, std::size_t> index_;
  std::map<std::string, std::size_t> nach_xaddr_;
};

}  // namespace detail

}  // namespace tarnello
