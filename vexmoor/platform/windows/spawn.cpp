// Child processes on Windows: CreateProcessW in a job object (so a time-out
// ends the whole tree), one thread per pipe.
#include <windows.h>

#include <chrono>
#include <system_error>

#include "vexmoor/platform/spawn.hpp"
#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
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

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// One pipe served on a Win32 thread of its own, so that a stuck read can be
// cancelled through the thread's handle (std::thread's native handle is not
// one under every C++ runtime).
struct PipeJob {
  HANDLE pipe = nullptr;
  std::string* into = nullptr;      // read until the pipe ends
  const std::string* from = nullptr;  // written, then the pipe is closed
};

DWORD WINAPI serve_pipe(void* arg) {
  auto* job = static_cast<PipeJob*>(arg);
  if (job->into) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(job->pipe, buf, sizeof(buf), &n, nullptr) && n > 0) job->into->append(buf, n);
  } else {
    // A child that stops reading breaks the pipe; the writer then just ends.
    const std::string& text = *job->from;
    std::size_t done = 0;
    DWORD n = 0;
    while (done < text.size() &&
           ::WriteFile(job->pipe, text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                       nullptr) &&
           n > 0)
      done += n;
    ::CloseHandle(job->pipe);
  }
  return 0;
}

HANDLE start_pipe_thread(PipeJob* job) {
  HANDLE t = ::CreateThread(nullptr, 0, serve_pipe, job, 0, nullptr);
  if (!t) serve_pipe(job);  // no thread: serve it here (reads block until the child ends)
  return t;
}

// Waits up to `ms` for the threads, cancels the reads or writes still
// pending, then waits for them to end.
void finish_threads(HANDLE* threads, DWORD count, DWORD ms) {
  if (count == 0) return;
  if (::WaitForMultipleObjects(count, threads, TRUE, ms) == WAIT_TIMEOUT)
    for (DWORD i = 0; i < count; ++i) ::CancelSynchronousIo(threads[i]);
  ::WaitForMultipleObjects(count, threads, TRUE, INFINITE);
  for (DWORD i = 0; i < count; ++i) ::CloseHandle(threads[i]);
}

}  // namespace

SpawnOutcome spawn_and_capture(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  // CreateProcessW reads the command line only up to its first NUL, which
  // would run less than the line that was approved: refuse instead.
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos)
      throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "embedded null byte");
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    append_quoted(line, widen(argv[i]));
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!::CreatePipe(&out_r, &out_w, &sa, 0)) fail("CreatePipe");
  if (!::CreatePipe(&err_r, &err_w, &sa, 0)) fail("CreatePipe");
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE in_r = nullptr, in_w = nullptr;
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (opt.input) {
    if (!::CreatePipe(&in_r, &in_w, &sa, 0)) fail("CreatePipe");
    ::SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  } else {
    nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                        OPEN_EXISTING, 0, nullptr);
  }

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  // No kill-on-close: programs the command started on purpose outlive it;
  // only a time-out ends the tree.

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = opt.input ? in_r : nul;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = opt.cwd ? opt.cwd->wstring() : std::wstring();
  const BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                                   cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (in_r) ::CloseHandle(in_r);
  if (!ok) {
    if (in_w) ::CloseHandle(in_w);
    ::CloseHandle(out_r);
    ::CloseHandle(err_r);
    if (job) ::CloseHandle(job);
    fail("cannot start " + argv[0]);
  }
  if (job) ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);

  SpawnOutcome res;
  PipeJob out_job{out_r, &res.out, nullptr}, err_job{err_r, &res.err, nullptr};
  PipeJob in_job{in_w, nullptr, opt.input ? &*opt.input : nullptr};
  HANDLE readers[2];
  DWORD n_readers = 0;
  if (HANDLE t = start_pipe_thread(&out_job)) readers[n_readers++] = t;
  if (HANDLE t = start_pipe_thread(&err_job)) readers[n_readers++] = t;
  HANDLE writer[1];
  DWORD n_writer = 0;
  if (in_w)
    if (HANDLE t = start_pipe_thread(&in_job)) writer[n_writer++] = t;
  const DWORD wait_ms = static_cast<DWORD>(opt.timeout > 0 ? opt.timeout * 1000.0 : 0.0);
  if (::WaitForSingleObject(pi.hProcess, wait_ms) == WAIT_TIMEOUT) {
    res.timed_out = true;
    if (job) ::TerminateJobObject(job, 1);
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  // Give readers a moment for what a leftover grandchild still writes, then
  // cut the pipes so they return.
  const auto drain_ms = static_cast<DWORD>(opt.drain_after_exit * 1000.0);
  finish_threads(readers, n_readers, drain_ms);
  finish_threads(writer, n_writer, drain_ms);
  ::CloseHandle(out_r);
  ::CloseHandle(err_r);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  if (job) ::CloseHandle(job);
  res.returncode = static_cast<int>(code);
  return res;
}

}  // namespace vexmoor::platform
