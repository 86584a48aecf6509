// Drawing the timeline. Every element that stands for something in the event log carries its
// class and data-* attributes (lane, processor, time), and a <title> that a viewer shows on
// hover, so that the picture can be read, and checked, without the log beside it.
#include "sim/report/timeline_svg.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "sim/report/event_report.h"
#include "sim/report/names.h"
#include "sim/report/timeline_axis.h"
#include "sim/report/timeline_lanes.h"

namespace sim {

using nlohmann::json;

namespace {

// Turns a report into one SVG string. RenderTimelineSvg builds the axis from the event times, the
// lanes from the events and that axis, and a Layout from both; the drawing functions then append
// their elements to one shared stream. Horizontal positions in the lanes and the axis count from
// the axis's own left edge, so each function adds kLeft, while vertical positions come from the
// Layout. The order of the drawing calls decides what covers what, since SVG paints later elements
// over earlier ones.
constexpr double kLeft = 150, kRight = 60, kTop = 78, kAxisHeight = 46, kLegendHeight = 90;

// A single pass over the input, so the ampersands it inserts are not escaped again. Apostrophes
// stay as they are, so attribute values have to be written in double quotes, as they are here.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string Num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A virtual time in an attribute: microseconds to the nanosecond.
std::string Us(double us) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", us);
  return text;
}

struct Layout {
  double lane_height;
  std::map<int, size_t> row; // lane index by processor
  double width, height;
  // at() throws for a processor without a row, so callers that may hold one, such as Arrows and
  // Marks, look it up in row first.
  double LaneY(int cpu) const { return kTop + lane_height * static_cast<double>(row.at(cpu)); }
  double LaneMid(int cpu) const { return LaneY(cpu) + lane_height / 2; }
  double lanes_bottom;
};

Layout MakeLayout(const TimelineLanes& lanes, const TimelineAxis& axis) {
  Layout layout;
  // Counting at least one lane avoids dividing by zero when no processor was powered on, and
  // leaves one empty lane's height in the picture.
  const double count = static_cast<double>(std::max<size_t>(lanes.cpus.size(), 1));
  // The lanes share 720 pixels within limits: 8 lanes would get 90 each and are held to 26, 40 get
  // 18, and 100 would get 7.2 and are raised to 11, so the picture grows to 1100 pixels of lanes.
  layout.lane_height = std::clamp(720.0 / count, 11.0, 26.0);
  for (size_t k = 0; k < lanes.cpus.size(); ++k) {
    layout.row[lanes.cpus[k]] = k;
  }
  layout.lanes_bottom = kTop + layout.lane_height * count;
  // A short axis still gets 760 pixels, which makes the picture at least 970 wide and leaves the
  // legend room for its rows.
  layout.width = kLeft + std::max(axis.width, 760.0) + kRight;
  layout.height = layout.lanes_bottom + kAxisHeight + kLegendHeight;
  return layout;
}

// The fills of the phases are not here: RenderTimelineSvg appends them from PhaseKinds. The rule
// for phase-halted has to stay after the one for phase, because both are single-class rules and
// the later one wins; otherwise the pale halted bars would lose their outline.
const char* kStyle = R"css(
    text { font-family: sans-serif; font-size: 11px; fill: #222; }
    .title { font-size: 14px; font-weight: bold; }
    .lane-label { font-size: 10px; }
    .phase { stroke: none; }
    .phase-halted { stroke: #bbb; stroke-width: 0.5; }
    .compressed rect { fill: url(#hatch); }
    .compressed text { font-size: 9px; fill: #555; }
    .ipi { stroke-width: 1; }
    .ipi-init, .ipi-init_deassert { stroke: #99000d; }
    .ipi-startup { stroke: #006d2c; }
    .ipi-fixed, .ipi-other { stroke: #555; }
    .action line { stroke: #444; stroke-dasharray: 3 3; }
    .action text { font-size: 9px; }
    .mark-hazard { fill: #e31a1c; stroke: #67000d; }
    .mark-hazard line { stroke: #e31a1c; stroke-width: 1.5; stroke-dasharray: 4 2; }
    .mark-exception { fill: #ff7f00; stroke: #7f2704; }
    .mark-status-code { fill: #ffd92f; stroke: #8c6d00; }
    .mark-timeout { fill: #fff; stroke: #e31a1c; stroke-width: 1.5; }
    .mark-timer { fill: #fff; stroke: #54278f; }
    .mark-memory-attributes { fill: #1b9e77; stroke: #00441b; }
    .mark-microcode { fill: #666; }
    .mark-state { fill: #000; }
    .axis line { stroke: #444; }
    .legend text { font-size: 10px; }
)css";

void Defs(std::ostringstream& out) {
  out << "<defs>\n"
         "<pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#ffffff\" "
         "fill-opacity=\"0.55\"/><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#888\" "
         "stroke-width=\"2\"/></pattern>\n";
  // The arrowheads repeat the line colours of kStyle because a marker does not inherit the stroke
  // of the line that uses it. Arrows and Legend refer to these ids, so a new one has to be added
  // here first.
  for (const auto& [mode, colour] : std::map<std::string, std::string>{
           {"init", "#99000d"}, {"startup", "#006d2c"}, {"other", "#555"}}) {
    out << "<marker id=\"arrow-" << mode << "\" viewBox=\"0 0 6 6\" refX=\"6\" refY=\"3\" "
        << "markerWidth=\"5\" markerHeight=\"5\" orient=\"auto\"><path d=\"M0,0 L6,3 L0,6 z\" "
        << "fill=\"" << colour << "\"/></marker>\n";
  }
  out << "</defs>\n";
}

std::string LaneLabel(const json& power_on, int cpu) {
  std::string label = "cpu " + std::to_string(cpu);
  if (cpu == 0) {
    label += " (BSP)";
  }
  return label + "  apic " + Hex(power_on.value("apic_id", uint64_t{0}));
}

void Lanes(std::ostringstream& out, const TimelineLanes& lanes, const Layout& layout) {
  for (size_t k = 0; k < lanes.cpus.size(); ++k) {
    const int cpu = lanes.cpus[k];
    const double y = layout.LaneY(cpu), h = layout.lane_height;
    out << "<g class=\"lane\" data-cpu=\"" << cpu << "\">\n";
    out << "<text class=\"lane-label\" x=\"6\" y=\"" << Num(y + h * 0.7) << "\">"
        << Escape(LaneLabel(lanes.power_on[k], cpu)) << "</text>\n";
    // Every lane scans all segments and picks its own, which keeps a processor's bars inside its
    // group whatever order they were closed in.
    for (const PhaseSegment& segment : lanes.segments) {
      if (segment.cpu != cpu) {
        continue;
      }
      std::string title = segment.label.empty() ? segment.phase : segment.label;
      // The bar is inset by a pixel above and below, so a lane of 26 holds a bar of 24 and
      // neighbouring lanes stay apart.
      out << "<rect class=\"phase phase-" << segment.phase << "\" data-phase=\"" << segment.phase
          << "\" data-label=\"" << Escape(segment.label) << "\" data-t0-us=\"" << Us(segment.t0_us)
          << "\" data-t1-us=\"" << Us(segment.t1_us) << "\" x=\"" << Num(kLeft + segment.x0)
          << "\" y=\"" << Num(y + 1) << "\" width=\"" << Num(segment.x1 - segment.x0)
          << "\" height=\"" << Num(h - 2) << "\"><title>"
          << Escape(title + ", " + FormatMicroseconds(segment.t0_us) + " to " +
                    FormatMicroseconds(segment.t1_us))
          << "</title></rect>\n";
    }
    out << "</g>\n";
  }
}

// Each compressed stretch is hatched across the lanes; its length is written below the axis where
// there is room, and is always in its title.
void CompressedGaps(std::ostringstream& out, const TimelineAxis& axis, const Layout& layout) {
  double label_end = -1e9;
  for (const AxisGap& gap : axis.gaps) {
    if (!gap.compressed) {
      continue;
    }
    const double length = gap.to_us - gap.from_us;
    const std::string text = "\u2248" + FormatMicroseconds(length);
    const double middle = kLeft + gap.x + gap.width / 2;
    // Half the label's width, estimated at 6 pixels a byte: 10 bytes give 30. The sign in front
    // takes three bytes in UTF-8, so the estimate errs on the wide side.
    const double half = 3.0 * static_cast<double>(text.size());
    out << "<g class=\"compressed\" data-from-us=\"" << Us(gap.from_us) << "\" data-to-us=\""
        << Us(gap.to_us) << "\"><title>" << Escape(FormatMicroseconds(length))
        << " drawn compressed</title><rect x=\"" << Num(kLeft + gap.x) << "\" y=\"" << Num(kTop)
        << "\" width=\"" << Num(gap.width) << "\" height=\"" << Num(layout.lanes_bottom - kTop)
        << "\"/>";
    // A label that would start before the previous one's end plus 4 pixels is left out; the
    // hatching and title remain. This compares neighbours only, so it relies on the gaps coming
    // from left to right.
    if (middle - half > label_end) {
      out << "<text x=\"" << Num(middle) << "\" y=\"" << Num(layout.lanes_bottom + 34)
          << "\" text-anchor=\"middle\">" << Escape(text) << "</text>";
      label_end = middle + half + 4;
    }
    out << "</g>\n";
  }
}

void Arrows(std::ostringstream& out, const TimelineLanes& lanes, const Layout& layout) {
  for (const IpiArrow& arrow : lanes.arrows) {
    // Both ends need a row, since LaneMid would throw without one; this also drops an IPI whose
    // sender is -1.
    if (!layout.row.count(arrow.from) || !layout.row.count(arrow.to)) {
      continue;
    }
    // Only three arrowheads are defined, so a mode such as fixed borrows the one called other,
    // while its class still carries the mode's own name.
    const std::string head = arrow.mode == "init" || arrow.mode == "startup" ? arrow.mode : "other";
    const double x = kLeft + arrow.x;
    double y1 = layout.LaneMid(arrow.from), y2 = layout.LaneMid(arrow.to);
    // The line stops short of the target's midline, on the side it comes from: in a lane of 26 by
    // 7.8 pixels. When sender and target are the same, the comparison is false and a short line
    // downwards remains instead of one of no length.
    y2 += y2 > y1 ? -layout.lane_height * 0.3 : layout.lane_height * 0.3;
    out << "<line class=\"ipi ipi-" << (head == "other" ? arrow.mode : head) << "\" data-from=\""
        << arrow.from << "\" data-to=\"" << arrow.to << "\" data-mode=\"" << arrow.mode
        << "\" data-vector=\"" << arrow.vector << "\" data-t-us=\"" << Us(arrow.t_us) << "\" x1=\""
        << Num(x) << "\" y1=\"" << Num(y1) << "\" x2=\"" << Num(x) << "\" y2=\"" << Num(y2)
        << "\" marker-end=\"url(#arrow-" << head << ")\"><title>"
        << Escape(arrow.mode + " IPI vector " + Hex(arrow.vector) + " from cpu " +
                  std::to_string(arrow.from) + " to cpu " + std::to_string(arrow.to) + " at " +
                  FormatMicroseconds(arrow.t_us))
        << "</title></line>\n";
  }
}

// A mark's shape around (x, y), r its half size.
std::string Shape(const std::string& kind, double x, double y, double r) {
  std::ostringstream s;
  if (kind == "status-code" || kind == "microcode") {
    s << "<path d=\"M" << Num(x) << "," << Num(y - r) << " L" << Num(x + r) << "," << Num(y) << " L"
      << Num(x) << "," << Num(y + r) << " L" << Num(x - r) << "," << Num(y) << " z\"/>";
  } else if (kind == "exception") {
    s << "<path d=\"M" << Num(x) << "," << Num(y - r) << " L" << Num(x + r) << "," << Num(y + r)
      << " L" << Num(x - r) << "," << Num(y + r) << " z\"/>";
  } else if (kind == "timeout" || kind == "timer") {
    s << "<circle cx=\"" << Num(x) << "\" cy=\"" << Num(y) << "\" r=\"" << Num(r) << "\"/>";
  } else if (kind == "state") {
    // A thin tick in the lower part of the lane: with r at 6 it runs from 1.2 to 6 below the
    // middle.
    s << "<rect x=\"" << Num(x - 0.5) << "\" y=\"" << Num(y + r * 0.2) << "\" width=\"1\" height=\""
      << Num(r * 0.8) << "\"/>";
  } else {
    s << "<rect x=\"" << Num(x - r * 0.7) << "\" y=\"" << Num(y - r * 0.7) << "\" width=\""
      << Num(r * 1.4) << "\" height=\"" << Num(r * 1.4) << "\"/>";
  }
  return s.str();
}

void Marks(std::ostringstream& out, const TimelineLanes& lanes, const Layout& layout) {
  // In a lane of 26 the radius is capped at 6; in one of 11 it shrinks to 4.4, so the mark stays
  // inside its lane.
  const double r = std::min(6.0, layout.lane_height * 0.4);
  for (const LaneMark& mark : lanes.marks) {
    // A mark without a lane, such as one with cpu -1, goes just above the lanes and is titled as
    // the machine's.
    const bool on_lane = layout.row.count(mark.cpu) != 0;
    const double x = kLeft + mark.x;
    const double y = on_lane ? layout.LaneMid(mark.cpu) : kTop - 8;
    out << "<g class=\"mark mark-" << mark.kind << "\" data-kind=\"" << mark.kind
        << "\" data-cpu=\"" << mark.cpu << "\" data-t-us=\"" << Us(mark.t_us) << "\"><title>"
        << Escape((on_lane ? "cpu " + std::to_string(mark.cpu) : std::string("machine")) + " at " +
                  FormatMicroseconds(mark.t_us) + ": " + mark.text)
        << "</title>";
    if (mark.kind == "hazard") {
      // A hazard also stands out across the whole picture, in red.
      out << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(kTop) << "\" x2=\"" << Num(x)
          << "\" y2=\"" << Num(layout.lanes_bottom) << "\"/>";
      // The square's half side is 0.7 of its radius, so the factor 1.4 brings a hazard to 0.98 r,
      // about the reach of the other shapes.
      out << Shape(mark.kind, x, y, r * 1.4);
    } else {
      out << Shape(mark.kind, x, y, r);
    }
    out << "</g>\n";
  }
}

// The line begins 22 pixels above the lanes and the label sits beside that part, clear of the
// bars. Unlike the axis labels, these are not thinned out when they lie close together.
void Actions(std::ostringstream& out, const TimelineLanes& lanes, const Layout& layout) {
  for (const ActionLine& action : lanes.actions) {
    const double x = kLeft + action.x;
    out << "<g class=\"action\" data-index=\"" << action.index << "\" data-t-us=\""
        << Us(action.t_us) << "\"><title>"
        << Escape("action " + std::to_string(action.index) + ": " + action.name)
        << "</title><line x1=\"" << Num(x) << "\" y1=\"" << Num(kTop - 22) << "\" x2=\"" << Num(x)
        << "\" y2=\"" << Num(layout.lanes_bottom) << "\"/><text x=\"" << Num(x + 2) << "\" y=\""
        << Num(kTop - 14) << "\">" << Escape(std::to_string(action.index) + " " + action.name)
        << "</text></g>\n";
  }
}

// Ticks at instants, skipping those that would crowd the previous label.
void Axis(std::ostringstream& out, const TimelineAxis& axis, const Layout& layout) {
  const double y = layout.lanes_bottom + 4;
  out << "<g class=\"axis\"><line x1=\"" << Num(kLeft) << "\" y1=\"" << Num(y) << "\" x2=\""
      << Num(kLeft + axis.width) << "\" y2=\"" << Num(y) << "\"/>\n";
  double last_label = -1e9;
  for (const AxisInstant& instant : axis.instants) {
    const double x = kLeft + instant.x;
    // The distance is taken from the last label drawn, not from the last instant: of ticks at 150,
    // 200 and 230 the second is skipped, tick and all, and the third is drawn, being 80 from the
    // first.
    if (x - last_label < 70) {
      continue;
    }
    last_label = x;
    out << "<line class=\"tick\" x1=\"" << Num(x) << "\" y1=\"" << Num(y) << "\" x2=\"" << Num(x)
        << "\" y2=\"" << Num(y + 5) << "\"/><text class=\"tick-label\" x=\"" << Num(x) << "\" y=\""
        << Num(y + 16) << "\" data-t-us=\"" << Us(instant.t_us) << "\">"
        << Escape(FormatMicroseconds(instant.t_us)) << "</text>\n";
  }
  out << "<text x=\"" << Num(6) << "\" y=\"" << Num(y + 16) << "\">virtual time</text></g>\n";
}

// Places legend entries left to right, wrapping at the picture's width.
struct LegendCursor {
  double x, y, right;
  // The x of an entry `width` wide, on a new row when it would not fit.
  double Next(double width) {
    // The test on x keeps an entry wider than the whole row from leaving an empty row: at the
    // row's start it is placed even if it overruns.
    if (x + width > right && x > 6) {
      x = 6;
      y += 16;
    }
    const double at = x;
    x += width;
    return at;
  }
};

// An estimate, as no font is measured here: 6.2 pixels a byte, so "halted" counts as 37.2.
double TextWidth(const char* text) {
  return 6.2 * static_cast<double>(std::string(text).size());
}

void Legend(std::ostringstream& out, const Layout& layout) {
  LegendCursor cursor{6, layout.lanes_bottom + kAxisHeight + 6, layout.width - 6};
  out << "<g class=\"legend\">\n";
  for (const PhaseKind& kind : PhaseKinds()) {
    // The 24 is 16 up to where the text starts plus 8 before the next entry.
    const double x = cursor.Next(24 + TextWidth(kind.legend));
    // y has to be read after Next, which may have moved the cursor to a new row; the entries below
    // keep the same order.
    const double y = cursor.y;
    out << "<rect class=\"phase phase-" << kind.id << "\" x=\"" << Num(x) << "\" y=\"" << Num(y)
        << "\" width=\"12\" height=\"10\"/><text x=\"" << Num(x + 16) << "\" y=\"" << Num(y + 9)
        << "\">" << Escape(kind.legend) << "</text>\n";
  }
  // This puts x beyond the right limit, so the following Next has to wrap.
  cursor.x = layout.width; // the marks begin a row of their own
  const std::pair<const char*, const char*> marks[] = {{"hazard", "hazard"},
                                                       {"exception", "exception"},
                                                       {"status-code", "status code"},
                                                       {"timeout", "time-out"},
                                                       {"timer", "timer notification"},
                                                       {"memory-attributes", "SetMemoryAttributes"},
                                                       {"microcode", "microcode load"},
                                                       {"state", "CpuDataBlock State change"}};
  for (const auto& [kind, text] : marks) {
    const double x = cursor.Next(30 + TextWidth(text));
    const double y = cursor.y;
    out << "<g class=\"mark-" << kind << "\">" << Shape(kind, x + 6, y + 5, 5) << "</g><text x=\""
        << Num(x + 16) << "\" y=\"" << Num(y + 9) << "\">" << text << "</text>\n";
  }
  double x = cursor.Next(60), y = cursor.y;
  out << "<line class=\"ipi ipi-init\" x1=\"" << Num(x) << "\" y1=\"" << Num(y + 5) << "\" x2=\""
      << Num(x + 18) << "\" y2=\"" << Num(y + 5) << "\" marker-end=\"url(#arrow-init)\"/><text x=\""
      << Num(x + 22) << "\" y=\"" << Num(y + 9) << "\">INIT</text>\n";
  x = cursor.Next(100);
  y = cursor.y;
  out << "<line class=\"ipi ipi-startup\" x1=\"" << Num(x) << "\" y1=\"" << Num(y + 5) << "\" x2=\""
      << Num(x + 18) << "\" y2=\"" << Num(y + 5)
      << "\" marker-end=\"url(#arrow-startup)\"/><text x=\"" << Num(x + 22) << "\" y=\""
      << Num(y + 9) << "\">start-up IPI</text>\n";
  x = cursor.Next(300);
  y = cursor.y;
  out << "<rect x=\"" << Num(x) << "\" y=\"" << Num(y) << "\" width=\"12\" height=\"10\" "
      << "fill=\"url(#hatch)\" stroke=\"#888\"/><text x=\"" << Num(x + 16) << "\" y=\""
      << Num(y + 9) << "\">idle stretch drawn compressed (length below it)</text>\n";
  out << "</g>\n";
}

std::string Heading(const json& report, const TimelineLanes& lanes) {
  size_t hazards = 0;
  for (const LaneMark& mark : lanes.marks) {
    // The comparison adds 1 for a hazard and 0 for another kind.
    hazards += mark.kind == "hazard";
  }
  std::string text = "cpusim timeline: " + std::to_string(lanes.cpus.size()) +
                     " processors, entry " + report.value("entry_status_name", std::string("?")) +
                     ", " + std::to_string(report["events"].size()) + " events";
  if (hazards != 0) {
    text += ", " + std::to_string(hazards) + " hazards marked in red";
  }
  return text;
}

} // namespace

// The report needs an events array in time order, in which each event has t_us, cpu and kind; they
// are read without a check or default.
std::string RenderTimelineSvg(const json& report) {
  const json& events = report["events"];
  std::vector<double> times;
  std::vector<int> cpus;
  for (const json& event : events) {
    times.push_back(event["t_us"].get<double>());
    // A null cpu becomes -1, as in LaneBuilder::Event, so the axis and the lanes agree on which
    // events belong to no processor.
    cpus.push_back(event["cpu"].is_null() ? -1 : event["cpu"].get<int>());
  }
  // Stall ends go in separately because no event stands at those times, yet the lanes ask the axis
  // for their x. The lanes need the finished axis, and the layout needs both.
  const TimelineAxis axis = BuildTimelineAxis(times, cpus, StallEnds(events));
  const TimelineLanes lanes = BuildTimelineLanes(events, axis);
  const Layout layout = MakeLayout(lanes, axis);

  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << Num(layout.width)
      << "\" height=\"" << Num(layout.height) << "\" viewBox=\"0 0 " << Num(layout.width) << " "
      << Num(layout.height) << "\">\n<title>" << Escape(Heading(report, lanes)) << "</title>\n";
  out << "<style>" << kStyle;
  // Making the rules from PhaseKinds gives the bars and the legend the same colour for a phase.
  for (const PhaseKind& kind : PhaseKinds()) {
    out << "    .phase-" << kind.id << " { fill: " << kind.colour << "; }\n";
  }
  out << "</style>\n";
  Defs(out);
  // The background has to come before the drawing, or it would cover it.
  out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out << "<text class=\"title\" x=\"6\" y=\"20\">" << Escape(Heading(report, lanes)) << "</text>\n";
  out << "<text x=\"6\" y=\"38\">Instants are widened to show their events in order; the APs' "
         "own work takes no virtual time.</text>\n";
  // The hatching goes over the phase bars and lets them show through; action lines, arrows and
  // marks follow so that they stay readable on top of both.
  Lanes(out, lanes, layout);
  CompressedGaps(out, axis, layout);
  Actions(out, lanes, layout);
  Arrows(out, lanes, layout);
  Marks(out, lanes, layout);
  Axis(out, axis, layout);
  Legend(out, layout);
  out << "</svg>\n";
  return out.str();
}

} // namespace sim
