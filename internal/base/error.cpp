/*
 * Builds immutable error nodes and walks the trees they form. New, Wrap, WrapText, Join and
 * SysError each put a node behind a shared pointer, so copies of an Error share one node and keep
 * its causes alive. Is() and FindNode() go through a tree depth first by way of Causes(), testing
 * a node before the errors below it. SystemError links operating-system codes to the sentinels at
 * the end through Matches(), which Is() asks at each node.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>

namespace brennix::base {

namespace {

class TextNode : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// The text is complete as given and already includes whatever part of the cause should be shown.
// The cause is kept only so that tree walks can reach it.
class WrapNode : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinNode : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      // The break goes between texts, not after the last one: "a" and "b" give "a\nb".
      if (i) out += '\n';
      out += errs_[i].message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }
bool ErrorNode::Matches(const Error&) const { return false; }

Error Error::New(std::string text) { return Make<TextNode>(std::move(text)); }

Error Wrap(std::string_view prefix, const Error& cause) {
  // Success stays success, so a caller may wrap a result without testing it first.
  if (!cause) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error::Make<WrapNode>(std::move(text), cause);
}

Error WrapText(std::string text, const Error& cause) {
  // Unlike Wrap(), an empty cause still gives an error here, a leaf with the text alone.
  if (!cause) return Error::New(std::move(text));
  return Error::Make<WrapNode>(std::move(text), cause);
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const auto& e : errs) {
    if (e) kept.push_back(e);
  }
  // A list with nothing but successes, or an empty list, is itself a success.
  if (kept.empty()) return Error();
  return Error::Make<JoinNode>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match each other; an empty one never matches a real one. Past this line both
  // nodes exist.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  if (err.node()->Matches(target)) return true;
  for (const auto& c : err.node()->Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

const ErrorNode* FindNode(const Error& err, bool (*pred)(const ErrorNode*)) {
  if (!err) return nullptr;
  if (pred(err.node())) return err.node();
  for (const auto& c : err.node()->Causes()) {
    // Causes() returns copies that share the nodes, so the pointer stays valid while err lives.
    if (const ErrorNode* n = FindNode(c, pred)) return n;
  }
  return nullptr;
}

std::string SystemError::Message() const {
  std::string reason = code_.message();
  // The guard keeps reason[0] valid. The cast to unsigned char is needed because std::tolower is
  // undefined for negative values other than EOF.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  if (op_.empty()) return reason;
  return op_ + ": " + reason;
}

bool SystemError::Matches(const Error& target) const {
  // Compare through the portable condition, not the raw value: Win32 codes (ERROR_FILE_NOT_FOUND
  // is 2, ERROR_ACCESS_DENIED is 5) map onto the errno conditions; errno codes map onto
  // themselves.
  const std::error_category& cat = code_.category();
  bool known = cat == std::generic_category() || cat == std::system_category();
#ifdef _WIN32
  known = known || cat == Win32Category();
#endif
  // The value of an unrelated category could map to conditions with another meaning, so it is not
  // matched against the sentinels.
  if (!known) return false;
  const std::error_condition cond = code_.default_error_condition();
  if (target.SameAs(ErrNotExist)) return cond == std::errc::no_such_file_or_directory;
  if (target.SameAs(ErrExist)) {
    // POSIX lets a failed directory removal or rename report either code, so both count as
    // "already exists".
    return cond == std::errc::file_exists || cond == std::errc::directory_not_empty;
  }
  if (target.SameAs(ErrPermission)) {
    return cond == std::errc::permission_denied || cond == std::errc::operation_not_permitted;
  }
  return false;
}

Error SysError(std::string op, int errno_value) {
  return SysError(std::move(op), std::error_code(errno_value, std::generic_category()));
}

Error SysError(std::string op, std::error_code code) {
  return Error::Make<SystemError>(std::move(op), code);
}

// Each New() call makes its own node, and SameAs() compares nodes. Another error with the text
// "EOF" is therefore not ErrEOF, while a copy of ErrEOF is.
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrPermission = Error::New("permission denied");

}  // namespace brennix::base
