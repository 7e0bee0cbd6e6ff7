// `qmh-dev serve` and `qmh-dev thumb` as scripts use them: the real program, fed framed
// requests on standard input, its framed answers read back byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "e2e/process.h"
#include "filesrv/testing.h"
#include "thumb/testimg.h"

namespace {

using qmh::filesrv::testing::Tree;

// The built program runs as a child process, so these tests cover its argument handling and
// standard input and output end to end.
const std::string kDev = std::string(QMH_BINARY_DIR) + "/tools/qmh-dev/qmh-dev";

// Each message gets a 4-byte big-endian length before it: "{}" becomes the bytes 00 00 00 02
// followed by its two characters.
std::string frames(const std::vector<std::string>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    const auto n = static_cast<uint32_t>(m.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += m;
  }
  return out;
}

// Reads frames back until fewer than 4 bytes or only part of a body remain, then fails the test if
// any bytes are left over.
std::vector<std::string> unframe(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i + 4 <= s.size()) {
    // Each byte is cast to uint8_t before widening, so a char above 127 is not sign-extended into
    // the high bits of the length.
    const uint32_t n = (uint32_t{static_cast<uint8_t>(s[i])} << 24) | (uint32_t{static_cast<uint8_t>(s[i + 1])} << 16) |
                       (uint32_t{static_cast<uint8_t>(s[i + 2])} << 8) | static_cast<uint8_t>(s[i + 3]);
    if (i + 4 + n > s.size()) break;
    out.push_back(s.substr(i + 4, n));
    i += 4 + n;
  }
  EXPECT_EQ(i, s.size()) << "trailing bytes after the last whole frame";
  return out;
}

class DevServe : public ::testing::Test {
 protected:
  // The share holds a 10-byte text file, an empty folder and a 64x32 PNG.
  void SetUp() override {
    share_.file("a.txt", "abcdefghij");
    share_.dir("sub");
    auto png = qmh::thumb::testimg::PngOf(qmh::thumb::testimg::Solid(64, 32, qmh::thumb::testimg::kBlue));
    share_.file("pic.png", std::string(png.begin(), png.end()));
  }
  // Runs `qmh-dev serve` on the share with these requests; the answers come back.
  qmh::e2e::Ran serve(const std::vector<std::string>& msgs, std::string input = "") {
    // A non-empty explicit input replaces the framed messages, letting a test send broken bytes.
    if (input.empty()) input = frames(msgs);
    std::ofstream(work_.at("in.bin"), std::ios::binary) << input;
    // Standard input is redirected from a file through sh. The program, the share and the input
    // path are passed as $0, $1 and $2, so no path is spliced into the script text.
    return qmh::e2e::RunToEnd({"/bin/sh", "-c", "exec \"$0\" serve \"$1\" < \"$2\"", kDev, share_.path(), work_.at("in.bin")},
                              {}, work_.path());
  }
  static std::string req(const std::string& op, const std::string& rel, const std::string& extra = "") {
    // Builds a request against folder ID "1"; extra is placed before the closing brace and must
    // start with a comma.
    return R"({"op":")" + op + R"(","folder":"1","rel":")" + rel + "\"" + extra + "}";
  }

  Tree share_;
  Tree work_;
};

TEST_F(DevServe, AnswersExactly) {
  auto r = serve({
      R"({"op":"folders"})",
      req("read", "a.txt", R"(,"offset":2,"len":3)"),
      req("read", "a.txt", R"(,"offset":10)"),
      req("list", "sub"),
      req("stat", "missing"),
      "not json",
      R"({"op":"LIST"})",
      req("thumb", "a.txt"),
      req("thumb", "pic.png", R"(,"len":16)"),
  });
  EXPECT_EQ(r.status, 0) << r.err;
  auto out = unframe(r.out);
  // Nine requests give eleven frames, because the successful read and the thumbnail each send a
  // header frame and then a data frame.
  ASSERT_EQ(out.size(), 11u);
  const std::string name = std::filesystem::path(share_.path()).filename().string();
  EXPECT_EQ(out[0], R"({"ok":true,"folders":[{"id":"1","name":")" + name + R"(","read_only":false}]})");
  EXPECT_EQ(out[1], R"({"ok":true,"n":3})");
  // Offset 2 and length 3 of "abcdefghij" give "cde".
  EXPECT_EQ(out[2], "cde");
  EXPECT_EQ(out[3], R"({"ok":true,"eof":true})");
  EXPECT_EQ(out[4], R"({"ok":true})");
  EXPECT_EQ(out[5], R"({"ok":false,"err":"not_found"})");
  EXPECT_EQ(out[6], R"({"ok":false,"err":"bad_request"})");
  EXPECT_EQ(out[7], R"({"ok":false,"err":"bad_request"})");
  EXPECT_EQ(out[8], R"({"ok":false,"err":"no_thumb"})");
  auto head = qmh::core::ParseJson(out[9]);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->size(), 2u);
  EXPECT_EQ((*head)["n"], out[10].size());
  auto img = qmh::thumb::testimg::DecodeJpeg(qmh::core::Bytes(out[10].begin(), out[10].end()));
  EXPECT_EQ(img.w, 16);
  // len 16 bounds the longer side, so the 64x32 picture comes back as 16x8.
  EXPECT_EQ(img.h, 8);
}

TEST_F(DevServe, PutChunksAndAShortChunkEndsTheLoop) {
  auto r = serve({
      req("put", "sub", R"(,"name":"new.txt","offset":0,"len":4)"),
      "1234",
      req("put", "sub", R"(,"name":"new.txt","offset":4,"len":2,"final":true)"),
      "56",
      req("rename", "sub/new.txt", R"(,"name":"done.txt")"),
      req("put", "sub", R"(,"name":"next.txt","offset":0,"len":5)"),
      "1234",
      R"({"op":"folders"})",
  });
  // The last put announces 5 bytes but only the 4-byte "1234" frame follows, so the run ends with
  // status 1 and the folders request after it is never answered.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("changed 1 sub/new.txt\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("changed 1 sub/new.txt sub/done.txt\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("qmh-dev serve: uszkodzony kawałek"), std::string::npos) << r.err;
  auto out = unframe(r.out);
  // The three answers are for the first chunk, the final chunk with its entry, and the rename.
  ASSERT_EQ(out.size(), 3u);  // nothing after the broken put
  EXPECT_EQ(out[0], R"({"ok":true})");
  auto fin = qmh::core::ParseJson(out[1]);
  ASSERT_TRUE(fin.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : fin->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "entry"}));
  std::vector<std::string> entryKeys;
  for (const auto& [k, v] : (*fin)["entry"].items()) entryKeys.push_back(k);
  // Key order is part of the answer: the entry's keys must come in exactly this order.
  EXPECT_EQ(entryKeys, (std::vector<std::string>{"name", "rel", "is_dir", "size", "mtime", "cat"}));
  EXPECT_EQ((*fin)["entry"]["size"], 6);
  EXPECT_EQ(share_.read("sub/done.txt"), "123456");
  // The broken upload leaves no file behind.
  EXPECT_FALSE(share_.exists("sub/next.txt"));
}

TEST_F(DevServe, BrokenInput) {
  struct Case {
    std::string input;
    int wantStatus;
    const char* wantErr;
  } cases[] = {
      {"", 0, ""},
      {std::string("\x00\x00", 2), 1, "input ends inside a frame"},
      {frames({"{}"}).substr(0, 5), 1, "input ends inside a frame"},
      {std::string("\x00\x10\x00\x01", 4), 1, "ramka za duża"},
  };
  // Empty input is a clean end with status 0. A cut length prefix or a cut body gives status 1,
  // and the last case is refused for the size its prefix announces.
  for (const auto& c : cases) {
    auto r = serve({}, c.input.empty() ? std::string() : c.input);
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
  }
}

TEST_F(DevServe, Thumb) {
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    const char* wantErr;
    // Width and height are checked only for cases expected to succeed.
    int wantW = 0, wantH = 0;
  } cases[] = {
      {{share_.at("pic.png")}, 0, "", 64, 32},
      {{share_.at("pic.png"), "20"}, 0, "", 20, 10},
      {{share_.at("a.txt")}, 1, "no_thumb"},
      {{share_.at("none.png")}, 1, "No such file"},
      {{share_.at("pic.png"), "big"}, 2, "SIDE"},
  };
  // SIDE 20 scales 64x32 to 20x10; a non-numeric SIDE is bad usage with status 2.
  for (const auto& c : cases) {
    std::vector<std::string> argv{kDev, "thumb"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = qmh::e2e::RunToEnd(argv, {}, work_.path());
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
    if (c.wantStatus == 0) {
      auto img = qmh::thumb::testimg::DecodeJpeg(qmh::core::Bytes(r.out.begin(), r.out.end()));
      EXPECT_EQ(img.w, c.wantW);
      EXPECT_EQ(img.h, c.wantH);
    }
  }
}

}  // namespace
