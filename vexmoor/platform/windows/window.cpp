// The window facility on Windows: a Win32 top-level window holding a WebView2
// controller, run by the message loop of the thread that called run_window.
// The engine is the installed WebView2 runtime, found at run time
// (webview2_loader.hpp); no DLL ships with the program. Work from other threads is
// queued and the window is woken with a posted message.
#include <windows.h>
#include <ole2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>

#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/dropped.hpp"
#include "vexmoor/platform/window.hpp"
#include "vexmoor/platform/windows/com_object.hpp"
#include "vexmoor/platform/windows/webview2_abi.hpp"
#include "vexmoor/platform/windows/webview2_loader.hpp"
#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

namespace {

constexpr UINT WM_VX_RUN = WM_APP + 0x20;        // queued work is waiting
constexpr UINT WM_VX_TERMINATE = WM_APP + 0x21;  // Ctrl+C or Ctrl+Break on a console
constexpr wchar_t CLASS_NAME[] = L"VexmoorBoardWindow";

// Found once: a WebView2Loader.dll beside the program, else the installed
// runtime itself.
const wv2::Engine& engine() {
  static const wv2::Engine e = [] {
    wv2::Places places{{}, wv2::evergreen_registrations()};
    try {
      places.program_dir = own_executable().parent_path();
    } catch (const std::exception&) {
    }
    return wv2::find_engine(places);
  }();
  return e;
}

std::string hresult_text(HRESULT hr) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buf), 0,
                             nullptr);
  std::string text = n && buf ? narrow(std::wstring(buf, n)) : std::string();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return text.empty() ? code : text + " (" + code + ")";
}

template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset(T* value = nullptr) {
    if (value) value->AddRef();
    if (p) p->Release();
    p = value;
  }
  T** out() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A completion or event handler object around a function.
template <class I, const GUID& Iid, class... A>
class Handler final : public ComObject<I, Iid> {
 public:
  explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override {
    try {
      return fn_(a...);
    } catch (...) {  // never across the engine's frames
      return E_FAIL;
    }
  }

 private:
  std::function<HRESULT(A...)> fn_;
};

using EnvironmentDone =
    Handler<wv2::EnvironmentCompletedHandler, wv2::IID_EnvironmentCompletedHandler, HRESULT, wv2::Environment*>;
using ControllerDone =
    Handler<wv2::ControllerCompletedHandler, wv2::IID_ControllerCompletedHandler, HRESULT, wv2::Controller*>;
using NavigationDone =
    Handler<wv2::NavigationCompletedHandler, wv2::IID_NavigationCompletedHandler, wv2::WebView*, IUnknown*>;
using NewWindowAsked = Handler<wv2::NewWindowRequestedHandler, wv2::IID_NewWindowRequestedHandler,
                               wv2::WebView*, wv2::NewWindowRequestedArgs*>;
using ScriptDone =
    Handler<wv2::ExecuteScriptCompletedHandler, wv2::IID_ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

// Hands a new handler to `use` and drops this side's reference.
template <class H, class F>
HRESULT with_handler(F fn, const std::function<HRESULT(H*)>& use) {
  H* h = new H(std::move(fn));
  HRESULT hr = use(h);
  h->Release();
  return hr;
}

std::string take_string(LPWSTR s) {
  std::string out = s ? narrow(s) : std::string();
  if (s) ::CoTaskMemFree(s);
  return out;
}

COLORREF parse_colour(const std::string& hex) {
  if (hex.size() == 7 && hex[0] == '#') {
    char* end = nullptr;
    unsigned long v = std::strtoul(hex.c_str() + 1, &end, 16);
    if (end && *end == '\0') return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
  return RGB(0, 0, 0);
}

// Per-monitor DPI calls exist from Windows 10 1607/1703 on; looked up so the
// program still starts on older builds (unscaled there).
struct Dpi {
  decltype(&::GetDpiForWindow) for_window = nullptr;
  decltype(&::AdjustWindowRectExForDpi) adjust = nullptr;
  decltype(&::SetProcessDpiAwarenessContext) set_awareness = nullptr;
  Dpi() {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    for_window = dll_export<decltype(for_window)>(user32, "GetDpiForWindow");
    adjust = dll_export<decltype(adjust)>(user32, "AdjustWindowRectExForDpi");
    set_awareness = dll_export<decltype(set_awareness)>(user32, "SetProcessDpiAwarenessContext");
  }
  UINT of(HWND hwnd) const { return for_window ? for_window(hwnd) : 96; }
  // The outer size of a window whose client area is w by h logical pixels.
  SIZE outer(int w, int h, UINT dpi) const {
    RECT r{0, 0, ::MulDiv(w, static_cast<int>(dpi), 96), ::MulDiv(h, static_cast<int>(dpi), 96)};
    if (adjust) adjust(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    else ::AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    return {r.right - r.left, r.bottom - r.top};
  }
};

const Dpi& dpi() {
  static const Dpi d;
  return d;
}

template <class F>
void guarded(F&& fn) {
  try {
    fn();
  } catch (...) {
    report_dropped("window: a callback failed (nothing may unwind through Win32)");
  }
}

std::atomic<HWND> g_console_target{nullptr};

BOOL WINAPI on_console_ctrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  HWND h = g_console_target.load();
  return h && ::PostMessageW(h, WM_VX_TERMINATE, 0, 0) ? TRUE : FALSE;
}

class BoardWindow final : public Window {
 public:
  // UI thread only.
  HWND hwnd = nullptr;
  Com<wv2::Controller> controller;
  Com<wv2::WebView> webview;
  WindowSpec spec;
  WindowEvents events;
  std::string pending_url;  // asked for before the engine was ready
  std::string failure;      // why the engine did not start

  void load_url(const std::string& url) override {
    post([this, url] {
      if (webview) webview->Navigate(widen(url).c_str());
      else pending_url = url;
    });
  }
  void evaluate_js(const std::string& script) override {
    post([this, script] {
      if (!webview) return;
      with_handler<ScriptDone>([](HRESULT, LPCWSTR) { return S_OK; }, [&](ScriptDone* h) {
        return webview->ExecuteScript(widen(script).c_str(), h);
      });
    });
  }
  std::string current_url() override {
    return call<std::string>([this] {
      LPWSTR src = nullptr;
      if (!webview || FAILED(webview->get_Source(&src))) return std::string();
      return take_string(src);
    }, std::string());
  }
  void show() override {
    post([this] {
      if (!hwnd) return;
      ::ShowWindow(hwnd, ::IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
      if (controller) controller->put_IsVisible(TRUE);
      ::BringWindowToTop(hwnd);
      if (!::SetForegroundWindow(hwnd)) {
        // Another program holds the foreground: ask for attention instead.
        FLASHWINFO fi{sizeof fi, hwnd, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
        ::FlashWindowEx(&fi);
      }
      if (controller) controller->MoveFocus(wv2::MOVE_FOCUS_PROGRAMMATIC);
    });
  }
  void hide() override {
    post([this] {
      if (!hwnd) return;
      ::ShowWindow(hwnd, SW_HIDE);
      if (controller) controller->put_IsVisible(FALSE);
    });
  }
  bool visible() override {
    return call<bool>([this] { return hwnd && ::IsWindowVisible(hwnd); }, false);
  }
  void destroy() override {
    post([this] {
      if (hwnd) ::DestroyWindow(hwnd);
    });
  }

  // Any thread.
  void set_ui_thread(DWORD id) {
    std::lock_guard lock(mu_);
    ui_thread_ = id;
  }
  // Runs `fn` on the UI thread: at once when already there, else queued.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (ui_thread_ != ::GetCurrentThreadId()) {
        if (!gone_ && hwnd_any_) {
          queue_.push_back(std::move(fn));
          ::PostMessageW(hwnd_any_, WM_VX_RUN, 0, 0);
        }
        return;
      }
    }
    fn();
  }
  // Queued even on the UI thread (for work that must not run inside an
  // engine callback).
  void post_later(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (gone_ || !hwnd_any_) return;
    queue_.push_back(std::move(fn));
    ::PostMessageW(hwnd_any_, WM_VX_RUN, 0, 0);
  }
  void run_queued() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(queue_);
    }
    for (auto& fn : work) guarded(fn);
  }
  void opened(HWND h) {
    std::lock_guard lock(mu_);
    hwnd_any_ = h;
  }
  // The window is gone: later calls do nothing and waiting callers get the
  // fallback (their queued promise is dropped unfulfilled).
  void closed() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    gone_ = true;
    hwnd_any_ = nullptr;
    dropped.swap(queue_);
  }

 private:
  std::mutex mu_;
  DWORD ui_thread_ = 0;
  HWND hwnd_any_ = nullptr;
  bool gone_ = false;
  std::deque<std::function<void()>> queue_;

  template <class T>
  T call(std::function<T()> fn, T fallback) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    post([fn = std::move(fn), done] { done->set_value(fn()); });
    try {
      if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return fallback;
      return result.get();
    } catch (const std::future_error&) {
      return fallback;
    }
  }
};

void fit_engine(BoardWindow* w) {
  if (!w->controller) return;
  RECT rc;
  ::GetClientRect(w->hwnd, &rc);
  w->controller->put_Bounds(rc);
}

// The engine failed to come up: keep the reason, close the window.
void engine_failed(BoardWindow* w, const std::string& what, HRESULT hr) {
  w->failure = std::string(wv2::NEEDS_WEBVIEW2) + "\n\n" + what + ": " + hresult_text(hr);
  if (w->hwnd) ::DestroyWindow(w->hwnd);
}

void engine_ready(BoardWindow* w, wv2::Controller* created) {
  w->controller.reset(created);
  if (FAILED(created->get_CoreWebView2(w->webview.out())) || !w->webview) {
    engine_failed(w, "no web view in the controller", E_NOINTERFACE);
    return;
  }
  COLORREF bg = parse_colour(w->spec.background);
  Com<wv2::Controller2> c2;
  if (SUCCEEDED(created->QueryInterface(wv2::IID_Controller2, reinterpret_cast<void**>(c2.out()))))
    c2->put_DefaultBackgroundColor({255, GetRValue(bg), GetGValue(bg), GetBValue(bg)});
  const std::string& agent =
      w->spec.user_agent.empty() ? w->spec.chromium_user_agent : w->spec.user_agent;
  Com<wv2::Settings> settings;
  Com<wv2::Settings2> settings2;
  if (!agent.empty() && SUCCEEDED(w->webview->get_Settings(settings.out())) && settings &&
      SUCCEEDED(settings->QueryInterface(wv2::IID_Settings2, reinterpret_cast<void**>(settings2.out()))))
    settings2->put_UserAgent(widen(agent).c_str());

  EventRegistrationToken token{};
  with_handler<NavigationDone>(
      [w](wv2::WebView* sender, IUnknown*) {
        LPWSTR src = nullptr;
        std::string url = sender && SUCCEEDED(sender->get_Source(&src)) ? take_string(src) : "";
        if (w->events.loaded) guarded([&] { w->events.loaded(*w, url); });
        return S_OK;
      },
      [&](NavigationDone* h) { return w->webview->add_NavigationCompleted(h, &token); });
  // A popup (Google's sign-in window) never becomes a second window: its
  // page opens in the board window.
  with_handler<NewWindowAsked>(
      [w](wv2::WebView*, wv2::NewWindowRequestedArgs* args) {
        LPWSTR uri = nullptr;
        std::string url = args && SUCCEEDED(args->get_Uri(&uri)) ? take_string(uri) : "";
        if (args) args->put_Handled(TRUE);
        if (w->events.new_window) guarded([&] { w->events.new_window(url); });
        if (!url.empty()) w->post_later([w, url] {
          if (w->webview) w->webview->Navigate(widen(url).c_str());
        });
        return S_OK;
      },
      [&](NewWindowAsked* h) { return w->webview->add_NewWindowRequested(h, &token); });

  fit_engine(w);
  w->controller->put_IsVisible(::IsWindowVisible(w->hwnd) ? TRUE : FALSE);
  if (!w->pending_url.empty()) w->webview->Navigate(widen(w->pending_url).c_str());
  else if (!w->spec.html.empty()) w->webview->NavigateToString(widen(w->spec.html).c_str());
  else if (!w->spec.url.empty()) w->webview->Navigate(widen(w->spec.url).c_str());
  w->pending_url.clear();
  if (::IsWindowVisible(w->hwnd)) w->controller->MoveFocus(wv2::MOVE_FOCUS_PROGRAMMATIC);
}

void ask_to_end(BoardWindow* w) {
  if (w->events.terminate) guarded([&] { w->events.terminate(); });
  else if (w->hwnd) ::DestroyWindow(w->hwnd);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* w = reinterpret_cast<BoardWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!w) return ::DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_VX_RUN:
      w->run_queued();
      return 0;
    case WM_VX_TERMINATE:
      ask_to_end(w);
      return 0;
    case WM_SIZE:
      fit_engine(w);
      return 0;
    case WM_MOVE:
      if (w->controller) w->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (w->controller) w->controller->MoveFocus(wv2::MOVE_FOCUS_PROGRAMMATIC);
      return 0;
    case WM_GETMINMAXINFO: {
      SIZE min = dpi().outer(w->spec.min_width, w->spec.min_height, dpi().of(hwnd));
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      mmi->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE: {
      bool allow = true;
      if (w->events.closing) guarded([&] { allow = w->events.closing(*w); });
      if (allow) ::DestroyWindow(hwnd);
      return 0;
    }
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) ask_to_end(w);
      return 0;
    case WM_DESTROY:
      w->closed();
      if (w->controller) w->controller->Close();
      w->webview.reset();
      w->controller.reset();
      w->hwnd = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Centred on the work area of the window's monitor, at most as large as it.
void place(HWND hwnd, const WindowSpec& spec) {
  SIZE size = dpi().outer(spec.width, spec.height, dpi().of(hwnd));
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi)) return;
  const RECT& wa = mi.rcWork;
  int cx = std::min<int>(size.cx, wa.right - wa.left);
  int cy = std::min<int>(size.cy, wa.bottom - wa.top);
  ::SetWindowPos(hwnd, nullptr, wa.left + (wa.right - wa.left - cx) / 2,
                 wa.top + (wa.bottom - wa.top - cy) / 2, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

bool register_class(const WindowSpec& spec) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));  // the program's icon, if any
    wc.hbrBackground = ::CreateSolidBrush(parse_colour(spec.background));
    wc.lpszClassName = CLASS_NAME;
    ok = ::RegisterClassExW(&wc) != 0;
  });
  return ok;
}

struct OleScope {
  bool ok;
  OleScope() : ok(SUCCEEDED(::OleInitialize(nullptr))) {}
  ~OleScope() {
    if (ok) ::OleUninitialize();
  }
};

// Sharp text on scaled displays. The awareness holds only when set before
// the process's first window, so the first window-facility call sets it
// (a window launch asks this before the tray's window exists).
void declare_dpi_awareness() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (dpi().set_awareness) dpi().set_awareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  });
}

}  // namespace

bool window_facility_available(std::string* why) {
  declare_dpi_awareness();
  const wv2::Engine& e = engine();
  if (!e.usable() && why) *why = e.problem();
  return e.usable();
}

void allow_focus_handover() { ::AllowSetForegroundWindow(ASFW_ANY); }

void run_window(const WindowSpec& spec, WindowEvents events,
                const std::function<void(Window&)>& created) {
  const wv2::Engine& eng = engine();
  if (!eng.usable()) throw std::runtime_error(eng.problem());
  declare_dpi_awareness();
  OleScope ole;  // the engine wants a single-threaded apartment on this thread
  if (!spec.browser_arguments.empty())
    ::SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                              widen(spec.browser_arguments).c_str());
  if (!register_class(spec)) throw std::runtime_error("cannot register the board window class");

  // Callers may keep the Window after the loop ends (their calls then do
  // nothing), so it is never freed: one small object per window run.
  auto* w = new BoardWindow;
  w->spec = spec;
  w->events = std::move(events);
  w->set_ui_thread(::GetCurrentThreadId());
  HWND hwnd = ::CreateWindowExW(0, CLASS_NAME, widen(spec.title).c_str(), WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), w);
  if (!hwnd) {
    w->set_ui_thread(0);
    throw std::runtime_error("cannot create the board window: " + hresult_text(HRESULT_FROM_WIN32(::GetLastError())));
  }
  w->hwnd = hwnd;
  w->opened(hwnd);
  place(hwnd, spec);
  if (!spec.hidden) {
    ::ShowWindow(hwnd, SW_SHOWNORMAL);
    ::UpdateWindow(hwnd);
  }

  std::wstring storage = spec.storage_dir.wstring();
  HRESULT hr = with_handler<EnvironmentDone>(
      [w](HRESULT err, wv2::Environment* env) {
        if (!w->hwnd) return S_OK;  // closed while the engine was starting
        if (FAILED(err) || !env) {
          engine_failed(w, "the WebView2 environment did not start", FAILED(err) ? err : E_POINTER);
          return S_OK;
        }
        HRESULT made = with_handler<ControllerDone>(
            [w](HRESULT err2, wv2::Controller* ctrl) {
              if (!w->hwnd) {
                if (ctrl) ctrl->Close();
              } else if (FAILED(err2) || !ctrl) {
                engine_failed(w, "the WebView2 controller did not start", FAILED(err2) ? err2 : E_POINTER);
              } else {
                engine_ready(w, ctrl);
              }
              return S_OK;
            },
            [&](ControllerDone* h) { return env->CreateCoreWebView2Controller(w->hwnd, h); });
        if (FAILED(made)) engine_failed(w, "the WebView2 controller could not be created", made);
        return S_OK;
      },
      [&](EnvironmentDone* h) {
        return eng.create(storage.empty() ? nullptr : storage.c_str(), h);
      });
  if (FAILED(hr)) engine_failed(w, "the WebView2 environment could not be created", hr);

  // The loop also runs when the engine failed at once: it takes the quit
  // message the closed window left, which would otherwise end the next
  // message box on this thread (the alert) before it shows.
  auto pump = [] {
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  };
  if (w->hwnd) {
    g_console_target = hwnd;
    ::SetConsoleCtrlHandler(on_console_ctrl, TRUE);
    try {
      if (created) created(*w);
    } catch (...) {
      if (w->hwnd) ::DestroyWindow(hwnd);
      pump();
      ::SetConsoleCtrlHandler(on_console_ctrl, FALSE);
      g_console_target = nullptr;
      w->set_ui_thread(0);
      throw;
    }
    pump();
    ::SetConsoleCtrlHandler(on_console_ctrl, FALSE);
    g_console_target = nullptr;
  } else {
    pump();
  }
  w->set_ui_thread(0);
  if (!w->failure.empty()) throw std::runtime_error(w->failure);
}

}  // namespace vexmoor::platform
