// The tray facility on Windows: a notification-area icon owned by a hidden
// window on the icon's own thread, and WIC for decoding images. The window
// is a hidden top-level one, not a message-only one, because only top-level
// windows hear the shell's "TaskbarCreated" broadcast, after which the icon
// has to be added again (Explorer restarted, or started after us at logon).
#include <windows.h>
#include <shellapi.h>
#include <wincodec.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>

#include "vexmoor/platform/dropped.hpp"
#include "vexmoor/platform/tray.hpp"
#include "vexmoor/platform/windows/balloon.hpp"
#include "vexmoor/platform/windows/wide.hpp"

namespace vexmoor::platform {

namespace fs = std::filesystem;

namespace {

constexpr UINT WM_TRAY = WM_APP + 1;
constexpr UINT WM_TRAY_STOP = WM_APP + 2;
constexpr UINT MENU_BASE = 1000;

struct ComScope {
  bool ok;
  ComScope() : ok(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComScope() {
    if (ok) ::CoUninitialize();
  }
};

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

std::optional<Image> wic_decode(const fs::path& path, int width, int height, const Image* source) {
  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()))))
    return std::nullopt;
  ComPtr<IWICBitmapSource> bitmap;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICBitmap> memory;
  if (source) {
    if (FAILED(factory->CreateBitmapFromMemory(
            static_cast<UINT>(source->width), static_cast<UINT>(source->height),
            GUID_WICPixelFormat32bppRGBA, static_cast<UINT>(source->width * 4),
            static_cast<UINT>(source->rgba.size()), const_cast<BYTE*>(source->rgba.data()),
            memory.out())))
      return std::nullopt;
    bitmap.p = memory.p;
    bitmap.p->AddRef();
  } else {
    if (FAILED(factory->CreateDecoderFromFilename(path.wstring().c_str(), nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, decoder.out())) ||
        FAILED(decoder->GetFrame(0, frame.out())))
      return std::nullopt;
    bitmap.p = frame.p;
    bitmap.p->AddRef();
  }
  ComPtr<IWICBitmapScaler> scaler;
  IWICBitmapSource* current = bitmap.p;
  if (width > 0) {
    if (FAILED(factory->CreateBitmapScaler(scaler.out())) ||
        FAILED(scaler->Initialize(current, static_cast<UINT>(width), static_cast<UINT>(height),
                                  WICBitmapInterpolationModeFant)))
      return std::nullopt;
    current = scaler.p;
  }
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(current, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone,
                                   nullptr, 0.0, WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  UINT w = 0, h = 0;
  converter->GetSize(&w, &h);
  Image img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  if (FAILED(converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(img.rgba.size()), img.rgba.data())))
    return std::nullopt;
  return img;
}

HICON icon_from(const Image& img) {
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = img.width;
  bi.bV5Height = -img.height;
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits,
                                     nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* px = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {  // RGBA to BGRA
    px[i] = img.rgba[i + 2];
    px[i + 1] = img.rgba[i + 1];
    px[i + 2] = img.rgba[i];
    px[i + 3] = img.rgba[i + 3];
  }
  // The alpha channel draws the icon; the mask only has to exist, zeroed.
  std::vector<std::uint8_t> zero(static_cast<std::size_t>((img.width + 15) / 16 * 2) * img.height, 0);
  HBITMAP mask = ::CreateBitmap(img.width, img.height, 1, 1, zero.data());
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mask;
  HICON icon = ::CreateIconIndirect(&ii);
  ::DeleteObject(color);
  ::DeleteObject(mask);
  return icon;
}

struct TrayState {
  std::vector<TrayMenuItem> menu;
  NOTIFYICONDATAW nid{};
  HWND hwnd = nullptr;
  UINT taskbar_created = 0;
  std::string balloon_key;  // of the balloon shown last, when it has an action
};

// The notice as a balloon of the icon; the icon itself stays as it is.
void show_balloon(TrayState& st, const Notice& n) {
  NOTIFYICONDATAW nid = st.nid;
  nid.uFlags = NIF_INFO;
  std::wstring title = widen(n.title).substr(0, 63);
  std::wstring text = widen(n.body).substr(0, 255);
  if (text.empty()) text = L" ";  // an empty text takes the balloon down
  std::fill(std::begin(nid.szInfoTitle), std::end(nid.szInfoTitle), L'\0');
  std::fill(std::begin(nid.szInfo), std::end(nid.szInfo), L'\0');
  std::copy(title.begin(), title.end(), nid.szInfoTitle);
  std::copy(text.begin(), text.end(), nid.szInfo);
  nid.dwInfoFlags = (n.urgent ? NIIF_WARNING : NIIF_INFO) | NIIF_RESPECT_QUIET_TIME;
  st.balloon_key = n.action_label.empty() ? std::string() : n.key;
  ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void run_action(const TrayMenuItem& item) {
  if (!item.action) return;
  try {
    item.action();
  } catch (...) {
    report_dropped("tray: a menu action failed (nothing may unwind through the window procedure)");
  }
}

LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = reinterpret_cast<TrayState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (st && st->taskbar_created && msg == st->taskbar_created) {
    ::Shell_NotifyIconW(NIM_ADD, &st->nid);
    return 0;
  }
  if (msg == balloon::WM_TRAY_BALLOON) {
    std::unique_ptr<Notice> n(reinterpret_cast<Notice*>(lp));
    if (st && n) show_balloon(*st, *n);
    return 0;
  }
  if (msg == WM_TRAY && st) {
    UINT event = LOWORD(lp);
    if (event == NIN_BALLOONUSERCLICK) {
      if (!st->balloon_key.empty()) balloon::clicked(st->balloon_key);
    } else if (event == WM_LBUTTONUP) {  // a double click also ends in one
      for (auto& item : st->menu)
        if (item.is_default) run_action(item);
    } else if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) {
      HMENU m = ::CreatePopupMenu();
      for (std::size_t i = 0; i < st->menu.size(); ++i) {
        ::AppendMenuW(m, MF_STRING, MENU_BASE + i, widen(st->menu[i].label).c_str());
        if (st->menu[i].is_default) ::SetMenuDefaultItem(m, MENU_BASE + static_cast<UINT>(i), FALSE);
      }
      POINT pt;
      ::GetCursorPos(&pt);
      ::SetForegroundWindow(hwnd);
      UINT cmd = ::TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr);
      ::DestroyMenu(m);
      // Without a message after it, the menu can stay open on a later click.
      ::PostMessageW(hwnd, WM_NULL, 0, 0);
      if (cmd >= MENU_BASE && cmd < MENU_BASE + st->menu.size()) run_action(st->menu[cmd - MENU_BASE]);
    }
    return 0;
  }
  if (msg == WM_TRAY_STOP) {
    ::DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    balloon::clear_tray_window(hwnd);
    if (st) ::Shell_NotifyIconW(NIM_DELETE, &st->nid);
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

class NotifyTray final : public TrayIcon {
 public:
  std::thread thread;
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> stopped{false};
  ~NotifyTray() override {
    stop();
    if (thread.joinable()) thread.join();
  }
  void stop() override {
    if (stopped.exchange(true)) return;
    if (HWND h = hwnd.load()) ::PostMessageW(h, WM_TRAY_STOP, 0, 0);
  }
};

}  // namespace

std::optional<Image> load_image_rgba(const fs::path& path) { return wic_decode(path, 0, 0, nullptr); }

Image scale_image(const Image& image, int width, int height) {
  if (auto out = wic_decode({}, width, height, &image)) {
    out->template_image = image.template_image;
    return *out;
  }
  return image;
}

std::unique_ptr<TrayIcon> start_tray_icon(const std::string& id, const Image& image,
                                          const std::string& tooltip,
                                          std::vector<TrayMenuItem> menu) {
  auto tray = std::make_unique<NotifyTray>();
  std::promise<std::string> ready;
  auto started = ready.get_future();
  NotifyTray* self = tray.get();
  tray->thread = std::thread([self, id, image, tooltip, menu = std::move(menu), &ready]() mutable {
    TrayState st;
    st.menu = std::move(menu);
    std::wstring cls = L"VexmoorTray_" + widen(id);
    WNDCLASSW wc{};
    wc.lpfnWndProc = tray_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = cls.c_str();
    ::RegisterClassW(&wc);
    HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, cls.c_str(), L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    if (!hwnd) {
      ready.set_value("cannot create the tray's window");
      return;
    }
    st.hwnd = hwnd;
    st.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    // A program running with higher rights than Explorer hears the
    // broadcast only when it lets the message through.
    if (st.taskbar_created) ::ChangeWindowMessageFilterEx(hwnd, st.taskbar_created, MSGFLT_ALLOW, nullptr);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&st));
    st.nid.cbSize = sizeof st.nid;
    st.nid.hWnd = hwnd;
    st.nid.uID = 1;
    st.nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    st.nid.uCallbackMessage = WM_TRAY;
    // Drawn at the taskbar's own icon size: the shell's scaling of a larger
    // icon is coarse.
    int side = ::GetSystemMetrics(SM_CXSMICON);
    bool shrink = side > 0 && (image.width > side || image.height > side);
    st.nid.hIcon = icon_from(shrink ? scale_image(image, side, side) : image);
    std::wstring tip = widen(tooltip).substr(0, 127);
    std::copy(tip.begin(), tip.end(), st.nid.szTip);
    // A busy taskbar (at logon) can time out on the first tries.
    bool added = false;
    for (int attempt = 0; attempt < 4 && !added; ++attempt) {
      if (attempt) ::Sleep(250);
      added = ::Shell_NotifyIconW(NIM_ADD, &st.nid) != FALSE;
    }
    if (!added) {
      // At logon the taskbar may not be up yet: the icon is added when it
      // announces itself. A taskbar that is up and refuses means no tray.
      if (::FindWindowW(L"Shell_TrayWnd", nullptr)) {
        ::DestroyWindow(hwnd);
        if (st.nid.hIcon) ::DestroyIcon(st.nid.hIcon);
        ready.set_value("the notification area refused the icon");
        return;
      }
    }
    self->hwnd = hwnd;
    balloon::set_tray_window(hwnd);
    ready.set_value("");
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (st.nid.hIcon) ::DestroyIcon(st.nid.hIcon);
  });
  std::string failure = started.get();
  if (!failure.empty()) {
    tray->stopped = true;
    tray->thread.join();
    throw std::runtime_error(failure);
  }
  return tray;
}

}  // namespace vexmoor::platform
