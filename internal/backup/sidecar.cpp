/*
 * Builds, stores, fetches and checks the SHA-256 sidecars of backups. Upload and download pass the
 * small body through memory, formatted by SidecarBody and read back by ParseSidecarDigest. Both
 * check functions first normalise the expected digest with ExpectedDigest, then leave the verdict
 * to Compare; they differ only in where the actual digest comes from.
 */
#include "internal/backup/sidecar.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/logger/logger.h"
#include "pkg/hash/hash.h"

namespace brennix::backup {

std::string KeyLeafName(std::string_view key) {
  // Both separators count: "db\full.zip" gives "full.zip". A key without one is returned whole,
  // and one ending in a separator gives an empty name.
  auto pos = key.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? key : key.substr(pos + 1));
}

std::string SidecarBody(std::string_view digest, std::string_view key) {
  return fmt::format("{}  {}\n", digest, KeyLeafName(key));
}

std::string ParseSidecarDigest(std::string_view body) {
  std::string text = base::TrimSpace(body);
  // For "ABC1  full.zip" the cut at the first space leaves "ABC1", returned as "abc1". A body with
  // the digest alone has no space and is kept whole.
  auto space = text.find(' ');
  if (space != std::string::npos && space > 0) text.resize(space);
  return base::ToLower(text);
}

namespace {

// The expected digest, trimmed and lower-cased; empty for none; an error when malformed.
base::Result<std::string> ExpectedDigest(const std::string& expected) {
  std::string want = base::ToLower(base::TrimSpace(expected));
  if (want.empty()) return want;
  if (want.size() != 64) {
    return base::Fail(
        fmt::format("SHA256 校验文件格式无效: 期望 64 位十六进制摘要，实际长度 {}", want.size()));
  }
  // Only tests that the characters are hexadecimal; the decoded bytes are dropped, since digests
  // are compared as text.
  if (auto decoded = base::HexDecode(want); !decoded) {
    return base::Fail(base::Wrap("SHA256 校验文件格式无效", decoded.error()));
  }
  return want;
}

base::Error Compare(const std::string& got, const std::string& want) {
  // Compared as is, so got must already be lower-case like want. The message shows just the first
  // 16 characters of each.
  if (got != want) {
    return base::Error::New(fmt::format("SHA256 校验失败: 期望 {}..., 实际 {}... (文件可能被篡改)",
                                        want.substr(0, 16), got.substr(0, 16)));
  }
  return base::Error();
}

}  // namespace

base::Error verifySHA256(const std::string& path, const std::string& expected) {
  auto want = ExpectedDigest(expected);
  // The expected digest is settled before the file is touched, so a malformed one fails without
  // hashing a large backup.
  if (!want) return want.error();
  if (want->empty()) return base::Error();
  auto got = hash::FileSHA256(path);
  if (!got) return got.error();
  return Compare(*got, *want);
}

base::Error checkSHA256(const std::string& got, const std::string& expected) {
  auto want = ExpectedDigest(expected);
  if (!want) return want.error();
  if (want->empty()) return base::Error();
  return Compare(got, *want);
}

base::Error uploadSHA256Sidecar(const base::Context& ctx, storage::Storage& s,
                                const std::string& key, const std::string& digest) {
  // For "db/full.zip" the object is "db/full.zip.sha256", while its body names only "full.zip".
  std::string sidecar = key + std::string(kSidecarSuffix);
  base::StringReader body(SidecarBody(digest, key));
  auto err = s.Upload(ctx, sidecar, body);
  if (err) logger::Warn("上传 SHA256 校验文件失败 [%s] %s: %v", s.Type(), sidecar, err);
  return err;
}

std::string downloadSHA256Sidecar(const base::Context& ctx, storage::Storage& s,
                                  const std::string& key) {
  base::StringWriter body;
  if (auto err = s.Download(ctx, key + std::string(kSidecarSuffix), body); err) return "";
  return ParseSidecarDigest(body.str());
}

}  // namespace brennix::backup
