/*
 * Builds errors as immutable nodes linked by cause. Each wrapper stores its full message, so
 * text() needs no walk, while errnum() and is() follow the chain from the outermost error inwards.
 */
#include "internal/base/error.h"

#include "internal/base/sys.h"

namespace halvarine::base {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, 0})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::make_shared<const Error>(cause), 0})) {}

Error Error::sys(int errnum, std::string text) {
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, errnum}));
}

// The errno sits on the cause, not on the outer node, so errnum() finds it one step down.
Error Error::path(std::string_view op, std::string_view p, int errnum) {
  Error cause = sys(errnum, errnoText(errnum));
  return Error(std::string(op) + " " + std::string(p) + ": " + cause.text(), cause);
}

Error Error::path(std::string_view op, std::string_view p, const Error& cause) {
  return Error(std::string(op) + " " + std::string(p) + ": " + cause.text(), cause);
}

int Error::errnum() const {
  // The outermost nonzero errno wins; 0 marks a node without one.
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->errnum != 0) return e->node_->errnum;
  }
  return 0;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + ": " + cause.text(), cause);
}

std::string errnoText(int errnum) {
  std::string out = sys::errnoDescription(errnum);
  // Lowers a lone capital, as in "No such file", but keeps a leading acronym such as "RFS" intact.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace halvarine::base
