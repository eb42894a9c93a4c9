// What the registry item runners share: the observation under construction, its status and reason
// (the reason of the last failure met), its subject (the item's instance and its first key as
// written), the loop over the item's keys that reports those that are no registry path, and the
// finish that stores and emits it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/admithelpers.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/spool/builder.h"

namespace halvarine::agent {

class registryItemRun {
 public:
  registryItemRun(fileHost& host, const planItem& item, obsBuilder& b)
      : host_(host), item_(item), src_(item.source ? *item.source : empty_), b_(b) {
    subject_.instanceKey = item.instance_key;
  }

 protected:
  // fn for each key text of the item that splits, in order.
  void eachKey(const std::function<void(const std::string&, const registryPath&)>& fn);
  void failed(std::string_view reason) {
    status_ = "partial";
    reason_ = reason;
  }
  // Stores the status, the reason, the subject and the data, and emits the observation.
  void finish(boost::json::object data);

  fileHost& host_;
  const planItem& item_;
  const planSource& src_;
  obsBuilder& b_;
  std::string status_ = "ok", reason_;

 private:
  static inline const planSource empty_{};
  subjectV2 subject_;
};

}  // namespace halvarine::agent
