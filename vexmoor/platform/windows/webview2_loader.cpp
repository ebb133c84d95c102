/*
 * Locates a WebView2 engine, loads its DLL and starts the browser environment through it.
 * find_engine tries a loader DLL in the program's folder first, and only when no such file is
 * there reads the registry through find_runtime and loads the runtime's own DLL. Either way the
 * result is an Engine that owns the module handle and at most one entry point, which create then
 * calls. Failure is carried in the Engine as text instead of being thrown, so usable() has to be
 * asked before create is relied on.
 */
#include "vexmoor/platform/windows/webview2_loader.hpp"

#include <cstring>
#include <cwchar>
#include <system_error>
#include <utility>

#include "vexmoor/platform/windows/com_object.hpp"
#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform::wv2 {

namespace fs = std::filesystem;

const char NEEDS_WEBVIEW2[] =
    "The board window needs Microsoft Edge WebView2.\nInstall the WebView2 runtime (the Evergreen "
    "installer from https://developer.microsoft.com/microsoft-edge/webview2/) and try again.";

namespace {

// The EdgeUpdate client id of the WebView2 runtime's stable channel.
constexpr wchar_t RUNTIME_CLIENT[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The runtime's folder for this program's processor.
#if defined(__aarch64__) || defined(_M_ARM64)
constexpr wchar_t ARCH[] = L"arm64";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr wchar_t ARCH[] = L"x64";
#else
constexpr wchar_t ARCH[] = L"x86";
#endif

// Asks twice: first for the size alone, then for the text. A missing key, a missing value or one
// that is not REG_SZ gives nullopt, which find_runtime treats as no registration.
std::optional<std::wstring> reg_text(const Registration& r, const wchar_t* name) {
  DWORD bytes = 0;
  if (::RegGetValueW(r.root, r.key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::wstring v(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(v.size() * sizeof(wchar_t));
  if (::RegGetValueW(r.root, r.key.c_str(), name, RRF_RT_REG_SZ, nullptr, v.data(), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  v.resize(::wcsnlen(v.data(), v.size()));
  return v;
}

// The options handed to the runtime: its defaults, except that the version
// the board asks to be compatible with is the runtime's own, so that a
// check of that value (an empty one is refused) always passes.
class Options final : public ComObject<EnvironmentOptions, IID_EnvironmentOptions> {
 public:
  explicit Options(std::wstring version) : version_(std::move(version)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return copy(L"", v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return copy(L"", v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    return copy(version_.c_str(), v);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }

 private:
  // The caller frees the copy with CoTaskMemFree.
  static HRESULT copy(const wchar_t* s, LPWSTR* out) {
    if (!out) return E_POINTER;
    // The terminator is counted, so an empty string still allocates one character and the caller
    // gets a valid empty string, not null.
    const std::size_t bytes = (::wcslen(s) + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    std::memcpy(*out, s, bytes);
    return S_OK;
  }
  std::wstring version_;
};

}  // namespace

std::vector<Registration> evergreen_registrations() {
  // WOW6432Node is written out because a 64-bit program would otherwise read the 64-bit view of
  // HKEY_LOCAL_MACHINE\SOFTWARE.
  const std::wstring machine = std::wstring(L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\") + RUNTIME_CLIENT;
  const std::wstring user = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\Clients\\") + RUNTIME_CLIENT;
  return {{HKEY_LOCAL_MACHINE, machine}, {HKEY_CURRENT_USER, user}};
}

std::optional<Runtime> find_runtime(const std::vector<Registration>& registrations) {
  for (const Registration& r : registrations) {
    const auto version = reg_text(r, L"pv");
    const auto location = reg_text(r, L"location");
    // An uninstalled runtime may leave its key with an empty version or 0.0.0.0.
    if (!version || !location || version->empty() || *version == L"0.0.0.0" || location->empty())
      continue;
    fs::path dll = fs::path(*location) / *version / L"EBWebView" / ARCH / L"EmbeddedBrowserWebView.dll";
    std::error_code ec;
    // With the error code, an unreadable path counts as absent instead of throwing, and the search
    // goes on to the next registration.
    if (fs::is_regular_file(dll, ec)) return Runtime{narrow(*version), std::move(dll)};
  }
  return std::nullopt;
}

// The members' default initializers run first, so the assignment finds a null dll_ and frees
// nothing.
Engine::Engine(Engine&& o) noexcept { *this = std::move(o); }

Engine& Engine::operator=(Engine&& o) noexcept {
  if (this != &o) {
    // The module held so far goes first, since its handle is about to be overwritten. Exchanging
    // the other's handle for null keeps its destructor from unloading the DLL that moved here.
    if (dll_) ::FreeLibrary(dll_);
    dll_ = std::exchange(o.dll_, nullptr);
    source_ = std::exchange(o.source_, Source::none);
    file_ = std::move(o.file_);
    version_ = std::move(o.version_);
    problem_ = std::move(o.problem_);
    from_loader_ = std::exchange(o.from_loader_, nullptr);
    from_runtime_ = std::exchange(o.from_runtime_, nullptr);
  }
  return *this;
}

Engine::~Engine() {
  if (dll_) ::FreeLibrary(dll_);
}

HRESULT Engine::create(PCWSTR user_data_folder, EnvironmentCompletedHandler* handler) const {
  if (from_loader_) return from_loader_(nullptr, user_data_folder, nullptr, handler);
  if (from_runtime_) {
    // The runtime's entry point is given an options object carrying the version found in the
    // registry; the loader path above passes null instead. Release drops this function's own
    // reference once the call returns.
    auto* options = new Options(widen(version_));
    const HRESULT hr = from_runtime_(TRUE, 0, user_data_folder, options, handler);
    options->Release();
    return hr;
  }
  return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
}

Engine find_engine(const Places& places) {
  Engine e;
  // Moves the half-built engine out with its reason set. source_ may already name a DLL by then,
  // so it is the non-empty problem_ that makes usable() false; a module already loaded is freed by
  // the returned Engine.
  auto fail = [&](const std::string& why) {
    e.problem_ = std::string(NEEDS_WEBVIEW2) + "\n\n(" + why + ")";
    return std::move(e);
  };
  // Its dependencies are looked for beside it, never in the current folder.
  constexpr DWORD LOAD = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  std::error_code ec;
  const fs::path loader = places.program_dir / L"WebView2Loader.dll";
  // Once this file exists the choice is final: each failure below returns, and the registry is not
  // tried.
  if (!places.program_dir.empty() && fs::is_regular_file(loader, ec)) {
    e.source_ = Engine::Source::loader_dll;
    e.file_ = loader;
    e.dll_ = ::LoadLibraryExW(loader.c_str(), nullptr, LOAD);
    if (!e.dll_) return fail("WebView2Loader.dll beside the program cannot be loaded.");
    e.from_loader_ = dll_export<CreateEnvironmentWithOptionsFn>(e.dll_, "CreateCoreWebView2EnvironmentWithOptions");
    auto version = dll_export<GetAvailableBrowserVersionStringFn>(e.dll_, "GetAvailableCoreWebView2BrowserVersionString");
    if (!e.from_loader_ || !version) return fail("WebView2Loader.dll beside the program is not the WebView2 loader.");
    LPWSTR v = nullptr;
    const HRESULT hr = version(nullptr, &v);
    if (v) {
      e.version_ = narrow(v);
      ::CoTaskMemFree(v);
    }
    // The loader can be present on a machine without a runtime, so a loaded DLL alone is not
    // enough: it must also report a version.
    if (FAILED(hr) || e.version_.empty()) return fail("No WebView2 runtime was found.");
    return e;
  }
  const auto runtime = find_runtime(places.registrations);
  if (!runtime) return fail("No WebView2 runtime was found.");
  e.source_ = Engine::Source::runtime_dll;
  e.file_ = runtime->dll;
  e.version_ = runtime->version;
  e.dll_ = ::LoadLibraryExW(runtime->dll.c_str(), nullptr, LOAD);
  if (!e.dll_) return fail("The WebView2 runtime " + e.version_ + " cannot be loaded.");
  e.from_runtime_ = dll_export<RuntimeCreateEnvironmentFn>(e.dll_, "CreateWebViewEnvironmentWithOptionsInternal");
  if (!e.from_runtime_)
    return fail("The WebView2 runtime " + e.version_ + " lacks the entry point this program calls.");
  return e;
}

}  // namespace vexmoor::platform::wv2
