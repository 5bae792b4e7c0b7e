/*
 * Cuts an XML text into tags, front to back, without copying: names, attributes and texts are
 * views into the input, which must outlive them. Each call of naechster resumes where the last one
 * ended and yields one tag, comment or CDATA section. schlichter_text builds on it to read an
 * element that holds only text.
 */
#include "core/kamera/xml_scan.h"

#include <algorithm>

namespace tarnello::xml {

namespace {

bool praefix_zeichen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

bool ist_leer(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimme(std::string_view v) {
  while (!v.empty() && ist_leer(v.front())) v.remove_prefix(1);
  while (!v.empty() && ist_leer(v.back())) v.remove_suffix(1);
  return v;
}

std::string_view lokal(std::string_view name) {
  auto dp = name.find(':');
  if (dp == std::string_view::npos) return name;
  std::string_view praefix = name.substr(0, dp);
  // Only the first colon counts: "a:b:c" gives "b:c", while ":b" stays whole.
  if (praefix.empty() || !std::all_of(praefix.begin(), praefix.end(), praefix_zeichen)) return name;
  return name.substr(dp + 1);
}

std::optional<Tag> Scanner::naechster() {
  if (pos_ >= x_.size()) return std::nullopt;
  std::size_t lt = x_.find('<', pos_);
  if (lt == std::string_view::npos) return ende();
  Tag t;
  t.anfang = lt;
  std::string_view rest = x_.substr(lt);
  std::size_t schluss;
  if (rest.rfind("<!--", 0) == 0) {
    // Searching behind the opener keeps "<!-->" from closing itself with its own dashes.
    schluss = x_.find("-->", lt + 4);
    if (schluss == std::string_view::npos) return ende();
    t.ende = schluss + 3;
  } else if (rest.rfind("<![CDATA[", 0) == 0) {
    schluss = x_.find("]]>", lt + 9);
    if (schluss == std::string_view::npos) return ende();
    t.ende = schluss + 3;
  } else {
    schluss = x_.find('>', lt + 1);
    if (schluss == std::string_view::npos) return ende();
    t.ende = schluss + 1;
    std::string_view innen = x_.substr(lt + 1, schluss - lt - 1);
    if (!innen.empty() && innen[0] == '/') {
      t.art = Tag::zu;
      innen.remove_prefix(1);
    } else if (!innen.empty() && (innen[0] == '?' || innen[0] == '!')) {
      t.art = Tag::sonst;
      innen = {};
    } else if (!innen.empty() && innen.back() == '/') {
      t.art = Tag::leer;
      innen.remove_suffix(1);
    } else {
      t.art = Tag::auf;
    }
    std::size_t n = 0;
    while (n < innen.size() && !ist_leer(innen[n]) && innen[n] != '/') ++n;
    t.name = lokal(innen.substr(0, n));
    t.attribute = innen.substr(n);
    // A bare "<>" or a prefix with nothing behind it, as in "<p:>", must not pass as an element.
    if (t.name.empty()) t.art = Tag::sonst;
  }
  pos_ = t.ende;
  return t;
}

std::string_view Scanner::text_nach(const Tag& t) const {
  std::size_t lt = x_.find('<', t.ende);
  if (lt == std::string_view::npos) lt = x_.size();
  return x_.substr(t.ende, lt - t.ende);
}

// sc must stand right behind t; being a copy, it leaves the caller's position alone. In
// "<a>hi</a>" t ends at 3 and the closing tag starts at 5, giving "hi"; a comment or child in
// between gives nothing.
std::optional<std::string_view> schlichter_text(Scanner sc, const Tag& t) {
  if (t.art != Tag::auf) return std::nullopt;
  auto n = sc.naechster();
  if (!n || n->art != Tag::zu || n->name != t.name) return std::nullopt;
  return sc.zwischen(t, *n);
}

}  // namespace tarnello::xml
