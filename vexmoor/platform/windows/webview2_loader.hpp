// Finds the WebView2 engine without shipping Microsoft's WebView2Loader.dll:
// a WebView2Loader.dll beside the program is used when one is there (its
// documented export); otherwise the installed Evergreen runtime is found
// through its EdgeUpdate registration and its EmbeddedBrowserWebView.dll is
// asked for the environment directly.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vexmoor/platform/windows/webview2_abi.hpp"

namespace vexmoor::platform::wv2 {

// A registry key holding a runtime's registration: "pv" (its version) and
// "location" (the folder holding one folder per version).
struct Registration {
  HKEY root;
  std::wstring key;
};

// The Evergreen runtime's registrations, machine-wide first, then the
// current user's (a runtime installed without administrator rights).
std::vector<Registration> evergreen_registrations();

struct Places {
  std::filesystem::path program_dir;  // where a WebView2Loader.dll may sit
  std::vector<Registration> registrations;
};

struct Runtime {
  std::string version;  // UTF-8
  std::filesystem::path dll;  // <location>\<version>\EBWebView\<arch>\EmbeddedBrowserWebView.dll
};

// The first registration whose version is set and whose DLL is there.
std::optional<Runtime> find_runtime(const std::vector<Registration>& registrations);

// The engine's entry point, loaded. Moves only; unloads its DLL when it goes.
class Engine {
 public:
  enum class Source { none, loader_dll, runtime_dll };

  Engine() = default;
  Engine(Engine&& o) noexcept;
  Engine& operator=(Engine&& o) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  bool usable() const { return source_ != Source::none && problem_.empty(); }
  Source source() const { return source_; }
  const std::filesystem::path& file() const { return file_; }
  const std::string& version() const { return version_; }
  // Why the window cannot open, for the user: where to get the runtime.
  const std::string& problem() const { return problem_; }

  // Starts creating the environment; `handler` hears how it went. The user
  // data folder may be null (the engine's default beside the program).
  HRESULT create(PCWSTR user_data_folder, EnvironmentCompletedHandler* handler) const;

  friend Engine find_engine(const Places& places);

 private:
  HMODULE dll_ = nullptr;
  Source source_ = Source::none;
  std::filesystem::path file_;
  std::string version_;
  std::string problem_;
  CreateEnvironmentWithOptionsFn from_loader_ = nullptr;
  RuntimeCreateEnvironmentFn from_runtime_ = nullptr;
};

Engine find_engine(const Places& places);

// What the user reads when no engine can be found.
extern const char NEEDS_WEBVIEW2[];

}  // namespace vexmoor::platform::wv2
