#pragma once
// The redaction of every secret the setup program holds in memory: the
// session passwords (asked from their owner on each use, so a dropped
// session is no longer redacted) and the PINs of setups under way. Every
// text that leaves the program for the page passes through here.
//
// One lock guards the PINs; the source of the passwords is called without it.
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnello {

inline constexpr std::string_view GEHEIM_ERSATZ = "***";
// Shorter secrets are not redacted: they would blank out ordinary words.
inline constexpr std::size_t GEHEIM_MIN_ZEICHEN = 4;

class Schwaerzung {
 public:
  // The other secrets to redact (the session passwords); empty: none.
  using Quelle = std::function<std::vector<std::string>()>;

  explicit Schwaerzung(Quelle weitere = {});

  // Every secret (of at least 4 characters) replaced by "***", also in its
  // JSON-escaped forms.
  std::string sauber(std::string_view text) const;
  // The event as JSON text, redacted inside its texts (and keys that are not
  // field names), so that it stays valid JSON of the same shape; a non-empty
  // `pin` is the one secret that leaves unchanged, as the last field.
  std::string sauber_ereignis(const nlohmann::ordered_json& daten) const;
  void pin_merken(const std::string& pin);
  void pin_vergessen(const std::string& pin);

 private:
  Quelle weitere_;
  mutable std::mutex lock_;
  std::multiset<std::string> pins_;
};

}  // namespace tarnello
