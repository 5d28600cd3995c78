// A stand-in for WebView2Loader.dll on a machine without the WebView2 runtime: its one entry
// point answers as the real loader does there, with "file not found".
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*, void*) {
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
