// JSON conventions of the page's calls: how a bound method's arguments are decoded from the
// call's argument array and how its result is written.
//
// - Arguments come by position. A record is decoded by its keys: a key that is absent (or null)
//   leaves the field at its zero value, a key the record does not declare is ignored, and a key
//   of the wrong type is an error naming it.
// - A std::vector is always written as a list ([] when empty); a std::optional is written as
//   null when empty. A method chooses null or [] by its result type.
// - A record lists its keys, in the order they are written, in a static JSONFields():
//
//     struct BackupRunView {
//       std::string SourceName;
//       std::vector<std::string> StorageTypes;
//       static auto JSONFields() {
//         return std::tuple{shell::Field("sourceName", &BackupRunView::SourceName),
//                           shell::Field("storageTypes", &BackupRunView::StorageTypes)};
//       }
//     };
//
//   A record of another package is described by a specialisation of JSONRecord<T> instead.
// - Times are RFC 3339 texts; spans are integers in nanoseconds.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace brennix::shell {

// Ordered, so that records keep the key order they declare.
using Json = nlohmann::ordered_json;

// One declared key of a record and the member it maps to.
template <typename T, typename M>
struct FieldRef {
  const char* key;
  M T::*member;
};
template <typename T, typename M>
constexpr FieldRef<T, M> Field(const char* key, M T::*member) {
  return {key, member};
}

// The keys of a record: T::JSONFields(), or a specialisation JSONRecord<T> with Fields().
template <typename T, typename = void>
struct JSONRecord {};
template <typename T>
struct JSONRecord<T, std::void_t<decltype(T::JSONFields())>> {
  static auto Fields() { return T::JSONFields(); }
};

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(JSONRecord<T>::Fields())>> : std::true_type {};

// What a JSON value holds, for error texts.
std::string JSONKindName(const Json& j);

template <typename T, typename = void>
struct Codec;

// Decoding failures name the path to the bad value ("argument 2: key \"port\": ...").
base::Error DecodeMismatch(const char* expected, const Json& got);

template <>
struct Codec<Json> {
  static Json Encode(const Json& v) { return v; }
  static base::Error Decode(const Json& j, Json& out) {
    out = j;
    return {};
  }
};

template <>
struct Codec<std::string> {
  static Json Encode(const std::string& v) { return v; }
  static base::Error Decode(const Json& j, std::string& out) {
    if (!j.is_string()) return DecodeMismatch("a text", j);
    out = j.get<std::string>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static Json Encode(bool v) { return v; }
  static base::Error Decode(const Json& j, bool& out) {
    if (!j.is_boolean()) return DecodeMismatch("a boolean", j);
    out = j.get<bool>();
    return {};
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Json Encode(T v) { return v; }
  static base::Error Decode(const Json& j, T& out) {
    using Lim = std::numeric_limits<T>;
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(Lim::max())) return DecodeMismatch("an integer in range", j);
      out = static_cast<T>(v);
      return {};
    }
    if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if ((Lim::is_signed && v < static_cast<int64_t>(Lim::min())) || (!Lim::is_signed && v < 0) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(Lim::max()))) {
        return DecodeMismatch("an integer in range", j);
      }
      out = static_cast<T>(v);
      return {};
    }
    // A whole number written with a fraction (3.0) is still that integer.
    if (j.is_number_float()) {
      double d = j.get<double>();
      // The upper bound is 2^digits, exact as a double: Lim::max() itself rounds up to it for
      // 64-bit types, and converting that is undefined.
      if (std::trunc(d) == d && d >= static_cast<double>(Lim::min()) &&
          d < std::ldexp(1.0, Lim::digits)) {
        out = static_cast<T>(d);
        return {};
      }
    }
    return DecodeMismatch("an integer", j);
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Json Encode(T v) { return v; }
  static base::Error Decode(const Json& j, T& out) {
    if (!j.is_number()) return DecodeMismatch("a number", j);
    out = j.get<T>();
    return {};
  }
};

template <>
struct Codec<base::Time> {
  static Json Encode(const base::Time& t) { return t.FormatRFC3339Nano(); }
  static base::Error Decode(const Json& j, base::Time& out) {
    if (!j.is_string()) return DecodeMismatch("a time text", j);
    auto t = base::ParseRFC3339(j.get<std::string>());
    if (!t) return base::Wrap("expected an RFC 3339 time", t.error());
    out = *t;
    return {};
  }
};

template <typename Rep, typename Period>
struct Codec<std::chrono::duration<Rep, Period>> {
  static Json Encode(std::chrono::duration<Rep, Period> d) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  static base::Error Decode(const Json& j, std::chrono::duration<Rep, Period>& out) {
    int64_t ns = 0;
    if (auto err = Codec<int64_t>::Decode(j, ns); err) return err;
    out = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        std::chrono::nanoseconds(ns));
    return {};
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static Json Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Json(); }
  static base::Error Decode(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    T v{};
    if (auto err = Codec<T>::Decode(j, v); err) return err;
    out = std::move(v);
    return {};
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Json Encode(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Codec<T>::Encode(e));
    return out;
  }
  static base::Error Decode(const Json& j, std::vector<T>& out) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return DecodeMismatch("a list", j);
    for (size_t i = 0; i < j.size(); ++i) {
      T v{};
      if (auto err = Codec<T>::Decode(j[i], v); err) {
        return base::Wrap("item " + std::to_string(i + 1), err);
      }
      out.push_back(std::move(v));
    }
    return {};
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static Json Encode(const std::map<std::string, T>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = Codec<T>::Encode(v);
    return out;
  }
  static base::Error Decode(const Json& j, std::map<std::string, T>& out) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_object()) return DecodeMismatch("an object", j);
    for (const auto& [k, jv] : j.items()) {
      T v{};
      if (auto err = Codec<T>::Decode(jv, v); err) return base::Wrap("key \"" + k + "\"", err);
      out.emplace(k, std::move(v));
    }
    return {};
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<IsRecord<T>::value>> {
  static Json Encode(const T& v) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          ((out[f.key] = Codec<std::decay_t<decltype(v.*(f.member))>>::Encode(v.*(f.member))), ...);
        },
        JSONRecord<T>::Fields());
    return out;
  }
  static base::Error Decode(const Json& j, T& out) {
    out = T{};
    if (j.is_null()) return {};
    if (!j.is_object()) return DecodeMismatch("an object", j);
    base::Error first;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (first) return;
                auto it = j.find(f.key);
                if (it == j.end() || it->is_null()) return;
                using M = std::decay_t<decltype(out.*(f.member))>;
                if (auto err = Codec<M>::Decode(*it, out.*(f.member)); err) {
                  first = base::Wrap(std::string("key \"") + f.key + "\"", err);
                }
              }(),
              ...);
        },
        JSONRecord<T>::Fields());
    return first;
  }
};

template <typename T>
Json ToJSON(const T& v) {
  return Codec<T>::Encode(v);
}

template <typename T>
base::Error FromJSON(const Json& j, T& out) {
  return Codec<T>::Decode(j, out);
}

// The text of a value for the wire: invalid UTF-8 is replaced, never an exception.
std::string DumpJSON(const Json& j);

}  // namespace brennix::shell
