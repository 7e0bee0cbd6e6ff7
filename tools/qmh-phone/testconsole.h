// A console for tests of the commands: output and errors go to files of the test's
// folder and are read back whole, English texts, sealing with the test's key.
#pragma once

#include <cstdio>
#include <string>

#include "cli.h"
#include "core/testing.h"

namespace qmh::phone {

class CapturedConsole {
 public:
  CapturedConsole(core::testing::TempDir& dir, platform::Protector* seal) : dir_(dir) {
    out_ = std::fopen(dir_.at("out").c_str(), "w+");
    err_ = std::fopen(dir_.at("err").c_str(), "w+");
    io.out = out_;
    io.err = err_;
    io.lang = "en";
    io.seal = seal;
  }
  ~CapturedConsole() {
    std::fclose(out_);
    std::fclose(err_);
  }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  std::string Out() {
    std::fflush(out_);
    return core::testing::ReadFile(dir_.at("out"));
  }
  std::string Err() {
    std::fflush(err_);
    return core::testing::ReadFile(dir_.at("err"));
  }

  Console io;

 private:
  core::testing::TempDir& dir_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

}  // namespace qmh::phone
