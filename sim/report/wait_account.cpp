/*
 * Divides a stretch of virtual time among the waits found in the event log. AccountWaits cuts the
 * log to the stretch, SpanCollector walks it once in log order and turns stalls into ranked spans,
 * and SplitTime sweeps over these spans. Some spans can only be named from events that come after
 * them, so the collector fills in those names when its walk is done. The sweep charges each piece
 * of time once, so the kinds' `ns`, the poll overshoot and the unwaited time add up to `total_ns`.
 */
#include "sim/report/wait_account.h"

#include <algorithm>
#include <map>
#include <optional>

#include "sim/report/event_report.h"
#include "sim/report/names.h"

namespace sim {

namespace {

// Waits of the BSP come first, then those of the APs, then the BSP's polls.
enum class Rank { kBspWait = 0, kApWait = 1, kPoll = 2 };

// Covers [begin_ns, end_ns). The kind is empty for polls, which are never listed by name, and for
// spans that NameTheLaterOnes has yet to name.
struct Span {
  uint64_t begin_ns;
  uint64_t end_ns;
  Rank rank;
  std::string kind;
  uint64_t counted; // 1 for the first span of a wait, 0 for its further ones
};

// A span whose kind is named by the procedure that a later IPI hands over: the IPI is the one at
// `ipi` in the events, or the BSP's next IPI to one processor after `ipi` when `next_ipi` is set.
struct NamedLater {
  // An index, not a pointer, because the vector of spans may move its elements as it grows.
  size_t span;
  size_t ipi;
  bool next_ipi;
  std::string prefix;
};

// A stall of 10 us gives 10000 ns; one without "us" counts as zero and adds no time.
uint64_t StallNs(const MachineEvent& event) {
  return event.detail.value("us", uint64_t{0}) * 1000;
}

bool IsPlatformStall(const MachineEvent& event) {
  return event.detail.value("service", std::string()) == "platform";
}

bool ToOneProcessor(const MachineEvent& event) {
  return event.kind == "ipi" && event.detail.value("shorthand", std::string()) == "none" &&
         event.detail.contains("to") && event.detail["to"].size() == 1;
}

std::string ProcedureName(uint64_t address) {
  std::string name = DriverFunctionName(address);
  return name.empty() ? Hex(address) : name;
}

// The procedure that the AP reached by the IPI at `ipi` runs next.
std::string HandedOverProcedure(const std::vector<MachineEvent>& events, size_t ipi) {
  // Needs an IPI that ToOneProcessor accepted, as both ways of choosing `ipi` ensure; otherwise
  // "to" might have no first entry.
  const int target = events[ipi].detail["to"][0].get<int>();
  for (size_t k = ipi + 1; k < events.size(); ++k) {
    if (events[k].processor == target && events[k].kind == "procedure_start") {
      return ProcedureName(events[k].detail.value("assigned", uint64_t{0}));
    }
  }
  return "no procedure";
}

std::optional<size_t> NextIpiToOne(const std::vector<MachineEvent>& events, size_t from, int bsp) {
  for (size_t k = from + 1; k < events.size(); ++k) {
    if (events[k].processor == bsp && ToOneProcessor(events[k])) {
      return k;
    }
  }
  return std::nullopt;
}

class SpanCollector {
public:
  SpanCollector(const std::vector<MachineEvent>& events, int bsp) : events_(events), bsp_(bsp) {}

  std::vector<Span> Collect() {
    for (size_t k = 0; k < events_.size(); ++k) {
      const MachineEvent& event = events_[k];
      // Events with a negative processor index match neither branch and are left out.
      if (event.processor == bsp_) {
        BspEvent(k);
      } else if (event.processor >= 0) {
        ApEvent(event);
      }
    }
    NameTheLaterOnes();
    return spans_;
  }

private:
  void Add(const MachineEvent& stall, Rank rank, std::string kind, uint64_t counted) {
    spans_.push_back({stall.t_ns, stall.t_ns + StallNs(stall), rank, std::move(kind), counted});
  }

  void BspEvent(size_t k) {
    const MachineEvent& event = events_[k];
    if (event.kind == "ipi") {
      // A new IPI starts a fresh allowance of two stalls, even if the previous one's was not used
      // up.
      ipi_ = k;
      ipi_stalls_left_ = 2;
      sent_ipi_ = true;
      if (event.detail.value("shorthand", std::string()) != "none" &&
          event.detail.value("mode", std::string()) == "startup") {
        woke_all_ = true;
      }
      return;
    }
    if (event.kind != "stall") {
      return;
    }
    // Tested before the IPI allowance, so a platform stall between an IPI and its boot-services
    // stalls uses none of it.
    if (IsPlatformStall(event)) {
      if (!sent_ipi_) {
        Add(event, Rank::kBspWait, kBspRateMeasurement, 1);
      } else {
        // The size is taken before Add, so it is the index of the span that Add is about to
        // append.
        later_.push_back({spans_.size(), k, true, kBoundedCallMeasurementBefore});
        Add(event, Rank::kBspWait, "", 1);
      }
      return;
    }
    if (ipi_stalls_left_ > 0) {
      // Only the first stall after an IPI is counted, while both add their time: stalls of 10 and
      // 200 us give a count of 1 and 210000 ns in full.
      const uint64_t first = ipi_stalls_left_ == 2 ? 1 : 0;
      ipi_stalls_left_--;
      if (ToOneProcessor(events_[ipi_])) {
        later_.push_back({spans_.size(), ipi_, false, kHandOverIpiWaitsOf});
        Add(event, Rank::kBspWait, "", first);
      } else {
        Add(event, Rank::kBspWait, kWakeUpIpiWaits, first);
      }
      return;
    }
    // Holds once at most; after that, stalls outside an IPI's allowance are polls.
    if (woke_all_ && !counted_) {
      counted_ = true;
      Add(event, Rank::kBspWait, kCountingWait, 1);
      return;
    }
    Add(event, Rank::kPoll, "", 1);
  }

  void ApEvent(const MachineEvent& event) {
    if (event.kind == "procedure_start") {
      const uint64_t address = event.detail.value("address", uint64_t{0});
      const uint64_t assigned = event.detail.value("assigned", uint64_t{0});
      // The assigned procedure takes precedence over the address that was started; the address
      // serves only when none is assigned.
      running_[event.processor] = assigned != 0 ? ProcedureName(assigned) : ProcedureName(address);
    } else if (event.kind == "procedure_end") {
      running_.erase(event.processor);
    } else if (event.kind == "stall" && IsPlatformStall(event)) {
      auto found = running_.find(event.processor);
      const std::string procedure = found != running_.end() ? found->second : "no procedure";
      Add(event, Rank::kApWait,
          procedure == "ApStartupProcedure" ? kApRateMeasurements : kApWaitsInside + procedure, 1);
    }
  }

  void NameTheLaterOnes() {
    for (const NamedLater& entry : later_) {
      std::optional<size_t> ipi =
          entry.next_ipi ? NextIpiToOne(events_, entry.ipi, bsp_) : std::optional(entry.ipi);
      spans_[entry.span].kind =
          entry.prefix + (ipi ? HandedOverProcedure(events_, *ipi) : "no hand-over");
    }
  }

  const std::vector<MachineEvent>& events_;
  const int bsp_;
  std::vector<Span> spans_;
  std::vector<NamedLater> later_;
  std::map<int, std::string> running_;
  size_t ipi_ = 0;
  int ipi_stalls_left_ = 0;
  bool sent_ipi_ = false;
  bool woke_all_ = false;
  bool counted_ = false;
};

// Kinds are appended when first asked for, which sets their order. The reference holds only until
// another kind is added, since the vector may then reallocate.
WaitKind& KindNamed(WaitAccount& account, const std::string& name) {
  for (WaitKind& kind : account.kinds) {
    if (kind.name == name) {
      return kind;
    }
  }
  account.kinds.push_back({name});
  return account.kinds.back();
}

// Each stretch between two span ends goes to the first-ranked span that covers it.
void SplitTime(std::vector<Span> spans, uint64_t begin_ns, uint64_t end_ns, WaitAccount& account) {
  std::vector<uint64_t> points = {begin_ns, end_ns};
  for (Span& span : spans) {
    // A span wholly outside the stretch shrinks to zero length here and is skipped by both loops
    // below.
    span.begin_ns = std::clamp(span.begin_ns, begin_ns, end_ns);
    span.end_ns = std::clamp(span.end_ns, begin_ns, end_ns);
    points.push_back(span.begin_ns);
    points.push_back(span.end_ns);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  // The sweep takes up spans by their begin; a stable sort keeps those that begin together in log
  // order.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.begin_ns < b.begin_ns; });
  for (const Span& span : spans) {
    // Polls are kept out, so their empty name never becomes a kind. Adding kinds here, before the
    // sweep, puts them in the order their waits begin.
    if (span.rank != Rank::kPoll && span.end_ns > span.begin_ns) {
      WaitKind& kind = KindNamed(account, span.kind);
      kind.count += span.counted;
      kind.full_ns += span.end_ns - span.begin_ns;
    }
  }
  // With a stretch of [0, 30), a BSP wait of [0, 10) and an AP wait of [5, 20), the points are 0,
  // 5, 10, 20 and 30: the BSP's kind gets 10, the AP's 10 although its full time is 15, and 10 is
  // unwaited.
  std::vector<const Span*> active;
  size_t next = 0;
  for (size_t p = 0; p + 1 < points.size(); ++p) {
    const uint64_t from = points[p];
    const uint64_t to = points[p + 1];
    // Every begin and end is a point, so a span still active here covers the whole piece up to
    // `to`.
    std::erase_if(active, [&](const Span* span) { return span->end_ns <= from; });
    for (; next < spans.size() && spans[next].begin_ns <= from; ++next) {
      if (spans[next].end_ns > from) {
        active.push_back(&spans[next]);
      }
    }
    const Span* first = nullptr;
    for (const Span* span : active) {
      // The strict comparison leaves a tie in rank to the span that began earlier.
      if (first == nullptr || span->rank < first->rank) {
        first = span;
      }
    }
    if (first == nullptr) {
      account.unwaited_ns += to - from;
    } else if (first->rank == Rank::kPoll) {
      account.poll_overshoot_ns += to - from;
    } else {
      KindNamed(account, first->kind).ns += to - from;
    }
  }
}

} // namespace

const WaitKind* WaitAccount::Find(const std::string& name) const {
  for (const WaitKind& kind : kinds) {
    if (kind.name == name) {
      return &kind;
    }
  }
  return nullptr;
}

WaitAccount AccountWaits(const std::vector<MachineEvent>& events, uint64_t first_sequence,
                         uint64_t begin_ns, uint64_t end_ns, int bsp) {
  std::vector<MachineEvent> stretch;
  for (const MachineEvent& event : events) {
    // The lower cut goes by sequence, the upper by time. A procedure that starts after `end_ns` is
    // not seen, so its hand-over is named "no procedure".
    if (event.sequence >= first_sequence && event.t_ns <= end_ns) {
      stretch.push_back(event);
    }
  }
  WaitAccount account;
  // `begin_ns` must not exceed `end_ns`: the difference is unsigned, and the clamping in SplitTime
  // needs the same order.
  account.total_ns = end_ns - begin_ns;
  SplitTime(SpanCollector(stretch, bsp).Collect(), begin_ns, end_ns, account);
  return account;
}

} // namespace sim
