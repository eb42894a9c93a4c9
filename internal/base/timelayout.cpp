/*
 * Turns broken-down times into text and back by walking a layout from left to right. Both public
 * functions loop over the same scanner, which returns the next layout element at or after a
 * position; what lies between two elements is literal text, copied when writing and matched when
 * reading. Nothing is shared between calls: the reader shortens a view of the value as it goes,
 * and its helpers shorten that view only past what they accept. Checks that need several fields,
 * such as the day against month and year or 12-hour clock against AM/PM, wait until the whole
 * layout is consumed, because elements may come in any order.
 */
#include "internal/base/timelayout.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "internal/base/text.h"

namespace halvarine::base {

namespace {

// Both switches that act on these handle the offset forms, isoTZ to numColonSecondsTZ, in their
// default branch. A new element without a case of its own would therefore be written and read as a
// zone offset.
enum class layoutStd {
  longMonth,
  month,
  numMonth,
  zeroMonth,
  longWeekDay,
  weekDay,
  day,
  underDay,
  zeroDay,
  underYearDay,
  zeroYearDay,
  hour,
  hour12,
  zeroHour12,
  minute,
  zeroMinute,
  second,
  zeroSecond,
  longYear,
  year,
  upperPM,
  lowerPM,
  tz,
  isoTZ,         // Z0700
  isoSecondsTZ,  // Z070000
  isoShortTZ,    // Z07
  isoColonTZ,    // Z07:00
  isoColonSecondsTZ,
  numTZ,  // -0700
  numSecondsTZ,
  numShortTZ,
  numColonTZ,
  numColonSecondsTZ,
  frac0,
  frac9,
};

// A position in the layout, not in the value: at and len tell the caller where the literal before
// the element ends and where to resume scanning.
struct chunk {
  size_t at = 0, len = 0;
  layoutStd std = layoutStd::day;
  int digits = 0;  // of a fraction
};

constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool lowerNext(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

// The next element of the layout at or after from.
std::optional<chunk> nextChunk(std::string_view l, size_t from) {
  // Near the end of the layout substr returns fewer characters than w, so the comparison fails
  // without reading past the end.
  auto has = [&](size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  for (size_t i = from; i < l.size(); ++i) {
    char c = l[i];
    switch (c) {
      case 'J':
        // The full name is tried first, since "Jan" is also the start of "January". A lower-case
        // letter after the three letters makes it an ordinary word: "Janet" stays literal, and so
        // does "Month" below.
        if (has(i, "Jan")) {
          if (has(i, "January")) return chunk{i, 7, layoutStd::longMonth};
          if (!lowerNext(l, i + 3)) return chunk{i, 3, layoutStd::month};
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return chunk{i, 6, layoutStd::longWeekDay};
          if (!lowerNext(l, i + 3)) return chunk{i, 3, layoutStd::weekDay};
        }
        if (has(i, "MST")) return chunk{i, 3, layoutStd::tz};
        break;
      case '0':
        // The second digit picks the element from the table: "05" gives index 4, zeroSecond, and
        // "06" the two-digit year. "002" has a zero in second place and so gets past this test.
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr layoutStd zero[] = {layoutStd::zeroMonth,  layoutStd::zeroDay,    layoutStd::zeroHour12,
                                               layoutStd::zeroMinute, layoutStd::zeroSecond, layoutStd::year};
          return chunk{i, 2, zero[l[i + 1] - '1']};
        }
        if (has(i, "002")) return chunk{i, 3, layoutStd::zeroYearDay};
        break;
      case '1':
        // "15" has to be tried before the single "1", or the hour would be taken for a month
        // followed by a literal 5. The same goes for "2006" and "2" below.
        if (has(i, "15")) return chunk{i, 2, layoutStd::hour};
        return chunk{i, 1, layoutStd::numMonth};
      case '2':
        if (has(i, "2006")) return chunk{i, 4, layoutStd::longYear};
        return chunk{i, 1, layoutStd::day};
      case '_':
        if (has(i, "_2")) {
          // The underscore before a four-digit year is literal text, so the element starts one
          // character later and the caller treats "_" as part of the preceding literal.
          if (has(i, "_2006")) return chunk{i + 1, 4, layoutStd::longYear};
          return chunk{i, 2, layoutStd::underDay};
        }
        if (has(i, "__2")) return chunk{i, 3, layoutStd::underYearDay};
        break;
      case '3':
        return chunk{i, 1, layoutStd::hour12};
      case '4':
        return chunk{i, 1, layoutStd::minute};
      case '5':
        return chunk{i, 1, layoutStd::second};
      case 'P':
        if (has(i, "PM")) return chunk{i, 2, layoutStd::upperPM};
        break;
      case 'p':
        if (has(i, "pm")) return chunk{i, 2, layoutStd::lowerPM};
        break;
      case '-':
        // Longer forms come before the shorter ones they begin with. If "-07:00" were tried before
        // "-07:00:00", the last ":00" would be left behind as literal text.
        if (has(i, "-070000")) return chunk{i, 7, layoutStd::numSecondsTZ};
        if (has(i, "-07:00:00")) return chunk{i, 9, layoutStd::numColonSecondsTZ};
        if (has(i, "-0700")) return chunk{i, 5, layoutStd::numTZ};
        if (has(i, "-07:00")) return chunk{i, 6, layoutStd::numColonTZ};
        if (has(i, "-07")) return chunk{i, 3, layoutStd::numShortTZ};
        break;
      case 'Z':
        if (has(i, "Z070000")) return chunk{i, 7, layoutStd::isoSecondsTZ};
        if (has(i, "Z07:00:00")) return chunk{i, 9, layoutStd::isoColonSecondsTZ};
        if (has(i, "Z0700")) return chunk{i, 5, layoutStd::isoTZ};
        if (has(i, "Z07:00")) return chunk{i, 6, layoutStd::isoColonTZ};
        if (has(i, "Z07")) return chunk{i, 3, layoutStd::isoShortTZ};
        break;
      case '.':
      case ',':
        // A fraction is a separator and a run of one repeated digit, 0 or 9, with no other digit
        // after it. ".000" gives frac0 with three digits; in ".05" the run of zeros ends at a 5,
        // so the point is literal and "05" is found next as the seconds.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char d = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == d) ++j;
          if (!(j < l.size() && isDigit(l[j]))) {
            return chunk{i, j - i, d == '0' ? layoutStd::frac0 : layoutStd::frac9, static_cast<int>(j - i - 1)};
          }
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Gregorian rule: 2000 is a leap year, 1900 is not. Year 0, which a time keeps when the layout has
// no year, counts as leap.
bool leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
// m must be 1 to 12, as it indexes the table unchecked.
int daysIn(int m, int64_t y) {
  static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}
// Counts from 1: for 1 March 2024 the sum is 1 + 31 + 29 = 61.
int yearDay(const layoutTime& t) {
  int n = t.day;
  for (int m = 1; m < t.month; ++m) n += daysIn(m, t.year);
  return n;
}
// 0 for Sunday.
int weekday(const layoutTime& t) {
  // The year is taken to start in March, so that a leap day falls at its very end and does not
  // shift the months after it. January and February thus belong to the year before.
  int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are lowered by 399 first to round down; yoe
  // then stays within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (t.month + 9) % 12;
  // With March as month 0, (153 * mp + 2) / 5 gives the days before the month: 31 for April, 61
  // for May.
  int64_t doy = (153 * mp + 2) / 5 + t.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;  // since 1970-01-01, a Thursday
  // Day 0 was a Thursday, number 4 here, hence the shift. For 2 January 2006 days is 13150, and
  // 13154 % 7 is 1, Monday. Dates well before 1970 leave a negative remainder, which is moved up
  // by 7.
  int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// The sign is not counted in the width: -5 at width 4 becomes "-0005". Numbers wider than the
// width are written in full, never cut.
std::string pad(int64_t v, int width) {
  if (v < 0) return "-" + pad(-v, width);
  return fmt::format("{:0{}d}", v, width);
}

void writeOffset(std::string& out, layoutStd s, int offset) {
  bool iso = s == layoutStd::isoTZ || s == layoutStd::isoSecondsTZ || s == layoutStd::isoShortTZ ||
             s == layoutStd::isoColonTZ || s == layoutStd::isoColonSecondsTZ;
  if (iso && offset == 0) {
    out += 'Z';
    return;
  }
  // Both parts are truncated toward zero and so share the sign of offset. The seconds need a test
  // of their own, because -30 gives z = 0 and secs = -30. An offset of -5400 gives z = -90 and is
  // written as -0130 or -01:30.
  int z = offset / 60;
  int secs = offset % 60;
  if (z < 0 || secs < 0) {
    out += '-';
    z = -z;
    secs = -secs;
  } else {
    out += '+';
  }
  out += pad(z / 60, 2);
  bool colon = s == layoutStd::isoColonTZ || s == layoutStd::numColonTZ || s == layoutStd::isoColonSecondsTZ ||
               s == layoutStd::numColonSecondsTZ;
  // The short forms stop after the hours, so minutes are dropped: 19800 seconds is written as
  // "+05".
  if (s == layoutStd::isoShortTZ || s == layoutStd::numShortTZ) return;
  if (colon) out += ':';
  out += pad(z % 60, 2);
  if (s == layoutStd::isoSecondsTZ || s == layoutStd::numSecondsTZ || s == layoutStd::isoColonSecondsTZ ||
      s == layoutStd::numColonSecondsTZ) {
    if (colon) out += ':';
    out += pad(secs, 2);
  }
}

std::string parseError(std::string_view layout, std::string_view value, std::string_view valueElem,
                       std::string_view layoutElem) {
  return fmt::format("parsing time {} as {}: cannot parse {} as {}", goQuote(value), goQuote(layout),
                     goQuote(valueElem), goQuote(layoutElem));
}

// A number of one or two digits (exactly two when fixed).
std::optional<int> getNum(std::string_view& v, bool fixed) {
  // A second digit is taken whenever there is one, even when not fixed: "7:" gives 7, while "123"
  // gives 12 and leaves "3" in v. On failure v is left as it was.
  if (v.empty() || !isDigit(v[0])) return std::nullopt;
  if (v.size() < 2 || !isDigit(v[1])) {
    if (fixed) return std::nullopt;
    int n = v[0] - '0';
    v.remove_prefix(1);
    return n;
  }
  int n = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return n;
}

std::optional<int> getNum3(std::string_view& v, bool fixed) {
  int n = 0;
  size_t i = 0;
  // Takes at most three digits; with fixed set anything shorter is refused, so "061" passes and
  // "61" does not. v moves only on success.
  for (; i < 3 && i < v.size() && isDigit(v[i]); ++i) n = n * 10 + (v[i] - '0');
  if (i == 0 || (fixed && i != 3)) return std::nullopt;
  v.remove_prefix(i);
  return n;
}

// Answers an index from 0, so the caller adds 1 for a month. Letter case is ignored. With abbrev
// only three letters are consumed: "January" read as "Jan" leaves "uary" to be matched by the rest
// of the layout.
std::optional<int> lookupName(std::string_view& v, bool abbrev, bool months) {
  for (size_t k = 0; k < (months ? kMonths.size() : kDays.size()); ++k) {
    std::string_view name = months ? kMonths[k] : kDays[k];
    if (abbrev) name = name.substr(0, 3);
    if (v.size() >= name.size() && asciiEqualFold(v.substr(0, name.size()), name)) {
      v.remove_prefix(name.size());
      return static_cast<int>(k);
    }
  }
  return std::nullopt;
}

// The digits after a '.' or ',' at v[0], nbytes counting the separator.
int64_t nanosOf(std::string_view v, size_t nbytes) {
  // The separator and nine digits are all that nanoseconds can hold; further digits are cut off,
  // not rounded. Shorter fractions are scaled up: ".5" has nbytes 2, so 5 is multiplied by ten
  // eight times, giving 500000000.
  if (nbytes > 10) nbytes = 10;
  int64_t ns = 0;
  for (size_t i = 1; i < nbytes; ++i) ns = ns * 10 + (v[i] - '0');
  for (size_t i = nbytes; i < 10; ++i) ns *= 10;
  return ns;
}

std::string_view cutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Removes the literal prefix from the value, runs of spaces counting as one.
bool skipLiteral(std::string_view& v, std::string_view prefix) {
  while (!prefix.empty()) {
    // A space in the layout needs at least one in the value, unless the value has already ended;
    // any number more are skipped too. Spaces in the value where the layout has none are a
    // mismatch.
    if (prefix[0] == ' ') {
      if (!v.empty() && v[0] != ' ') return false;
      prefix = cutSpace(prefix);
      v = cutSpace(v);
      continue;
    }
    // By now v may have moved past the part that matched, so the caller's error shows the value
    // from the failing character on, next to the whole literal.
    if (v.empty() || v[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    v.remove_prefix(1);
  }
  return true;
}

}  // namespace

// t.month must be 1 to 12, since it indexes the month names directly. The other fields are written
// as they are, without a range check.
std::string formatLayout(std::string_view layout, const layoutTime& t) {
  std::string out;
  size_t i = 0;
  while (auto c = nextChunk(layout, i)) {
    out.append(layout.substr(i, c->at - i));
    switch (c->std) {
      case layoutStd::longMonth:
        out += kMonths[t.month - 1];
        break;
      case layoutStd::month:
        out += kMonths[t.month - 1].substr(0, 3);
        break;
      case layoutStd::numMonth:
        out += std::to_string(t.month);
        break;
      case layoutStd::zeroMonth:
        out += pad(t.month, 2);
        break;
      case layoutStd::longWeekDay:
        out += kDays[weekday(t)];
        break;
      case layoutStd::weekDay:
        out += kDays[weekday(t)].substr(0, 3);
        break;
      case layoutStd::day:
        out += std::to_string(t.day);
        break;
      case layoutStd::underDay:
        if (t.day < 10) out += ' ';
        out += std::to_string(t.day);
        break;
      case layoutStd::zeroDay:
        out += pad(t.day, 2);
        break;
      case layoutStd::underYearDay: {
        int yd = yearDay(t);
        out += fmt::format("{:>3}", yd);
        break;
      }
      case layoutStd::zeroYearDay:
        out += pad(yearDay(t), 3);
        break;
      case layoutStd::hour:
        out += pad(t.hour, 2);
        break;
      case layoutStd::hour12:
        // Hours 0 and 12 are both shown as 12, and 13 as 1.
        out += std::to_string(t.hour % 12 == 0 ? 12 : t.hour % 12);
        break;
      case layoutStd::zeroHour12:
        out += pad(t.hour % 12 == 0 ? 12 : t.hour % 12, 2);
        break;
      case layoutStd::minute:
        out += std::to_string(t.minute);
        break;
      case layoutStd::zeroMinute:
        out += pad(t.minute, 2);
        break;
      case layoutStd::second:
        out += std::to_string(t.second);
        break;
      case layoutStd::zeroSecond:
        out += pad(t.second, 2);
        break;
      case layoutStd::longYear:
        out += pad(t.year, 4);
        break;
      case layoutStd::year:
        // The second remainder keeps years before 0 non-negative: -1 gives 99.
        out += pad(((t.year % 100) + 100) % 100, 2);
        break;
      case layoutStd::upperPM:
        out += t.hour >= 12 ? "PM" : "AM";
        break;
      case layoutStd::lowerPM:
        out += t.hour >= 12 ? "pm" : "am";
        break;
      case layoutStd::tz:
        // A zone without a name falls back on its offset: zero is written as "UTC", -25200 as
        // "-0700".
        if (!t.zone.empty()) {
          out += t.zone;
        } else if (t.offset == 0) {
          out += "UTC";
        } else {
          writeOffset(out, layoutStd::numTZ, t.offset);
        }
        break;
      case layoutStd::frac0:
      case layoutStd::frac9: {
        // All nine digits are padded first and then cut, which keeps leading zeros and truncates:
        // 5000000 nanoseconds with three digits gives "005".
        std::string digits = pad(t.nanos, 9).substr(0, c->digits);
        if (c->std == layoutStd::frac9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // With only zeros left, the nines form writes nothing at all, not even the separator.
          if (digits.empty()) break;
        }
        out += layout[c->at];
        out += digits;
        break;
      }
      default:
        writeOffset(out, c->std, t.offset);
        break;
    }
    i = c->at + c->len;
  }
  out.append(layout.substr(i));
  return out;
}

Result<layoutTime> parseLayout(std::string_view layout, std::string_view value) {
  layoutTime t;
  // -1 stands for "not in the layout". The final checks rely on it to tell a missing field from
  // one that was read, including a day read as 0.
  int month = -1, day = -1, yday = -1;
  bool pmSet = false, amSet = false;
  std::string_view v = value;
  size_t i = 0;
  for (;;) {
    auto c = nextChunk(layout, i);
    // After the last element the prefix is the whole remaining layout, which must match before the
    // value is tested for extra text.
    std::string_view prefix = layout.substr(i, c ? c->at - i : std::string_view::npos);
    if (!skipLiteral(v, prefix)) return fail(parseError(layout, value, v, prefix));
    if (!c) {
      if (!v.empty()) return fail(fmt::format("parsing time {}: extra text: {}", goQuote(value), goQuote(v)));
      break;
    }
    std::string_view elem = layout.substr(c->at, c->len);
    // The helpers shorten v while reading, so the start of the element is kept here for the error
    // message.
    std::string_view hold = v;
    auto bad = [&] { return fail(parseError(layout, value, hold, elem)); };
    auto range = [&](std::string_view what) {
      return fail(fmt::format("parsing time {}: {} out of range", goQuote(value), what));
    };
    switch (c->std) {
      case layoutStd::year: {
        if (v.size() < 2 || !isDigit(v[0]) || !isDigit(v[1])) return bad();
        int yy = (v[0] - '0') * 10 + (v[1] - '0');
        // Two-digit years from 69 up belong to the 1900s, the rest to the 2000s: 69 gives 1969, 68
        // gives 2068.
        t.year = yy >= 69 ? 1900 + yy : 2000 + yy;
        v.remove_prefix(2);
        break;
      }
      case layoutStd::longYear:
        if (v.size() < 4 || !isDigit(v[0]) || !isDigit(v[1]) || !isDigit(v[2]) || !isDigit(v[3])) return bad();
        t.year = std::stoi(std::string(v.substr(0, 4)));
        v.remove_prefix(4);
        break;
      case layoutStd::month:
      case layoutStd::longMonth: {
        auto m = lookupName(v, c->std == layoutStd::month, true);
        if (!m) return bad();
        month = *m + 1;
        break;
      }
      case layoutStd::numMonth:
      case layoutStd::zeroMonth: {
        auto m = getNum(v, c->std == layoutStd::zeroMonth);
        if (!m) return bad();
        if (*m < 1 || *m > 12) return range("month");
        month = *m;
        break;
      }
      case layoutStd::weekDay:
      case layoutStd::longWeekDay:
        // The weekday only has to be a valid name. Its index is dropped and not compared with the
        // date.
        if (!lookupName(v, c->std == layoutStd::weekDay, false)) return bad();
        break;
      case layoutStd::day:
      case layoutStd::underDay:
      case layoutStd::zeroDay: {
        // The padded form may carry one leading space before a one-digit day. The day's range is
        // checked after the loop, once month and year are known.
        if (c->std == layoutStd::underDay && !v.empty() && v[0] == ' ') v.remove_prefix(1);
        auto d = getNum(v, c->std == layoutStd::zeroDay);
        if (!d) return bad();
        day = *d;
        break;
      }
      case layoutStd::underYearDay:
      case layoutStd::zeroYearDay: {
        for (int k = 0; k < 2 && c->std == layoutStd::underYearDay && !v.empty() && v[0] == ' '; ++k)
          v.remove_prefix(1);
        auto d = getNum3(v, c->std == layoutStd::zeroYearDay);
        if (!d) return bad();
        // 366 is let through here, because the year that decides whether it exists may stand later
        // in the layout.
        if (*d < 1 || *d > 366) return range("day-of-year");
        yday = *d;
        break;
      }
      case layoutStd::hour: {
        auto h = getNum(v, false);
        if (!h) return bad();
        if (*h > 23) return range("hour");
        t.hour = *h;
        break;
      }
      case layoutStd::hour12:
      case layoutStd::zeroHour12: {
        auto h = getNum(v, c->std == layoutStd::zeroHour12);
        if (!h) return bad();
        // The hour is stored as read; AM or PM may come before or after it, so the conversion to
        // 24 hours waits until the loop is done.
        if (*h > 12) return range("hour");
        t.hour = *h;
        break;
      }
      case layoutStd::minute:
      case layoutStd::zeroMinute: {
        auto m = getNum(v, c->std == layoutStd::zeroMinute);
        if (!m) return bad();
        if (*m > 59) return range("minute");
        t.minute = *m;
        break;
      }
      case layoutStd::second:
      case layoutStd::zeroSecond: {
        auto s = getNum(v, c->std == layoutStd::zeroSecond);
        if (!s) return bad();
        if (*s > 59) return range("second");
        t.second = *s;
        // A fraction right after the seconds is read even where the layout has none.
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v[1])) {
          // When the layout itself has a fraction right here, the digits are left for that
          // element, which would otherwise find them gone. Without one, "15:04:05" still reads
          // "10:11:12.25" and sets nanos to 250000000.
          auto next = nextChunk(layout, c->at + c->len);
          if (next && next->at == c->at + c->len && (next->std == layoutStd::frac0 || next->std == layoutStd::frac9))
            break;
          size_t n = 1;
          while (n < v.size() && isDigit(v[n])) ++n;
          t.nanos = nanosOf(v, n);
          v.remove_prefix(n);
        }
        break;
      }
      case layoutStd::upperPM:
      case layoutStd::lowerPM: {
        if (v.size() < 2) return bad();
        std::string_view p = v.substr(0, 2);
        bool upper = c->std == layoutStd::upperPM;
        // Unlike month names, the case must match the layout: "pm" is refused where the layout
        // says "PM".
        if (p == (upper ? "PM" : "pm")) {
          pmSet = true;
        } else if (p == (upper ? "AM" : "am")) {
          amSet = true;
        } else {
          return bad();
        }
        v.remove_prefix(2);
        break;
      }
      case layoutStd::tz: {
        t.zoned = true;
        if (v.starts_with("UTC")) {
          t.zone = "UTC";
          v.remove_prefix(3);
          break;
        }
        // Other abbreviations are three to five capitals, kept as text. No offset is looked up for
        // them, so "MST" by itself leaves t.offset unchanged.
        size_t n = 0;
        while (n < v.size() && n < 5 && v[n] >= 'A' && v[n] <= 'Z') ++n;
        if (n < 3) return bad();
        t.zone = std::string(v.substr(0, n));
        v.remove_prefix(n);
        break;
      }
      case layoutStd::frac0: {
        // Demands as many digits as the layout has zeros. Either separator is accepted, whichever
        // one the layout uses.
        size_t n = 1 + static_cast<size_t>(c->digits);
        if (v.size() < n || (v[0] != '.' && v[0] != ',')) return bad();
        for (size_t k = 1; k < n; ++k) {
          if (!isDigit(v[k])) return bad();
        }
        t.nanos = nanosOf(v, n);
        v.remove_prefix(n);
        break;
      }
      case layoutStd::frac9: {
        // The number of nines does not limit the digits read; if the fraction is missing, nothing
        // is consumed and nanos keeps its value.
        if (v.size() < 2 || (v[0] != '.' && v[0] != ',') || !isDigit(v[1])) break;  // the fraction may be absent
        size_t n = 1;
        while (n < v.size() && isDigit(v[n])) ++n;
        t.nanos = nanosOf(v, n);
        v.remove_prefix(n);
        break;
      }
      default: {  // offsets
        t.zoned = true;
        bool iso = c->std == layoutStd::isoTZ || c->std == layoutStd::isoSecondsTZ || c->std == layoutStd::isoShortTZ ||
                   c->std == layoutStd::isoColonTZ || c->std == layoutStd::isoColonSecondsTZ;
        // Only the forms that begin with Z in the layout accept a "Z" in the value; the numeric
        // ones need a sign.
        if (iso && !v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          t.offset = 0;
          t.zone = "UTC";
          break;
        }
        bool colon = c->std == layoutStd::isoColonTZ || c->std == layoutStd::numColonTZ ||
                     c->std == layoutStd::isoColonSecondsTZ || c->std == layoutStd::numColonSecondsTZ;
        bool shortForm = c->std == layoutStd::isoShortTZ || c->std == layoutStd::numShortTZ;
        bool secs = c->std == layoutStd::isoSecondsTZ || c->std == layoutStd::numSecondsTZ ||
                    c->std == layoutStd::isoColonSecondsTZ || c->std == layoutStd::numColonSecondsTZ;
        if (v.empty() || (v[0] != '+' && v[0] != '-')) return bad();
        int sign = v[0] == '-' ? -1 : 1;
        std::string_view w = v.substr(1);
        auto two = [&](std::string_view& s) -> std::optional<int> {
          if (s.size() < 2 || !isDigit(s[0]) || !isDigit(s[1])) return std::nullopt;
          int n = (s[0] - '0') * 10 + (s[1] - '0');
          s.remove_prefix(2);
          return n;
        };
        auto hh = two(w);
        if (!hh) return bad();
        int mm = 0, ss = 0;
        if (!shortForm) {
          if (colon) {
            if (w.empty() || w[0] != ':') return bad();
            w.remove_prefix(1);
          }
          auto m = two(w);
          if (!m) return bad();
          mm = *m;
          if (secs) {
            if (colon) {
              if (w.empty() || w[0] != ':') return bad();
              w.remove_prefix(1);
            }
            auto s = two(w);
            if (!s) return bad();
            ss = *s;
          }
        }
        if (*hh > 24 || mm > 59 || ss > 59) return range("time zone offset");
        // The sign covers all parts: "-07:30" gives -(25200 + 1800) = -27000.
        t.offset = sign * (*hh * 3600 + mm * 60 + ss);
        v = w;
        break;
      }
    }
    i = c->at + c->len;
  }
  // 1 PM becomes 13 while 12 PM stays 12; 12 AM becomes 0.
  if (pmSet && t.hour < 12) t.hour += 12;
  if (amSet && t.hour == 12) t.hour = 0;
  if (yday >= 0) {
    // Month lengths are taken off until the rest fits in a month: day 61 of 2023 goes 61 - 31 =
    // 30, 30 - 28 = 2, which is 2 March. This needs the final year, as in 2024 the same number is
    // 1 March.
    int d = yday, m = 1;
    if (d > (leap(t.year) ? 366 : 365)) {
      return fail(fmt::format("parsing time {}: day-of-year out of range", goQuote(value)));
    }
    while (d > daysIn(m, t.year)) d -= daysIn(m++, t.year);
    // A month or day that was read as well must agree with the one derived here; neither silently
    // wins.
    if (month >= 0 && month != m) {
      return fail(fmt::format("parsing time {}: day-of-year does not match month", goQuote(value)));
    }
    if (day >= 0 && day != d) {
      return fail(fmt::format("parsing time {}: day-of-year does not match day", goQuote(value)));
    }
    month = m;
    day = d;
  }
  // Missing parts become 1, so a layout with only a clock time gives 1 January. Without a year the
  // check below uses year 0, a leap year, and accepts 29 February.
  t.month = month < 0 ? 1 : month;
  t.day = day < 0 ? 1 : day;
  if (t.day < 1 || t.day > daysIn(t.month, t.year)) {
    return fail(fmt::format("parsing time {}: day out of range", goQuote(value)));
  }
  if (t.offset == 0 && t.zone.empty()) t.zone = "";
  return t;
}

}  // namespace halvarine::base
