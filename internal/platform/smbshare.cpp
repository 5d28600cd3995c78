/*
 * Turns a connection code into an Error; even 0 yields one, so call it only on failure.
 */
#include "internal/platform/smbshare.h"

#include <fmt/format.h>

namespace brennix::platform {

Error WNetAddConnectionError(uint32_t code) {
  if (code == 1219) {
    return Error::New("该共享已使用其它凭据连接，请先断开原有连接（错误码 1219）");
  }
  return Error::New(fmt::format("WNetAddConnection2 返回错误码 {}", code));
}

}  // namespace brennix::platform
