// IUnknown for the board's own COM objects: one interface besides IUnknown,
// a thread-safe count, deleted by the last Release.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>

namespace vexmoor::platform {

template <class I, const GUID& Iid>
class ComObject : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) final {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() final { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() final {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  ComObject() = default;
  // Declared after the interface's methods, so the vtable's first slots stay
  // the interface's.
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace vexmoor::platform
