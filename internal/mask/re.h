// RE2 over text as the agent reads it. RE2 in UTF-8 mode lets no part of a pattern match a byte
// that is not valid UTF-8, so a class such as \S would stop short at a Latin-1 letter and leave
// the rest of a secret in clear. Text is therefore matched as characters: each invalid byte is
// read as one U+FFFD, and offsets are mapped back to the bytes given.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <re2/re2.h>

#include "internal/base/perthread.h"
#include "internal/base/text.h"

namespace halvarine::mask {

// The copy of the process-wide matching state (compiled expressions) a thread reads. RE2 takes
// one lock of each expression on every match, for its cache of automaton states, and threads that
// match with one expression at once queue on that lock and pass its cache line between cores.
// So each such state exists in up to kReplicaCount copies: a thread is given a number in turn when
// it first matches and reads the copy of that number, made on first use. Copies outlive the
// threads, so a new thread finds a copy already compiled and its cache warm. Each copy holds its
// programs and their automaton caches (hundreds of kilobytes once warm) for the life of the
// process, so there are as many as masking threads run at once, not one for each thread that ever
// masked: the agent reads files at most four at a time (the read gate), and most of its threads
// never match.
inline constexpr unsigned kReplicaCount = 4;
// The next number in turn.
unsigned nextReplicaSlot();
// This thread's number. Read on every match, so kept in a constant-initialised variable that
// needs no guard.
inline unsigned replicaSlot() {
  thread_local unsigned mine = kReplicaCount;
  if (mine == kReplicaCount) [[unlikely]]
    mine = nextReplicaSlot();
  return mine;
}

template <class T, class... Args>
class replicas {
 public:
  explicit replicas(Args... args) : args_(std::move(args)...) {}
  ~replicas() {
    for (auto& s : slots_) delete s.load(std::memory_order_acquire);
  }
  replicas(const replicas&) = delete;
  replicas& operator=(const replicas&) = delete;

  const T& get() const {
    std::atomic<T*>& slot = slots_[replicaSlot()];
    if (T* p = slot.load(std::memory_order_acquire)) return *p;
    // Two threads of one number may both make it; the first kept wins, the other is dropped.
    std::unique_ptr<T> made(std::apply([](const Args&... a) { return new T(a...); }, args_));
    T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
  }

 private:
  std::tuple<Args...> args_;
  mutable std::array<std::atomic<T*>, kReplicaCount> slots_{};
};

// One expression in replicas, for the expressions of a finder kept one by one.
using sharedRe = replicas<re2::RE2, std::string>;
using sharedReOpts = replicas<re2::RE2, std::string, re2::RE2::Options>;

using base::charText;

// Whether s is valid UTF-8 (the common case, answered without copying); for a view into the
// text of the call's open facts (facts.h), answered from them.
bool validUTF8(std::string_view s);
using base::asCharText;
// asCharText(text): the open facts' copy when text is their whole text, else made into store.
const charText& repairedOf(std::string_view text, charText& store);

// view of s fit for matching: s itself when valid, else the replaced text kept in buf.
std::string_view matchable(std::string_view s, std::string& buf);

bool fullMatch(std::string_view s, const re2::RE2& re);
bool partialMatch(std::string_view s, const re2::RE2& re);

// A vector taken from this thread's pool for the length of a scope and given back, emptied, at its
// end: the matching helpers run once per line or value, and their group buffers are so made once
// per thread instead of once per call. Calls nested in a callback take other vectors.
template <class T>
class borrowed {
 public:
  borrowed() {
    auto& p = pool();
    if (!p.empty()) {
      v_ = std::move(p.back());
      p.pop_back();
    }
  }
  ~borrowed() {
    v_.clear();
    pool().push_back(std::move(v_));
  }
  borrowed(const borrowed&) = delete;
  borrowed& operator=(const borrowed&) = delete;
  std::vector<T>& operator*() { return v_; }
  std::vector<T>* operator->() { return &v_; }

 private:
  static std::vector<std::vector<T>>& pool() { return base::perThread<std::vector<std::vector<T>>, struct poolTag>(); }
  std::vector<T> v_;
};

// One capture group of a match as offsets into the original text; took is false for a group
// that took no part in the match.
struct groupSpan {
  size_t s = 0;
  size_t e = 0;
  bool took = false;
};

// Every non-overlapping match of re in text, left to right: an empty match right after the
// previous match is skipped and the search then moves on by one character. fn gets the groups
// (0 is the whole match).
template <typename Fn>
void findAll(const re2::RE2& re, std::string_view text, Fn&& fn) {
  charText own;
  const bool valid = validUTF8(text);
  const charText* replaced = valid ? nullptr : &repairedOf(text, own);
  const std::string_view t = valid ? text : std::string_view(replaced->text);
  auto back = [&](size_t off) { return valid ? off : replaced->orig[off]; };
  const int n = re.NumberOfCapturingGroups() + 1;
  borrowed<re2::StringPiece> groupBuf;
  borrowed<groupSpan> spanBuf;
  std::vector<re2::StringPiece>& groups = *groupBuf;
  std::vector<groupSpan>& spans = *spanBuf;
  groups.resize(static_cast<size_t>(n));
  spans.resize(static_cast<size_t>(n));
  const re2::StringPiece whole(t.data(), t.size());
  size_t pos = 0;
  long prevEnd = -1;
  while (pos <= t.size()) {
    if (!re.Match(whole, pos, t.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    auto ms = static_cast<size_t>(groups[0].data() - t.data());
    size_t me = ms + groups[0].size();
    bool accept = true;
    if (me == pos) {
      if (static_cast<long>(ms) == prevEnd) accept = false;
      if (pos >= t.size()) {
        pos = t.size() + 1;
      } else {
        auto c = static_cast<unsigned char>(t[pos]);
        size_t w = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        pos += w > t.size() - pos ? 1 : w;
      }
    } else {
      pos = me;
    }
    prevEnd = static_cast<long>(me);
    if (!accept) continue;
    for (size_t g = 0; g < spans.size(); ++g) {
      if (groups[g].data() == nullptr) {
        spans[g] = {};
        continue;
      }
      size_t gs = static_cast<size_t>(groups[g].data() - t.data());
      spans[g] = {back(gs), back(gs + groups[g].size()), true};
    }
    fn(spans);
  }
}

}  // namespace halvarine::mask
