// The monitoring-account secret store: accounts the centre delivers sealed for this device, kept
// in secrets.json under data protection, acknowledged, paused for an hour after a database
// refuses one, and handed to the service probes.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

class envelopeState;

struct heldSecret {
  int64_t version = 0;
  std::string blob;  // standard base64 of the protected plaintext
};

struct secretRefusal {
  int64_t version = 0;
  base::Time at{};
};

// True for "db/<kind>-<port>" with one of the seven kinds and 1 to 5 digits.
bool validSecretName(std::string_view name);

// Protects (or unprotects) bytes with the secret name as the additional entropy.
base::Result<std::string> dpapi(std::string_view data, std::string_view name, bool protect);

// The whole "secret_ack" channel message: {"t":"secret_ack","ts":N,"body":{name,version,result[,reason]}}.
std::string secretAck(std::string_view name, int64_t version, std::string_view result, std::string_view reason,
                      int64_t ts);

class secretStore {
 public:
  using tellFn = std::function<void(const std::string& name, int64_t version, const std::string& result)>;
  secretStore(std::string path, base::clockSource& clock) : path_(std::move(path)), clock_(clock) {}

  void setTell(tellFn t) { tell = std::move(t); }
  // Each held name with its version; nullopt when nothing is held.
  std::optional<std::map<std::string, int64_t>> versions();
  // "name (version N)[, refused by the database at HH:MM UTC]", sorted.
  std::vector<std::string> names();

  struct account_t {
    std::string user, password;
    bool found = false;
  };
  base::Result<account_t> account(std::string_view name);
  void noteRefused(std::string_view name);
  void noteWorked(std::string_view name);

  base::Status put(std::string_view name, int64_t version, std::string_view plaintext);
  base::Status remove(std::string_view name);

  // Loading fills held without saving.
  void setHeld(std::map<std::string, heldSecret> h) EXCLUDES(mu) {
    base::mutexLock lk(mu);
    held = std::move(h);
  }

 private:
  base::Status save() REQUIRES(mu);
  std::string path_;
  base::clockSource& clock_;
  base::Mutex mu;
  std::map<std::string, heldSecret> held GUARDED_BY(mu);
  std::map<std::string, secretRefusal> refused GUARDED_BY(mu);
  tellFn tell;
};

// Builds the store from secrets.json in the data directory (an unusable file leaves it empty and
// is logged "SECRETS_FILE_INVALID"); its reports go to enqueue as "secret_ack" messages.
std::shared_ptr<secretStore> loadSecrets(base::logger& log, const std::string& dataDir, base::clockSource& clock,
                                         std::function<void(std::string)> enqueue);

// The process-wide store the service probes read.
void publishSecretStore(std::shared_ptr<secretStore> s);
std::shared_ptr<secretStore> secretStoreInUse();

// What a "secret" delivery needs from the agent.
struct secretDelivery {
  base::logger& log;
  base::clockSource& clock;
  std::shared_ptr<secretStore> store;  // may be absent
  const envelopeState* env = nullptr;  // may be absent
  std::function<void(std::string)> enqueue;
  std::function<void()> rerunProbes;

  // Checks in order, stores or removes, acknowledges and logs every outcome.
  void onSecret(const boost::json::object& message);
};

}  // namespace halvarine::agent
