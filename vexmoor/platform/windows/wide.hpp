// UTF-8 and UTF-16 conversion, DLL exports and a closing handle, for the
// Windows files.
#pragma once

#include <windows.h>

#include <string>

namespace vexmoor::platform {

inline std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
  return s;
}

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A DLL's export as the function type it has; null when the DLL or the
// export is missing.
template <class Fn>
Fn dll_export(HMODULE dll, const char* name) {
  // Through the generic function type: a direct cast from FARPROC warns.
  return dll ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(dll, name)))
             : nullptr;
}

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace vexmoor::platform
