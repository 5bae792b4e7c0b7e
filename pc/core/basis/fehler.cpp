/*
 * Maps an exception to a one-word kind by trying dynamic casts in order; the first match wins.
 */
#include "core/basis/fehler.h"

#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tarnello {

std::string art(const std::exception& e) {
  if (auto* f = dynamic_cast<const Fehler*>(&e)) return f->art();
  // parse_error and type_error derive from json::exception, so they must be tried before it.
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "JSONFehler";
  if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return "Typfehler";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSONFehler";
  // Also catches filesystem_error, which derives from system_error.
  if (dynamic_cast<const std::system_error*>(&e)) return "Systemfehler";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Speicherfehler";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "Bereichsfehler";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "Wertfehler";
  return "Fehler";
}

}  // namespace tarnello
