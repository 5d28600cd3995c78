// The method registry: the page's whole interface to the program, name -> handler over the
// call's JSON argument array.
//
// A bound method is registered with one line; its parameters are decoded by position
// (json_codec.h) and its result written by the same conventions:
//
//   shell::Binder<App> b(registry, app);
//   b.Bind("SaveConfig", &App::SaveConfig);          // base::Error SaveConfig()
//   b.Bind("SetBackupCompress", &App::SetBackupCompress);  // void (bool)
//
// How a result reaches the page: a method returning base::Error rejects the call with the
// error's text when it is set and resolves with no value otherwise; Result<T> rejects with its
// error or resolves with the value; any other return type always resolves with its value, void
// with no value (null). The registry runs a call on the caller's task: the bridge gives each
// call a task of its own, so calls overlap each other and the backend's work.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/shell/json_codec.h"

namespace brennix::shell {

// A handler gets the call's arguments (a JSON list) and gives the result or the error.
using Handler = std::function<base::Result<Json>(const Json& args)>;

class Registry {
 public:
  // Registers name; a second registration of the same name replaces the first.
  void Add(const std::string& name, Handler handler);
  bool Has(const std::string& name) const;
  // The registered names, sorted.
  std::vector<std::string> Names() const;
  // Runs the named method. Unknown names, arguments that are not a list and a handler that
  // throws all come back as errors with a text for the page.
  base::Result<Json> Call(const std::string& name, const Json& args) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler> handlers_;
};

namespace detail {

template <typename T>
struct ResultTraits {
  static base::Result<Json> From(T&& v) { return Codec<std::decay_t<T>>::Encode(v); }
};
template <>
struct ResultTraits<base::Error> {
  static base::Result<Json> From(base::Error&& err) {
    if (err) return base::Fail(std::move(err));
    return Json();
  }
};
template <typename T>
struct ResultTraits<base::Result<T>> {
  static base::Result<Json> From(base::Result<T>&& r) {
    if (!r) return base::Fail(std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
      return Json();
    } else {
      return Codec<T>::Encode(*r);
    }
  }
};

base::Error ArgumentCountError(const std::string& method, size_t want, size_t got);
base::Error ArgumentError(const std::string& method, size_t index, const base::Error& cause);

template <typename... Args, size_t... I>
base::Error DecodeArgs(const std::string& method, const Json& args,
                       std::tuple<std::decay_t<Args>...>& out, std::index_sequence<I...>) {
  if (args.size() != sizeof...(Args))
    return ArgumentCountError(method, sizeof...(Args), args.size());
  base::Error first;
  (
      [&] {
        if (first) return;
        using A = std::decay_t<Args>;
        if (auto err = Codec<A>::Decode(args[I], std::get<I>(out)); err) {
          first = ArgumentError(method, I + 1, err);
        }
      }(),
      ...);
  return first;
}

// Wraps fn(Args...) -> R into a Handler.
template <typename R, typename... Args, typename F>
Handler MakeHandler(std::string method, F fn) {
  return [method = std::move(method), fn = std::move(fn)](const Json& args) -> base::Result<Json> {
    std::tuple<std::decay_t<Args>...> decoded;
    if (auto err = DecodeArgs<Args...>(method, args, decoded, std::index_sequence_for<Args...>{});
        err) {
      return base::Fail(err);
    }
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(decoded));
      return Json();
    } else {
      return ResultTraits<R>::From(std::apply(fn, std::move(decoded)));
    }
  };
}

}  // namespace detail

// Registers the methods of one object under their names.
template <typename T>
class Binder {
 public:
  Binder(Registry& registry, T& object) : registry_(registry), object_(object) {}

  template <typename R, typename... Args>
  void Bind(const std::string& name, R (T::*method)(Args...)) {
    T* obj = &object_;
    registry_.Add(name, detail::MakeHandler<R, Args...>(name, [obj, method](auto&&... a) -> R {
                    return (obj->*method)(std::forward<decltype(a)>(a)...);
                  }));
  }
  template <typename R, typename... Args>
  void Bind(const std::string& name, R (T::*method)(Args...) const) {
    const T* obj = &object_;
    registry_.Add(name, detail::MakeHandler<R, Args...>(name, [obj, method](auto&&... a) -> R {
                    return (obj->*method)(std::forward<decltype(a)>(a)...);
                  }));
  }

  Registry& registry() { return registry_; }
  T& object() { return object_; }

 private:
  Registry& registry_;
  T& object_;
};

// Registers a free function or lambda with an explicit signature:
//   BindFunction<int, std::string>(reg, "Len", [](std::string s) { return int(s.size()); });
template <typename R, typename... Args, typename F>
void BindFunction(Registry& registry, const std::string& name, F fn) {
  registry.Add(name, detail::MakeHandler<R, Args...>(name, std::move(fn)));
}

}  // namespace brennix::shell
