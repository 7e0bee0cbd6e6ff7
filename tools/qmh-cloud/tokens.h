// Random values the service hands out (tokens, nonces, mail codes) and how it keeps
// them: bearer tokens are stored only as their SHA-256, so the tables never hold a
// usable token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmh::clouddev {

// Base64url of `bytes` random bytes.
std::string RandomToken(std::size_t bytes = 32);

// Six decimal digits, uniformly drawn.
std::string SixDigits();

// The raw SHA-256 of a token's text: the key under which a token is stored.
std::string TokenKey(std::string_view token);

// Equality of two texts in time that does not depend on where they differ.
bool SameText(std::string_view a, std::string_view b);

}  // namespace qmh::clouddev
