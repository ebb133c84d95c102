// A stand-in for the WebView2 engine's DLLs (copied by the tests as
// EmbeddedBrowserWebView.dll into a runtime's folder layout, or as
// WebView2Loader.dll beside a program): each entry point records its call,
// answers the completion handler with a known error and returns S_OK.
#include <windows.h>
#include <objbase.h>

#include <cwchar>

namespace {

struct Handler;
struct HandlerVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Handler*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(Handler*);
  ULONG(STDMETHODCALLTYPE* Release)(Handler*);
  HRESULT(STDMETHODCALLTYPE* Invoke)(Handler*, HRESULT, IUnknown*);
};
struct Handler {
  const HandlerVtbl* v;
};

// ICoreWebView2EnvironmentOptions up to get_TargetCompatibleBrowserVersion.
struct Options;
struct OptionsVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Options*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(Options*);
  ULONG(STDMETHODCALLTYPE* Release)(Options*);
  HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(Options*, LPWSTR*);
  HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)(Options*, LPCWSTR);
  HRESULT(STDMETHODCALLTYPE* get_Language)(Options*, LPWSTR*);
  HRESULT(STDMETHODCALLTYPE* put_Language)(Options*, LPCWSTR);
  HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)(Options*, LPWSTR*);
};
struct Options {
  const OptionsVtbl* v;
};

const GUID IID_OPTIONS = {0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};

wchar_t g_record[2048];
int g_calls = 0;

const wchar_t* text(const wchar_t* s) { return s ? s : L"(null)"; }

// What the options say the caller is compatible with.
void target_of(IUnknown* unknown, wchar_t* out, std::size_t n) {
  std::swprintf(out, n, L"(none)");
  Options* o = nullptr;
  if (!unknown || FAILED(unknown->QueryInterface(IID_OPTIONS, reinterpret_cast<void**>(&o))) || !o)
    return;
  LPWSTR v = nullptr;
  if (SUCCEEDED(o->v->get_TargetCompatibleBrowserVersion(o, &v)) && v) {
    std::swprintf(out, n, L"%ls", v);
    ::CoTaskMemFree(v);
  }
  o->v->Release(o);
}

}  // namespace

// Answered to the completion handler, so a test knows which entry ran.
#define STUB_RUNTIME_ERROR static_cast<HRESULT>(0x8004E024L)
#define STUB_LOADER_ERROR static_cast<HRESULT>(0x8004E025L)

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL flag, int kind, PCWSTR user_data, IUnknown* options, Handler* handler) {
  wchar_t target[128];
  target_of(options, target, 128);
  std::swprintf(g_record, 2048, L"runtime flag=%d kind=%d data=%ls target=%ls", flag, kind,
                text(user_data), target);
  ++g_calls;
  if (handler) handler->v->Invoke(handler, STUB_RUNTIME_ERROR, nullptr);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data, IUnknown* options, Handler* handler) {
  std::swprintf(g_record, 2048, L"loader browser=%ls data=%ls options=%ls", text(browser_folder),
                text(user_data), options ? L"set" : L"(null)");
  ++g_calls;
  if (handler) handler->v->Invoke(handler, STUB_LOADER_ERROR, nullptr);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  static const wchar_t V[] = L"121.0.2277.83";
  *version = static_cast<LPWSTR>(::CoTaskMemAlloc(sizeof V));
  if (!*version) return E_OUTOFMEMORY;
  std::wmemcpy(*version, V, sizeof V / sizeof V[0]);
  return S_OK;
}

// The last call this copy of the DLL took, and how many it took.
extern "C" __declspec(dllexport) const wchar_t* vx_stub_record(int* calls) {
  if (calls) *calls = g_calls;
  return g_record;
}
