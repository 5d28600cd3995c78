// Error values: failures are returned, never thrown across our own interfaces.
//
// An empty Error means success; a non-empty one converts to true:
//
//   if (auto err = DoThing(); err) return Wrap("do thing", err);
//
// Errors form a chain (wrapping keeps the cause) or a tree (Join). Is() tests identity against a
// sentinel anywhere in that tree, As<T>() finds a typed payload.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace brennix::base {

class Error;

// Base of every error payload. Subclass it for typed errors that carry fields.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps (empty for a leaf).
  virtual std::vector<Error> Causes() const;
  // Extra identity: lets e.g. a system error match the ErrNotExist sentinel.
  virtual bool Matches(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A leaf error with the given text.
  static Error New(std::string text);
  // A typed error: As<T>() finds it again.
  template <typename T, typename... Args>
  static Error Make(Args&&... args) {
    static_assert(std::is_base_of_v<ErrorNode, T>);
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  // The full text (Go's "%v"); empty for success.
  std::string message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  // True when both are the very same error value (not just equal texts).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// For `return Fail(err);` inside a function returning Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

// "prefix: cause" with the cause kept (Go's fmt.Errorf("prefix: %w", cause)).
// An empty cause gives an empty (success) error.
Error Wrap(std::string_view prefix, const Error& cause);
// Any text, with the cause kept (for a "%w" that is not at the end of the message).
Error WrapText(std::string text, const Error& cause);
// Joined errors: empty ones are dropped; texts separated by "\n"; Is() sees each.
Error Join(const std::vector<Error>& errs);

// True when target is err itself or anywhere among its causes.
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's tree, or nullptr.
const ErrorNode* FindNode(const Error& err, bool (*pred)(const ErrorNode*));
template <typename T>
const T* As(const Error& err) {
  const ErrorNode* n =
      FindNode(err, [](const ErrorNode* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return static_cast<const T*>(n);
}

// An operating-system failure with its error code; the text is "<op>: <reason>" with the
// reason in lower case the way Go prints it ("open /x: no such file or directory").
class SystemError : public ErrorNode {
 public:
  SystemError(std::string op, std::error_code code) : op_(std::move(op)), code_(code) {}
  std::string Message() const override;
  bool Matches(const Error& target) const override;
  const std::error_code& code() const { return code_; }

 private:
  std::string op_;
  std::error_code code_;
};

// From errno (or an explicit errno value) with the operation text before it.
Error SysError(std::string op, int errno_value);
// From any code; on Windows a Win32 code (GetLastError()) goes in Win32Category(), which knows
// its text and maps it onto the errno conditions the sentinels below are matched by.
Error SysError(std::string op, std::error_code code);

#ifdef _WIN32
// The category of Win32 codes: the text is the system's message in UTF-8 without its line break
// (std::system_category() gives it in the ANSI code page); the conditions are those the C++
// library gives Win32 codes (ERROR_FILE_NOT_FOUND is no_such_file_or_directory). Conditions are
// told by these, never by the text, which is in the user's language.
const std::error_category& Win32Category();
#endif

// Sentinels, compared by identity.
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrNotExist;       // "file does not exist"; matched by ENOENT (and the
                                      // Win32 not-found codes) system errors
extern const Error ErrExist;          // "file already exists"; matched by EEXIST
extern const Error ErrPermission;     // "permission denied"; matched by EACCES/EPERM

}  // namespace brennix::base
