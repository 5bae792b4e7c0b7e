#pragma once
// One base for every failure that a user or caller must see: the German
// message travels in what(); art() names the kind in one word for texts
// that must never carry the message itself (addresses, passwords).
#include <stdexcept>
#include <string>

namespace tarnello {

struct Fehler : std::runtime_error {
  using std::runtime_error::runtime_error;
  virtual const char* art() const noexcept { return "Fehler"; }
};

// Declares a kind of failure whose art() is its own class name.
#define TARNELLO_FEHLERART(Name, Basis)                                   \
  struct Name : Basis {                                                   \
    using Basis::Basis;                                                   \
    const char* art() const noexcept override { return #Name; }           \
  }

// The one-word kind of any exception, also of library ones (JSON, system).
std::string art(const std::exception& e);

}  // namespace tarnello
