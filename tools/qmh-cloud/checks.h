// The shape checks of values people type: e-mail addresses, new passwords, device
// names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmh::clouddev {

// local@domain.tld: one "@", no blanks or control characters, a dot inside the domain
// with no empty label, at most 254 bytes.
bool ValidEmail(std::string_view email);

// The key an address is found under: ASCII letters lowered.
std::string EmailKey(std::string_view email);

// Valid UTF-8 of at least 10 code points.
bool StrongPassword(std::string_view password);

// The name with blanks trimmed when it is valid UTF-8, holds no control characters and
// has 1 to 40 code points; nullopt otherwise.
std::optional<std::string> CleanName(std::string_view name);

}  // namespace qmh::clouddev
