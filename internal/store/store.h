// The identity store: plain files under the data directory that say who this host is to the centre
// (device records, the centre-signed device profile, its trust record, the selection), and the pure
// operations on device profiles and pins. Keeps nothing in memory but its folder; any thread may call it.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::store {

namespace bj = boost::json;

// "not found": no device, profile or manually added network matches.
const base::Error& errNotFound();
// "device record damaged": a device record file is there but cannot be read or decoded.
const base::Error& errRecordDamaged();

struct Pin {
  std::string alg, spki, label;
  // "pin-sha256:" and the digest in padded standard base64, whatever base64 form spki has.
  std::string PinString() const;
};

struct Address {
  std::string base_url;
  std::vector<Pin> pins;
  std::string label;
};

struct KeyRef {
  std::string key_id, pub;
};

struct tpmBlob {
  std::string public_, private_, parent;  // padded standard base64, as stored
};

struct approvalRecord {
  std::string key_id, alg, pubkey, uv, key_protection, attestation, created_at, user_verification;
  bool revoked = false;
  std::string alias;
  std::optional<tpmBlob> tpm;
  int64_t pin_fails = 0;
};

struct Device {
  int64_t schema = 0;
  std::string device_id, tenant_id, user, profile_id, key_type;
  bool hw_key = false;
  std::string key_id, key_ref, posture_api_url, profile_url, enrolled_at, security_level;
  bool attested = false;
  std::string attest_state, attest_detail, attested_at, cert_path, tls_key_path, cert_serial, cert_not_after;
  std::optional<approvalRecord> approval;
  bool approval_key_made = false;
  bool removed = false;
  std::string removed_at;
};

struct Trust {
  std::string profile_id, profile_key_id, profile_pub, pinned_from, at;
};

struct Proposal {
  std::string encryption, integrity;
  int64_t dh_group = 0;
};

struct Server {
  std::string protocol, id, name, host;
  int64_t port = 0, dtls_port = 0;
  bool ipv6 = false;
  std::string host_ipv6;
  std::vector<Pin> pins;
  std::string remote_id, server_ca_pem, auth, local_id;
  Proposal ike, esp;
  bool pfs = false, mobike = false;
  int64_t rekey_seconds = 0, dpd_seconds = 0;
  std::vector<std::string> routes;
  base::Status checkIPv6() const;
};

struct SignedProfile {
  int64_t schema = 0;
  std::string profile_id;
  int64_t profile_version = 0;
  std::string tenant_id, org_name;
  struct {
    std::string title, logo, accent;
  } branding;
  std::string issued_at;
  std::optional<std::string> expires_at;
  std::string refresh_url;
  Server server;
  struct {
    std::string base_url;
    std::vector<Pin> pins;
    std::vector<Address> addresses;
    int64_t nonce_ttl_sec = 0, report_interval_sec = 0, max_age_sec = 0, timeout_ms = 0;
  } posture_api;
  struct {
    std::string api_url;
    std::vector<Pin> pins;
    bool cert_enroll = false;
  } enrollment;
  struct {
    std::vector<std::string> methods;
    std::string second_factor;
    bool remember_username = false;
  } auth;
  struct {
    std::string manifest_url;
    int64_t min_version = 0;
  } packs;
  std::vector<bj::value> posture_checks;
  struct {
    KeyRef profile, release;
    std::optional<KeyRef> task, task_next;
  } keys;
  bj::value features;
  struct {
    std::string alg, key_id, value;
  } signature;
  std::string Raw;  // the bytes as received; what is saved and verified

  // The centre's addresses: at most 8, never empty.
  std::vector<Address> Addresses() const;
};

struct ManualNetwork {
  std::string id, name, host;
  int64_t port = 0;
  std::string protocol, username, remote_id, auth, group, pin, fingerprint, added_at;
};

base::Result<SignedProfile> ParseProfile(std::string_view bytes);
base::Status VerifyProfile(const SignedProfile& p, const Trust& t);

// A file name that cannot leave its folder: letters, digits, '-', '_' and '.', not starting with '.'.
bool safeFileName(std::string_view name);

// Writes data to path + ".tmp" (created or truncated with mode perm) and moves it over path; with
// flush the data reach the disk before the move (base::writeDurable). A failed write removes the
// temporary file, a failed move leaves it.
base::Status writeAtomic(const std::string& path, std::string_view data, mode_t perm, bool flush);
// JSON indented by two spaces per level, members in the order the value holds them.
std::string indentJSON(const bj::value& v);

struct Store {
  // The data directory as the agent names it (Windows form, or a host folder on the default
  // volume map); every file of the store is opened through the platform's path mapping.
  std::string Dir;
  std::string hostDir() const;

  base::Status Init() const;
  base::Result<std::vector<store::Device>> Devices() const;
  base::Result<store::Device> DeviceFor(std::string_view profileID) const;
  // The device record files that exist but cannot be read or decoded (the listing skips them),
  // each as an error naming the file and wrapping errRecordDamaged.
  std::vector<base::Error> damagedDevices() const;
  std::string Selected() const;
  base::Status SelectProfile(const std::string& profileID) const;
  // The record of the selected profile.
  base::Result<store::Device> Device() const;
  base::Status SaveDevice(const store::Device& d) const;
  base::Result<std::vector<store::SignedProfile>> SignedProfiles() const;
  // With an empty id the first profile.
  base::Result<store::SignedProfile> SignedProfile(std::string_view profileID) const;
  base::Status SaveSignedProfile(const store::SignedProfile& p) const;
  base::Result<store::Trust> Trust(std::string_view profileID) const;
  base::Status SaveTrust(const store::Trust& t) const;
  std::vector<ManualNetwork> Manuals() const;
  base::Result<ManualNetwork> Manual(std::string_view id) const;

  // Inner steps, exposed for their tests.
  std::string resolveKeyRef(const std::string& ref) const;
  void lockDir(const std::string& rel) const;
  void migrateLegacyDevice() const;
};

// Record encodings, for the records other modules write beside the store's.
bj::object encodeDevice(const Device& d);
base::Status decodeDevice(const bj::value& v, Device& d);
base::Status decodePins(const bj::value& v, std::vector<Pin>& out);

}  // namespace halvarine::store
