// The few WebView2 COM interfaces the window uses, declared from Microsoft's published reference
// (interface ids and method order are the runtime's ABI). Only what is called is declared: an
// interface is cut after its last method used, which leaves the vtable prefix the same.
//
// Private to this folder's .cpp files: it needs <windows.h>, which stays out of every other
// header.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstdint>

namespace brennix::shell::win32::wv2 {

// Filled in by an add_ method and passed by value to the matching remove_ one. It crosses the DLL
// boundary, so it must stay a single 64-bit integer.
struct EventRegistrationToken {
  int64_t value;
};

// Four bytes, alpha first, passed by value: opaque red is {255, 255, 0, 0}. This is not a
// COLORREF, which keeps red in its lowest byte and has no alpha, so the two cannot be cast into
// each other.
struct Color {
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};

// Declared ahead because the handler interfaces below take pointers to them.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr IID IID_EnvironmentCompletedHandler = {
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
struct IEnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};

// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr IID IID_ControllerCompletedHandler = {
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
// The same rules as for the environment: result first, then AddRef the controller to keep it,
// since the runtime's own reference may be gone once Invoke returns.
struct IControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* ctl) = 0;
};

// {B99369F3-9B11-47B5-BC6F-8E7895FCEA17}
inline constexpr IID IID_AddScriptCompletedHandler = {
    0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
// The id is what RemoveScriptToExecuteOnDocumentCreated takes. The string belongs to the runtime
// and must be copied if it is needed after the call.
struct IAddScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

// {5B495469-E119-438A-9B18-7604F25F2E49}
struct INavigationStartingEventArgs : IUnknown {
  // As with the other LPWSTR out parameters here, the callee allocates the string and the caller
  // frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // BOOL is a four-byte int. A C++ bool passed by address here would have its neighbours
  // overwritten.
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) = 0;
  // Typed as IUnknown because the headers interface is not declared here; pointers have the same
  // size, so the slot keeps its shape.
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  // Takes effect only when set before the handler returns; after that the navigation has gone on.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};
// {9ADBE429-F36D-432B-9DDC-F8881FBD76E3}
inline constexpr IID IID_NavigationStartingHandler = {
    0x9ADBE429, 0xF36D, 0x432B, {0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3}};
// Both pointers are lent for the duration of the call.
struct INavigationStartingHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           INavigationStartingEventArgs* args) = 0;
};

// {D33A35BF-1C49-4F98-93AB-006E0533FE1C}; its arguments are not read.
inline constexpr IID IID_NavigationCompletedHandler = {
    0xD33A35BF, 0x1C49, 0x4F98, {0x93, 0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C}};
// The event also comes for navigations that failed. As args is a plain IUnknown, an implementation
// cannot tell the two apart and must not take the call as proof that the page loaded.
struct INavigationCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

// {0F99A40C-E962-4207-9E92-E3D542EFF849}
struct IWebMessageReceivedEventArgs : IUnknown {
  // The address of the document that sent the message, by which a handler can tell its own page
  // from another.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // A message that is a string comes with its JSON quotes: posting hi gives "hi", quotes included.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Gives the bare text without quotes, and fails when the page posted something other than a
  // string, so the result must be checked before text is used.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};
// {57213F19-00E6-49FA-8E07-898EA01ECBD2}
inline constexpr IID IID_WebMessageReceivedHandler = {
    0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
struct IWebMessageReceivedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           IWebMessageReceivedEventArgs* args) = 0;
};

// {34ACB11C-FC37-4418-9132-F9C21D1EAFB9}
struct INewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // Not needed to suppress a window: marking the request as handled without supplying one opens
  // none.
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;
  // Left unset, the runtime opens a window of its own for the request.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};
// {D4C185FE-C81C-4989-97AF-2D3FA7AB5651}
inline constexpr IID IID_NewWindowRequestedHandler = {
    0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
// Raised when the page asks for another window, as through window.open or a link with a new
// target.
struct INewWindowRequestedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           INewWindowRequestedEventArgs* args) = 0;
};

// {76ECEACB-0462-4D94-AC83-423A6793775E}
struct ICoreWebView2 : IUnknown {
  // The three IUnknown methods take entries 0 to 2, so this is entry 3 and Navigate is entry 5.
  // Calls go by position, not by name: removing, adding or reordering a line makes the later ones
  // call some other method, with no compile error.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(IUnknown** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Returns before the page has loaded; the outcome arrives through the navigation events, so
  // their handlers should be registered first.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  // The runtime holds its own reference to the handler, so the caller may release its reference
  // after adding it.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(INavigationStartingHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
  // Events whose handler type is not declared here take a plain IUnknown to fill the slot. The
  // compiler then accepts a handler of the wrong interface, so declare the proper type before
  // using one of them.
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler,
                                                       EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler,
                                                      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler,
                                                       EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(INavigationCompletedHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
  // Frames inside the page have their own navigation events; the NavigationStarting handler above
  // is for the top-level document.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown* handler,
                                                                EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
      IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler,
                                                            EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler,
                                                            EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler,
                                                      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;
  // Applies to documents created after the script is registered, ahead of their own scripts, and
  // not to the one already loaded. Registration finishes asynchronously, so the first Navigate
  // should wait for the handler if its page needs the script.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, IAddScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
  // An enumeration in the runtime's interface; an int has the same size and is passed the same
  // way.
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IUnknown* stream,
                                                   IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The text must be valid JSON, and the page receives the parsed value: {"a":1} arrives as an
  // object.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  // The page receives the text as it is: {"a":1} arrives as a string of seven characters.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  // Fires for what the page sends with window.chrome.webview.postMessage, the opposite direction
  // to the two PostWebMessage methods.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(IWebMessageReceivedHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR params,
                                                               IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event,
                                                                     IUnknown** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // Entry 44, the last one declared. To use a later method, every method between must be declared
  // too, in the runtime's order.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(INewWindowRequestedHandler* handler,
                                                           EventRegistrationToken* token) = 0;
};

// {4D00C0D1-9434-4EB6-8078-8697A560334F}
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // In client coordinates of the parent window. The view does not follow the parent's size, so the
  // bounds have to be set again whenever the parent is resized.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler,
                                                          EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  // An enumeration passed as an int, as with CapturePreview.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler,
                                                 EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler,
                                                  EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler,
                                                              EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // For when the parent window moves: the bounds stay the same then, but popups such as drop-down
  // lists are placed by screen position.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down at once. Releasing pointers alone would leave it running for as long as
  // another reference exists.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Hands out a counted reference, which the caller has to release. This interface must be
  // declared to its end, unlike ICoreWebView2, because ICoreWebView2Controller2 continues its
  // vtable.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// {C979903E-D4CA-4228-92EB-47EE3FA96EAB}: the background colour arrived with this interface.
inline constexpr IID IID_ICoreWebView2Controller2 = {
    0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};
// Obtained through QueryInterface on the controller. An older runtime answers E_NOINTERFACE, so
// the background colour has to remain optional. Its own methods follow the inherited ones, as
// entries 26 and 27.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;
  // The alpha must be 0 or 255; values between are refused.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

// {B96D755E-0319-4E92-A296-23436F46A1FC}
struct ICoreWebView2Environment : IUnknown {
  // Returns at once and delivers the controller through the handler. The completion arrives by way
  // of the calling thread's message queue, so that thread must keep pumping messages; blocking it
  // to wait would keep Invoke from ever running.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, IControllerCompletedHandler* handler) = 0;
};

// The entry point of the runtime's EmbeddedBrowserWebView.dll, which Microsoft's loader calls
// (not in Microsoft's reference; its shape is that of the open-source loaders): a flag the loader
// always passes as true, the kind of runtime, the profile folder, the environment options (may be
// null) and the completion handler.
inline constexpr int kRuntimeInstalled = 0;  // the installed Evergreen runtime (1: a fixed version)
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(bool check_running_instance,
                                                        int runtime_type, PCWSTR user_data_folder,
                                                        IUnknown* options,
                                                        IEnvironmentCompletedHandler* handler);

}  // namespace brennix::shell::win32::wv2
