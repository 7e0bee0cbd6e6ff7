# Run with cmake -P: writes a C++ source defining qmh::ui::embedded::SYMBOL, a
# std::string_view over the bytes of IN, to OUT. Every byte is escaped, so the file's
# contents never meet the compiler as source text.
file(READ "${IN}" hex HEX)
# 32 bytes a line, then each byte as \xNN.
string(REGEX REPLACE "(................................................................)" "\\1\"\n    \"" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
file(SIZE "${IN}" size)
file(WRITE "${OUT}"
  "// Generated from ${IN}; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace qmh::ui::embedded {\n\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}{\n    \"${hex}\",\n    ${size}};\n\n"
  "}  // namespace qmh::ui::embedded\n")
