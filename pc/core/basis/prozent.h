#pragma once
// Percent-decoding of address pieces (user info, scope values).
#include <string>
#include <string_view>

namespace tarnello {

// Every "%" with two hex digits becomes that byte; any other "%" stays as
// written. The result is UTF-8 with undecodable bytes replaced by U+FFFD.
std::string prozent_dekodiert(std::string_view s);

}  // namespace tarnello
