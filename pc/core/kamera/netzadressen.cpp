/*
 * Gathers the computer's IPv4 addresses from a host name lookup and, on Linux, from the output of
 * the ip program, then passes both lists through one filter. The lookup comes first, so its
 * addresses lead the result. A source that fails adds nothing and does not stop the other, which
 * means the result can be empty.
 */
#include "core/kamera/netzadressen.h"

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/basis/log.h"
#include "core/basis/programm.h"

namespace tarnello {
namespace {

constexpr std::string_view L = "tarnello.kamera";

// Text of a dotted IPv4 address exactly as inet_pton reads it, else empty.
std::string als_ipv4(std::string_view t) {
  if (t.empty() || t.size() > 15) return {};
  const std::string s(t);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return {};
  return s;
}

std::vector<std::string> aus_namensaufloesung() {
  std::vector<std::string> aus;
  // The array starts zeroed and gethostname gets one byte less, so the name stays terminated even
  // when it is cut.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return aus;
  addrinfo hinweis{};
  hinweis.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hinweis.ai_socktype = SOCK_DGRAM;
  addrinfo* liste = nullptr;
  if (::getaddrinfo(name.data(), nullptr, &hinweis, &liste) != 0) return aus;
  for (addrinfo* p = liste; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || !p->ai_addr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) aus.emplace_back(text);
  }
  ::freeaddrinfo(liste);
  return aus;
}

}  // namespace

namespace detail {

std::vector<std::string> ipv4_aus_ip_ausgabe(std::string_view ausgabe) {
  std::vector<std::string> aus;
  // The trailing space keeps "inet6 " from matching.
  constexpr std::string_view MARKE = "inet ";
  for (std::size_t pos = 0; (pos = ausgabe.find(MARKE, pos)) != std::string_view::npos;) {
    pos += MARKE.size();
    std::size_t ende = pos;
    while (ende < ausgabe.size() && ende - pos < 16 &&
           ((ausgabe[ende] >= '0' && ausgabe[ende] <= '9') || ausgabe[ende] == '.'))
      ++ende;
    if (auto ip = als_ipv4(ausgabe.substr(pos, ende - pos)); !ip.empty()) aus.push_back(std::move(ip));
  }
  return aus;
}

std::vector<std::string> nur_eigene_ipv4(const std::vector<std::string>& kandidaten) {
  std::vector<std::string> aus;
  for (const auto& k : kandidaten) {
    const std::string ip = als_ipv4(k);
    if (ip.empty() || ip.rfind("127.", 0) == 0 || ip.rfind("169.254.", 0) == 0 || ip.rfind("0.", 0) == 0)
      continue;
    // Both sources can report the same address; the first occurrence sets its place.
    if (std::find(aus.begin(), aus.end(), ip) == aus.end()) aus.push_back(ip);
  }
  return aus;
}

}  // namespace detail

std::vector<std::string> lokale_ipv4() {
  std::vector<std::string> alle;
  try {
    alle = aus_namensaufloesung();
  } catch (...) {
    log::verschluckt(log::Stufe::debug, L, "Eigener Rechnername nicht aufloesbar");
  }
#ifdef __linux__
  try {
    const ProgrammLauf l = fuehre_programm_aus({"ip", "-4", "-o", "addr"}, IP_PROGRAMM_FRIST_S);
    if (l.code == 0)
      for (auto& ip : detail::ipv4_aus_ip_ausgabe(l.ausgabe)) alle.push_back(std::move(ip));
  } catch (...) {
    log::verschluckt(log::Stufe::debug, L, "Adressliste nicht lesbar");
  }
#endif
  return detail::nur_eigene_ipv4(alle);
}

}  // namespace tarnello
