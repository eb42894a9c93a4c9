/*
 * Reads a directory over LDAP through the platform layer: connect and bind, then plain, paged and
 * ranged reads that copy each reply into raw entries and free the library's message. Requests are
 * checked for NUL characters first, and replies go through readEntries. pagedSearch hands
 * ldapCollectPages a function that gets one page, so counting, cutting and cancellation work
 * without a server. rangeChunk builds on search and uses ldapRangeOf to match names that come back
 * with a range option.
 */
#include "internal/agent/events/ldap.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace halvarine::agent {

namespace plat = halvarine::platform;

namespace {

// The library takes texts up to their first NUL: one inside would make it read another request.
base::Status noNUL(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::fail(fmt::format("ldap: {} holds a NUL character", what));
  return base::ok();
}

// Checks base, filter and then the attribute names, and reports the first that fails. Both search
// and pagedSearch call it before they touch the library.
base::Status checkRequest(const std::string& base, const std::string& filter, const std::vector<std::string>& attrs) {
  if (auto st = noNUL("base", base); !st) return st;
  if (auto st = noNUL("filter", filter); !st) return st;
  for (const auto& a : attrs)
    if (auto st = noNUL("attribute name", a); !st) return st;
  return base::ok();
}

}  // namespace

base::Result<ldapConn> ldapConnect(std::string_view server) {
  if (auto st = noNUL("server", server); !st) return base::fail(st.error());
  ::ldap* ld = plat::ldapInit(server, plat::kLdapPort);
  if (!ld) return base::fail("ldap_init failed (no domain controller found)");
  (void)plat::ldapSetOption(ld, plat::kLdapOptVersion, 3);
  (void)plat::ldapSetOption(ld, plat::kLdapOptReferrals, 0);
  (void)plat::ldapSetOption(ld, plat::kLdapOptSign, 1);
  (void)plat::ldapSetOption(ld, plat::kLdapOptEncrypt, 1);
  // The options are set on the handle before the bind, since signing and sealing are negotiated
  // during it. No ldapConn owns the handle yet, so a failed bind has to release it here.
  if (int rc = plat::ldapBind(ld, plat::kLdapAuthNegotiate); rc != plat::kLdapSuccess) {
    (void)plat::ldapUnbind(ld);
    return base::fail(fmt::format("ldap_bind (Negotiate, machine account) rc=0x{:x}", unsigned(rc)));
  }
  return ldapConn(ld);
}

// The member is set to null before the unbind, so the destructor, a second close and a moved-from
// connection find nothing left to release.
void ldapConn::close() {
  if (!ld) return;
  (void)plat::ldapUnbind(std::exchange(ld, nullptr));
}

// Copies the entries of a reply into owned strings, so the caller may free the message right
// afterwards. It does not free res itself; a null res gives no entries.
std::vector<ldapRawEntry> ldapConn::readEntries(::ldapmsg* res) {
  std::vector<ldapRawEntry> out;
  if (!res) return out;
  for (::ldapmsg* e = plat::ldapFirstEntry(ld, res); e; e = plat::ldapNextEntry(ld, e)) {
    ldapRawEntry entry;
    entry.DN = plat::ldapGetDN(ld, e).value_or("");
    ::berelement* ber = nullptr;
    // ber is the library's cursor through the attributes of this one entry, so each entry starts
    // with a new one and releases it after the loop.
    for (auto name = plat::ldapFirstAttribute(ld, e, &ber); name; name = plat::ldapNextAttribute(ld, e, ber)) {
      ldapRawAttr a;
      a.Name = *name;
      if (auto vals = plat::ldapGetValuesLen(ld, e, *name)) a.Vals = std::move(*vals);
      entry.Attrs.push_back(std::move(a));
    }
    // The 0 frees the cursor but not its buffer, which belongs to the message.
    plat::ldapBerFree(ber, 0);
    out.push_back(std::move(entry));
  }
  return out;
}

base::Result<ldapSearchResult> ldapConn::search(const std::string& base, int scope, const std::string& filter,
                                                const std::vector<std::string>& attrs, int sizeLimit) {
  if (auto st = checkRequest(base, filter, attrs); !st) return base::fail(st.error());
  ::ldapmsg* res = nullptr;
  int rc = plat::ldapSearchExt(ld, base, scope, filter, attrs, {}, kLdapTimeLimitS, sizeLimit, &res);
  // Exceeding the size limit still delivers the entries found so far, so it counts as success and
  // only sets limited.
  if (rc != plat::kLdapSuccess && rc != plat::kLdapSizeLimitExceeded) {
    plat::ldapMsgFree(res);
    return base::fail(fmt::format("ldap_search rc=0x{:x}", unsigned(rc)));
  }
  ldapSearchResult out;
  out.limited = rc == plat::kLdapSizeLimitExceeded;
  out.entries = readEntries(res);
  plat::ldapMsgFree(res);
  return out;
}

base::Result<std::map<std::string, std::string>> ldapConn::rootDSE() {
  static const std::pair<const char*, const char*> keys[] = {{"defaultNamingContext", "defaultNC"},
                                                             {"configurationNamingContext", "configNC"},
                                                             {"rootDomainNamingContext", "rootNC"},
                                                             {"schemaNamingContext", "schemaNC"},
                                                             {"dnsHostName", "dc"}};
  std::vector<std::string> attrs;
  for (const auto& [a, k] : keys) attrs.emplace_back(a);
  // An empty base with base scope addresses the rootDSE itself, which is one entry, hence the
  // limit of 1.
  auto r = search("", plat::kLdapScopeBase, "(objectClass=*)", attrs, 1);
  if (!r) return base::fail(r.error());
  if (r->entries.empty()) return base::fail("empty rootDSE");
  std::map<std::string, std::string> out;
  const ldapRawEntry& e = r->entries.front();
  for (const auto& [a, k] : keys) {
    // Indexing creates the key first, so a missing attribute leaves an empty string and callers
    // can rely on all five keys.
    std::string& v = out[k];
    for (const auto& at : e.Attrs)
      if (base::asciiEqualFold(at.Name, a) && !at.Vals.empty()) {
        v = at.Vals.front();
        break;
      }
  }
  return out;
}

// Asks for one entry more than still fits, which tells an overfull result from one that ends
// exactly at the maximum. With a maximum of 1200 the requests are 500, 500 and 201; if the third
// brings 200, a last request for 1 finds the end and limited stays false.
base::Result<ldapSearchResult> ldapCollectPages(const base::context& ctx, int64_t maxEntries, const ldapPageFn& page) {
  ldapSearchResult out;
  int64_t empty = 0;
  for (;;) {
    if (auto err = ctx.err()) return base::fail(*err);
    int64_t wanted = std::min<int64_t>(maxEntries - int64_t(out.entries.size()) + 1, kLdapPageMost);
    auto p = page(wanted);
    if (!p) return base::fail(p.error());
    bool got = !p->entries.empty();
    for (auto& e : p->entries) out.entries.push_back(std::move(e));
    // The surplus entry proves that there was more and is dropped. The clamp keeps a negative
    // maximum from turning into a huge size_t.
    if (int64_t(out.entries.size()) > maxEntries) {
      out.entries.resize(size_t(std::max<int64_t>(maxEntries, 0)));
      out.limited = true;
      return out;
    }
    if (p->sizeLimited) {
      out.limited = true;
      return out;
    }
    // The end is tested before the empty pages are counted, so a tenth empty page that also ends
    // the search is no error.
    if (p->end) return out;
    // Only consecutive empty pages count. The bound keeps a directory that never signals the end
    // from holding the loop forever.
    empty = got ? 0 : empty + 1;
    if (empty >= kLdapEmptyPagesMost)
      return base::fail(
          fmt::format("the directory returned {} empty pages without ending the search", kLdapEmptyPagesMost));
  }
}

base::Result<ldapSearchResult> ldapConn::pagedSearch(const base::context& ctx, const std::string& base, int scope,
                                                     std::string filter, const std::vector<std::string>& attrs,
                                                     int64_t maxEntries, std::string_view control) {
  if (auto st = checkRequest(base, filter, attrs); !st) return base::fail(st.error());
  std::vector<plat::ldapServerControl> controls;
  if (!control.empty()) controls.push_back({std::string(kSDFlagsOID), std::string(control), false});
  if (filter.empty()) filter = "(objectClass=*)";
  plat::ldapPageSearch* s =
      plat::ldapSearchInitPage(ld, base, scope, filter, attrs, controls, kLdapTimeLimitS, /*totalSizeLimit=*/0);
  if (!s) return base::fail(fmt::format("ldap_search_init_page rc=0x{:x}", unsigned(plat::ldapGetLastError())));
  auto out = ldapCollectPages(ctx, maxEntries, [&](int64_t wanted) -> base::Result<ldapPage> {
    ::ldapmsg* res = nullptr;
    int rc = plat::ldapGetNextPage(ld, s, kLdapTimeLimitS, int(wanted), &res);
    ldapPage p;
    if (rc == plat::kLdapSuccess || rc == plat::kLdapSizeLimitExceeded) {
      p.entries = readEntries(res);
      p.sizeLimited = rc == plat::kLdapSizeLimitExceeded;
    } else if (rc == plat::kLdapNoResultsReturned) {
      // This is the only reply that sets end, so a complete search takes one more request after
      // its last entries.
      p.end = true;
    } else {
      plat::ldapMsgFree(res);
      return base::fail(fmt::format("ldap_get_next_page rc=0x{:x}", unsigned(rc)));
    }
    plat::ldapMsgFree(res);
    return p;
  });
  (void)plat::ldapSearchAbandonPage(ld, s);
  // The abandon above runs whatever the collector returned, so the search handle is also released
  // after an error, a cut or a cancelled context.
  return out;
}

// Splits the name at semicolons, takes out a range option in any letter case and joins the rest
// again: member;binary;range=0-9 gives the name member;binary and last 9.
ldapRange ldapRangeOf(std::string_view name) {
  ldapRange out;
  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    size_t j = name.find(';', i);
    parts.push_back(name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  out.name = std::string(parts.front());
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (base::asciiLower(p).starts_with("range=")) {
      out.ranged = true;
      out.last = -1;
      size_t dash = p.find('-');
      if (dash != std::string_view::npos) {
        std::string_view end = p.substr(dash + 1);
        int64_t n = 0;
        auto [ptr, ec] = std::from_chars(end.data(), end.data() + end.size(), n);
        // The upper end must parse as a number up to its last character. A star, a stray
        // character, an overflow or a missing dash leaves last at -1.
        if (ec == std::errc() && ptr == end.data() + end.size() && !end.empty()) out.last = n;
      }
      continue;
    }
    out.name += ";";
    out.name += p;
  }
  return out;
}

// The server may answer with a shorter range than asked for, such as member;range=1500-2999. The
// name is therefore compared without its range option, but returned whole, so that the caller can
// work out where the next chunk starts.
base::Result<ldapChunk> ldapConn::rangeChunk(const std::string& dn, const std::string& attr, int64_t first) {
  auto r = search(dn, plat::kLdapScopeBase, "(objectClass=*)", {fmt::format("{};range={}-*", attr, first)}, 1);
  if (!r) return base::fail(r.error());
  for (const auto& e : r->entries)
    for (const auto& a : e.Attrs)
      if (base::asciiEqualFold(ldapRangeOf(a.Name).name, attr)) return ldapChunk{a.Name, a.Vals};
  return ldapChunk{};
}

}  // namespace halvarine::agent
