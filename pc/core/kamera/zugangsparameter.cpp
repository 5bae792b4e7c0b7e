/*
 * Finds credential-like parameters along one shared path: the query is cut at '&', the text before
 * the first '=' is the name, and ist_name decides. The callers differ in what they do with a
 * match: report it, sort the piece or collect its value. No state is kept between calls.
 */
#include "core/kamera/zugangsparameter.h"

#include <algorithm>

namespace tarnello::zugangsparameter {
namespace {

int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls f(parameter) for each non-empty '&'-separated piece of the query.
template <class F>
void je_parameter(std::string_view query, F f) {
  std::size_t anfang = 0;
  while (anfang <= query.size()) {
    std::size_t ende = query.find('&', anfang);
    if (ende == std::string_view::npos) ende = query.size();
    if (ende > anfang) f(query.substr(anfang, ende - anfang));
    // For the last piece ende is query.size(), so this steps past the end and stops the loop.
    anfang = ende + 1;
  }
}

std::string_view name_von(std::string_view parameter) {
  return parameter.substr(0, parameter.find('='));
}

}  // namespace

bool ist_name(std::string_view name) {
  std::string n;
  n.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A broken or cut-off escape stays as written. "%77" gives 7 * 16 + 7 = 119, which is 'w'.
    // Decoding is a single pass: "%2577" becomes "%77", not "w".
    if (c == '%' && i + 2 < name.size() && hexwert(name[i + 1]) >= 0 && hexwert(name[i + 2]) >= 0) {
      c = static_cast<char>(hexwert(name[i + 1]) * 16 + hexwert(name[i + 2]));
      i += 2;
    }
    n += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Trimming follows decoding, so "%20user" matches as well.
  auto leer = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t a = 0, e = n.size();
  while (a < e && leer(n[a])) ++a;
  while (e > a && leer(n[e - 1])) --e;
  const std::string_view kern = std::string_view(n).substr(a, e - a);
  return std::find(NAMEN.begin(), NAMEN.end(), kern) != NAMEN.end();
}

bool in_query(std::string_view query) {
  bool gefunden = false;
  je_parameter(query, [&](std::string_view p) { gefunden = gefunden || ist_name(name_von(p)); });
  return gefunden;
}

bool in_adresse(std::string_view adresse) {
  // The fragment goes first, so a '?' behind '#' cannot pass for the start of a query.
  adresse = adresse.substr(0, adresse.find('#'));
  std::size_t frage = adresse.find('?');
  return frage != std::string_view::npos && in_query(adresse.substr(frage + 1));
}

Getrennt trenne(std::string_view query) {
  Getrennt r;
  je_parameter(query, [&](std::string_view p) {
    std::string& ziel = ist_name(name_von(p)) ? r.geheim : r.offen;
    // Pieces are never empty, so an empty target means this is its first one and needs no
    // separator.
    if (!ziel.empty()) ziel += '&';
    ziel.append(p);
  });
  return r;
}

std::vector<std::string> werte(std::string_view query) {
  std::vector<std::string> r;
  je_parameter(query, [&](std::string_view p) {
    // Only the first '=' splits: "key=a=b" yields "a=b", and "pwd=" yields an empty string.
    std::size_t gleich = p.find('=');
    if (gleich != std::string_view::npos && ist_name(p.substr(0, gleich)))
      r.emplace_back(p.substr(gleich + 1));
  });
  return r;
}

}  // namespace tarnello::zugangsparameter
