// The backup encryption key as the page handles it: shown, set, generated and copied on the
// editable configuration; status, availability, key bundles, rotation and forgetting through the
// backend, whose saved configuration is then merged back.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/brand_logs.h"

namespace brennix::desktop {

namespace {

// Answer of the copy call while no shell is attached. It differs from kWindowNotReady, which the
// file dialogs use for the same state.
constexpr const char* kClipboardNotReady = "界面尚未就绪，无法复制到剪贴板";
constexpr const char* kKeyFileFilterName = "密钥文件 (*.key)";

// True for an empty string too, because all_of over nothing holds, so the length has to be checked
// separately, as SetEncryptionKey does first. The ranges are plain ASCII; a byte of a multi-byte
// character fails them.
bool IsHexText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

// Makes key the current key. A different key never throws the one it replaces away: that one
// becomes the previous key, and the previous key it pushes out is archived when the edit is
// saved, as a rotation does; otherwise every backup made under it could no longer be opened.
void ReplaceKey(config::Config& c, const std::string& key) {
  const std::string old = base::TrimSpace(c.Backup.EncryptionKey);
  const std::string fresh = base::TrimSpace(key);
  // The comparison ignores case and outer spaces, since hex digits name the same key either way:
  // going from "AB…" to "ab…" leaves the previous key alone. Without this, re-entering the current
  // key would push the real previous key out. With current A and previous P, setting B gives
  // current B and previous A.
  if (!old.empty() && !fresh.empty() && base::ToLower(old) != base::ToLower(fresh)) {
    c.Backup.EncryptionKeyPrevious = old;
  }
  // Runs in every case, also when the previous key stays as it was. The key is stored as given,
  // untrimmed, which is why readers such as the clipboard copy trim it.
  c.Backup.EncryptionKey = key;
}

}  // namespace

// Reads the editable configuration, so a key that was set or generated but not saved yet is
// already returned.
std::string App::GetEncryptionKey() { return cfg().Backup.EncryptionKey; }

// Takes either an empty string, which clears the key, or exactly 64 hex digits in either case.
// Nothing is trimmed before the check: 64 digits with a trailing newline count 65 bytes and are
// refused. A refused key leaves the configuration as it was.
base::Error App::SetEncryptionKey(const std::string& key) {
  if (!key.empty()) {
    if (key.size() != 64) {
      return base::Error::New("密钥必须为 64 位十六进制字符串（32字节 AES-256）");
    }
    if (!IsHexText(key)) return base::Error::New("密钥包含非法字符，仅允许十六进制 (0-9, a-f)");
  }
  // The callback holds key by reference, so it must run before this method returns. The empty
  // Error it returns means success.
  return updateEditableConfig([&key](config::Config& c) {
    if (key.empty()) {
      c.Backup.EncryptionKey.clear();
    } else {
      ReplaceKey(c, key);
    }
    return base::Error();
  });
}

// Returns the new key as well as storing it, so the page can show it without a second call. The
// key goes into the editable configuration through ReplaceKey, and the key in use until then
// becomes the previous one.
base::Result<std::string> App::GenerateEncryptionKey() {
  auto key = backend->GenerateNewKey();
  if (!key) return base::Fail(key.error());
  // The edit starts only once the backend has delivered a key; if generating fails, the current
  // and previous keys are not touched.
  if (auto err = updateEditableConfig([&key](config::Config& c) {
        ReplaceKey(c, *key);
        return base::Error();
      })) {
    return base::Fail(err);
  }
  return *key;
}

app::EncryptionKeyStatus App::GetEncryptionKeyStatus() { return backend->GetEncryptionKeyStatus(); }

app::EncryptionKeyStatus App::VerifyEncryptionKey() {
  return backend->VerifyEncryptionKeyAvailability();
}

base::Result<app::KeyExportResult> App::ExportEncryptionKey(const std::string& path) {
  return backend->ExportEncryptionKeyBundle(path);
}

// Asks for the target file and then exports as ExportEncryptionKey does with a given path.
base::Result<app::KeyExportResult> App::ExportEncryptionKeyDialog() {
  // The pointer is loaded once, so the null check and the dialog call below see the same shell. It
  // is null until startup has handed one over.
  shell::Shell* s = ctx.load();
  if (s == nullptr) return base::Fail(kWindowNotReady);
  shell::DialogOptions options;
  options.Title = "导出加密密钥";
  // The local time down to the second keeps exports from proposing the same name: 08:00:00 on 15
  // January 2027 ends in "-20270115-080000.key".
  options.DefaultFilename =
      fmt::format("Brennix-{}.key", backend->LocalClock().Now().Local().Format("20060102-150405"));
  options.Filters = {{kKeyFileFilterName, "*.key"}};
  auto chosen = s->SaveFileDialog(options);
  if (!chosen) return base::Fail(chosen.error());
  // A cancelled dialog comes back as an empty path. It is answered with an empty result, not an
  // error, so the page need not report a failure.
  if (base::TrimSpace(*chosen).empty()) return app::KeyExportResult{};
  return backend->ExportEncryptionKeyBundle(*chosen);
}

// Merges back only after a successful import. The backend holds the new key by then, but
// GetEncryptionKey reads the editable copy and would go on returning the old one without the
// refresh.
base::Result<app::EncryptionKeyStatus> App::ImportEncryptionKey(const std::string& path) {
  auto status = backend->ImportEncryptionKeyBundle(path);
  if (status) refreshEditableConfigFromBackend();
  return status;
}

base::Result<app::EncryptionKeyStatus> App::ImportEncryptionKeyText(const std::string& text) {
  auto status = backend->ImportEncryptionKeyText(text);
  if (status) refreshEditableConfigFromBackend();
  return status;
}

base::Result<app::EncryptionKeyStatus> App::ImportEncryptionKeyDialog() {
  shell::Shell* s = ctx.load();
  if (s == nullptr) return base::Fail(kWindowNotReady);
  shell::DialogOptions options;
  options.Title = "导入加密密钥";
  // The second filter lets the user pick a key file that was saved under another extension.
  options.Filters = {{kKeyFileFilterName, "*.key"}, {"所有文件 (*.*)", "*.*"}};
  auto chosen = s->OpenFileDialog(options);
  if (!chosen) return base::Fail(chosen.error());
  if (base::TrimSpace(*chosen).empty()) return app::EncryptionKeyStatus{};
  // Goes through ImportEncryptionKey instead of the backend directly, so the merge-back happens
  // here too.
  return ImportEncryptionKey(*chosen);
}

base::Result<app::EncryptionKeyStatus> App::RotateEncryptionKey() {
  auto status = backend->RotateEncryptionKey();
  if (status) refreshEditableConfigFromBackend();
  return status;
}

// Without the merge-back the editable copy would still carry the previous key that the backend has
// just dropped.
base::Result<app::EncryptionKeyStatus> App::ForgetPreviousEncryptionKey() {
  auto status = backend->ForgetPreviousEncryptionKey();
  if (status) refreshEditableConfigFromBackend();
  return status;
}

base::Error App::CopyEncryptionKeyToClipboard() {
  // Copies the key of the editable configuration, saved or not, and trims it so that no stray
  // space lands in the clipboard. A missing key is reported before the shell is looked at.
  const std::string key = base::TrimSpace(cfg().Backup.EncryptionKey);
  if (key.empty()) return base::Error::New("尚未配置加密密钥");
  shell::Shell* s = ctx.load();
  if (s == nullptr) return base::Error::New(kClipboardNotReady);
  return s->ClipboardSetText(key);
}

// The strings are the names the page calls by. Renaming a C++ method leaves the page working as
// long as its string stays the same; changing a string breaks the callers.
void bindKeys(shell::Binder<App>& b) {
  b.Bind("GetEncryptionKey", &App::GetEncryptionKey);
  b.Bind("SetEncryptionKey", &App::SetEncryptionKey);
  b.Bind("GenerateEncryptionKey", &App::GenerateEncryptionKey);
  b.Bind("GetEncryptionKeyStatus", &App::GetEncryptionKeyStatus);
  b.Bind("VerifyEncryptionKey", &App::VerifyEncryptionKey);
  b.Bind("ExportEncryptionKey", &App::ExportEncryptionKey);
  b.Bind("ExportEncryptionKeyDialog", &App::ExportEncryptionKeyDialog);
  b.Bind("ImportEncryptionKey", &App::ImportEncryptionKey);
  b.Bind("ImportEncryptionKeyText", &App::ImportEncryptionKeyText);
  b.Bind("ImportEncryptionKeyDialog", &App::ImportEncryptionKeyDialog);
  b.Bind("RotateEncryptionKey", &App::RotateEncryptionKey);
  b.Bind("ForgetPreviousEncryptionKey", &App::ForgetPreviousEncryptionKey);
  b.Bind("CopyEncryptionKeyToClipboard", &App::CopyEncryptionKeyToClipboard);
}

}  // namespace brennix::desktop
