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
#include "sim/report/poll_runs.h"
#include "sim/report/timeline_axis.h"
#include "sim/report/timeline_lanes.h"
#include "sim/report/timeline_view.h"

namespace sim {

using nlohmann::json;

namespace {

constexpr double kLeft = 150, kRight = 60, kAxisHeight = 46, kLegendHeight = 90;
// The lanes begin below the title and one row of action labels; each further row moves them down.
constexpr double kTopWithOneActionRow = 78;
constexpr double kActionRowHeight = 11, kCompressedRowHeight = 10;
constexpr double kTextFontSize = 11, kActionFontSize = 9, kCompressedFontSize = 9;
// The space kept between two labels of one row, and between a label and the picture's edge.
constexpr double kLabelGap = 4;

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

// Labels are drawn from their left end. A label's row counts away from the lanes: upwards for
// the actions' labels above them, downwards for the compressed stretches' below the axis.
struct PlacedLabel {
  std::string text;
  double x;
  size_t row;
};

// The characters of UTF-8 text (the "\u2248" of a compressed stretch's label is one).
size_t Glyphs(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A width no label of this size exceeds in a common sans-serif face.
double LabelWidth(const std::string& text, double font_size) {
  return 0.62 * font_size * static_cast<double>(Glyphs(text));
}

// Rows of labels: a label takes the first row in which it keeps its distance from every other.
class LabelRows {
public:
  // The first of the first `limit` rows with room for [x0, x1], or `limit` when none has.
  size_t FirstFree(double x0, double x1, size_t limit) const {
    for (size_t row = 0; row < limit; ++row) {
      if (row >= rows_.size() || Free(rows_[row], x0, x1)) {
        return row;
      }
    }
    return limit;
  }
  void Take(size_t row, double x0, double x1) {
    if (row >= rows_.size()) {
      rows_.resize(row + 1);
    }
    rows_[row].push_back({x0, x1});
  }
  size_t count() const { return rows_.size(); }

private:
  static bool Free(const std::vector<std::pair<double, double>>& row, double x0, double x1) {
    return std::none_of(row.begin(), row.end(), [&](const std::pair<double, double>& taken) {
      return x0 < taken.second + kLabelGap && taken.first < x1 + kLabelGap;
    });
  }
  std::vector<std::vector<std::pair<double, double>>> rows_;
};

// Labels stay in the first few rows, shortened if they must; only a label that fits there in no
// form opens a further row.
constexpr size_t kPreferredLabelRows = 3;

// Where a label `width` wide begins: at `wanted`, or moved just enough to stay inside the picture.
double InsidePicture(double wanted, double width, double picture_width) {
  return std::max(kLabelGap, std::min(wanted, picture_width - kLabelGap - width));
}

// Places the first of `texts` (the full text first, then shorter forms) that has room in a
// preferred row, or else the full text in the first row that has room. `start_of` gives where a
// text of a width would begin.
template <typename StartOf>
PlacedLabel PlaceLabel(LabelRows& rows, const std::vector<std::string>& texts, double font_size,
                       StartOf start_of) {
  for (const std::string& text : texts) {
    const double width = LabelWidth(text, font_size), x = start_of(width);
    const size_t row = rows.FirstFree(x, x + width, kPreferredLabelRows);
    if (row < kPreferredLabelRows) {
      rows.Take(row, x, x + width);
      return {text, x, row};
    }
  }
  const double width = LabelWidth(texts[0], font_size), x = start_of(width);
  const size_t row = rows.FirstFree(x, x + width, SIZE_MAX);
  rows.Take(row, x, x + width);
  return {texts[0], x, row};
}

double PictureWidth(const TimelineAxis& axis) {
  return kLeft + std::max(axis.width, 760.0) + kRight;
}

// The label of each compressed stretch, centred under it where there is room.
std::vector<PlacedLabel> PlaceCompressedLabels(const TimelineAxis& axis, LabelRows& rows) {
  std::vector<PlacedLabel> labels;
  const double picture_width = PictureWidth(axis);
  for (const AxisGap& gap : axis.gaps) {
    if (!gap.compressed) {
      continue;
    }
    const double length = gap.to_us - gap.from_us, middle = kLeft + gap.x + gap.width / 2;
    labels.push_back(PlaceLabel(
        rows, {"\u2248" + FormatMicroseconds(length), "\u2248" + FormatMicrosecondsShort(length)},
        kCompressedFontSize,
        [&](double width) { return InsidePicture(middle - width / 2, width, picture_width); }));
  }
  return labels;
}

std::string ActionText(const ActionLine& action) {
  return std::to_string(action.index) + " " + action.name;
}

// The label of each action, right of its line, or left of it where the picture ends.
std::vector<PlacedLabel> PlaceActionLabels(const TimelineLanes& lanes, const TimelineAxis& axis,
                                           LabelRows& rows) {
  std::vector<PlacedLabel> labels;
  const double picture_width = PictureWidth(axis);
  for (const ActionLine& action : lanes.actions) {
    const double x = kLeft + action.x;
    labels.push_back(PlaceLabel(rows, {ActionText(action), std::to_string(action.index)},
                                kActionFontSize, [&](double width) {
                                  const double right = x + 2, left = x - 2 - width;
                                  return right + width <= picture_width - kLabelGap
                                             ? right
                                             : InsidePicture(left, width, picture_width);
                                }));
  }
  return labels;
}

struct Layout {
  double lane_height;
  std::map<int, size_t> row; // lane index by processor
  double width, height;
  double top;          // of the first lane
  double lanes_bottom; // of the last
  double legend_top;
  std::vector<PlacedLabel> action_labels, compressed_labels;
  double LaneY(int cpu) const { return top + lane_height * static_cast<double>(row.at(cpu)); }
  double LaneMid(int cpu) const { return LaneY(cpu) + lane_height / 2; }
  double ActionLabelY(size_t label_row) const {
    return top - 14 - kActionRowHeight * static_cast<double>(label_row);
  }
  double CompressedLabelY(size_t label_row) const {
    return lanes_bottom + 34 + kCompressedRowHeight * static_cast<double>(label_row);
  }
};

Layout MakeLayout(const TimelineLanes& lanes, const TimelineAxis& axis) {
  Layout layout;
  LabelRows action_rows, compressed_rows;
  layout.action_labels = PlaceActionLabels(lanes, axis, action_rows);
  layout.compressed_labels = PlaceCompressedLabels(axis, compressed_rows);
  const auto further_rows = [](const LabelRows& rows) {
    return static_cast<double>(std::max<size_t>(rows.count(), 1) - 1);
  };
  const double count = static_cast<double>(std::max<size_t>(lanes.cpus.size(), 1));
  layout.lane_height = std::clamp(720.0 / count, 11.0, 26.0);
  for (size_t k = 0; k < lanes.cpus.size(); ++k) {
    layout.row[lanes.cpus[k]] = k;
  }
  layout.top = kTopWithOneActionRow + kActionRowHeight * further_rows(action_rows);
  layout.lanes_bottom = layout.top + layout.lane_height * count;
  layout.width = PictureWidth(axis);
  layout.legend_top =
      layout.lanes_bottom + kAxisHeight + kCompressedRowHeight * further_rows(compressed_rows);
  layout.height = layout.legend_top + kLegendHeight;
  return layout;
}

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
    .ipi-cut { stroke-dasharray: 2 2; }
    .action line { stroke: #444; stroke-dasharray: 3 3; }
    .action text { font-size: 9px; }
    .mark-hazard { fill: #e31a1c; stroke: #67000d; }
    .mark-hazard line { stroke: #e31a1c; stroke-width: 1.5; stroke-dasharray: 4 2; }
    .mark-exception { fill: #ff7f00; stroke: #7f2704; }
    .mark-status-code { fill: #ffd92f; stroke: #8c6d00; }
    .mark-smi { fill: #ce1256; stroke: #67001f; }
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

// Each compressed stretch is hatched across the lanes, with its length written below the axis
// (shortened where it would crowd another, in full in its title).
void CompressedGaps(std::ostringstream& out, const TimelineAxis& axis, const Layout& layout) {
  size_t next_label = 0;
  for (const AxisGap& gap : axis.gaps) {
    if (!gap.compressed) {
      continue;
    }
    const PlacedLabel& label = layout.compressed_labels[next_label++];
    out << "<g class=\"compressed\" data-from-us=\"" << Us(gap.from_us) << "\" data-to-us=\""
        << Us(gap.to_us) << "\"><title>" << Escape(FormatMicroseconds(gap.to_us - gap.from_us))
        << " drawn compressed</title><rect x=\"" << Num(kLeft + gap.x) << "\" y=\""
        << Num(layout.top) << "\" width=\"" << Num(gap.width) << "\" height=\""
        << Num(layout.lanes_bottom - layout.top) << "\"/><text x=\"" << Num(label.x) << "\" y=\""
        << Num(layout.CompressedLabelY(label.row)) << "\">" << Escape(label.text)
        << "</text></g>\n";
  }
}

// Where an arrow runs: from the sender's lane to the target's, or, when one of them is not drawn,
// a short stub leaving the sender's lane or entering the target's from the side the other lies on.
struct ArrowEnds {
  double y1, y2;
  const char* cut; // "", "leaves" or "enters"
};

ArrowEnds ArrowEndsOf(const IpiArrow& arrow, const Layout& layout) {
  const bool from = layout.row.count(arrow.from) != 0, to = layout.row.count(arrow.to) != 0;
  const double h = layout.lane_height, down = arrow.to > arrow.from ? 1 : -1;
  if (from && to) {
    const double y1 = layout.LaneMid(arrow.from), y2 = layout.LaneMid(arrow.to);
    return {y1, y2 + (y2 > y1 ? -h * 0.3 : h * 0.3), ""};
  }
  if (from) {
    const double y1 = layout.LaneMid(arrow.from);
    return {y1, y1 + down * h * 0.9, "leaves"};
  }
  const double y2 = layout.LaneMid(arrow.to) - down * h * 0.3;
  return {y2 - down * h * 0.6, y2, "enters"};
}

std::string ArrowTitle(const IpiArrow& arrow, const Layout& layout) {
  const auto end = [&](int cpu) {
    return "cpu " + std::to_string(cpu) + (layout.row.count(cpu) != 0 ? "" : " (not drawn)");
  };
  return arrow.mode + " IPI vector " + Hex(arrow.vector) + " from " + end(arrow.from) + " to " +
         end(arrow.to) + " at " + FormatMicroseconds(arrow.t_us);
}

void Arrows(std::ostringstream& out, const TimelineLanes& lanes, const Layout& layout) {
  for (const IpiArrow& arrow : lanes.arrows) {
    if (!layout.row.count(arrow.from) && !layout.row.count(arrow.to)) {
      continue;
    }
    const std::string head = arrow.mode == "init" || arrow.mode == "startup" ? arrow.mode : "other";
    const double x = kLeft + arrow.x;
    const ArrowEnds ends = ArrowEndsOf(arrow, layout);
    const std::string cut = *ends.cut ? std::string(" ipi-cut\" data-cut=\"") + ends.cut : "";
    out << "<line class=\"ipi ipi-" << (head == "other" ? arrow.mode : head) << cut
        << "\" data-from=\"" << arrow.from << "\" data-to=\"" << arrow.to << "\" data-mode=\""
        << arrow.mode << "\" data-vector=\"" << arrow.vector << "\" data-t-us=\"" << Us(arrow.t_us)
        << "\" x1=\"" << Num(x) << "\" y1=\"" << Num(ends.y1) << "\" x2=\"" << Num(x) << "\" y2=\""
        << Num(ends.y2) << "\" marker-end=\"url(#arrow-" << head << ")\"><title>"
        << Escape(ArrowTitle(arrow, layout)) << "</title></line>\n";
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
  } else if (kind == "smi") {
    s << "<path d=\"M" << Num(x - r) << "," << Num(y - r) << " L" << Num(x + r) << "," << Num(y - r)
      << " L" << Num(x) << "," << Num(y + r) << " z\"/>";
  } else if (kind == "timeout" || kind == "timer") {
    s << "<circle cx=\"" << Num(x) << "\" cy=\"" << Num(y) << "\" r=\"" << Num(r) << "\"/>";
  } else if (kind == "state") {
    s << "<rect x=\"" << Num(x - 0.5) << "\" y=\"" << Num(y + r * 0.2) << "\" width=\"1\" height=\""
      << Num(r * 0.8) << "\"/>";
  } else {
    s << "<rect x=\"" << Num(x - r * 0.7) << "\" y=\"" << Num(y - r * 0.7) << "\" width=\""
      << Num(r * 1.4) << "\" height=\"" << Num(r * 1.4) << "\"/>";
  }
  return s.str();
}

void Marks(std::ostringstream& out, const TimelineLanes& lanes, const Layout& layout) {
  const double r = std::min(6.0, layout.lane_height * 0.4);
  for (const LaneMark& mark : lanes.marks) {
    const bool on_lane = layout.row.count(mark.cpu) != 0;
    const double x = kLeft + mark.x;
    const double y = on_lane ? layout.LaneMid(mark.cpu) : layout.top - 8;
    out << "<g class=\"mark mark-" << mark.kind << "\" data-kind=\"" << mark.kind
        << "\" data-cpu=\"" << mark.cpu << "\" data-t-us=\"" << Us(mark.t_us) << "\"><title>"
        << Escape((on_lane ? "cpu " + std::to_string(mark.cpu) : std::string("machine")) + " at " +
                  FormatMicroseconds(mark.t_us) + ": " + mark.text)
        << "</title>";
    if (mark.kind == "hazard") {
      // A hazard also stands out across the whole picture, in red.
      out << "<line x1=\"" << Num(x) << "\" y1=\"" << Num(layout.top) << "\" x2=\"" << Num(x)
          << "\" y2=\"" << Num(layout.lanes_bottom) << "\"/>";
      out << Shape(mark.kind, x, y, r * 1.4);
    } else {
      out << Shape(mark.kind, x, y, r);
    }
    out << "</g>\n";
  }
}

// Each action's dashed line runs from its label down through the lanes.
void Actions(std::ostringstream& out, const TimelineLanes& lanes, const Layout& layout) {
  for (size_t k = 0; k < lanes.actions.size(); ++k) {
    const ActionLine& action = lanes.actions[k];
    const PlacedLabel& label = layout.action_labels[k];
    const double x = kLeft + action.x, y = layout.ActionLabelY(label.row);
    out << "<g class=\"action\" data-index=\"" << action.index << "\" data-t-us=\""
        << Us(action.t_us) << "\"><title>"
        << Escape("action " + std::to_string(action.index) + ": " + action.name)
        << "</title><line x1=\"" << Num(x) << "\" y1=\"" << Num(y - 8) << "\" x2=\"" << Num(x)
        << "\" y2=\"" << Num(layout.lanes_bottom) << "\"/><text x=\"" << Num(label.x) << "\" y=\""
        << Num(y) << "\">" << Escape(label.text) << "</text></g>\n";
  }
}

// Ticks at instants, skipping those whose label would crowd the previous one.
void Axis(std::ostringstream& out, const TimelineAxis& axis, const Layout& layout) {
  const double y = layout.lanes_bottom + 4;
  out << "<g class=\"axis\"><line x1=\"" << Num(kLeft) << "\" y1=\"" << Num(y) << "\" x2=\""
      << Num(kLeft + axis.width) << "\" y2=\"" << Num(y) << "\"/>\n";
  double last_label_end = -1e9;
  for (const AxisInstant& instant : axis.instants) {
    const double x = kLeft + instant.x;
    const std::string text = FormatMicroseconds(instant.t_us);
    const double width = LabelWidth(text, kTextFontSize);
    const double label_x = InsidePicture(x, width, layout.width);
    if (label_x < last_label_end + 2 * kLabelGap) {
      continue;
    }
    last_label_end = label_x + width;
    out << "<line class=\"tick\" x1=\"" << Num(x) << "\" y1=\"" << Num(y) << "\" x2=\"" << Num(x)
        << "\" y2=\"" << Num(y + 5) << "\"/><text class=\"tick-label\" x=\"" << Num(label_x)
        << "\" y=\"" << Num(y + 16) << "\" data-t-us=\"" << Us(instant.t_us) << "\">"
        << Escape(text) << "</text>\n";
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

void LegendArrow(std::ostringstream& out, LegendCursor& cursor, const char* line_class,
                 const char* head, const char* text) {
  const double x = cursor.Next(40 + TextWidth(text)), y = cursor.y;
  out << "<line class=\"" << line_class << "\" x1=\"" << Num(x) << "\" y1=\"" << Num(y + 5)
      << "\" x2=\"" << Num(x + 18) << "\" y2=\"" << Num(y + 5) << "\" marker-end=\"url(#arrow-"
      << head << ")\"/><text x=\"" << Num(x + 22) << "\" y=\"" << Num(y + 9) << "\">" << text
      << "</text>\n";
}

// `cut_arrows`: the picture leaves lanes out, so some IPIs are drawn leaving or entering.
void Legend(std::ostringstream& out, const Layout& layout, bool cut_arrows) {
  LegendCursor cursor{6, layout.legend_top + 6, layout.width - 6};
  out << "<g class=\"legend\">\n";
  for (const PhaseKind& kind : PhaseKinds()) {
    const double x = cursor.Next(24 + TextWidth(kind.legend));
    const double y = cursor.y;
    out << "<rect class=\"phase phase-" << kind.id << "\" x=\"" << Num(x) << "\" y=\"" << Num(y)
        << "\" width=\"12\" height=\"10\"/><text x=\"" << Num(x + 16) << "\" y=\"" << Num(y + 9)
        << "\">" << Escape(kind.legend) << "</text>\n";
  }
  cursor.x = layout.width; // the marks begin a row of their own
  const std::pair<const char*, const char*> marks[] = {{"hazard", "hazard"},
                                                       {"exception", "exception"},
                                                       {"status-code", "status code"},
                                                       {"smi", "SMI"},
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
  LegendArrow(out, cursor, "ipi ipi-init", "init", "INIT");
  LegendArrow(out, cursor, "ipi ipi-startup", "startup", "start-up IPI");
  if (cut_arrows) {
    LegendArrow(out, cursor, "ipi ipi-other ipi-cut", "other", "IPI to or from a lane not drawn");
  }
  const double x = cursor.Next(300), y = cursor.y;
  out << "<rect x=\"" << Num(x) << "\" y=\"" << Num(y) << "\" width=\"12\" height=\"10\" "
      << "fill=\"url(#hatch)\" stroke=\"#888\"/><text x=\"" << Num(x + 16) << "\" y=\""
      << Num(y + 9) << "\">idle stretch drawn compressed (length below it)</text>\n";
  out << "</g>\n";
}

size_t ProcessorsOf(const json& report) {
  const json& events = report["events"];
  return static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [](const json& event) { return event["kind"] == "power_on"; }));
}

std::string Heading(const json& report, const TimelineLanes& lanes, const TimelineView& view) {
  size_t hazards = 0;
  for (const LaneMark& mark : lanes.marks) {
    hazards += mark.kind == "hazard";
  }
  std::string processors = std::to_string(lanes.cpus.size()) + " processors";
  if (!view.lanes.empty()) {
    processors = "lanes " + LanesText(view.lanes) + " of " + std::to_string(ProcessorsOf(report)) +
                 " processors";
  }
  std::string text = "cpusim timeline: " + processors + ", entry " +
                     report.value("entry_status_name", std::string("?")) + ", " +
                     std::to_string(report["events"].size()) + " events";
  if (view.windowed) {
    text += ", " + FormatMicroseconds(view.from_us) + " to " + FormatMicroseconds(view.to_us);
  }
  if (hazards != 0) {
    text += ", " + std::to_string(hazards) + " hazards marked in red";
  }
  return text;
}

} // namespace

std::string RenderTimelineSvg(const json& report, const TimelineView& view) {
  const json events = EventsInView(EventsWithPollRunsJoined(report["events"]), view);
  const TimelineAxis axis = BuildViewAxis(events, view);
  TimelineLanes lanes = BuildTimelineLanes(events, axis);
  KeepInView(lanes, view);
  const Layout layout = MakeLayout(lanes, axis);

  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << Num(layout.width)
      << "\" height=\"" << Num(layout.height) << "\" viewBox=\"0 0 " << Num(layout.width) << " "
      << Num(layout.height) << "\">\n<title>" << Escape(Heading(report, lanes, view))
      << "</title>\n";
  out << "<style>" << kStyle;
  for (const PhaseKind& kind : PhaseKinds()) {
    out << "    .phase-" << kind.id << " { fill: " << kind.colour << "; }\n";
  }
  out << "</style>\n";
  Defs(out);
  out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out << "<text class=\"title\" x=\"6\" y=\"20\">" << Escape(Heading(report, lanes, view))
      << "</text>\n";
  out << "<text x=\"6\" y=\"38\">Instants are widened to show their events in order; the APs' "
         "own work takes no virtual time.</text>\n";
  Lanes(out, lanes, layout);
  CompressedGaps(out, axis, layout);
  Actions(out, lanes, layout);
  Arrows(out, lanes, layout);
  Marks(out, lanes, layout);
  Axis(out, axis, layout);
  Legend(out, layout, !view.lanes.empty());
  out << "</svg>\n";
  return out.str();
}

} // namespace sim
