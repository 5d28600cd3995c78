// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll. Its entry point writes what it
// was called with to call.txt beside itself (one line, UTF-8: the flag, the runtime kind, whether
// options came, the profile folder) and then answers with 0x80070032: through the handler, or,
// when BRENNIX_FAKE_WEBVIEW2_ANSWER is "return", as its own result. Plain Win32 only: the DLL
// carries no C++ library of its own.
#include <objbase.h>
#include <windows.h>

// The caller's handler. Not in an anonymous namespace: the compiler would then know the type has
// no implementation here and take every call through it for unreachable.
struct CompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, IUnknown* environment) = 0;
};

namespace {

// The file call.txt in the folder of this DLL.
bool RecordPath(wchar_t* out, DWORD size) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&RecordPath), &self)) {
    return false;
  }
  DWORD n = GetModuleFileNameW(self, out, size);
  if (n == 0 || n + 10 >= size) return false;
  while (n > 0 && out[n - 1] != L'\\') --n;
  lstrcpyW(out + n, L"call.txt");
  return true;
}

void Append(char* line, int size, int& used, const char* text) {
  while (*text != '\0' && used + 1 < size) line[used++] = *text++;
  line[used] = '\0';
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_type,
                                                PCWSTR user_data_folder, IUnknown* options,
                                                CompletedHandler* handler) {
  char line[8192];
  int used = 0;
  line[0] = '\0';
  Append(line, sizeof line, used, check_running_instance ? "1|" : "0|");
  const char kind[] = {static_cast<char>('0' + (runtime_type & 7)), '|', '\0'};
  Append(line, sizeof line, used, kind);
  Append(line, sizeof line, used, options != nullptr ? "options|" : "none|");
  if (user_data_folder == nullptr) {
    Append(line, sizeof line, used, "(null)");
  } else {
    used += WideCharToMultiByte(CP_UTF8, 0, user_data_folder, -1, line + used,
                                static_cast<int>(sizeof line) - used - 2, nullptr, nullptr);
    if (used > 0 && line[used - 1] == '\0') --used;
  }
  Append(line, sizeof line, used, "\n");

  wchar_t path[4096];
  if (RecordPath(path, 4096)) {
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, line, static_cast<DWORD>(used), &written, nullptr);
      CloseHandle(file);
    }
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
