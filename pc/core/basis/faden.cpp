/*
 * Shortens thread names bytewise, then backs up to a character start before the system call.
 */
#include "core/basis/faden.h"

#include "core/system/faden.h"

namespace tarnello {

std::string fadenname(std::string_view name) {
  std::string n(name.substr(0, FADENNAME_MAX));
  // The first dropped byte decides: if it continues a character, 14 ASCII letters plus "ü" shrink
  // from 15 bytes to 14.
  while (!n.empty() && n.size() < name.size() && (static_cast<unsigned char>(name[n.size()]) & 0xC0) == 0x80)
    n.pop_back();
  return n;
}

void setze_fadenname(std::string_view name) { sys::setze_fadenname(fadenname(name).c_str()); }

}  // namespace tarnello
