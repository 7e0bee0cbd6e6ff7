/*
 * Table-driven checks of ValidEmail, EmailKey, StrongPassword and CleanName, with cases sitting on
 * each length boundary and covering control characters and invalid UTF-8.
 */
#include "checks.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

TEST(Checks, Email) {
  struct Case {
    std::string email;
    bool want;
  };
  const Case cases[] = {
      {"ala@example.com", true},
      {"Ala.Kot+x@sub.example.pl", true},
      {"żółw@przykład.pl", true},
      {"", false},
      {"ala", false},
      {"@example.com", false},
      {"ala@", false},
      {"ala@localhost", false},
      {"ala@example.", false},
      {"ala@.example.com", false},
      {"ala@example..com", false},
      {"a@b@example.com", false},
      {"ala kot@example.com", false},
      {"ala@example.com\n", false},
      {"ala\x01@example.com", false},
      {"\xff@example.com", false},
      {std::string(250, 'a') + "@b.cd", false},
      {std::string(245, 'a') + "@b.cd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEmail(c.email), c.want) << c.email;
  EXPECT_EQ(EmailKey("Ala@Example.COM"), "ala@example.com");
}

TEST(Checks, Password) {
  struct Case {
    std::string pw;
    bool want;
  };
  const Case cases[] = {
      {"123456789", false},
      {"1234567890", true},
      {"ąąąąąąąąąą", true},   // ten code points, twenty bytes
      {"ąąąąąąąąą", false},   // nine code points, eighteen bytes
      {"123456789\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StrongPassword(c.pw), c.want) << c.pw;
}

TEST(Checks, Name) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Laptop", "Laptop"},
      {"  Biuro  ", "Biuro"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'x'), std::nullopt},
      {" " + std::string(40, 'x') + " ", std::string(40, 'x')},
      {"Tab\there", std::nullopt},
      {"bad\xff", std::nullopt},
      {"Łódź", "Łódź"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace qmh::clouddev
