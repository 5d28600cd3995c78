#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "fmt/format.h"
#include "internal/platform/dataprotect.h"
#include "internal/platform/dirs.h"
#include "internal/platform/filelock.h"
#include "internal/platform/files.h"
#include "internal/platform/linux/sys.h"
#include "internal/platform/syssettings.h"

namespace brennix::platform {

const Error ErrMachineKeyInvalid = Error::New("machine key is invalid");

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;
// Binds the output to its purpose: a blob sealed under the same key for something else does not
// open here.
constexpr std::string_view kAAD = "brennix machine data v1";

std::mutex g_path_mu;
std::string g_path_override;

// Overwrites a buffer that held key or plain bytes before it is freed.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Error RandomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error::New("random source failed");
  return Error();
}

// Reads the key at path. A missing file is returned as the system error (Is ErrNotExist).
Error ReadKey(const std::string& path, Wiped& key) {
  auto data = ReadFile(path);
  if (!data) {
    // The desktop user reads the key through the program's group; say which one.
    if (base::Is(data.error(), base::ErrPermission)) {
      return base::WrapText(fmt::format("{}; 当前用户需加入用户组 {} 才能读取机器密钥: {}",
                                        data.error().message(), kProgramGroup, ProgramGroupHint()),
                            data.error());
    }
    return data.error();
  }
  key.bytes = std::move(*data);
  if (key.bytes.size() != kKeySize) {
    return base::WrapText(fmt::format("machine key {} is invalid: {} bytes instead of {}", path,
                                      key.bytes.size(), kKeySize),
                          ErrMachineKeyInvalid);
  }
  return Error();
}

// Makes the key file unless another process did first, then reads it.
Error CreateKey(const std::string& path, Wiped& key) {
  const std::string dir = DirOf(path);
  if (auto err = MkdirAll(dir, 0755); err) return err;
  auto lock = FileLock::Acquire(path + ".lock");
  if (!lock) return lock.error();
  // Whoever held the lock before us may have made it.
  Error err = ReadKey(path, key);
  if (!err || !base::Is(err, base::ErrNotExist)) return err;

  Wiped fresh;
  fresh.bytes.resize(kKeySize);
  if (auto e = RandomBytes(reinterpret_cast<unsigned char*>(fresh.bytes.data()), kKeySize); e) {
    return e;
  }
  auto temp = CreateTempFile(dir, "." + BaseOf(path) + ".", ".tmp", 0640);
  if (!temp) return temp.error();
  if (auto e = temp->Write(fresh.bytes); e) return e;
  if (auto e = temp->Sync(); e) return e;
  if (auto e = temp->Close(); e) return e;
  // link() never replaces an existing name: a key that appeared anyway (made by a process that
  // skipped the lock) wins, and ours is dropped with the temporary name.
  if (linux_impl::HasNul(path)) return base::SysError("link " + path, EINVAL);
  if (::link(temp->path().c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return base::SysError("link " + temp->path() + " " + path, errno);
  }
  if (auto e = SyncDir(dir); e) return e;
  return ReadKey(path, key);
}

Result<std::unique_ptr<EVP_CIPHER_CTX, CtxFree>> NewCtx() {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail("cipher context allocation failed");
  return ctx;
}

}  // namespace

void SetMachineKeyPath(std::string path) {
  std::lock_guard<std::mutex> lock(g_path_mu);
  g_path_override = std::move(path);
}

std::string MachineKeyPath() {
  {
    std::lock_guard<std::mutex> lock(g_path_mu);
    if (!g_path_override.empty()) return g_path_override;
  }
  const char* env = std::getenv("BRENNIX_MACHINE_KEY");
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultMachineKeyPath);
}

Result<std::string> ProtectData(std::string_view plain) {
  const std::string path = MachineKeyPath();
  Wiped key;
  Error err = ReadKey(path, key);
  if (err && base::Is(err, base::ErrNotExist)) err = CreateKey(path, key);
  if (err) return base::Fail(err);

  // version | nonce | ciphertext | tag
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  unsigned char* nonce = p + 1;
  unsigned char* body = nonce + kNonceSize;
  if (auto e = RandomBytes(nonce, kNonceSize); e) return base::Fail(e);

  auto ctx = NewCtx();
  if (!ctx) return base::Fail(ctx.error());
  EVP_CIPHER_CTX* c = ctx->get();
  const auto* k = reinterpret_cast<const unsigned char*>(key.bytes.data());
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, k, nonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                              static_cast<int>(kAAD.size())) == 1 &&
            EVP_EncryptUpdate(c, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, body + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
  if (!ok) return base::Fail("encrypt with the machine key failed");
  return out;
}

Result<std::string> UnprotectData(std::string_view protected_data) {
  if (protected_data.size() < 1 + kNonceSize + kTagSize ||
      static_cast<unsigned char>(protected_data[0]) != kVersion) {
    return base::Fail("protected data is malformed");
  }
  const std::string path = MachineKeyPath();
  Wiped key;
  // Never make a key here: no key made now can open data protected before.
  if (auto err = ReadKey(path, key); err) return base::Fail(err);

  const auto* p = reinterpret_cast<const unsigned char*>(protected_data.data());
  const unsigned char* nonce = p + 1;
  const unsigned char* body = nonce + kNonceSize;
  const size_t text_size = protected_data.size() - 1 - kNonceSize - kTagSize;
  Wiped plain;
  plain.bytes.resize(text_size);
  auto* out = reinterpret_cast<unsigned char*>(plain.bytes.data());

  auto ctx = NewCtx();
  if (!ctx) return base::Fail(ctx.error());
  EVP_CIPHER_CTX* c = ctx->get();
  const auto* k = reinterpret_cast<const unsigned char*>(key.bytes.data());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, k, nonce) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                              static_cast<int>(kAAD.size())) == 1 &&
            EVP_DecryptUpdate(c, out, &len, body, static_cast<int>(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(body + text_size)) == 1;
  if (!ok) return base::Fail("decrypt with the machine key failed");
  if (EVP_DecryptFinal_ex(c, out + text_size, &len) != 1) {
    return base::Fail("protected data does not open with this machine's key");
  }
  return std::string(plain.bytes);
}

}  // namespace brennix::platform
