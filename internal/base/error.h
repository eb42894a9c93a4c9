// Errors are values: a message, an optional cause, and an identity that sentinels compare by.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace halvarine::base {

// Error is never "empty": an Error always describes a failure. Copies share one node, so a
// sentinel keeps its identity however often it is copied, and wrapping keeps the cause
// reachable for is().
class Error {
 public:
  explicit Error(std::string text);
  // text is the whole message (usually "prefix: " + cause.text()); cause stays reachable.
  Error(std::string text, const Error& cause);
  // A system error: text as given, errno kept so callers can tell not-found from denied.
  static Error sys(int errnum, std::string text);
  // A path error as the standard library writes it: "open /x: no such file or directory".
  static Error path(std::string_view op, std::string_view path, int errnum);
  // A path error whose cause is another error: "open /x: " + cause.text().
  static Error path(std::string_view op, std::string_view path, const Error& cause);

  const std::string& text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }
  // errno of the first system error in the chain, 0 when none.
  int errnum() const;

  // True when this error or one of its causes is `target` (the same node).
  bool is(const Error& target) const;
  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Go's errors.Is.
inline bool is(const Error& err, const Error& target) { return err.is(target); }
// "prefix: cause" with the cause kept.
Error wrap(std::string_view prefix, const Error& cause);
// errno text as the C library gives it, lower-cased first letter like Go's syscall texts.
std::string errnoText(int errnum);
inline bool isNotExist(const Error& e) { return e.errnum() == ENOENT; }
inline bool isPermission(const Error& e) {
  int n = e.errnum();
  return n == EACCES || n == EPERM;
}

// A result is a failure until looked at: dropping one is a compile warning, and a deliberate
// discard is written `(void)f();`. Result only adds that mark to std::expected; the monadic
// members (and_then, transform) still answer plain std::expected.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using expectedBase = std::expected<T, Error>;

 public:
  using expectedBase::expectedBase;
  Result(const expectedBase& b) : expectedBase(b) {}
  Result(expectedBase&& b) : expectedBase(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(std::string_view prefix, const Error& cause) {
  return std::unexpected(wrap(prefix, cause));
}
// The success value of Status.
inline Status ok() { return {}; }

}  // namespace halvarine::base
