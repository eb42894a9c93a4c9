#include "internal/agent/plan/rowmask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "internal/agent/plan/tasks.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/text.h"
#include "internal/mask/cells.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 7> kValueColumns = {
    "value", "data", "val", "current_value", "default_value", "setting_value", "option_value"};
constexpr std::array<std::string_view, 12> kNameColumns = {"name",     "key",         "variable", "variable_name",
                                                           "option",   "option_name", "setting",  "parameter",
                                                           "property", "attribute",   "field",    "directive"};
constexpr size_t kNameMax = 256;
constexpr size_t kBootKeyMax = 16;
constexpr std::string_view kBootIdKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";

bool listed(const auto& table, std::string_view lower) {
  return std::find(table.begin(), table.end(), lower) != table.end();
}

// A base-10 integer above 0 that fits 64 bits; a leading plus sign is allowed.
std::optional<int64_t> positive(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

std::string_view cellOf(const resultRow& row, std::string_view column) {
  auto it = row.find(std::string(column));
  return it == row.end() ? std::string_view() : std::string_view(it->second);
}

bj::object recordOf(const resultRow& row) {
  bj::object o;
  for (const auto& [k, v] : row) o.emplace(k, v);
  return o;
}

}  // namespace

std::vector<std::string> rowNames(const resultRow& row) {
  std::vector<std::string> names;
  for (const auto& [column, value] : row) {
    if (!listed(kNameColumns, base::toLower(column))) continue;
    if (value.empty() || value.size() > kNameMax) continue;
    if (value.find('\\') != std::string::npos || value.find('/') != std::string::npos) continue;
    names.push_back(value);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string procIdentity(std::string_view bootKey, std::string_view pid, std::string_view start) {
  if (bootKey.empty()) return "";
  auto p = positive(pid);
  auto s = positive(start);
  if (!p || !s) return "";
  return std::string(bootKey) + "-" + std::to_string(*p) + "-" + std::to_string(*s);
}

void stampProcIdentity(std::string_view bootKey, const resultRow& raw, resultRow& masked) {
  if (!raw.contains("proc_id")) {
    auto id = procIdentity(bootKey, cellOf(raw, "pid"), cellOf(raw, "start_time"));
    if (!id.empty()) masked["proc_id"] = std::move(id);
  }
  if (!raw.contains("parent_proc_id")) {
    auto id = procIdentity(bootKey, cellOf(raw, "parent"), cellOf(raw, "parent_start_time"));
    if (!id.empty()) masked["parent_proc_id"] = std::move(id);
  }
}

std::string bootKeyFrom(platform::registry& reg) {
  auto key = reg.open(platform::rootHive::HKLM, kBootIdKey, platform::KEY_QUERY_VALUE);
  if (!key) return "";
  auto v = key->value("BootId");
  if (!v) return "";
  uint64_t id = 0;
  if (v->type == platform::regType::dword && v->data.size() == 4) {
    for (int i = 3; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(v->data[size_t(i)]);
  } else if (v->type == platform::regType::qword && v->data.size() == 8) {
    for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(v->data[size_t(i)]);
  } else {
    return "";
  }
  if (id == 0) return "";
  std::string out;
  for (char c : "w" + std::to_string(id)) {
    if (out.size() == kBootKeyMax) break;
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

const std::string& bootKey() {
  static std::once_flag once;
  static std::string key;
  std::call_once(once, [] { key = bootKeyFrom(platform::registry::system()); });
  return key;
}

maskedRows maskRows(obsBuilder& b, const std::vector<resultRow>& rows, int64_t firstRow, recordBudget& budget) {
  return maskRows(b, rows, firstRow, budget, bootKey());
}

maskedRows maskRows(obsBuilder& b, const std::vector<resultRow>& rows, int64_t firstRow, recordBudget& budget,
                    std::string_view bootKey) {
  maskedRows out;
  out.rows.reserve(std::min(rows.size(), kMaxRows));
  // One stream per column across the rows, so a key block or an announced secret spread over
  // the cells of one column in successive rows is followed.
  std::map<std::string, mask::Stream> streams;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == kMaxRows) {
      out.truncated = true;
      break;
    }
    const resultRow& raw = rows[i];
    b.o.SetRow(firstRow + int64_t(i));
    size_t mark = b.o.Summaries().size();
    auto names = rowNames(raw);
    resultRow masked;
    for (const auto& [column, cell] : raw) {
      bool done = false;
      if (listed(kValueColumns, base::toLower(column))) {
        for (const auto& name : names) {
          auto [text, hit] = mask::NamedCell(b.o, column, name, cell);
          if (hit) {
            masked[column] = std::move(text);
            done = true;
            break;
          }
        }
      }
      if (done) continue;
      auto [secret, key] = mask::InStream(b.o, streams[column], cell);
      masked[column] = secret ? mask::Secret(b.o, cell, key) : maskCell(b, column, cell);
    }
    stampProcIdentity(bootKey, raw, masked);
    if (!budget.fits(&b.o, bj::value(recordOf(masked)), int64_t(mark))) {
      b.o.Rollback(mark);
      out.truncated = true;
      break;
    }
    out.rows.push_back(std::move(masked));
  }
  b.o.SetRow(std::nullopt);
  return out;
}

}  // namespace halvarine::agent
