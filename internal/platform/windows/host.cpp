#include "internal/platform/host.h"

#include "internal/platform/windows/win.h"

#include <stdlib.h>

#include <ostream>
#include <streambuf>

#include "internal/base/strings.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"

namespace brennix::platform {

base::Result<std::string> Hostname() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  // The DNS host name, like gethostname on Linux (the NetBIOS name is cut at 15 characters).
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    n = sizeof buf / sizeof buf[0];
    if (!::GetComputerNameW(buf, &n)) return base::Fail(win::LastError("GetComputerName"));
  }
  return win::Narrow(std::wstring_view(buf, n));
}

std::optional<std::string> LookupEnv(const std::string& name) {
  // The system's block rather than the C runtime's copy: both are kept in step by Setenv, and
  // the block also sees what a library set with SetEnvironmentVariableW.
  auto wide = win::Widen(name);
  if (!wide || name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(n);
  }
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(std::string()); }

std::string ProcessAccountName() {
  const std::string user = base::TrimSpace(Getenv("USERNAME"));
  if (user.empty()) return "";
  const std::string domain = base::TrimSpace(Getenv("USERDOMAIN"));
  return domain.empty() ? user : domain + "\\" + user;
}

namespace {

base::Error PutEnv(const std::string& name, const wchar_t* value, const char* op) {
  auto wname = win::Widen(name);
  if (!wname) return wname.error();
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return win::Win32Error(std::string(op) + " " + name, ERROR_INVALID_PARAMETER);
  }
  // _wputenv_s keeps the C runtime's copy (getenv) and the system's block (children) in step;
  // an empty value would remove the variable there, so the block is set directly for it.
  if (value != nullptr && *value == L'\0') {
    (void)::_wputenv_s(wname->c_str(), L"");
    if (!::SetEnvironmentVariableW(wname->c_str(), L"")) {
      return win::LastError(std::string(op) + " " + name);
    }
    return base::Error();
  }
  if (int rc = ::_wputenv_s(wname->c_str(), value ? value : L""); rc != 0) {
    return base::SysError(std::string(op) + " " + name, rc);
  }
  if (value == nullptr) (void)::SetEnvironmentVariableW(wname->c_str(), nullptr);
  return base::Error();
}

}  // namespace

base::Error Setenv(const std::string& name, const std::string& value) {
  auto wvalue = win::Widen(value);
  if (!wvalue) return wvalue.error();
  return PutEnv(name, wvalue->c_str(), "setenv");
}

base::Error Unsetenv(const std::string& name) { return PutEnv(name, nullptr, "unsetenv"); }

base::Result<std::string> UserHomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (home.empty()) return base::Fail("%userprofile% is not defined");
  return home;
}

std::string DefaultRestoreDir() { return "C:\\restore"; }

namespace {

// A stream buffer over one of the process's standard handles, looked up at each write (it may
// be set late, or not at all when Explorer starts the program).
class StdHandleBuf : public std::streambuf {
 public:
  explicit StdHandleBuf(DWORD which) : which_(which) { setp(buf_, buf_ + sizeof buf_); }

 protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override { return Drain() ? 0 : -1; }

 private:
  // Writes out what is buffered; false when the handle refused it (a closed pipe), and what was
  // not written is dropped.
  bool Drain() {
    const char* p = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    setp(buf_, buf_ + sizeof buf_);
    HANDLE h = ::GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteFile(h, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) {
        return false;
      }
      p += written;
      left -= written;
    }
    return true;
  }

  DWORD which_;
  char buf_[4096];
};

struct StdHandleStream {
  explicit StdHandleStream(DWORD which) : buf(which), stream(&buf) {
    stream.setf(std::ios::unitbuf);
  }
  StdHandleBuf buf;
  std::ostream stream;
};

}  // namespace

// Never destroyed: code that runs while the process ends may still write.
std::ostream& StandardOutput() {
  static auto* out = new StdHandleStream(STD_OUTPUT_HANDLE);
  return out->stream;
}

std::ostream& StandardError() {
  static auto* err = new StdHandleStream(STD_ERROR_HANDLE);
  return err->stream;
}

}  // namespace brennix::platform
