// Helper children on Windows: CreateProcessW without a window, in a job
// object that ends them with the board.
#include "vexmoor/platform/child.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "vexmoor/platform/child_registry.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

namespace fs = std::filesystem;

std::string find_program(const std::string& program) {
  if (program.empty()) return {};
  auto found = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  if (program.find_first_of("/\\") != std::string::npos)
    return found(fs::path(widen(program))) ? program : std::string();
  const std::string path = get_env("PATH").value_or("");
  std::string_view rest = path;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    const fs::path dir(widen(std::string(rest.substr(0, semi))));
    for (const char* ext : {"", ".exe", ".cmd", ".bat"}) {
      fs::path candidate = dir / widen(program + ext);
      if (found(candidate)) return narrow(candidate.wstring());
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

int free_loopback_port() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  int port = 0;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::closesocket(s);
  }
  ::WSACleanup();
  return port;
}

namespace {

void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') ++it, ++slashes;
    if (it == arg.end()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(slashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(slashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

// One job for every helper child: closing the board's last handle (its
// exit) ends them.
HANDLE board_job() {
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof(info));
    }
    return j;
  }();
  return job;
}

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::start(const std::vector<std::string>& args) {
  if (args.empty()) throw std::runtime_error("empty command line");
  stop();
  std::wstring line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line += L' ';
    append_quoted(line, widen(args[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start " + args.front());
  if (HANDLE job = board_job()) ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<std::int64_t>(pi.dwProcessId);
  note_child(pid_);
}

bool ChildProcess::running() {
  if (!handle_) return false;
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT) return true;
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  forget_child(pid_);
  pid_ = 0;
  return false;
}

// Windows has no polite signal for a windowless child: it is ended at once.
void ChildProcess::stop(std::chrono::milliseconds) {
  if (!handle_) return;
  ::TerminateProcess(static_cast<HANDLE>(handle_), 1);
  ::WaitForSingleObject(static_cast<HANDLE>(handle_), 5000);
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  forget_child(pid_);
  pid_ = 0;
}

}  // namespace vexmoor::platform
