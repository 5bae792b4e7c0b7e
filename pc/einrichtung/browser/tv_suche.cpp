#include "einrichtung/browser/tv_suche.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/basis/faden.h"
#include "core/basis/log.h"
#include "core/basis/ipv4.h"
#include "core/basis/utf8.h"
#include "core/system/netz.h"

namespace tarnello {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr std::string_view L = "tarnello.setup";

// One connection attempt: true when the port accepted within the time.
// Nothing is sent; the connection is closed at once.
bool nimmt_an(uint32_t ziel, int port, double timeout_s) {
  const sys::Ergebnis<sys::Socket> s = sys::Socket::tcp(sys::Adresse::Familie::v4, sys::Modus::nicht_blockierend);
  return s && s.wert.verbinde(sys::Adresse::v4(ziel, static_cast<uint16_t>(port)), timeout_s);
}

ojson als_ojson(const json& j) { return ojson::parse(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

}  // namespace

// ---------------------------------------------------------------- scan

namespace detail {

std::vector<std::string> scan_ziele(const std::vector<std::string>& lokale_ips) {
  std::vector<uint32_t> eigene;
  for (const auto& ip : lokale_ips)
    if (const auto w = ipv4::lies(ip)) eigene.push_back(*w);
  std::vector<std::string> ziele;
  for (const uint32_t ziel : ipv4::nachbarn_24(eigene)) ziele.push_back(ipv4::text(ziel));
  return ziele;
}

bool nicht_global(std::string_view ip) {
  const auto w = ipv4::lies(ip);
  return w && ipv4::nicht_global(*w);
}

}  // namespace detail

void tcp_scan(const std::vector<std::string>& lokale_ips, const MeldeFund& melde_fund, const Stoppsignal& halt,
              int port, int parallel, double timeout_s) {
  const std::vector<std::string> ziele = detail::scan_ziele(lokale_ips);
  std::vector<uint32_t> zahlen;
  for (const auto& z : ziele) zahlen.push_back(*ipv4::lies(z));
  std::atomic<std::size_t> naechstes{0};
  auto arbeiter = [&] {
    setze_fadenname("geraete-scan");
    for (std::size_t i; (i = naechstes.fetch_add(1)) < zahlen.size();) {
      if (halt.gesetzt()) continue;  // the page went away: the rest is skipped
      if (!nimmt_an(zahlen[i], port, timeout_s)) continue;
      try {
        melde_fund(ziele[i]);
      } catch (...) {
        log::verschluckt(log::Stufe::warnung, L, "Fund nicht gemeldet");
      }
    }
  };
  const std::size_t anzahl = std::min<std::size_t>(static_cast<std::size_t>(std::max(parallel, 1)), zahlen.size());
  std::vector<std::thread> faeden;
  faeden.reserve(anzahl);
  try {
    for (std::size_t i = 0; i < anzahl; ++i) faeden.emplace_back(arbeiter);
  } catch (...) {
    // Threads that did start finish the targets; the scan still counts as broken off.
    for (auto& f : faeden) f.join();
    throw;
  }
  for (auto& f : faeden) f.join();
}

std::vector<std::string> eigene_netze(const LokaleIps& lokale_ips) {
  std::vector<std::string> alle = lokale_ips ? lokale_ips() : ipv4::lokale();
  std::vector<std::string> r;
  for (const auto& ip : alle) {
    const auto w = ipv4::lies(ip);
    if (!w || ipv4::ist_null_netz(*w) || ipv4::ist_loopback(*w) || ipv4::ist_link_local(*w)) continue;
    if (ipv4::nicht_global(*w) && std::find(r.begin(), r.end(), ip) == r.end()) r.push_back(ip);
  }
  return r;
}

// ---------------------------------------------------------------- model names

namespace {

// One property's text from the device: whatever bytes it sent.
std::string modell_teil(std::string_view roh) {
  const auto zeichen = utf8::dekodiere(utf8::repariere(roh));
  std::u32string aus;
  bool luecke = false;
  for (const char32_t c : zeichen ? *zeichen : std::u32string()) {
    const bool leer = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0xA0;
    if (leer) {
      luecke = !aus.empty();
      continue;
    }
    // controls (C0, DEL, C1), invisible and direction marks, and what stood for invalid bytes
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD || utf8::ist_formatzeichen(c)) continue;
    if (luecke) aus.push_back(U' ');
    luecke = false;
    aus.push_back(c);
  }
  return utf8::kodiere(aus);
}

bool beginnt_mit(std::string_view text, std::string_view anfang) {
  if (anfang.size() > text.size()) return false;
  for (std::size_t i = 0; i < anfang.size(); ++i) {
    auto klein = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (klein(text[i]) != klein(anfang[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> geraete_modell(std::string_view hersteller, std::string_view modell) {
  const std::string h = modell_teil(hersteller.substr(0, 4096));
  const std::string m = modell_teil(modell.substr(0, 4096));
  std::string text = m.empty() || h.empty() || beginnt_mit(m, h) ? (m.empty() ? h : m) : h + " " + m;
  text = utf8::kuerze(text, MODELL_MAX_ZEICHEN);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------- search

void geraete_suche(const TvSuche& suche, const BekannteGeraete& bekannte_geraete, const Stoppsignal& ende,
                   const LauscherQuelle& lauscher, const Emit& emit, Stoppsignal& halt) {
  const double start = suche.uhr();
  const ojson bekannt = bekannte_geraete.bekannte();
  std::mutex lock;  // the workers report in parallel
  std::set<std::string> gemeldet;
  const MeldeFund melde = [&](const std::string& ip) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (!gemeldet.insert(ip).second) return;
    }
    ojson name = nullptr;
    ojson modell = nullptr;
    const auto it = bekannt.find(ip);
    if (it != bekannt.end() && it->is_object()) {
      if (const auto n = it->find("name"); n != it->end() && n->is_string())
        name = utf8::ohne_formatzeichen(n->get_ref<const std::string&>());
      // the file may have been edited: its model is read like the device's
      if (const auto m = it->find("modell"); m != it->end() && m->is_string())
        if (auto text = geraete_modell("", m->get_ref<const std::string&>())) modell = std::move(*text);
    }
    emit("fund", ojson{{"ip", ip}, {"quelle", "adb"}, {"name", name}, {"modell", modell},
                       {"bekannt", it != bekannt.end()}});
  };
  try {
    suche.adb_scan(suche.lokale_ips(), melde, halt);
  } catch (const std::exception& x) {
    emit("warnung", ojson{{"meldung", "Netzsuche unvollständig (" + art(x) + ")"}});
  }

  const std::shared_ptr<Lauscher> l = lauscher ? lauscher() : nullptr;
  if (!l) return;
  // Listen until lausch_s after the start; a closed page ends the wait.
  while (!halt.gesetzt() && !ende.gesetzt()) {
    const double rest = start + suche.lausch_s - suche.uhr();
    if (rest <= 0) break;
    const double schritt = std::min(rest, 0.25);
    if (suche.schlafe)
      suche.schlafe(schritt);
    else
      halt.warte(schritt);
  }
  const json z = l->zustand();
  const auto geraete = z.find("geraete");
  if (geraete == z.end() || !geraete->is_object()) return;
  for (const auto& eintrag : geraete->items()) {
    const std::string& id = eintrag.key();
    const json& d = eintrag.value();
    if (!d.is_object() || d.value("weg", false)) continue;
    auto feld = [&d](const char* name) { return d.contains(name) ? als_ojson(d.at(name)) : ojson(nullptr); };
    // A name heard from the group is outside text like any other: no
    // format characters that could turn the page's "(IP)" around.
    const auto name = d.find("name");
    emit("tarnello", ojson{{"geraet", id},
                           {"name", name != d.end() && name->is_string()
                                        ? ojson(utf8::ohne_formatzeichen(name->get_ref<const std::string&>()))
                                        : feld("name")},
                           {"rang", feld("rang")},
                           {"plattform", feld("plattform")},
                           {"version", feld("version")}});
  }
}

}  // namespace tarnello
