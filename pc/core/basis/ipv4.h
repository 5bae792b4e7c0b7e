#pragma once
// IPv4 addresses: the one reading of dotted-quad text, its written form, and
// the classifications and network rules the modules decide by. Addresses are
// host-order numbers (127.0.0.1 is 0x7F000001).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnello::ipv4 {

// Four decimal numbers 0..255 joined by dots, nothing else: no leading zero
// (a lone 0 is fine), no sign, no white space, no hex or octal, no shortened
// forms. The text comes from outside (forms, packets, devices): absent when
// it is anything else.
std::optional<std::uint32_t> lies(std::string_view text);
inline bool gueltig(std::string_view text) { return lies(text).has_value(); }

// The dotted-quad text, which lies() reads back to the same number.
std::string text(std::uint32_t adresse);

// The mask of a prefix length (0..32; longer counts as 32).
std::uint32_t maske(int praefix);
// Whether `adresse` lies in the network `netz`/`praefix`.
bool im_netz(std::uint32_t adresse, std::uint32_t netz, int praefix);

bool ist_unbestimmt(std::uint32_t a);  // 0.0.0.0
bool ist_null_netz(std::uint32_t a);   // 0.0.0.0/8, "this network"
bool ist_loopback(std::uint32_t a);    // 127.0.0.0/8
bool ist_link_local(std::uint32_t a);  // 169.254.0.0/16
bool ist_multicast(std::uint32_t a);   // 224.0.0.0/4
bool ist_rundruf(std::uint32_t a);     // 255.255.255.255
bool ist_privat(std::uint32_t a);      // 10/8, 172.16/12, 192.168/16
// In an IANA special-purpose block that is not globally reachable (the
// private ones, loopback, link-local, documentation, benchmarking, 240/4 with
// the broadcast address); the shared address space 100.64/10 is left out,
// since a carrier's network is no household's.
bool nicht_global(std::uint32_t a);

// One network of an interface.
struct Netz {
  std::uint32_t adresse = 0;  // any address in it (the interface's own)
  int praefix = 0;
};
// Whether `a` can be one host of `netz`: inside it, and neither its network
// nor its broadcast address (those exist from /30 down), nor multicast,
// 0.0.0.0 or the all-ones broadcast; what a device may name as its own.
bool host_in(std::uint32_t a, const Netz& netz);

// The networks of this machine's interface that has the address `eigene`
// (every network on that interface); absent: of every interface but
// loopback. Empty when the system cannot list them.
std::vector<Netz> lokale_netze(std::optional<std::uint32_t> eigene);

// The addresses of `kandidaten` that can stand for this machine in its
// networks: valid, not in 0/8, loopback or link-local; order kept, each once.
std::vector<std::string> nur_eigene(const std::vector<std::string>& kandidaten);

// The hosts of the /24 network of each of `eigene` (last octet 1..254,
// ascending, network by network in the given order), without any of `eigene`
// and without repeats: what a scan of the own networks tries.
std::vector<std::uint32_t> nachbarn_24(const std::vector<std::uint32_t>& eigene);

// This machine's own addresses as nur_eigene() keeps them, in the order the
// system lists its interfaces. Never fails: when the system cannot list
// them, the list is empty.
std::vector<std::string> lokale();

}  // namespace tarnello::ipv4
