/*
 * Polls the files and registry keys behind certain osquery tables and reports which watches should
 * run again. osqueryWatches turns plan items into watches by looking for table names in each
 * query, and pollOsqueryInputs then reads the watched inputs round by round through inputStat. Two
 * sets of readings drive the decision: the baseline shows whether an input has changed, the
 * previous round whether it has stopped changing. Both live inside the poll call, as do the firing
 * times, so a new call starts with no memory of earlier firings.
 */
#include "internal/agent/osquery/inputs.h"

#include <sys/stat.h>

#include <set>

#include "internal/agent/core/config.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/agent/registry/regchange.h"
#include "internal/base/text.h"

namespace halvarine::agent {

osqueryInputMap& osqueryInputTables() {
  static osqueryInputMap m = {
      {"deb_packages", {"/var/lib/dpkg/status"}},
      {"rpm_packages",
       {"/var/lib/rpm/rpmdb.sqlite", "/var/lib/rpm/Packages", "/usr/lib/sysimage/rpm/rpmdb.sqlite",
        "/usr/lib/sysimage/rpm/Packages.db"}},
      {"windows_firewall_rules",
       {R"(registry:HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules)",
        R"(registry:HKLM\SOFTWARE\Policies\Microsoft\WindowsFirewall\FirewallRules)"}},
  };
  return m;
}

namespace {

// Upper-case letters are not word characters here, so a query has to be lower-cased first, as
// osqueryReadFiles does.
bool wordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

bool containsWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // A rejected hit moves the search on by one character only, so in "my_deb_packages join
  // deb_packages" the hit after "my_" fails and the second one still counts.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    size_t end = at + word.size();
    if ((at == 0 || !wordChar(text[at - 1])) && (end == text.size() || !wordChar(text[end]))) return true;
  }
  return false;
}

std::vector<std::string> osqueryReadFiles(const planItem& item) {
  std::vector<std::string> out;
  if (item.kind != "osquery" || !item.source) return out;
  std::string q = base::toLower(item.source->query);
  for (const auto& [table, inputs] : osqueryInputTables())
    if (containsWord(q, table)) out.insert(out.end(), inputs.begin(), inputs.end());
  return out;
}

std::vector<osqWatch> osqueryWatches(const std::vector<planItem>& items) {
  std::vector<osqWatch> out;
  for (const auto& it : items) {
    if (!it.schedule.on_change) continue;
    auto files = osqueryReadFiles(it);
    if (!files.empty()) out.push_back({osqueryScheduleName(it.id), std::move(files)});
  }
  return out;
}

std::pair<pollStat, bool> inputStat(const std::string& input) {
  if (input.starts_with(kRegistryInput)) {
    auto [sig, ok] = registryInputSig(std::string_view(input).substr(kRegistryInput.size()));
    pollStat s;
    // Size and mtime keep their defaults for a key, so two key readings differ only by signature.
    s.stamp = std::move(sig);
    return {s, ok};
  }
  struct stat st {};
  if (::stat(hostPath(input).c_str(), &st) != 0) return {pollStat{}, false};
  pollStat s;
  s.size = st.st_size;
  s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return {s, true};
}

void pollOsqueryInputs(const base::context& ctx, const std::vector<osqWatch>& watches,
                       const std::function<void(const std::vector<std::string>&)>& callback, base::duration interval) {
  // A missing reading compares as the all-zero one.
  using readings = std::map<std::string, pollStat>;
  // An input shared by several watches is read once a round, so they all judge the same reading.
  auto readAll = [&] {
    readings r;
    for (const auto& w : watches)
      for (const auto& in : w.files)
        if (!r.contains(in))
          if (auto [s, ok] = inputStat(in); ok) r[in] = std::move(s);
    return r;
  };
  auto at = [](const readings& r, const std::string& in) {
    auto it = r.find(in);
    return it == r.end() ? pollStat{} : it->second;
  };
  readings baseline = readAll();
  readings previous = baseline;
  std::map<std::string, base::Time> fired;
  while (base::sleepCtx(ctx, interval)) {
    readings current = readAll();
    base::Time now = ctx.clock().now();
    std::vector<std::string> names;
    for (const auto& w : watches) {
      bool changed = false, settled = true;
      for (const auto& in : w.files) {
        changed = changed || at(current, in) != at(baseline, in);
        settled = settled && at(current, in) == at(previous, in);
      }
      auto last = fired.find(w.name);
      // A change still inside the refire wait is not forgotten: the baseline stays put, so a later
      // round finds it again, unless another watch fires or the input returns to its old reading
      // in the meantime.
      if (changed && settled && (last == fired.end() || now - last->second >= kOsqueryInputRefire)) {
        names.push_back(w.name);
        fired[w.name] = now;
      }
    }
    if (!names.empty()) {
      // Every input's baseline moves, so a change a firing has covered causes no second run.
      baseline.clear();
      for (const auto& w : watches)
        for (const auto& in : w.files) baseline[in] = at(current, in);
      callback(names);
    }
    previous = std::move(current);
  }
}

}  // namespace halvarine::agent
