#include "qr.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <string>
#include <vector>

namespace qmh::ctl {
namespace {

// libqrencode's own matrix of `text`, for comparing against, with the quiet zone added.
std::vector<std::vector<bool>> Reference(const std::string& text) {
  QRcode* q = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                0, QR_ECLEVEL_M);
  if (q == nullptr) return {};
  const int side = q->width + 2 * kQuietZone;
  std::vector<std::vector<bool>> m(side, std::vector<bool>(side, false));
  for (int y = 0; y < q->width; ++y) {
    for (int x = 0; x < q->width; ++x) m[y + kQuietZone][x + kQuietZone] = (q->data[y * q->width + x] & 1) != 0;
  }
  QRcode_free(q);
  return m;
}

// Reads rendered lines back into modules: each cell gives the module of its line's upper
// and lower half. Colour sequences must wrap every line in the terminal style and be
// absent in the plain one.
std::vector<std::vector<bool>> Decode(std::string out, QRStyle style, std::string* problem) {
  const std::string colours = "\x1b[30;107m", reset = "\x1b[0m\n";
  std::vector<std::vector<bool>> rows;
  while (!out.empty()) {
    std::size_t end = out.find('\n');
    if (end == std::string::npos) {
      *problem = "last line without a line feed";
      return {};
    }
    std::string line = out.substr(0, end + 1);
    out.erase(0, end + 1);
    if (style == QRStyle::kTerminal) {
      if (!line.starts_with(colours) || !line.ends_with(reset)) {
        *problem = "line not wrapped in colours: " + line;
        return {};
      }
      line = line.substr(colours.size(), line.size() - colours.size() - reset.size());
    } else {
      line.pop_back();
      if (line.find('\x1b') != std::string::npos) {
        *problem = "escape in plain output";
        return {};
      }
    }
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      auto cell = [&](const char* glyph, bool t, bool b) {
        const std::string g(glyph);
        if (line.compare(i, g.size(), g) != 0) return false;
        top.push_back(t);
        bottom.push_back(b);
        i += g.size();
        return true;
      };
      if (!cell("█", true, true) && !cell("▀", true, false) && !cell("▄", false, true) && !cell(" ", false, false)) {
        *problem = "unexpected byte in " + line;
        return {};
      }
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(QR, RenderedModulesMatchTheEncoder) {
  const std::string pairing =
      "qmh1://pair?d=7f1c2a9e-3b5d-4c6e-8f00-112233445566&k=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe"
      "&p=0e9d8c7b-6a59-4837-a625-140312f0e1d2&pk=ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210_-zYxWv"
      "&s=https%3A%2F%2Fcloud.example.test%3A8443";
  const std::vector<std::string> texts = {
      "A",                             // version 1: 21 modules, odd height with its quiet zone
      "qmh1://PAIR?mixed=Case",        // case kept: 8-bit, not alphanumeric mode
      pairing,                         // what the agent hands out
      "Zażółć gęślą jaźń – telefon",   // UTF-8 bytes as they are
      std::string(1200, 'x'),          // a large version
  };
  for (const auto& text : texts) {
    for (QRStyle style : {QRStyle::kTerminal, QRStyle::kPlain}) {
      SCOPED_TRACE(text.substr(0, 40) + (style == QRStyle::kTerminal ? " terminal" : " plain"));
      auto m = EncodeQR(text);
      ASSERT_TRUE(m.ok()) << m.error().text();
      const auto want = Reference(text);
      ASSERT_FALSE(want.empty());
      std::string problem;
      auto got = Decode(RenderQR(*m, style), style, &problem);
      ASSERT_TRUE(problem.empty()) << problem;
      // An odd number of rows is padded with one light row.
      ASSERT_EQ(got.size(), want.size() + want.size() % 2);
      if (want.size() % 2 == 1) {
        EXPECT_EQ(got.back(), std::vector<bool>(want.size(), false));
      }
      got.resize(want.size());
      EXPECT_EQ(got, want);
    }
  }
}

TEST(QR, EncodingFailures) {
  EXPECT_FALSE(EncodeQR("").ok());
  EXPECT_FALSE(EncodeQR(std::string(3000, 'x')).ok());  // over version 40-M's 2331 bytes
}

}  // namespace
}  // namespace qmh::ctl
