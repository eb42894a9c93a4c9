/*
 * Walks an item's registry keys and emits one observation, where a malformed key lowers the status
 * without stopping the rest.
 */
#include "internal/agent/registry/regrun.h"

namespace halvarine::agent {

void registryItemRun::eachKey(const std::function<void(const std::string&, const registryPath&)>& fn) {
  for (const auto& text : src_.keys) {
    // Set before the split, so a first key that is no registry path still names the subject.
    if (subject_.resource.empty()) subject_.resource = text;
    auto path = splitRegistryPath(text);
    if (!path) {
      b_.errorf(text + ": not a registry path");
      failed("invalid_value");
      continue;
    }
    fn(text, *path);
  }
}

void registryItemRun::finish(boost::json::object data) {
  b_.doc.status = status_;
  b_.doc.reasonCode = reason_;
  b_.doc.confirmedAt = b_.doc.collectedAt;
  if (!subject_.empty()) b_.doc.subject = subject_;
  b_.doc.data = std::move(data);
  host_.emit(b_);
}

}  // namespace halvarine::agent
