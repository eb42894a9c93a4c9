// The directory service of the host's domain as the Windows LDAP client (wldap32) offers it, over
// OpenLDAP's libldap. The domain-controller locator answers the platform root's "directory" file
// (the LDAP URI of the domain's directory; tests start slapd on its ldapi socket and write it with
// setDirectoryAddress); Negotiate as the machine account is a SASL EXTERNAL bind over that socket;
// the paged search of ldap_search_init_page runs ldap_search_ext_s with the paged-results control.
// Return codes are LDAP's; values and names are copied out, so nothing here needs freeing by hand
// but messages, attribute iterators and page searches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// libldap's own handle types (LDAP, LDAPMessage, BerElement), opaque here.
struct ldap;
struct ldapmsg;
struct berelement;

namespace halvarine::platform {

inline constexpr int kLdapPort = 389;
// ldap_set_option: protocol version, referrals, signing, sealing.
inline constexpr int kLdapOptVersion = 0x11, kLdapOptReferrals = 0x08, kLdapOptSign = 0x95, kLdapOptEncrypt = 0x96;
inline constexpr unsigned kLdapAuthNegotiate = 0x486;
inline constexpr int kLdapSuccess = 0, kLdapSizeLimitExceeded = 4, kLdapNoSuchObject = 0x20,
                     kLdapNoResultsReturned = 0x5E, kLdapParamError = 0x59, kLdapNoMemory = 0x5A,
                     kLdapServerDown = 0x51;
inline constexpr int kLdapScopeBase = 0, kLdapScopeOneLevel = 1, kLdapScopeSubtree = 2;

// The locator's answer: the URI of the domain's directory; "" when the host knows none.
std::string directoryAddress();
// Stores (empty: removes) the directory's URI in the platform root.
base::Status setDirectoryAddress(std::string_view uri);

struct ldapServerControl {
  std::string oid;
  std::string value;  // BER bytes
  bool critical = false;
};

// ldap_initW: a handle for the server (empty: the domain controller the locator names); nullptr
// when none can be had. Nothing is sent until the bind.
::ldap* ldapInit(std::string_view server, int port);
// ldap_set_optionW of an integer option; signing and sealing are what a local socket gives.
int ldapSetOption(::ldap* ld, int option, int value);
// ldap_bind_sW(ld, no DN, no credentials, method): only Negotiate is known.
int ldapBind(::ldap* ld, unsigned method);
int ldapUnbind(::ldap* ld);

// ldap_search_ext_sW; attrs empty asks for every user attribute. *res is set (maybe nullptr)
// whatever the code.
int ldapSearchExt(::ldap* ld, const std::string& base, int scope, const std::string& filter,
                  const std::vector<std::string>& attrs, const std::vector<ldapServerControl>& controls, int timeLimitS,
                  int sizeLimit, ::ldapmsg** res);

struct ldapPageSearch;
// ldap_search_init_pageW: nullptr on failure, whose code ldapGetLastError gives.
ldapPageSearch* ldapSearchInitPage(::ldap* ld, const std::string& base, int scope, const std::string& filter,
                                   const std::vector<std::string>& attrs,
                                   const std::vector<ldapServerControl>& controls, int pageTimeLimitS,
                                   int totalSizeLimit);
int ldapGetLastError();
// ldap_get_next_page_s: the next page of at most pageSize entries; kLdapNoResultsReturned once
// the search has ended.
int ldapGetNextPage(::ldap* ld, ldapPageSearch* search, int timeLimitS, int pageSize, ::ldapmsg** res);
int ldapSearchAbandonPage(::ldap* ld, ldapPageSearch* search);

::ldapmsg* ldapFirstEntry(::ldap* ld, ::ldapmsg* res);
::ldapmsg* ldapNextEntry(::ldap* ld, ::ldapmsg* entry);
// ldap_get_dnW, freed at once; nullopt when the library gives none.
std::optional<std::string> ldapGetDN(::ldap* ld, ::ldapmsg* entry);
// ldap_first_attributeW and ldap_next_attributeW through one iterator, freed with ldapBerFree.
std::optional<std::string> ldapFirstAttribute(::ldap* ld, ::ldapmsg* entry, ::berelement** ber);
std::optional<std::string> ldapNextAttribute(::ldap* ld, ::ldapmsg* entry, ::berelement* ber);
void ldapBerFree(::berelement* ber, int freeBuf);
// ldap_get_values_lenW, copied and freed; nullopt when they cannot be fetched.
std::optional<std::vector<std::string>> ldapGetValuesLen(::ldap* ld, ::ldapmsg* entry, const std::string& attr);
void ldapMsgFree(::ldapmsg* res);

}  // namespace halvarine::platform
