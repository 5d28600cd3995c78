// The brand record of the title bar, the tail of the process log as the page shows it (with what
// identifies the installation or its storage hidden), and the limits of both (brand_logs.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brennix::desktop {

// The page shows at most the last 200 KiB of the log.
inline constexpr int64_t kLogTailBytes = 204800;
// A larger logo is not sent to the page (exactly 2 MiB still is).
inline constexpr int64_t kBrandLogoMaxBytes = 2 * 1024 * 1024;

inline constexpr const char* kNoLogFile = "暂无日志文件";
inline constexpr const char* kLogTailHead = "...(仅显示最近日志)";
// A dialog asked for before the window exists.
inline constexpr const char* kWindowNotReady = "窗口尚未就绪";

// The logo named by the brand file (blank: "logo.png") in exe_dir as a "data:image/png;base64,"
// address; empty when the name is absolute or holds "..", is not a ".png", or the file is
// unreadable, empty or too large.
std::string brandLogoDataURL(const std::string& exe_dir, const std::string& logo_file);

// The log file's text for the page: whole up to kLogTailBytes, else its last kLogTailBytes from
// the first whole line (or the first whole character when there is no line break) after a head
// line; cleaned. kNoLogFile when the file cannot be opened.
std::string readClientLogTail(const std::string& path);

// Each line of text cleaned; blank text unchanged.
std::string sanitizeClientLogs(std::string_view text);
// One log line with the device identity, platform and storage details and addresses hidden.
std::string sanitizeClientLogLine(std::string_view line);
// "COS", "OSS", "S3", "Kodo", "WebDAV", "SMB" or "本地存储" named after the line's storage
// phrase; empty when it names none.
std::string storageBackendLogLabel(std::string_view line);
// The line before its first "存储后端:", else before its first "平台存储:", else empty.
std::string logPrefixBeforeStorage(std::string_view line);

}  // namespace brennix::desktop
