/*
 * Turns one LDAP plan item into an observation. runLDAP connects, reads the naming contexts, fills
 * them into the search base, runs a paged search, renders the raw entries, masks secret values and
 * emits the rows as JSON. ldapRender::entry picks the form of an attribute by its kind: text, a
 * digest with a size, or a decoded security descriptor. It also fetches the missing chunks of
 * ranged attributes over the same connection, which must therefore stay open while rendering.
 */
#include "internal/agent/events/ldapitem.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/events/auditacl.h"
#include "internal/base/bytes.h"
#include "internal/base/text.h"
#include "internal/mask/cells.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

namespace bj = boost::json;
namespace pf = halvarine::platform;

namespace {

const uint8_t* bytesOf(std::string_view b) { return reinterpret_cast<const uint8_t*>(b.data()); }
using base::le16;
using base::le32;

// The result is the prefix and 64 lower-case hex digits whatever the length of the data, so it
// shows nothing of the size; callers record that separately.
std::string sha256Text(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return "sha256:" + base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The text with every byte that does not start a whole, valid UTF-8 character left out.
std::string validPart(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character, and 0 marks a byte that can't start one.
    // For "ab" followed by the first two bytes of a three-byte character, the lead byte asks for 3
    // with only 2 left and is skipped, the next byte gives 0 and is skipped too, and "ab" remains.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n && i + n <= s.size() && base::validUTF8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      ++i;
    }
  }
  return out;
}

struct rightName {
  uint32_t bit;
  const char* name;
};
// Names are given in the order of this table. A bit without an entry gets no name and shows only
// in the row's Mask text.
constexpr rightName kDirectoryRightNames[] = {
    {0x1, "create_child"},
    {0x2, "delete_child"},
    {0x4, "list"},
    {0x8, "self"},
    {0x10, "read_prop"},
    {0x20, "write_prop"},
    {0x40, "delete_tree"},
    {0x80, "list_object"},
    {0x100, "control_access"},
    {0x10000, "delete"},
    {0x20000, "read_control"},
    {0x40000, "write_dacl"},
    {0x80000, "write_owner"},
    {0x80000000, "generic_read"},
    {0x40000000, "generic_write"},
    {0x20000000, "generic_execute"},
};
// The nine directory rights, 0x1FF, together with the four standard ones, 0xF0000.
constexpr uint32_t kStandardAndDirectoryAll = 0xF01FF;

// Full control is recognised by the generic-all bit or by having all bits of the constant. The OR
// then makes both cases list "full" and the thirteen single rights behind it. A mask of 0x30 gives
// just read_prop and write_prop, and 0 gives an empty list.
std::vector<std::string> rightsOfMask(uint32_t mask) {
  std::vector<std::string> out;
  if ((mask & pf::kGenericAll) || (mask & kStandardAndDirectoryAll) == kStandardAndDirectoryAll) {
    out.emplace_back("full");
    mask |= kStandardAndDirectoryAll;
  }
  for (const auto& r : kDirectoryRightNames)
    if (mask & r.bit) out.emplace_back(r.name);
  return out;
}

// Exact names that are masked whatever the other rules say. Entries must be in lower case, because
// ldapSecretAttr lowers the name before the lookup.
const std::set<std::string, std::less<>>& secretAttrs() {
  static const std::set<std::string, std::less<>> t = {"userpassword",
                                                       "unixuserpassword",
                                                       "unicodepwd",
                                                       "dbcspwd",
                                                       "lmpwdhistory",
                                                       "ntpwdhistory",
                                                       "supplementalcredentials",
                                                       "ms-mcs-admpwd",
                                                       "mslaps-password",
                                                       "mslaps-encryptedpassword",
                                                       "mslaps-encryptedpasswordhistory",
                                                       "mslaps-encrypteddsrmpassword",
                                                       "mslaps-encrypteddsrmpasswordhistory",
                                                       "msds-managedpassword",
                                                       "msfve-recoverypassword",
                                                       "msfve-keypackage",
                                                       "mstpm-ownerinformation",
                                                       "trustauthincoming",
                                                       "trustauthoutgoing",
                                                       "initialauthincoming",
                                                       "initialauthoutgoing",
                                                       "currentvalue",
                                                       "priorvalue",
                                                       "mspkiaccountcredentials",
                                                       "mspki-credentialroamingtokens",
                                                       "mspkidpapimasterkeys",
                                                       "sambantpassword",
                                                       "sambalmpassword",
                                                       "authpassword"};
  return t;
}

// Names that stay readable although a broader rule might catch them: pwdlastset contains "pwd",
// for example. tokengroups contains none of kSecretWords, so its entry matters only against
// o.SecretName.
const std::set<std::string, std::less<>>& plainAttrs() {
  static const std::set<std::string, std::less<>> t = {"pwdlastset",
                                                       "badpwdcount",
                                                       "badpasswordtime",
                                                       "pwdproperties",
                                                       "pwdhistorylength",
                                                       "minpwdlength",
                                                       "minpwdage",
                                                       "maxpwdage",
                                                       "msds-userpasswordexpirytimecomputed",
                                                       "msds-passwordsettingsprecedence",
                                                       "msds-passwordhistorylength",
                                                       "msds-passwordcomplexityenabled",
                                                       "msds-passwordreversibleencryptionenabled",
                                                       "msds-minimumpasswordlength",
                                                       "msds-minimumpasswordage",
                                                       "msds-maximumpasswordage",
                                                       "mslaps-passwordexpirationtime",
                                                       "ms-mcs-admpwdexpirationtime",
                                                       "msds-managedpasswordinterval",
                                                       "msds-managedpasswordid",
                                                       "msds-managedpasswordpreviousid",
                                                       "tokengroups",
                                                       "tokengroupsglobalanduniversal",
                                                       "tokengroupsnogcacceptable"};
  return t;
}

// Looked for anywhere in the lower-cased name. A short word such as "pwd" catches many names, so
// one that should stay readable needs an entry in plainAttrs.
constexpr std::string_view kSecretWords[] = {"password", "passwd", "pwd", "secret", "credential"};

bj::array textsJSON(const std::vector<std::string>& v) { return bj::array(v.begin(), v.end()); }

bj::object aceJSON(const aceRow& r) {
  bj::object o{{"type", r.Type},           {"trustee_sid", r.Trustee},
               {"mask", r.Mask},           {"rights", textsJSON(r.Rights)},
               {"inherited", r.Inherited}, {"inherit_only", r.InheritOnly}};
  // The key is present only when the entry carried an object GUID.
  if (!r.ObjectType.empty()) o["object_type"] = r.ObjectType;
  return o;
}

}  // namespace

// Expects a lower-case name. An empty result means the name is not listed, and entry() then
// decides between text and digest by looking at the bytes. The returned view points into a map
// that is built on first use and lives as long as the process, so callers may keep it.
std::string_view ldapAttrKind(std::string_view lowerName) {
  static const std::map<std::string, std::string, std::less<>> kinds = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const char* n : {"objectsid", "sidhistory", "securityidentifier", "tokengroups",
                          "tokengroupsglobalanduniversal", "tokengroupsnogcacceptable", "msds-creatorsid"})
      m[n] = "sid";
    for (const char* n : {"objectguid", "msexchmailboxguid", "ms-ds-consistencyguid", "msexcharchiveguid",
                          "schemaidguid", "attributesecurityguid", "rightsguid"})
      m[n] = "guid";
    for (const char* n :
         {"ntsecuritydescriptor", "msds-allowedtoactonbehalfofotheridentity", "msexchmailboxsecuritydescriptor"})
      m[n] = "sd";
    // These are digested even when their bytes happen to be valid UTF-8.
    for (const char* n : {"jpegphoto",
                          "thumbnailphoto",
                          "thumbnaillogo",
                          "photo",
                          "audio",
                          "usercertificate",
                          "usersmimecertificate",
                          "cacertificate",
                          "crosscertificatepair",
                          "certificaterevocationlist",
                          "authorityrevocationlist",
                          "deltarevocationlist",
                          "msds-generationid",
                          "logonhours",
                          "msexchsafesendershash",
                          "msexchblockedsendershash",
                          "replpropertymetadata",
                          "dsasignature",
                          "repsfrom",
                          "repsto",
                          "pkiexpirationperiod",
                          "pkioverlapperiod",
                          "pkikeyusage"})
      m[n] = "blob";
    return m;
  }();
  auto it = kinds.find(lowerName);
  return it == kinds.end() ? std::string_view() : std::string_view(it->second);
}

// The first three fields are stored little-endian and the last eight bytes in order, so the bytes
// 00 to 0f give 03020100-0504-0706-0809-0a0b0c0d0e0f. Data of any other length comes out as plain
// hex.
std::string guidString(std::string_view b) {
  if (b.size() != 16) return base::hexLower(b);
  const uint8_t* p = bytesOf(b);
  return fmt::format("{:08x}-{:04x}-{:04x}-{}-{}", le32(p), le16(p + 4), le16(p + 6), base::hexLower(b.substr(8, 2)),
                     base::hexLower(b.substr(10, 6)));
}

std::string renderLDAPValue(std::string_view lowerName, std::string_view value) {
  std::string_view kind = ldapAttrKind(lowerName);
  if (kind == "sid") {
    std::string s = sidString(value);
    // A value that does not read as a SID is kept as hex instead of being dropped.
    return s.empty() ? base::hexLower(value) : s;
  }
  if (kind == "guid") return guidString(value);
  // The limit counts bytes, so the cut can fall inside a character. validPart drops the broken
  // tail and the ellipsis marks the cut, which can make the result slightly longer than the limit.
  if (value.size() <= kLdapTextMost) return std::string(value);
  return validPart(value.substr(0, kLdapTextMost)) + "…";
}

// Returns the DACL's entries as rows and the descriptor as SDDL text. The two are worked out
// separately: when the descriptor can't be parsed for the text, that stays empty and the rows are
// still read from the bytes.
std::pair<std::vector<aceRow>, std::string> decodeSecurityDescriptor(std::string_view sd) {
  std::pair<std::vector<aceRow>, std::string> out;
  // A self-relative descriptor starts with a header of 20 bytes; anything shorter gives no rows
  // and no text.
  if (sd.size() < 20) return out;
  if (auto parsed = pf::fromSelfRelative(sd)) {
    out.second = pf::toSDDL(*parsed);
    if (out.second.size() > kSDDLMost) out.second = validPart(std::string_view(out.second).substr(0, kSDDLMost));
  }
  const uint8_t* acl = pf::daclOf(sd);
  // Without a DACL nothing restricts access, so this is shown as one row that grants everyone
  // (S-1-1-0) full control. A DACL without entries is the opposite case, as it grants nothing, and
  // gives no rows.
  if (!acl) {
    out.first.push_back(aceRow{"allow", "S-1-1-0", fmt::format("0x{:08x}", pf::kGenericAll),
                               rightsOfMask(pf::kGenericAll), "", false, false});
    return out;
  }
  // Each entry is read within its own size, and the list within what was read: the offsets come
  // from outside and alone could point past the descriptor.
  auto at = static_cast<size_t>(acl - bytesOf(sd));
  std::string_view list = sd.substr(at, std::min<size_t>(pf::aclSize(acl), sd.size() - at));
  // The list has a header of 8 bytes of its own, and the entries begin behind it.
  if (list.size() < 8) return out;
  size_t off = 8;
  for (uint32_t i = 0, n = pf::aclEntryCount(acl); i < n; ++i) {
    // The entry count is part of the data too, so the walk has to stop where the bytes do, even if
    // the count promises more.
    if (off + 4 > list.size()) break;
    // Bytes 2 and 3 of an entry hold its size, header included. A size under 4 would not cover
    // that header, and 0 would leave off where it is. Such a size, or one beyond the list, ends
    // the walk with the rows read so far.
    size_t size = le16(bytesOf(list) + off + 2);
    if (size < 4 || off + size > list.size()) break;
    std::string_view entry = list.substr(off, size);
    // Moved on before the entry is looked at, so the continue below skips just this one.
    off += size;
    const uint8_t* e = bytesOf(entry);
    if (size < 8) continue;  // no mask: GetAce would not give it
    aceRow row;
    uint32_t mask = le32(e + 4);
    row.Mask = fmt::format("0x{:08x}", mask);
    row.Inherited = (e[1] & pf::kAceInherited) != 0;
    row.InheritOnly = (e[1] & pf::kAceInheritOnly) != 0;
    // Where the trustee's SID starts within the entry; 0 stands for unknown.
    size_t sidOff = 0;
    switch (e[0]) {
      case pf::kAceAccessAllowed:
      case pf::kAceAccessDenied:
      case pf::kAceSystemAudit:
        row.Type = e[0] == pf::kAceAccessAllowed ? "allow" : e[0] == pf::kAceAccessDenied ? "deny" : "audit";
        // The entry's header and the mask take 4 bytes each. An entry of 36 bytes thus leaves 28
        // for the SID, enough for five sub-authorities.
        sidOff = 8;
        break;
      case pf::kAceAccessAllowedObject:
      case pf::kAceAccessDeniedObject:
      case pf::kAceSystemAuditObject: {
        row.Type = e[0] == pf::kAceAccessAllowedObject  ? "allow_object"
                   : e[0] == pf::kAceAccessDeniedObject ? "deny_object"
                                                        : "audit_object";
        // Object entries have a flags word at 8 and up to two GUIDs from 12 on. With both flags
        // set the SID starts at 12 + 16 + 16 = 44; with only 0x2 it starts at 28 and ObjectType
        // stays empty. An entry too short for the word counts as having no flags.
        uint32_t flags = size >= 12 ? le32(e + 8) : 0;
        sidOff = 12;
        if (flags & 0x1) {
          if (sidOff + 16 <= size) row.ObjectType = guidString(entry.substr(sidOff, 16));
          sidOff += 16;
        }
        // The second GUID, the inherited object type, is stepped over and not reported.
        if (flags & 0x2) sidOff += 16;
        break;
      }
      default:
        // The layout of other types is not known here, so the row keeps its mask, rights and
        // inheritance flags but names no trustee.
        row.Type = "other:" + std::to_string(e[0]);
    }
    // An offset at or past the entry's end, as in an object entry that is too short, leaves
    // Trustee empty.
    if (sidOff && sidOff < size) row.Trustee = sidAt(entry.substr(sidOff));
    row.Rights = rightsOfMask(mask);
    out.first.push_back(std::move(row));
  }
  return out;
}

// Works through each attribute in a fixed order: complete a ranged one, decode a descriptor if
// asked to, cut to kLdapValuesMost, then store texts or digests. Results are keyed by the name
// without its range option, so member;range=0-1499 is stored under member.
ldapEntry ldapRender::entry(const std::string& dn, const std::vector<ldapRawAttr>& attrs) const {
  ldapEntry out;
  out.DN = dn;
  for (const auto& raw : attrs) {
    ldapRange r = ldapRangeOf(raw.Name);
    std::vector<std::string> vals = raw.Vals;
    bool truncated = false;
    int64_t last = r.last;
    // last is the index the latest chunk ended on. After member;range=0-1499 the next request
    // starts at 1500, and an answer named member;range=1500-* gives -1 and ends the loop.
    while (r.ranged && last >= 0) {
      // Over the cap, further chunks would only be thrown away by the resize below, and without a
      // fetch function the rest can't be had. Either way the attribute is reported as truncated.
      if (vals.size() > kLdapValuesMost || !fetch) {
        truncated = true;
        break;
      }
      auto chunk = fetch(dn, r.name, last + 1);
      // A failed request keeps the values read so far and marks the attribute, so one bad chunk
      // does not cost the entry.
      if (!chunk) {
        truncated = true;
        break;
      }
      // An empty chunk is taken as the end of the values, not as a truncation.
      if (chunk->vals.empty()) break;
      vals.insert(vals.end(), chunk->vals.begin(), chunk->vals.end());
      last = ldapRangeOf(chunk->name).last;
    }
    std::string lower = base::asciiLower(r.name);
    std::string_view kind = ldapAttrKind(lower);
    // With decoding off or no decode function set, a descriptor goes on to the code below and is
    // digested like a blob.
    if (kind == "sd" && decodeSD && decode) {
      for (const auto& v : vals) {
        auto [rows, sddl] = decode(v);
        out.SD[r.name] = std::move(rows);
        out.SDDL[r.name] = std::move(sddl);
      }
      continue;
    }
    if (vals.size() > kLdapValuesMost) {
      vals.resize(kLdapValuesMost);
      truncated = true;
    }
    if (truncated) out.TruncatedAttrs.push_back(r.name);
    // For an unlisted name, one value that is not UTF-8 turns the whole attribute into digests,
    // since the attribute is stored in one form for all its values. The sid and guid kinds skip
    // that test: their raw bytes are binary, but renderLDAPValue has a readable form for them.
    bool binary = kind == "blob" || kind == "sd" ||
                  (kind.empty() && std::any_of(vals.begin(), vals.end(), [](auto& v) { return !base::validUTF8(v); }));
    if (binary) {
      std::vector<ldapBlob> blobs;
      for (const auto& v : vals) blobs.push_back({sha256Text(v), int64_t(v.size())});
      out.Attrs[r.name] = std::move(blobs);
    } else {
      std::vector<std::string> texts;
      for (const auto& v : vals) texts.push_back(renderLDAPValue(lower, v));
      out.Attrs[r.name] = std::move(texts);
    }
  }
  return out;
}

// The keys sd, sddl and truncated_attrs are written only when there is something in them, so a
// reader has to take a missing key as none.
bj::value entryJSON(const ldapEntry& e) {
  bj::object attrs;
  for (const auto& [name, vals] : e.Attrs) {
    bj::array a;
    if (const auto* texts = std::get_if<std::vector<std::string>>(&vals)) {
      for (const auto& t : *texts) a.emplace_back(t);
    } else {
      for (const auto& b : std::get<std::vector<ldapBlob>>(vals))
        a.push_back(bj::object{{"digest", b.Digest}, {"bytes", b.Bytes}});
    }
    attrs[name] = std::move(a);
  }
  bj::object o{{"dn", e.DN}, {"attrs", std::move(attrs)}};
  if (!e.SD.empty()) {
    bj::object sd;
    for (const auto& [name, rows] : e.SD) {
      bj::array a;
      for (const auto& r : rows) a.push_back(aceJSON(r));
      sd[name] = std::move(a);
    }
    o["sd"] = std::move(sd);
  }
  if (!e.SDDL.empty()) {
    bj::object s;
    for (const auto& [name, text] : e.SDDL) s[name] = text;
    o["sddl"] = std::move(s);
  }
  if (!e.TruncatedAttrs.empty()) o["truncated_attrs"] = textsJSON(e.TruncatedAttrs);
  return o;
}

// The order of the rules decides. The options are cut off first, so userPassword;x-a is looked up
// as userpassword and found in the secret list. msDS-ManagedPasswordId contains "password" but is
// listed as plain, which is asked before the word scan. A name on neither list is secret if it
// contains one of the words or if o.SecretName says so.
bool ldapSecretAttr(const mask::Obs& o, std::string_view name) {
  std::string n = base::asciiLower(name.substr(0, name.find(';')));
  if (secretAttrs().contains(n)) return true;
  if (plainAttrs().contains(n)) return false;
  for (std::string_view w : kSecretWords)
    if (n.find(w) != std::string::npos) return true;
  return o.SecretName(n);
}

// Replaces the values of secret attributes in place, digests included: the digest of a short
// secret can be matched by hashing guesses. The name passed on is the attribute's own, with its
// letter case and options.
void maskLDAPSecrets(mask::Obs& o, std::vector<ldapEntry>& rows) {
  for (auto& row : rows)
    for (auto& [name, vals] : row.Attrs) {
      if (!ldapSecretAttr(o, name)) continue;
      std::vector<std::string> masked;
      // A blank value is passed through as it is, so an attribute that is set but empty can still
      // be recognised.
      auto one = [&](const std::string& v) {
        masked.push_back(base::trimSpace(v).empty() ? v : mask::Secret(o, v, name));
      };
      if (const auto* texts = std::get_if<std::vector<std::string>>(&vals))
        for (const auto& t : *texts) one(t);
      else
        for (const auto& b : std::get<std::vector<ldapBlob>>(vals)) one(b.Digest);
      // texts points into vals, so the new list is built beside it and moved in only after the
      // loop. From here on the attribute holds texts, even where it held digests before.
      vals = std::move(masked);
    }
}

// Replaces each {key} by the value of that key: with defaultNC as DC=corp,DC=example, the base
// OU=Users,{defaultNC} becomes OU=Users,DC=corp,DC=example. The search goes on behind the inserted
// value, so a value that contained its own token would not be expanded again and again. Unknown
// placeholders are left for the caller to notice.
std::string resolveLDAPBase(std::string_view base, const std::map<std::string, std::string>& dse) {
  std::string out(base);
  for (const auto& [key, value] : dse) {
    std::string token = "{" + key + "}";
    for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + value.size()))
      out.replace(at, token.size(), value);
  }
  return out;
}

// Once beginObs has given an observation, each way out emits it, either through fail with a status
// and a reason or at the end with the rows. If beginObs gives none, the item ends without output.
void runLDAP(eventHost& h, const base::context& ctx, const planItem& item) {
  auto b = h.beginObs(item.kind, &item);
  if (!b) return;
  auto fail = [&](std::string_view status, std::string_view reason, const std::string& error, bj::object data = {}) {
    data["error"] = error;
    (void)emitSmallVia(h, *b, status, reason, bj::object{}, std::move(data), std::nullopt);
  };
  // Tested before connecting, because the empty server name below leaves it to the locator to find
  // a controller of the host's own domain.
  if (h.domainName().empty()) return fail("unsupported", "not_applicable", "host is not domain-joined");
  auto conn = ldapConnect("");
  if (!conn) {
    h.log().warn("ldap", {{"item", item.id}, {"err", conn.error()}});
    return fail("error", "ldap_unreachable", conn.error().text(), bj::object{{"server", ""}});
  }
  auto dse = conn->rootDSE();
  if (!dse) return fail("error", "ldap_unreachable", "rootDSE: " + dse.error().text());
  // Takes the place of a missing LDAP source, so the item runs with the defaults. q may refer to
  // it, so it has to live as long as q.
  const planLDAP none;
  const planLDAP& q = item.source && item.source->ldap ? *item.source->ldap : none;
  std::string base = resolveLDAPBase(q.base, *dse);
  // A brace that is still there belongs to a placeholder that matched no key. Searching with it
  // would only give a less clear error from the directory.
  if (base.find('{') != std::string::npos)
    return fail("unsupported", "not_found", "unresolved placeholder in base", bj::object{{"base", q.base}});
  // Any other scope text, the empty one included, searches the whole subtree.
  int scope = q.scope == "base"  ? pf::kLdapScopeBase
              : q.scope == "one" ? pf::kLdapScopeOneLevel
                                 : pf::kLdapScopeSubtree;
  // Zero or less selects the default, and a larger wish is held to kLdapEntriesMost.
  int64_t most = q.max_entries <= 0 ? kLdapEntriesDefault : std::min(q.max_entries, kLdapEntriesMost);
  // The control value asks for owner, group and DACL and leaves out the SACL, which takes an
  // additional privilege to read. The empty view sends no control at all.
  auto found = conn->pagedSearch(ctx, base, scope, q.filter, q.attributes, most,
                                 q.decode_sd ? std::string_view(kSDFlagsOwnerGroupDACL) : std::string_view());
  if (!found) return fail("error", "source_unreadable", found.error().text(), bj::object{{"base", base}});
  ldapRender render;
  render.decodeSD = q.decode_sd;
  render.decode = decodeSecurityDescriptor;
  // Holds the connection by reference, which works because render is used only within this
  // function, while conn is alive.
  render.fetch = [&c = *conn](const std::string& dn, const std::string& name, int64_t first) {
    return c.rangeChunk(dn, name, first);
  };
  std::vector<ldapEntry> rows;
  for (const auto& e : found->entries) rows.push_back(render.entry(e.DN, e.Attrs));
  // Has to run before the rows become JSON: entryJSON copies the values, so masking afterwards
  // would leave the clear ones in the output.
  maskLDAPSecrets(b->o, rows);
  bj::array rowsJSON;
  for (const auto& r : rows) rowsJSON.push_back(entryJSON(r));
  bj::object contexts;
  for (const auto& [k, v] : *dse) contexts[k] = v;
  // base is reported as resolved, filter and scope as the plan gave them. Only a cut in the number
  // of entries makes the status partial; attributes that were cut are named in the truncated_attrs
  // of their own row.
  bj::object data{{"base", base},
                  {"filter", q.filter},
                  {"scope", q.scope},
                  {"rows", std::move(rowsJSON)},
                  {"count", int64_t(rows.size())},
                  {"truncated", found->limited},
                  {"naming_contexts", std::move(contexts)}};
  (void)emitSmallVia(h, *b, found->limited ? "partial" : "ok", found->limited ? "quota_exceeded" : "", bj::object{},
                     std::move(data), std::nullopt);
  h.log().info("ldap observation",
               {{"item", item.id}, {"entries", int64_t(rows.size())}, {"truncated", found->limited}});
}

}  // namespace halvarine::agent
