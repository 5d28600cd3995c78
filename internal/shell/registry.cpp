/*
 * Keeps handlers in a name-sorted map behind a reader-writer lock: lookups share it, registration
 * takes it alone. A call goes through lookup, the list check and then the handler. The helpers at
 * the end word the errors raised while a handler decodes its arguments.
 */
#include "internal/shell/registry.h"

#include <exception>

namespace brennix::shell {

void Registry::Add(const std::string& name, Handler handler) {
  std::unique_lock lock(mu_);
  handlers_[name] = std::move(handler);
}

bool Registry::Has(const std::string& name) const {
  std::shared_lock lock(mu_);
  return handlers_.count(name) != 0;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

base::Result<Json> Registry::Call(const std::string& name, const Json& args) const {
  Handler handler;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return base::Fail("unknown method \"" + name + "\"");
    // Copied so that it runs after the lock is released: a slow call does not hold up Add, and a
    // handler may itself use the registry.
    handler = it->second;
  }
  if (!args.is_array()) {
    return base::Fail("arguments of " + name + " must be a list, got " + JSONKindName(args));
  }
  // A fault inside one call must not take the process down with it.
  try {
    return handler(args);
  } catch (const std::exception& e) {
    return base::Fail(name + " failed: " + e.what());
  }
}

namespace detail {

base::Error ArgumentCountError(const std::string& method, size_t want, size_t got) {
  return base::Error::New(method + " takes " + std::to_string(want) + " argument" +
                          (want == 1 ? "" : "s") + ", received " + std::to_string(got));
}

// index counts from 1: DecodeArgs passes I + 1.
base::Error ArgumentError(const std::string& method, size_t index, const base::Error& cause) {
  return base::Wrap("argument " + std::to_string(index) + " of " + method, cause);
}

}  // namespace detail
}  // namespace brennix::shell
