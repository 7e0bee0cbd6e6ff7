/*
 * Table tests of the password and computer-name rules: mismatch checked before length, code points
 * counted rather than bytes, invalid bytes counted one each, passwords kept untrimmed and names
 * trimmed of Unicode white space.
 */
#include "agent/rules.h"

#include <gtest/gtest.h>

#include "agent/agent.h"

namespace qmh::agent {
namespace {

TEST(Rules, NewPassword) {
  struct Case {
    const char* name;
    std::string password, repeat;
    const core::Error* want;  // nullptr: accepted
  };
  // E.g. five four-byte emoji are 20 bytes but only 5 code points, below the minimum of 10, so
  // weak; ten two-byte letters pass at exactly 10.
  const Case cases[] = {
      {"mismatch wins over length", "x", "y", &kPasswordMismatch},
      {"mismatch of long ones", "0123456789", "0123456788", &kPasswordMismatch},
      {"differs only in a trailing blank", "0123456789", "0123456789 ", &kPasswordMismatch},
      {"nine characters", "012345678", "012345678", &kWeakPassword},
      {"empty", "", "", &kWeakPassword},
      {"ten ASCII characters", "0123456789", "0123456789", nullptr},
      {"ten two-byte characters (20 bytes)", "ąęółżźćńśĄ", "ąęółżźćńśĄ", nullptr},
      {"nine two-byte characters (18 bytes)", "ąęółżźćńś", "ąęółżźćńś", &kWeakPassword},
      {"five four-byte characters (20 bytes)", "😀😀😀😀😀", "😀😀😀😀😀", &kWeakPassword},
      {"ten invalid bytes count one each", std::string(10, '\xff'), std::string(10, '\xff'), nullptr},
      {"blanks are kept, not trimmed", "    12345 ", "    12345 ", nullptr},
  };
  for (const auto& c : cases) {
    core::Error got = checkNewPassword(c.password, c.repeat);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.text();
    } else {
      EXPECT_TRUE(got == *c.want) << c.name << ": got " << (got ? got.text() : "ok");
    }
  }
}

TEST(Rules, ComputerName) {
  const std::string forty(40, 'a');
  // Forty two-byte letters, 80 bytes: accepted because the limit counts code points.
  const std::string fortyPolish = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "ż";
    return s;
  }();
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: kInvalidName
  };
  // The white-space case includes a no-break space and an ideographic space, so trimming is
  // Unicode-aware and leaves zero code points.
  const Case cases[] = {
      {"plain", "Biurko", "Biurko"},
      {"forty characters", forty, forty},
      {"forty characters with blanks around", "  \t" + forty + " \n", forty},
      {"forty two-byte characters (80 bytes)", fortyPolish, fortyPolish},
      {"forty-one characters", forty + "a", ""},
      {"forty-one two-byte characters", fortyPolish + "ż", ""},
      {"empty", "", ""},
      {"only white space", " \t\u00a0\u3000 ", ""},
      {"inner blanks stay", " Pokój  Anny ", "Pokój  Anny"},
  };
  for (const auto& c : cases) {
    auto got = computerName(c.in);
    if (c.want.empty()) {
      // Rejection must be exactly kInvalidName, not just any error.
      EXPECT_TRUE(!got.ok() && got.error() == kInvalidName) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace qmh::agent
