#pragma once
// A linear scanner over the tags of an XML text, for answers from devices in
// the network: no document is built and nothing recurses, so a hostile or
// broken answer costs time in proportion to its length and nothing more.
// Namespace prefixes are dropped: devices use any prefix they like.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnello::xml {

bool ist_leer(char c);
std::string_view trimme(std::string_view v);
// The local name: a prefix of letters, digits, '_', '-' and '.' before the
// first ':' is dropped; any other name stays as written.
std::string_view lokal(std::string_view name);

struct Tag {
  enum Art { auf, zu, leer, sonst };
  Art art = sonst;
  std::size_t anfang = 0;  // position of '<'
  std::size_t ende = 0;    // position after '>'
  std::string_view name;   // local name, prefix dropped
  std::string_view attribute;
};

class Scanner {
 public:
  explicit Scanner(std::string_view x) : x_(x) {}

  // The next tag, or absent at the end (also when a tag is never closed:
  // nothing after it can be complete either, which keeps every scan linear).
  std::optional<Tag> naechster();

  std::string_view zwischen(const Tag& a, const Tag& b) const { return x_.substr(a.ende, b.anfang - a.ende); }
  // The text after a tag up to the next markup.
  std::string_view text_nach(const Tag& t) const;

 private:
  std::optional<Tag> ende() {
    pos_ = x_.size();
    return std::nullopt;
  }
  std::string_view x_;
  std::size_t pos_ = 0;
};

// If t opens an element whose next tag closes it with the same local name,
// the text in between.
std::optional<std::string_view> schlichter_text(Scanner sc, const Tag& t);

}  // namespace tarnello::xml
