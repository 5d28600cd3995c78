#include "internal/selfprotect/config_copy.h"

#include <utility>

#include "internal/base/io.h"
#include "internal/config/secrets.h"
#include "internal/config/store.h"
#include "internal/config/yaml.h"
#include "internal/logger/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/selfprotect/system.h"

namespace brennix::selfprotect {
namespace {

using base::Error;

// A copy on the same machine would be lost together with the file.
bool Qualifies(const std::shared_ptr<storage::Storage>& s) {
  return s != nullptr && s->Type() != "local";
}

// A copy may only replace the file when this machine can run on it: the store's own decoding,
// and every secret opened with this machine's key (a copy taken from another machine fails here).
Error CheckUsable(const std::string& copy) {
  auto cfg = config::DecodeYAML(copy);
  if (!cfg) return cfg.error();
  auto plain = config::unprotectSecrets(*cfg);
  if (!plain) return plain.error();
  return Error();
}

}  // namespace

std::string ConfigObjectKey(std::string_view prefix) {
  return std::string(prefix) + "/_system/config.yaml";
}

void BackupConfig(const base::Context& ctx, const std::string& configPath, const Storages& storages,
                  const std::string& prefix) {
  if (storages.empty()) return;
  auto data = platform::ReadFile(configPath);
  if (!data) {
    logger::Warn("[PROTECT] 读取配置文件失败: %v", data.error());
    return;
  }
  const std::string key = ConfigObjectKey(prefix);
  for (const auto& s : storages) {
    if (!Qualifies(s)) continue;
    base::StringReader reader(*data);
    if (auto err = s->Upload(ctx, key, reader); err) {
      logger::Warn("[PROTECT] 配置备份到 %s 失败: %v", s->Type(), err);
      continue;
    }
    logger::Info("[PROTECT] 配置已备份到 %s", s->Type());
    return;
  }
}

Error RestoreConfig(const base::Context& ctx, const std::string& configPath,
                    const Storages& storages, const std::string& prefix) {
  const std::string key = ConfigObjectKey(prefix);
  std::vector<Error> refused;
  for (const auto& s : storages) {
    if (!Qualifies(s)) continue;
    base::StringWriter copy;
    if (auto err = s->Download(ctx, key, copy); err || copy.str().empty()) continue;
    if (auto err = CheckUsable(copy.str()); err) {
      Error why = base::WrapText(s->Type() + " 上的配置备份无法使用: " + err.message(), err);
      logger::Warn("[PROTECT] %v", why);
      refused.push_back(std::move(why));
      continue;
    }
    if (auto err = platform::MkdirAll(platform::DirOf(configPath), 0755); err) {
      return base::Wrap("创建配置目录失败", err);
    }
    if (auto err = writeFileAtomic(configPath, copy.str()); err) {
      return base::Wrap("写入配置文件失败", err);
    }
    // The replacement is owner-only from creation; the rules are put in place again all the same,
    // as after every change of the file by other means.
    if (auto err = ProtectPath(configPath); err) logger::Warn("[PROTECT] %v", err);
    logger::Info("[PROTECT] 配置已从 %s 恢复", s->Type());
    return Error();
  }
  if (!refused.empty()) return base::Wrap("所有存储后端均无可用配置备份", base::Join(refused));
  return Error::New("所有存储后端均无可用配置备份");
}

Error writeFileAtomic(const std::string& path, std::string_view data) {
  Error bak_err;
  Error err = config::ReplaceFileBytes(path, data, true, &bak_err);
  if (bak_err) logger::Warn("[PROTECT] 备份原配置失败: %v", bak_err);
  return err;
}

Error copyFileContents(const std::string& source, const std::string& target) {
  return platform::CopyFileAtomic(source, target, 0600);
}

}  // namespace brennix::selfprotect
