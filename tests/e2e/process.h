// Child processes for end-to-end tests: started with their own environment, output
// captured to files, waited for with a deadline and killed if still running at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qmh::e2e {

class Process {
 public:
  // Starts `argv` with the current environment plus `env` (empty value: removed).
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& outDir);
  ~Process();  // kills and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or nothing when the process has not ended within `d`. A death by
  // signal gives 128 + the signal.
  std::optional<int> Wait(std::chrono::milliseconds d);
  void Signal(int sig);
  std::string Stdout() const;
  // The file standard output goes to, for waiting on what the program writes.
  const std::string& StdoutPath() const { return out_; }
  std::string Stderr() const;
  const std::string& StderrPath() const { return err_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::string out_, err_;
};

// Runs to the end (at most 30 s) and returns (status, stdout, stderr).
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran RunToEnd(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& outDir);

std::string ReadFile(const std::string& path);

}  // namespace qmh::e2e
