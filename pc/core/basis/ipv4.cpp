#include "core/basis/ipv4.h"

#include <algorithm>
#include <set>

#include "core/basis/log.h"
#include "core/system/lokale_adressen.h"

namespace tarnello::ipv4 {
namespace {

constexpr std::uint32_t zahl(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

std::optional<std::uint32_t> lies(std::string_view t) {
  std::uint32_t aus = 0;
  std::size_t i = 0;
  for (int teil = 0; teil < 4; ++teil) {
    if (teil > 0) {
      if (i >= t.size() || t[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t anfang = i;
    unsigned wert = 0;
    // At most three digits are read, so the value cannot run past its type.
    while (i < t.size() && i - anfang < 3 && t[i] >= '0' && t[i] <= '9') wert = wert * 10 + unsigned(t[i++] - '0');
    const std::size_t laenge = i - anfang;
    if (laenge == 0 || wert > 255 || (laenge > 1 && t[anfang] == '0')) return std::nullopt;
    aus = (aus << 8) | wert;
  }
  if (i != t.size()) return std::nullopt;
  return aus;
}

std::string text(std::uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' + std::to_string((a >> 8) & 0xFF) +
         '.' + std::to_string(a & 0xFF);
}

std::uint32_t maske(int praefix) {
  if (praefix <= 0) return 0;
  if (praefix >= 32) return ~std::uint32_t{0};
  return ~std::uint32_t{0} << (32 - praefix);
}

bool im_netz(std::uint32_t adresse, std::uint32_t netz, int praefix) {
  const std::uint32_t m = maske(praefix);
  return (adresse & m) == (netz & m);
}

bool ist_unbestimmt(std::uint32_t a) { return a == 0; }
bool ist_null_netz(std::uint32_t a) { return im_netz(a, 0, 8); }
bool ist_loopback(std::uint32_t a) { return im_netz(a, zahl(127, 0, 0, 0), 8); }
bool ist_link_local(std::uint32_t a) { return im_netz(a, zahl(169, 254, 0, 0), 16); }

bool ist_multicast(std::uint32_t a) { return im_netz(a, zahl(224, 0, 0, 0), 4); }
bool ist_rundruf(std::uint32_t a) { return a == ~std::uint32_t{0}; }

bool host_in(std::uint32_t a, const Netz& netz) {
  if (ist_unbestimmt(a) || ist_rundruf(a) || ist_multicast(a) || !im_netz(a, netz.adresse, netz.praefix)) return false;
  if (netz.praefix > 30) return true;
  const std::uint32_t m = maske(netz.praefix);
  return (a & ~m) != 0 && (a & ~m) != ~m;
}

bool ist_privat(std::uint32_t a) {
  return im_netz(a, zahl(10, 0, 0, 0), 8) || im_netz(a, zahl(172, 16, 0, 0), 12) ||
         im_netz(a, zahl(192, 168, 0, 0), 16);
}

bool nicht_global(std::uint32_t a) {
  struct Block {
    std::uint32_t netz;
    int praefix;
  };
  static constexpr Block BLOECKE[] = {
      {zahl(0, 0, 0, 0), 8},       {zahl(127, 0, 0, 0), 8},     {zahl(169, 254, 0, 0), 16},
      {zahl(192, 0, 0, 0), 24},    {zahl(192, 0, 2, 0), 24},    {zahl(198, 18, 0, 0), 15},
      {zahl(198, 51, 100, 0), 24}, {zahl(203, 0, 113, 0), 24},  {zahl(240, 0, 0, 0), 4},
  };
  // Globally reachable inside 192.0.0.0/24.
  if (a == zahl(192, 0, 0, 9) || a == zahl(192, 0, 0, 10)) return false;
  if (ist_privat(a)) return true;
  return std::any_of(std::begin(BLOECKE), std::end(BLOECKE),
                     [a](const Block& b) { return im_netz(a, b.netz, b.praefix); });
}

std::vector<std::string> nur_eigene(const std::vector<std::string>& kandidaten) {
  std::vector<std::string> aus;
  for (const auto& k : kandidaten) {
    const auto a = lies(k);
    if (!a || ist_null_netz(*a) || ist_loopback(*a) || ist_link_local(*a)) continue;
    if (std::find(aus.begin(), aus.end(), k) == aus.end()) aus.push_back(k);
  }
  return aus;
}

std::vector<std::uint32_t> nachbarn_24(const std::vector<std::uint32_t>& eigene) {
  const std::set<std::uint32_t> selbst(eigene.begin(), eigene.end());
  std::set<std::uint32_t> gelistet;
  std::vector<std::uint32_t> aus;
  for (const std::uint32_t a : eigene) {
    const std::uint32_t netz = a & maske(24);
    for (std::uint32_t host = 1; host <= 254; ++host) {
      const std::uint32_t ziel = netz | host;
      // Every own address is left out, not only the one whose network this is.
      if (selbst.count(ziel) || !gelistet.insert(ziel).second) continue;
      aus.push_back(ziel);
    }
  }
  return aus;
}

std::vector<Netz> lokale_netze(std::optional<std::uint32_t> eigene) {
  const auto liste = sys::lokale_adressen();
  if (!liste) return {};
  std::optional<std::string> name;
  if (eigene) {
    for (const auto& a : *liste)
      if (a.adresse == *eigene) name = a.schnittstelle;
    if (!name) return {};
  }
  std::vector<Netz> netze;
  for (const auto& a : *liste) {
    if (name ? a.schnittstelle != *name : ist_loopback(a.adresse)) continue;
    netze.push_back({a.adresse, a.praefix});
  }
  return netze;
}

std::vector<std::string> lokale() {
  const auto liste = sys::lokale_adressen();
  if (!liste) {
    log::debug("tarnello", "Adressliste nicht lesbar");
    return {};
  }
  std::vector<std::string> alle;
  alle.reserve(liste->size());
  for (const auto& a : *liste) alle.push_back(text(a.adresse));
  return nur_eigene(alle);
}

}  // namespace tarnello::ipv4
