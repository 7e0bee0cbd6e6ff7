// Arbitrary bytes as a .docx file: opening the archive and reading its text members
// must fail or succeed cleanly, inflate no more than the decompression budget, and
// give clipped, valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "index/text/extract.h"
#include "index/text/limits.h"
#include "index/text/zipxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qmh::index::text;
  static const MemberSelector docx = SelectorFor("docx");
  ZipStats stats;
  const std::string text =
      ZipXmlTextFromMemory(std::string_view(reinterpret_cast<const char*>(data), size), docx, &stats);
  if (text.size() > kMaxText || !qmh::core::ValidUTF8(text)) std::abort();
  if (stats.consumed > kXmlBudget || stats.members > kMaxZipMembers) std::abort();
  return 0;
}
