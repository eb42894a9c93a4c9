/*
 * Maps calls shaped like wldap32's onto libldap. A handle from ldapInit is given options, bound
 * and searched, and the resulting message is walked by entry, attribute and value, with text
 * copied into C++ strings and libldap's own copies freed at once. libldap has no page-search
 * object, so ldapPageSearch carries the query and the server's cookie from one page to the next.
 * Codes from binding, unbinding and searching are renumbered to the Windows values on the way out.
 */
#include "internal/platform/ldap.h"

#include <lber.h>
#include <ldap.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

constexpr int64_t kAddressMost = 4096;

// Kept per thread and written only when ldapSearchInitPage fails. A success does not reset it, so
// it means something only right after a nullptr.
thread_local int lastError = LDAP_SUCCESS;

// The C forms of an attribute list and of the server controls, alive as long as the object.
struct attrList {
  // Borrows the characters of the caller's strings, which must outlive this object unchanged.
  std::vector<char*> ptrs;
  explicit attrList(const std::vector<std::string>& attrs) {
    for (const auto& a : attrs) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.size() > 1 ? ptrs.data() : nullptr; }
};

// Borrows the bytes of the controls passed in, and extra remains the caller's to free. ptrs points
// into this object's own ctrls, so a copy would still point at the original.
struct controlArray {
  std::vector<LDAPControl> ctrls;
  std::vector<LDAPControl*> ptrs;
  explicit controlArray(const std::vector<ldapServerControl>& in, LDAPControl* extra = nullptr) {
    ctrls.reserve(in.size());
    for (const auto& c : in) {
      LDAPControl lc{};
      lc.ldctl_oid = const_cast<char*>(c.oid.c_str());
      lc.ldctl_value.bv_len = c.value.size();
      lc.ldctl_value.bv_val = const_cast<char*>(c.value.data());
      lc.ldctl_iscritical = c.critical ? 1 : 0;
      ctrls.push_back(lc);
    }
    // Addresses are taken only now that ctrls has its final size, since growth could move the
    // elements.
    for (auto& c : ctrls) ptrs.push_back(&c);
    if (extra) ptrs.push_back(extra);
    ptrs.push_back(nullptr);
  }
  LDAPControl** get() { return ptrs.size() > 1 ? ptrs.data() : nullptr; }
};

timeval seconds(int s) { return timeval{s, 0}; }

// libldap numbers its client-side errors from -1 down, where wldap32 numbers the same errors from
// 0x51 (server down) up.
int windowsCode(int rc) { return rc < 0 && rc >= -17 ? 0x50 - rc : rc; }

}  // namespace

// Owns copies of the whole query, because every page sends it again and the caller's arguments may
// be gone by then.
struct ldapPageSearch {
  std::string base;
  int scope = 0;
  std::string filter;
  std::vector<std::string> attrs;
  std::vector<ldapServerControl> controls;
  int totalSizeLimit = 0;
  std::string cookie;
  bool started = false;
  bool ended = false;
};

std::string directoryAddress() {
  auto text = base::readBounded(platformFile("directory"), kAddressMost);
  if (!text) return "";
  // Trimming removes the newline that setDirectoryAddress puts after the URI.
  return std::string(base::trimSpace(*text));
}

base::Status setDirectoryAddress(std::string_view uri) {
  std::string path = platformFile("directory");
  // The result of unlink is ignored, so clearing an address that was never set succeeds.
  if (uri.empty()) {
    (void)::unlink(path.c_str());
    return base::ok();
  }
  if (auto root = platformDir(""); !root) return base::fail(root.error());
  return base::writeDurable(path, std::string(uri) + "\n", base::writeMode::unflushedMove, 0644);
}

::ldap* ldapInit(std::string_view server, int port) {
  std::string uri;
  if (server.empty())
    uri = directoryAddress();
  else
    uri = "ldap://" + std::string(server) + ":" + std::to_string(port);
  if (uri.empty()) return nullptr;
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
  return ld;
}

int ldapSetOption(::ldap* ld, int option, int value) {
  if (!ld) return kLdapParamError;
  switch (option) {
    case kLdapOptVersion:
      return ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &value);
    case kLdapOptReferrals:
      // For this option libldap compares the pointer itself with LDAP_OPT_ON or LDAP_OPT_OFF; the
      // address of an int, as used for the version, would not do.
      return ldap_set_option(ld, LDAP_OPT_REFERRALS, value ? LDAP_OPT_ON : LDAP_OPT_OFF);
    case kLdapOptSign:
    case kLdapOptEncrypt:
      // The directory is reached over a local socket, which nothing else can read or change.
      return LDAP_SUCCESS;
    default:
      return kLdapParamError;
  }
}

int ldapBind(::ldap* ld, unsigned method) {
  if (!ld || method != kLdapAuthNegotiate) return kLdapParamError;
  // EXTERNAL takes the identity the socket gives the server (the peer's account); the empty
  // authorization identity (present, of length 0) asks for no other.
  static char empty[] = "";
  berval none{0, empty};
  return windowsCode(ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", &none, nullptr, nullptr, nullptr));
}

// Also releases the handle, so ld must not be used afterwards, whatever the code.
int ldapUnbind(::ldap* ld) {
  if (!ld) return kLdapParamError;
  return windowsCode(ldap_unbind_ext_s(ld, nullptr, nullptr));
}

int ldapSearchExt(::ldap* ld, const std::string& base, int scope, const std::string& filter,
                  const std::vector<std::string>& attrs, const std::vector<ldapServerControl>& controls, int timeLimitS,
                  int sizeLimit, ::ldapmsg** res) {
  *res = nullptr;
  if (!ld) return kLdapParamError;
  attrList a(attrs);
  controlArray c(controls);
  timeval tv = seconds(timeLimitS);
  // A lost connection is -1 in libldap and comes back as 0x50 + 1 = 0x51, kLdapServerDown; codes
  // sent by the server are not negative and pass unchanged.
  return windowsCode(
      ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), a.get(), 0, c.get(), nullptr, &tv, sizeLimit, res));
}

// Only records the query; nothing is sent until ldapGetNextPage. That call takes its own time
// limit, so the one given here is ignored.
ldapPageSearch* ldapSearchInitPage(::ldap* ld, const std::string& base, int scope, const std::string& filter,
                                   const std::vector<std::string>& attrs,
                                   const std::vector<ldapServerControl>& controls, int, int totalSizeLimit) {
  if (!ld) {
    lastError = kLdapParamError;
    return nullptr;
  }
  auto* s = new (std::nothrow) ldapPageSearch{base, scope, filter, attrs, controls, totalSizeLimit, {}, false, false};
  if (!s) lastError = kLdapNoMemory;
  return s;
}

int ldapGetLastError() { return lastError; }

// Example: 5 entries at pageSize 2 come as 2, 2 and 1. The third answer has an empty cookie, which
// sets ended, and a fourth call returns kLdapNoResultsReturned without asking the server.
int ldapGetNextPage(::ldap* ld, ldapPageSearch* search, int timeLimitS, int pageSize, ::ldapmsg** res) {
  *res = nullptr;
  if (!ld || !search) return kLdapParamError;
  if (search->ended) return kLdapNoResultsReturned;
  berval cookie{search->cookie.size(), search->cookie.data()};
  LDAPControl* page = nullptr;
  int rc =
      ldap_create_page_control(ld, ber_int_t(std::max(pageSize, 0)), search->started ? &cookie : nullptr, 0, &page);
  if (rc != LDAP_SUCCESS) return windowsCode(rc);
  attrList a(search->attrs);
  // c points at page without owning it, so page is freed only after the search has returned.
  controlArray c(search->controls, page);
  timeval tv = seconds(timeLimitS);
  rc = windowsCode(ldap_search_ext_s(ld, search->base.c_str(), search->scope, search->filter.c_str(), a.get(), 0,
                                     c.get(), nullptr, &tv, search->totalSizeLimit, res));
  ldap_control_free(page);
  search->started = true;
  // A size-limit result can still carry entries, so it goes on to the cookie. After other errors
  // the cookie and ended stay as they were, so the same page can be asked for again; if it was the
  // first, the cookie sent is empty, which asks for a first page.
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) return rc;
  // The cookie of the page response says whether the search goes on.
  search->ended = true;
  LDAPControl** returned = nullptr;
  int code = 0;
  // The final 0 tells libldap not to free *res, which the caller still has to read.
  if (*res && ldap_parse_result(ld, *res, &code, nullptr, nullptr, nullptr, &returned, 0) == LDAP_SUCCESS && returned) {
    if (LDAPControl* pr = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr)) {
      ber_int_t estimate = 0;
      berval next{0, nullptr};
      if (ldap_parse_pageresponse_control(ld, pr, &estimate, &next) == LDAP_SUCCESS) {
        if (next.bv_len > 0) {
          // The cookie is opaque and may hold zero bytes, so it is copied by length, before its
          // buffer is freed below.
          search->cookie.assign(next.bv_val, next.bv_len);
          search->ended = false;
        }
        ber_memfree(next.bv_val);
      }
    }
    ldap_controls_free(returned);
  }
  return rc;
}

int ldapSearchAbandonPage(::ldap* ld, ldapPageSearch* search) {
  if (!search) return kLdapParamError;
  // The server holds state only between the first page and the last, so otherwise there is nothing
  // to tell it.
  if (ld && search->started && !search->ended) {
    // A page of size 0 with the cookie tells the server to drop the search's state.
    berval cookie{search->cookie.size(), search->cookie.data()};
    LDAPControl* page = nullptr;
    if (ldap_create_page_control(ld, 0, &cookie, 0, &page) == LDAP_SUCCESS) {
      attrList a(search->attrs);
      // The temporary empty vector is gone after this line, which does no harm because no control
      // in it was borrowed.
      controlArray c({}, page);
      timeval tv = seconds(60);
      LDAPMessage* res = nullptr;
      (void)ldap_search_ext_s(ld, search->base.c_str(), search->scope, search->filter.c_str(), a.get(), 0, c.get(),
                              nullptr, &tv, 0, &res);
      if (res) ldap_msgfree(res);
      ldap_control_free(page);
    }
  }
  // Reached whatever the server answered and even without ld, so the search pointer is dead after
  // this call.
  delete search;
  return LDAP_SUCCESS;
}

::ldapmsg* ldapFirstEntry(::ldap* ld, ::ldapmsg* res) { return ld && res ? ldap_first_entry(ld, res) : nullptr; }
::ldapmsg* ldapNextEntry(::ldap* ld, ::ldapmsg* entry) { return ld && entry ? ldap_next_entry(ld, entry) : nullptr; }

std::optional<std::string> ldapGetDN(::ldap* ld, ::ldapmsg* entry) {
  char* dn = ldap_get_dn(ld, entry);
  if (!dn) return std::nullopt;
  std::string out(dn);
  ldap_memfree(dn);
  return out;
}

std::optional<std::string> ldapFirstAttribute(::ldap* ld, ::ldapmsg* entry, ::berelement** ber) {
  char* name = ldap_first_attribute(ld, entry, ber);
  if (!name) return std::nullopt;
  std::string out(name);
  ldap_memfree(name);
  return out;
}

std::optional<std::string> ldapNextAttribute(::ldap* ld, ::ldapmsg* entry, ::berelement* ber) {
  if (!ber) return std::nullopt;
  char* name = ldap_next_attribute(ld, entry, ber);
  if (!name) return std::nullopt;
  std::string out(name);
  ldap_memfree(name);
  return out;
}

// For iterators from ldapFirstAttribute freeBuf has to be 0, as their buffer belongs to the
// message.
void ldapBerFree(::berelement* ber, int freeBuf) {
  if (ber) ber_free(ber, freeBuf);
}

std::optional<std::vector<std::string>> ldapGetValuesLen(::ldap* ld, ::ldapmsg* entry, const std::string& attr) {
  berval** vals = ldap_get_values_len(ld, entry, attr.c_str());
  if (!vals) return std::nullopt;
  std::vector<std::string> out;
  // The array ends with a null pointer. Copying by length keeps binary values with zero bytes
  // whole.
  for (berval** v = vals; *v; ++v) out.emplace_back((*v)->bv_val, (*v)->bv_len);
  ldap_value_free_len(vals);
  return out;
}

// Entries are part of the message they came from, so free it only when done with them. nullptr is
// accepted, which is what a failed search may leave in *res.
void ldapMsgFree(::ldapmsg* res) {
  if (res) ldap_msgfree(res);
}

}  // namespace halvarine::platform
