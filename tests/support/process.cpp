#include "support/process.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace test {
namespace {

// True when entry ("NAME=value") sets the variable of prefix ("NAME="); Windows matches names
// whatever their case.
bool NamesVariable(const std::string& entry, const std::string& prefix) {
  if (entry.size() < prefix.size()) return false;
#ifdef _WIN32
  return std::equal(prefix.begin(), prefix.end(), entry.begin(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
#else
  return entry.compare(0, prefix.size(), prefix) == 0;
#endif
}

// The environment a child gets: this process's with the given entries replacing those of
// the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& own) {
  std::vector<std::string> inherited;
#ifdef _WIN32
  char* block = ::GetEnvironmentStringsA();
  for (const char* entry = block; *entry != '\0'; entry += std::char_traits<char>::length(entry) + 1) {
    inherited.emplace_back(entry);
  }
  ::FreeEnvironmentStringsA(block);
#else
  for (char** entry = environ; *entry != nullptr; ++entry) inherited.emplace_back(*entry);
#endif
  std::vector<std::string> merged = own;
  for (const std::string& entry : inherited) {
    // Windows keeps entries such as "=C:=C:\\dir": the name ends at the first '=' after the first character.
    const std::size_t equals = entry.find('=', 1);
    const std::string name = equals == std::string::npos ? entry + "=" : entry.substr(0, equals + 1);
    bool replaced = false;
    for (const std::string& mine : own) replaced = replaced || NamesVariable(mine, name);
    if (!replaced) merged.push_back(entry);
  }
  return merged;
}

#ifdef _WIN32
// One argument as the C runtime's command-line parser reads it back: in quotes, with the
// backslashes before a quote doubled.
std::string Quoted(const std::string& argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// A handle the child inherits: the file at path, for writing (made anew) or for reading.
HANDLE InheritableFile(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Sets the named event of the service with the given prefix and pid.
bool SetServiceEvent(const std::string& prefix, long pid) {
  const std::string name = prefix + std::to_string(pid);
  HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event == nullptr) return false;
  const bool set = ::SetEvent(event) != 0;
  ::CloseHandle(event);
  return set;
}
#endif

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.exited)
    return out << "exited with code " << status.code << " (0x" << std::hex << status.code << std::dec << ")";
  return out << "ended by signal " << status.signal;
}

long CurrentProcessId() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

std::string Process::ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifdef _WIN32

Process::Process(const std::string& program, const std::string& folder, std::vector<std::string> args,
                 std::vector<std::string> env)
    : folder_(folder) {
  // A full path, so that the child's first argument names its folder whatever its working folder.
  char full[MAX_PATH];
  const DWORD length = ::GetFullPathNameA(program.c_str(), sizeof full, full, nullptr);
  const std::string path = length > 0 && length < sizeof full ? std::string(full, length) : program;
  std::string commandLine = Quoted(path);
  for (const std::string& arg : args) commandLine += " " + Quoted(arg);
  std::string environment;
  if (!env.empty()) {
    for (const std::string& entry : ChildEnvironment(env)) environment.append(entry).push_back('\0');
    environment.push_back('\0');
  }

  HANDLE in = InheritableFile("NUL", false);
  HANDLE out = InheritableFile(folder + "\\stdout.txt", true);
  HANDLE err = InheritableFile(folder + "\\stderr.txt", true);
  // Only these three handles are inherited, not whatever else the test has open.
  HANDLE inherited[] = {in, out, err};
  SIZE_T attributesSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributesSize);
  std::vector<char> attributes(attributesSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  ::InitializeProcThreadAttributeList(list, 1, 0, &attributesSize);
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                              nullptr);
  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  const bool handlesOpen = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE;
  DWORD error = handlesOpen ? ERROR_SUCCESS : ::GetLastError();
  bool started = false;
  // Wine now and then fails a start with ERROR_INTERNAL_ERROR (the new process ended while it
  // was being set up, before the program ran): that one is tried again.
  for (int attempt = 0; handlesOpen && !started && attempt < 3; ++attempt) {
    started = ::CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                               EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                               environment.empty() ? nullptr : environment.data(), folder.c_str(), &startup.StartupInfo,
                               &info) != 0;
    error = started ? ERROR_SUCCESS : ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  ::DeleteProcThreadAttributeList(list);
  for (HANDLE h : inherited) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  if (!started) throw std::runtime_error("cannot start " + path + " in " + folder + ": error " + std::to_string(error));
  ::CloseHandle(info.hThread);
  handle_ = info.hProcess;
  pid_ = static_cast<long>(info.dwProcessId);
}

Process::~Process() {
  if (!status_) {
    Kill();
    ::WaitForSingleObject(handle_, INFINITE);
  }
  ::CloseHandle(handle_);
}

bool Process::Stop() const { return !status_ && SetServiceEvent("device-ingest-stop-", pid_); }

bool Process::Reload() const { return !status_ && SetServiceEvent("device-ingest-reload-", pid_); }

void Process::Kill() const {
  if (!status_) ::TerminateProcess(handle_, 1);
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds deadline) {
  if (!status_ && ::WaitForSingleObject(handle_, static_cast<DWORD>(deadline.count())) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(handle_, &code);
    status_ = ExitStatus{true, code, 0};
  }
  return status_;
}

#else

Process::Process(const std::string& program, const std::string& folder, std::vector<std::string> args,
                 std::vector<std::string> env)
    : folder_(folder) {
  // Everything the child needs is made before fork: it only makes system calls after it.
  std::vector<char*> argv;
  std::string programCopy = program;
  argv.push_back(programCopy.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = ChildEnvironment(env);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) ::_exit(127);  // else its output would go unseen to ours
    ::dup2(out, 1);
    ::dup2(err, 2);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Process::~Process() {
  if (!status_) {
    Kill();
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
}

bool Process::Stop() const { return !status_ && ::kill(static_cast<pid_t>(pid_), SIGTERM) == 0; }

bool Process::Reload() const { return !status_ && ::kill(static_cast<pid_t>(pid_), SIGHUP) == 0; }

void Process::Kill() const {
  if (!status_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!status_) {
    int raw = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG) == static_cast<pid_t>(pid_)) {
      status_ = ExitStatus{WIFEXITED(raw), WIFEXITED(raw) ? static_cast<unsigned long>(WEXITSTATUS(raw)) : 0,
                           WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

#endif

}  // namespace test
