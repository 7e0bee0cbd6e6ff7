// UTF-8 helpers: code points, validity, longest valid prefix, white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmh::core {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at the start of `s`: (rune, bytes used). Invalid or
// truncated input gives (kRuneError, 1); empty input gives (kRuneError, 0).
// Surrogates and overlong forms are invalid.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (kRuneError for invalid code points).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Number of code points; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);
// The longest prefix of `s` that is valid UTF-8 and does not end inside a character.
std::string_view ValidPrefix(std::string_view s);

// Unicode white space (the White_Space property): ASCII tab to carriage return and
// space, NEL, no-break space, the spaces U+2000..U+200A and the line and paragraph
// separators among others; not the zero-width space.
bool IsSpace(char32_t r);
// `s` without leading and trailing white space; invalid bytes are not white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace qmh::core
