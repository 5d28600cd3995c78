// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll. Its entry point writes what it
// was called with to call.txt beside itself (one line, UTF-8: the flag, the runtime kind, whether
// options came, the profile folder) and then answers with 0x80070032: through the handler, or,
// when BRENNIX_FAKE_WEBVIEW2_ANSWER is "return", as its own result.
#include <windows.h>

#include <string>

namespace {

struct CompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, IUnknown* environment) = 0;
};

std::wstring OwnFolder() {
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&OwnFolder), &self);
  wchar_t path[4096];
  DWORD n = GetModuleFileNameW(self, path, 4096);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

std::string Utf8(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_type,
                                                PCWSTR user_data_folder, IUnknown* options,
                                                CompletedHandler* handler) {
  const std::string line = std::string(check_running_instance ? "1" : "0") + "|" +
                           std::to_string(runtime_type) + "|" + (options ? "options" : "none") +
                           "|" + (user_data_folder ? Utf8(user_data_folder) : "(null)") + "\n";
  HANDLE file = CreateFileW((OwnFolder() + L"call.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
  }
  const HRESULT answer = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  wchar_t mode[16] = L"";
  GetEnvironmentVariableW(L"BRENNIX_FAKE_WEBVIEW2_ANSWER", mode, 16);
  if (lstrcmpW(mode, L"return") == 0 || handler == nullptr) return answer;
  handler->AddRef();
  handler->Invoke(answer, nullptr);
  handler->Release();
  return S_OK;
}
