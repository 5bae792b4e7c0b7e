#pragma once
// A transport over bytes held in memory, for the protocol tests and the fuzz
// target: reads take the device's bytes in order and run into a time-out when
// they are used up (as a silent device would); writes are kept. It notes the
// largest single read so a test can check it against the agreed maximum.
#include <algorithm>
#include <cstring>
#include <string>

#include "einrichtung/werkzeuge/adb_protokoll.h"

namespace tarnello::adb {

class SpeicherTransport : public Transport {
 public:
  explicit SpeicherTransport(std::string vom_geraet, std::string* gesendet = nullptr,
                             std::size_t* groesster_lesezugriff = nullptr)
      : daten_(std::move(vom_geraet)), gesendet_(gesendet), groesster_(groesster_lesezugriff) {}

  void schreibe(std::string_view d, double) override {
    if (geschlossen_) throw AdbSocketFehler("Geschlossen");
    if (gesendet_ && gesendet_->size() < (1u << 24)) gesendet_->append(d);
  }
  void lies(char* ziel, std::size_t n, double) override {
    if (geschlossen_) throw AdbSocketFehler("Geschlossen");
    if (groesster_) *groesster_ = std::max(*groesster_, n);
    if (daten_.size() - pos_ < n) {
      pos_ = daten_.size();
      throw AdbZeitFehler("Zeitueberschreitung");
    }
    std::memcpy(ziel, daten_.data() + pos_, n);
    pos_ += n;
  }
  void schliesse() override { geschlossen_ = true; }

 private:
  std::string daten_;
  std::size_t pos_ = 0;
  std::string* gesendet_;
  std::size_t* groesster_;
  bool geschlossen_ = false;
};

}  // namespace tarnello::adb
