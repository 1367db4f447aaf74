// A child process for tests: started with fork/exec in a working folder, its standard
// output and standard error sent to files there ("stdout.txt", "stderr.txt"), stopped by
// signal or waited for with a deadline. The destructor kills a child still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test {

class Process {
 public:
  // Runs program (argv[0] = program) in folder.
  Process(const std::string& program, const std::string& folder, std::vector<std::string> args = {}) : folder_(folder) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(127);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Waits for the child; true with its wait status when it ended within the deadline.
  bool Wait(std::chrono::milliseconds deadline, int& status) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string Stdout() const { return ReadAll(folder_ + "/stdout.txt"); }
  std::string Stderr() const { return ReadAll(folder_ + "/stderr.txt"); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace test
