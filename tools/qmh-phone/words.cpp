/*
 * Splits a line into words in one left-to-right scan, building the current word in word and
 * closing it at a blank or at the end of the line. Quotes and backslashes add to the word in
 * place, so quoted and unquoted parts join into one word. inWord records whether a word has begun,
 * so '' still yields an empty word.
 */
#include "words.h"

namespace qmh::phone {

core::Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // "" is a word too, so emptiness does not tell
  std::size_t i = 0;
  const auto end = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      end();
      ++i;
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == '\'') {
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return core::Error::New("niezamknięty cudzysłów '");
      word.append(line.substr(i + 1, close - i - 1));
      inWord = true;
      i = close + 1;
    } else if (c == '"') {
      inWord = true;
      for (++i;; ++i) {
        if (i >= line.size()) return core::Error::New("niezamknięty cudzysłów \"");
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size()) {
          const char n = line[i + 1];
          // Inside double quotes only these four characters are escaped. For "a\nb", both the
          // backslash and the n stay.
          if (n == '$' || n == '`' || n == '"' || n == '\\') {
            word += n;
            ++i;
            continue;
          }
        }
        word += line[i];
      }
      // Steps past the closing double quote.
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return core::Error::New("ukośnik wsteczny na końcu wiersza");
      word += line[i + 1];
      inWord = true;
      i += 2;
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  end();
  return words;
}

}  // namespace qmh::phone
