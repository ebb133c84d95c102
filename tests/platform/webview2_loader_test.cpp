// The window's engine found without Microsoft's loader: registrations
// written into this Wine prefix's (or this machine's) registry under a
// private key, and a stand-in engine DLL (webview2_stub.cpp) that records
// how it was called.
#include "vexmoor/platform/windows/webview2_loader.hpp"

#include <gtest/gtest.h>

#include <objbase.h>

#include <atomic>
#include <random>
#include <string>

#include "support/temp_dir.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/window.hpp"
#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform::wv2 {
namespace {

namespace fs = std::filesystem;

constexpr HRESULT STUB_RUNTIME_ERROR = static_cast<HRESULT>(0x8004E024L);
constexpr HRESULT STUB_LOADER_ERROR = static_cast<HRESULT>(0x8004E025L);
constexpr char URL[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

fs::path stub_dll() { return own_executable().parent_path() / L"vx_webview2_stub.dll"; }

// A key of its own under HKEY_CURRENT_USER, removed with its values.
class TestKey {
 public:
  TestKey() {
    std::random_device rd;
    path_ = L"Software\\VexmoorTest\\" + std::to_wstring(rd()) + std::to_wstring(rd());
  }
  ~TestKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }
  // A registration below this key, holding the values given (none when empty).
  Registration registration(const std::wstring& name, const std::wstring& pv,
                            const std::wstring& location) const {
    const std::wstring key = path_ + L"\\" + name;
    HKEY k = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &k, nullptr),
              ERROR_SUCCESS);
    auto set = [&](const wchar_t* value, const std::wstring& text) {
      if (text.empty()) return;
      ::RegSetValueExW(k, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    };
    set(L"pv", pv);
    set(L"location", location);
    ::RegCloseKey(k);
    return {HKEY_CURRENT_USER, key};
  }

 private:
  std::wstring path_;
};

// Lays the stub out as a runtime of `version` under `location`.
fs::path install_runtime(const fs::path& location, const std::wstring& version) {
  const fs::path dir = location / version / L"EBWebView" / L"x64";
  fs::create_directories(dir);
  fs::copy_file(stub_dll(), dir / L"EmbeddedBrowserWebView.dll");
  return dir / L"EmbeddedBrowserWebView.dll";
}

// What the copy of the stub at `dll` (loaded already) recorded.
std::string recorded(const fs::path& dll, int* calls) {
  HMODULE m = ::GetModuleHandleW(dll.c_str());
  if (!m) return "(not loaded)";
  using Fn = const wchar_t* (*)(int*);
  Fn fn = dll_export<Fn>(m, "vx_stub_record");
  return fn ? narrow(fn(calls)) : "(no record)";
}

// A completion handler that keeps the error it was given.
class Completed final : public EnvironmentCompletedHandler {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_EnvironmentCompletedHandler)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, Environment*) override {
    heard = error;
    ++calls;
    return S_OK;
  }
  std::atomic<ULONG> refs{1};
  HRESULT heard = S_OK;
  int calls = 0;
};

TEST(WebView2Loader, TheRegisteredRuntimeIsFoundAndItsEntryPointCalled) {
  ASSERT_TRUE(fs::is_regular_file(stub_dll())) << "the stub DLL is built beside the test program";
  testing::TempDir tmp("vx-wv2");
  const fs::path location = tmp.path() / L"EdgeWebView" / L"Application";
  const fs::path dll = install_runtime(location, L"120.0.2210.91");
  install_runtime(location, L"0.0.0.0");
  TestKey key;
  // The machine's registration is empty, one names a version not laid out,
  // one is an uninstalled runtime's leftover (even with a folder of that
  // name); the user's one is whole.
  Places places{tmp.path() / L"program",
                {key.registration(L"machine", L"", L""),
                 key.registration(L"absent", L"119.0.1.1", location.wstring()),
                 key.registration(L"left", L"0.0.0.0", location.wstring()),
                 key.registration(L"user", L"120.0.2210.91", location.wstring())}};
  fs::create_directories(places.program_dir);

  const auto found = find_runtime(places.registrations);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "120.0.2210.91");
  EXPECT_EQ(found->dll, dll);

  {
    const Engine e = find_engine(places);
    ASSERT_TRUE(e.usable()) << e.problem();
    EXPECT_EQ(e.source(), Engine::Source::runtime_dll);
    EXPECT_EQ(e.file(), dll);
    EXPECT_EQ(e.version(), "120.0.2210.91");
    Completed done;
    const fs::path data = tmp.path() / L"storage";
    EXPECT_EQ(e.create(data.c_str(), &done), S_OK);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.heard, STUB_RUNTIME_ERROR);
    int calls = 0;
    EXPECT_EQ(recorded(dll, &calls), "runtime flag=1 kind=0 data=" + narrow(data.wstring()) +
                                         " target=120.0.2210.91");
    EXPECT_EQ(calls, 1);
  }
  // The engine let its DLL go.
  EXPECT_EQ(::GetModuleHandleW(dll.c_str()), nullptr);
}

TEST(WebView2Loader, ALoaderBesideTheProgramIsUsedFirst) {
  testing::TempDir tmp("vx-wv2");
  const fs::path location = tmp.path() / L"runtime";
  const fs::path runtime_dll = install_runtime(location, L"120.0.2210.91");
  TestKey key;
  Places places{tmp.path() / L"program", {key.registration(L"user", L"120.0.2210.91", location.wstring())}};
  fs::create_directories(places.program_dir);
  const fs::path loader = places.program_dir / L"WebView2Loader.dll";
  fs::copy_file(stub_dll(), loader);

  const Engine e = find_engine(places);
  ASSERT_TRUE(e.usable()) << e.problem();
  EXPECT_EQ(e.source(), Engine::Source::loader_dll);
  EXPECT_EQ(e.file(), loader);
  EXPECT_EQ(e.version(), "121.0.2277.83");  // as the loader reports it
  Completed done;
  EXPECT_EQ(e.create(nullptr, &done), S_OK);
  EXPECT_EQ(done.heard, STUB_LOADER_ERROR);
  int calls = 0;
  EXPECT_EQ(recorded(loader, &calls), "loader browser=(null) data=(null) options=(null)");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(::GetModuleHandleW(runtime_dll.c_str()), nullptr);
}

TEST(WebView2Loader, WithoutARuntimeTheUserIsToldWhereToGetIt) {
  testing::TempDir tmp("vx-wv2");
  TestKey key;
  const fs::path empty_location = tmp.path() / L"nothing";
  const struct {
    const char* name;
    std::vector<Registration> registrations;
  } cases[] = {
      {"no registration", {}},
      {"a key without values", {key.registration(L"bare", L"", L"")}},
      {"a version whose folder is gone", {key.registration(L"gone", L"120.0.2210.91", empty_location.wstring())}},
  };
  for (const auto& c : cases) {
    const Engine e = find_engine({tmp.path(), c.registrations});
    EXPECT_FALSE(e.usable()) << c.name;
    EXPECT_EQ(e.source(), Engine::Source::none) << c.name;
    EXPECT_NE(e.problem().find(URL), std::string::npos) << c.name << ": " << e.problem();
    EXPECT_NE(e.problem().find("No WebView2 runtime was found."), std::string::npos) << c.name;
    Completed done;
    EXPECT_TRUE(FAILED(e.create(nullptr, &done))) << c.name;
    EXPECT_EQ(done.calls, 0) << c.name;
  }
  // A runtime folder whose DLL lacks the entry point (a DLL of another kind).
  const fs::path dir = tmp.path() / L"odd" / L"1.2.3.4" / L"EBWebView" / L"x64";
  fs::create_directories(dir);
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  fs::copy_file(fs::path(system) / L"version.dll", dir / L"EmbeddedBrowserWebView.dll");
  const Engine odd = find_engine({tmp.path(), {key.registration(L"odd", L"1.2.3.4", (tmp.path() / L"odd").wstring())}});
  EXPECT_FALSE(odd.usable());
  EXPECT_NE(odd.problem().find("lacks the entry point"), std::string::npos) << odd.problem();
  EXPECT_NE(odd.problem().find(URL), std::string::npos);
}

// This program's own window under Wine, which has no WebView2 runtime.
TEST(WebView2Loader, TheWindowFacilitySaysWhereToGetTheRuntime) {
  std::string why;
  if (window_facility_available(&why)) GTEST_SKIP() << "a WebView2 runtime is installed here";
  EXPECT_NE(why.find(URL), std::string::npos) << why;
}

}  // namespace
}  // namespace vexmoor::platform::wv2
