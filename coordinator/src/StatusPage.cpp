// SPDX-License-Identifier: MIT
#include "StatusPage.h"

#include "EffortStats.h"
#include "protocol/Digest.h"
#include "protocol/coordinator/Crypto.h"
#include "protocol/coordinator/Messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace oskel::coordinator {

namespace {

namespace key = statsKey;
using nlohmann::json;

// One stylesheet, allowed by its hash: the page carries no script, and no style attribute anywhere.
// The series colours are told apart by dash too, for readers who cannot tell the colours apart.
constexpr std::string_view styleSheet = R"css(
:root { color-scheme: light dark; --ink: #1b1f24; --muted: #57606a; --rule: #d0d7de; --paper: #ffffff; }
@media (prefers-color-scheme: dark) {
  :root { --ink: #e6edf3; --muted: #9da7b1; --rule: #3d444d; --paper: #0d1117; }
}
body { margin: 0; font: 16px/1.5 system-ui, sans-serif; color: var(--ink); background: var(--paper); }
main { max-width: 72rem; margin: 0 auto; padding: 1.5rem 1rem 3rem; }
h1 { font-size: 1.6rem; margin: 0 0 .25rem; }
h2 { font-size: 1.25rem; margin: 2rem 0 .5rem; border-bottom: 1px solid var(--rule); }
p.lede, p.note, figcaption { color: var(--muted); }
a { color: #0969da; }
@media (prefers-color-scheme: dark) { a { color: #4493f8; } }
table { border-collapse: collapse; margin: .5rem 0; }
caption { text-align: left; font-weight: 600; padding-bottom: .25rem; }
th, td { padding: .2rem .6rem; border-bottom: 1px solid var(--rule); text-align: left; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
td.t { white-space: nowrap; }
.scroll { overflow-x: auto; }
.curves, .figures { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(100%, 30rem), 1fr));
  gap: 0 1.5rem; align-items: start; }
figure { margin: 0 0 1rem; }
svg.chart { width: 100%; height: auto; display: block; }
svg.chart text { fill: var(--muted); font-size: 11px; }
svg.chart .axis { stroke: var(--muted); stroke-width: 1; }
svg.chart .grid { stroke: var(--rule); stroke-width: 1; }
svg.chart polyline { fill: none; stroke-width: 2; }
.figures > div { max-height: 20rem; overflow: auto; }
.figures table { width: 100%; font-size: .875rem; }
.figures th, .figures td { padding: .15rem .4rem; }
.k0 { stroke: #0072b2; fill: #0072b2; }
.k1 { stroke: #d55e00; fill: #d55e00; stroke-dasharray: 6 3; }
.k2 { stroke: #009e73; fill: #009e73; stroke-dasharray: 2 2; }
.k3 { stroke: #cc79a7; fill: #cc79a7; stroke-dasharray: 8 2 2 2; }
.k4 { stroke: #e69f00; fill: #e69f00; stroke-dasharray: 1 3; }
.k5 { stroke: #56b4e9; fill: #56b4e9; stroke-dasharray: 10 4; }
.k6 { stroke: #8c564b; fill: #8c564b; stroke-dasharray: 4 2 1 2; }
.k7 { stroke: var(--ink); fill: var(--ink); stroke-dasharray: 12 3 3 3; }
circle.point, rect.swatch { stroke-dasharray: none; }
nav.pages a, nav.pages span { margin-right: 1rem; }
)css";

// Must match the colour rules k0 to k7 in styleSheet; a higher number would hand out classes that
// have no rule.
constexpr int kindClasses = 8;

// Line, points and swatch of a kind look alike because each is drawn with the kind's position in
// the same list. A ninth kind, at index 8, wraps round to k0 and shares the look of the first.
std::string kindClass(std::size_t index) {
    return "k" + std::to_string(index % kindClasses);
}

// The pattern must take exactly one double. A result longer than 63 characters is cut, not written
// past the buffer.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string percent(double share) {
    return format("%.2f", share * 100.0) + " %";
}

/// Shown where a kind has no figure yet.
const std::string noFigure = "—";

// A missing figure comes here as the empty object that member returns. Like null, it is not a
// number, so the page shows the dash and not a misleading 0.00 %.
std::string figure(const json& share) {
    return share.is_number() ? percent(share.get<double>()) : noFigure;
}

std::string escaped(std::string_view text) {
    return StatusPage::escape(text);
}

/// What /v1/stats writes for a figure, so that a reader can match the page with it exactly.
std::string exact(const json& value) {
    // A string is dumped with its quotation marks, so the result must be escaped before it can
    // stand in an attribute. The replace handler turns invalid UTF-8 into U+FFFD; the default
    // handler would throw instead, and the page would be lost.
    return escaped(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string utc(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r gives null when the year does not fit its field; the page then shows a question
    // mark and the rest is still drawn.
    if (!::gmtime_r(&time, &parts))
        return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// On a value that is not an object, find returns end, so this and the readers below need no check
// of their own for that. A number stored as floating point, even 3.0, does not count as an integer
// and gives 0.
std::int64_t integer(const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Takes integers as well as fractions, so chart can place times and task counts with the same call
// as accuracies.
double real(const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

std::string text(const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Returns a reference into `object` or to one shared empty object, so calls can be nested: a count
// read from a missing part becomes 0. The object passed in must outlive the result, so a temporary
// must not be passed.
const json& member(const json& object, const char* name) {
    static const json none = json::object();
    const auto found = object.find(name);
    return found != object.end() ? *found : none;
}

// Unlike member, this also turns away a value of the wrong type, so callers can loop over the
// result or ask for its size without a test.
const json& list(const json& object, const char* name) {
    static const json none = json::array();
    const auto found = object.find(name);
    return found != object.end() && found->is_array() ? *found : none;
}

/// One axis of a chart: the figure of a point it places, and whether that figure is a time.
struct Axis {
    const char* name; ///< The figure, as /v1/stats names it.
    bool time;
};

const Axis wallTime{key::at, true};
const Axis workDone{key::handedOut, false};

/// Round steps (1, 2 or 5 times a power of ten) that cut `span` into about four parts.
double niceStep(double span) {
    // The span must be positive, as the logarithm of zero is not finite; chart widens its ranges
    // before it calls. For a span of 340, rough is 85 and power 10: the steps 10, 20 and 50 are
    // too small, so the last line returns 100. Since the step is rounded up from a quarter of the
    // span, a range is cut into four parts or fewer.
    const double rough = span / 4.0;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double factor : {1.0, 2.0, 5.0}) {
        if (rough <= factor * power)
            return factor * power;
    }
    return 10.0 * power;
}

/// The unit of a time axis for a span of seconds: its divisor and its label.
std::pair<double, const char*> timeUnit(double span) {
    // The limits belong to the smaller unit: 180 seconds are still shown in seconds, 181 in
    // minutes, and exactly three hours in minutes. Minutes and hours therefore come into use only
    // for spans of more than three of them.
    if (span <= 180)
        return {1.0, "Seconds since the first checkpoint shown"};
    if (span <= 180 * 60)
        return {60.0, "Minutes since the first checkpoint shown"};
    return {3600.0, "Hours since the first checkpoint shown"};
}

/// An SVG line chart of every kind's accuracy against `axis`, each point titled with its figures.
std::string chart(const json& kinds, const Axis& axis, const std::string& id, const std::string& title) {
    constexpr double width = 640, left = 52, right = 16, bottom = 44, legendRow = 18;
    // The legend's rows above the plot, as many as the names need.
    std::vector<std::pair<double, double>> legendAt;
    double legendX = left, legendY = 10;
    for (const auto& kind : kinds) {
        // The width is an estimate, since the text is not measured: 30 units for the swatch and
        // the gaps and 6.5 for each byte of the name. A name of ten letters takes 95, so six of
        // them fit between 52 and 624 and the seventh starts a new row.
        const double itemWidth = 30 + 6.5 * static_cast<double>(text(kind, key::kind).size());
        // The first test keeps a name that is wider than a whole row from leaving an empty row
        // above it.
        if (legendX > left && legendX + itemWidth > width - right) {
            legendX = left;
            legendY += legendRow;
        }
        // One place is stored for each kind, also for a kind without points, because the legend
        // loop at the end uses the same index for both lists.
        legendAt.emplace_back(legendX, legendY);
        legendX += itemWidth;
    }
    // More legend rows make the picture taller and do not shrink the plot, which keeps 222 units:
    // one row gives top 34 and height 300, two rows give 52 and 318.
    const double top = legendY + legendRow + 6, height = top + 222 + bottom;
    double xMin = INFINITY, xMax = -INFINITY, yMin = 1.0;
    for (const auto& kind : kinds) {
        for (const auto& point : list(kind, key::series)) {
            const double x = real(point, axis.name);
            xMin = std::min(xMin, x);
            xMax = std::max(xMax, x);
            yMin = std::min(yMin, real(point, key::testAccuracy));
        }
    }
    // Without a single point the limits are still infinite and the wrong way round. Setting both
    // to zero lets the chart be drawn with axes and no lines.
    if (!(xMin <= xMax))
        xMin = xMax = 0;
    // Time ticks count from the first point, in a unit that suits the span; work ticks are counts.
    const auto [unit, xLabel] =
        axis.time ? timeUnit(xMax - xMin) : std::pair<double, const char*>{1.0, "Tasks handed out"};
    // A tick is counted from this origin. Time starts at the first point, so its first tick is 0;
    // work ticks are total counts, although the axis itself begins at the lowest count shown.
    const double xOrigin = axis.time ? xMin : 0.0;
    // A single point gives a range of zero width, by which px would divide. One unit of width puts
    // that point at the left edge.
    if (xMax - xMin < unit)
        xMax = xMin + unit;
    // Tasks are whole, so a short work axis must not get a step of 0.5; a time axis may.
    const double xStep = std::max(niceStep((xMax - xMin) / unit), axis.time ? 0.0 : 1.0);
    // The accuracy axis starts at a round step below the lowest figure, so small gains stay visible.
    const double yStep = niceStep(std::max(1.0 - yMin, 0.02));
    // With a lowest figure of 0.83 the step is 0.05 and the axis starts at 0.80, which gives lines
    // at 80, 85, 90, 95 and 100 %. The small subtraction moves a figure that lies exactly on a
    // step one step down, so 0.80 starts the axis at 0.75 and its point stays off the bottom line.
    // The clamp keeps the start from going below zero and leaves at least one step of height, so
    // py never divides by zero.
    yMin = std::clamp(std::floor(yMin / yStep - 1e-9) * yStep, 0.0, 1.0 - yStep);
    const double yMax = 1.0;
    const auto px = [&](double x) { return left + (x - xMin) / (xMax - xMin) * (width - left - right); };
    // SVG counts y downwards, so the distance is taken from yMax: full accuracy lies at the top of
    // the plot.
    const auto py = [&](double y) { return top + (yMax - y) / (yMax - yMin) * (height - top - bottom); };
    const auto at = [](double v) { return format("%.1f", v); };
    // The step, not the value, decides the decimals, so the labels of one axis all have the same
    // number of them.
    const auto label = [](double value, double step) {
        return step >= 1 ? format("%.0f", value) : format(step >= 0.1 ? "%.1f" : "%.2f", value);
    };

    std::string out = "<svg class=\"chart\" id=\"" + id + "\" viewBox=\"0 0 " + at(width) + " " + at(height) +
                      "\" role=\"img\" aria-labelledby=\"" + id + "-title " + id + "-desc\">";
    out += "<title id=\"" + id + "-title\">" + StatusPage::escape(title) + "</title>";
    out += "<desc id=\"" + id +
           "-desc\">Each kind's sealed-test accuracy as a line; the table beside the chart lists the same "
           "figures.</desc>";
    // Adding the step again and again gathers rounding errors; the small allowance keeps the line
    // at 100 % from being lost to them.
    for (double y = yMin; y <= yMax + yStep / 1000; y += yStep) {
        out += "<line class=\"grid\" x1=\"" + at(left) + "\" x2=\"" + at(width - right) + "\" y1=\"" +
               at(py(y)) + "\" y2=\"" + at(py(y)) + "\"/>";
        out += "<text x=\"" + at(left - 6) + "\" y=\"" + at(py(y) + 4) + "\" text-anchor=\"end\">" +
               label(y * 100, yStep * 100) + " %</text>";
    }
    // Ticks are multiples of the step, and ceil finds the first one inside the range. Work from
    // 130 to 470 with a step of 100 is marked at 200, 300 and 400; a time span of one hour is
    // marked at 0, 20, 40 and 60 minutes.
    for (double tick = std::ceil((xMin - xOrigin) / unit / xStep) * xStep;
         xOrigin + tick * unit <= xMax + 1e-9; tick += xStep) {
        out += "<text x=\"" + at(px(xOrigin + tick * unit)) + "\" y=\"" + at(height - bottom + 16) +
               "\" text-anchor=\"middle\">" + label(tick, xStep) + "</text>";
    }
    out += "<line class=\"axis\" x1=\"" + at(left) + "\" x2=\"" + at(width - right) + "\" y1=\"" +
           at(height - bottom) + "\" y2=\"" + at(height - bottom) + "\"/>";
    out += "<line class=\"axis\" x1=\"" + at(left) + "\" x2=\"" + at(left) + "\" y1=\"" + at(top) +
           "\" y2=\"" + at(height - bottom) + "\"/>";
    out += "<text x=\"" + at((left + width - right) / 2) + "\" y=\"" + at(height - 6) +
           "\" text-anchor=\"middle\">" + StatusPage::escape(xLabel) + "</text>";

    // The points are joined in the order in which the series lists them; nothing is sorted here,
    // so a series out of order would draw a line that runs back.
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const auto& kind = kinds[k];
        const std::string name = StatusPage::escape(text(kind, key::kind));
        const auto& points = list(kind, key::series);
        std::string line;
        std::string marks;
        for (const auto& point : points) {
            const std::string cx = at(px(real(point, axis.name)));
            const std::string cy = at(py(real(point, key::testAccuracy)));
            line += (line.empty() ? "" : " ") + cx + "," + cy;
            // The position is rounded to a tenth of a unit, so the data attributes carry the
            // unrounded figures for whoever reads the chart by program.
            marks += "<circle class=\"point " + kindClass(k) + "\" cx=\"" + cx + "\" cy=\"" + cy +
                     "\" r=\"3\" data-kind=\"" + name + "\" data-revision=\"" +
                     exact(member(point, key::revision)) + "\" data-x=\"" + exact(member(point, axis.name)) +
                     "\" data-accuracy=\"" + exact(member(point, key::testAccuracy)) + "\"><title>" + name +
                     ": " + percent(real(point, key::testAccuracy)) + " at revision " +
                     exact(member(point, key::revision)) + "</title></circle>";
        }
        out += "<g class=\"series\" data-kind=\"" + name + "\"><polyline class=\"" + kindClass(k) +
               "\" points=\"" + line + "\"/>" + marks + "</g>";
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const auto [x, y] = legendAt[k];
        out += "<rect class=\"swatch " + kindClass(k) + "\" x=\"" + at(x) + "\" y=\"" + at(y) +
               "\" width=\"14\" height=\"4\"/><text x=\"" + at(x + 18) + "\" y=\"" + at(y + 6) + "\">" +
               StatusPage::escape(text(kinds[k], key::kind)) + "</text>";
    }
    return out + "</svg>";
}

// The suffix on the body's class matters: "k1-rows" is a different class from "k1", so the stroke
// and fill rules of the chart do not reach the table, while the position of the kind can still be
// read from it.
std::string seriesTable(const json& kind, std::size_t index) {
    const std::string name = StatusPage::escape(text(kind, key::kind));
    std::string out = "<table class=\"series-figures\" data-kind=\"" + name + "\"><caption>" + name +
                      "</caption><thead><tr><th scope=\"col\">Time (UTC)</th><th scope=\"col\" "
                      "class=\"n\">Tasks handed out</th><th scope=\"col\" class=\"n\">Revision</th><th "
                      "scope=\"col\" class=\"n\">Sealed-test accuracy</th><th scope=\"col\" "
                      "class=\"n\">Validation accuracy</th></tr></thead><tbody class=\"" +
                      kindClass(index) + "-rows\">";
    for (const auto& point : list(kind, key::series)) {
        // Each row holds its figures twice: exact in the data attributes, rounded or formatted in
        // the cells. An accuracy that is missing shows as a dash, but a missing count shows as 0,
        // because integer falls back to that.
        out += "<tr data-at=\"" + exact(member(point, key::at)) + "\" data-handed-out=\"" +
               exact(member(point, key::handedOut)) + "\" data-revision=\"" +
               exact(member(point, key::revision)) + "\" data-accuracy=\"" +
               exact(member(point, key::testAccuracy)) + "\" data-validation=\"" +
               exact(member(point, key::validationAccuracy)) + "\"><td class=\"t\">" +
               utc(integer(point, key::at)) + "</td><td class=\"n\">" +
               std::to_string(integer(point, key::handedOut)) + "</td><td class=\"n\">" +
               std::to_string(integer(point, key::revision)) + "</td><td class=\"n\">" +
               figure(member(point, key::testAccuracy)) + "</td><td class=\"n\">" +
               figure(member(point, key::validationAccuracy)) + "</td></tr>";
    }
    return out + "</tbody></table>";
}

std::string kindsTable(const json& kinds) {
    std::string out =
        "<table id=\"kinds\"><thead><tr><th scope=\"col\">Kind</th><th scope=\"col\">State</th><th "
        "scope=\"col\" class=\"n\">Sealed-test accuracy</th><th scope=\"col\" class=\"n\">Validation "
        "accuracy</th><th scope=\"col\" class=\"n\">Checkpoint revision</th><th scope=\"col\">Made from "
        "task</th></tr></thead><tbody>";
    for (const auto& kind : kinds) {
        out += "<tr data-kind=\"" + StatusPage::escape(text(kind, key::kind)) + "\"><th scope=\"row\">" +
               StatusPage::escape(text(kind, key::kind)) + "</th><td>" +
               StatusPage::escape(text(kind, key::state)) + "</td><td class=\"n\">" +
               figure(member(kind, key::testAccuracy)) + "</td><td class=\"n\">" +
               figure(member(kind, key::validationAccuracy)) + "</td><td class=\"n\">" +
               (integer(kind, key::revision) > 0 ? std::to_string(integer(kind, key::revision)) : noFigure) +
               "</td><td>" + StatusPage::escape(text(kind, key::taskId)) + "</td></tr>";
    }
    // The one cell spans all six columns; a column added to the heading needs the same change
    // here.
    if (kinds.empty())
        out += "<tr><td colspan=\"6\">No result has joined the collection yet.</td></tr>";
    return out + "</tbody></table>";
}

std::string tasksTable(const json& tasks) {
    const auto& hour = member(tasks, key::lastHour);
    const auto& all = member(tasks, key::all);
    const std::int64_t window = integer(tasks, key::lastHourSeconds);
    // Until the window covers a full hour, the heading says how long it really is: 119 gives "119
    // s", 120 gives "2 min" and 3599 gives "59 min", as the division drops the rest.
    const std::string recent = window >= 3600
                                   ? "Last hour"
                                   : "Since start (" + (window < 120 ? std::to_string(window) + " s)"
                                                                     : std::to_string(window / 60) + " min)");
    // Each name is both the key looked up in the two count objects and the row's data-count, so
    // the two columns of a row cannot show different counters.
    const struct {
        const char* name;
        const char* label;
    } rows[] = {
        {key::handedOut, "Handed out"}, {key::merged, "Joined the collection"}, {key::rejected, "Rejected"},
        {key::stale, "Stale"},          {key::expired, "Expired unanswered"},
    };
    std::string out = "<table id=\"tasks\"><thead><tr><th scope=\"col\">Tasks</th><th "
                      "scope=\"col\" class=\"n\">" +
                      recent + "</th><th scope=\"col\" class=\"n\">In all</th></tr></thead><tbody>";
    for (const auto& row : rows) {
        out += "<tr data-count=\"" + std::string(row.name) + "\"><th scope=\"row\">" + row.label +
               "</th><td class=\"n\">" + std::to_string(integer(hour, row.name)) + "</td><td class=\"n\">" +
               std::to_string(integer(all, row.name)) + "</td></tr>";
    }
    return out + "</tbody></table>";
}

std::string creditTable(const json& credit) {
    const std::int64_t page = integer(credit, key::page);
    const std::int64_t pages = integer(credit, key::pages);
    std::string out = "<table id=\"credit\"><caption>" + std::to_string(integer(credit, key::accounts)) +
                      " accounts, page " + std::to_string(page) + " of " + std::to_string(pages) +
                      "</caption><thead><tr><th scope=\"col\" class=\"n\">Rank</th><th "
                      "scope=\"col\">Account</th><th scope=\"col\" class=\"n\">Units</th><th "
                      "scope=\"col\">Signed records</th></tr></thead><tbody>";
    for (const auto& row : list(credit, key::rows)) {
        const std::string account = StatusPage::escape(text(row, key::accountId));
        out += "<tr><td class=\"n\">" + std::to_string(integer(row, key::rank)) + "</td><td><code>" +
               account + "</code></td><td class=\"n\">" + std::to_string(integer(row, key::units)) +
               "</td><td><a href=\"" + StatusPage::escape(text(row, key::records)) + "\">records of " +
               account + "</a></td></tr>";
    }
    if (list(credit, key::rows).empty())
        out += "<tr><td colspan=\"4\">No credit on this page.</td></tr>";
    out += "</tbody></table><nav class=\"pages\" aria-label=\"Credit pages\">";
    // A page past the end still gets a way back: for page 50 of 3, the smaller of 50 and 4 less
    // one leads to page 3, the last one. Within the range it is simply the page before, so page 2
    // leads to page 1.
    if (page > 1)
        out += "<a rel=\"prev\" href=\"/?page=" + std::to_string(std::min(page, pages + 1) - 1) +
               "\">Higher credit</a>";
    if (page < pages)
        out += "<a rel=\"next\" href=\"/?page=" + std::to_string(page + 1) + "\">Lower credit</a>";
    return out + "</nav>";
}

} // namespace

std::string StatusPage::escape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    // One pass over the raw text, so the ampersand of a replacement is not itself replaced. Both
    // kinds of quotation mark are covered, which lets the result stand in attribute values as well
    // as between tags. It must be applied once only: escaping twice would show the replacements to
    // the reader.
    for (const char c : raw) {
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
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

const std::string& StatusPage::contentSecurityPolicy() {
    // Built on the first call and kept, as the style sheet is a constant. The last three
    // directives are named because default-src does not cover them.
    static const std::string policy = [] {
        // The policy wants the digest's bytes in base64, not its hexadecimal text: 64 hex digits
        // become 32 bytes and then 44 characters.
        const auto digest = protocol::coordinator::fromHex(protocol::sha256Hex(styleSheet).value_or(""));
        return "default-src 'none'; style-src 'sha256-" +
               protocol::coordinator::base64Encode(digest.value_or("")) +
               "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    }();
    return policy;
}

namespace {

/// What the page shows before the kinds.
std::string opening(const json& stats) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>The shared effort</title><style>";
    // Nothing may be added between the style tags, not even a line break: the browser hashes
    // exactly what stands there, and the policy's hash is taken over styleSheet alone. With any
    // difference the page would lose its style.
    out += styleSheet;
    out += "</style></head><body><main><h1>The shared effort</h1><p class=\"lede\">Shared collection at "
           "revision " +
           std::to_string(integer(stats, key::revision)) + " · figures of " +
           utc(integer(stats, key::generatedAt)) + " UTC · the same as JSON at <a href=\"" +
           std::string(protocol::coordinator::route::stats) + "\">" + protocol::coordinator::route::stats +
           "</a></p>";
    return out;
}

/// The kinds and their learning curves: the costly part, which changes only with a checkpoint.
std::string kindsPart(const json& kinds) {
    // Depends on nothing but the kinds, which lets render keep the finished text between requests.
    // A figure that changes with time or with the page asked for belongs in opening or closing, or
    // it would go stale here.
    std::string out =
        "<section aria-labelledby=\"kinds-heading\"><h2 id=\"kinds-heading\">What the collection knows</h2>" +
        std::string("<div class=\"scroll\">") + kindsTable(kinds) + "</div>" +
        "<p class=\"note\">Sealed-test accuracy is the share of a kind's sealed test examples that its "
        "checkpoint answers right: no task trains on them and no decision of the coordinator reads them. "
        "Validation accuracy is measured on the examples by which the coordinator decides what joins the "
        "collection. A kind is done when its collection has stopped improving on them; it then gets no more "
        "tasks.</p></section>";
    // The two charts need different ids, because each builds the ids of its title and description
    // from its own, and aria-labelledby finds them by these.
    out +=
        "<section aria-labelledby=\"curves-heading\"><h2 id=\"curves-heading\">Learning curves</h2>"
        "<div class=\"curves\"><figure>" +
        chart(kinds, wallTime, "chart-time", "Sealed-test accuracy over wall time") +
        "<figcaption>Over wall time.</figcaption></figure><figure>" +
        chart(kinds, workDone, "chart-work", "Sealed-test accuracy over work done") +
        "<figcaption>Over work done: the tasks handed out up to the one whose result made each "
        "checkpoint.</figcaption></figure></div><div class=\"figures\" aria-label=\"The charts' figures\">";
    // Each table scrolls in a box of its own, which the keyboard can reach.
    for (std::size_t k = 0; k < kinds.size(); ++k)
        out += "<div tabindex=\"0\">" + seriesTable(kinds[k], k) + "</div>";
    return out + "</div></section>";
}

/// The work and the credit, to the page's end.
std::string closing(const json& stats) {
    // Ends the main, body and html elements that opening leaves open, so the parts only make a
    // valid page when joined in the order opening, kinds, closing.
    std::string out =
        "<section aria-labelledby=\"work-heading\"><h2 id=\"work-heading\">The work</h2>" +
        std::string("<div class=\"scroll\">") + tasksTable(member(stats, key::tasks)) + "</div>" +
        "<table id=\"pace\"><tbody><tr><th scope=\"row\">Workers seen in the last hour</th><td class=\"n\">" +
        std::to_string(integer(stats, key::workersLastHour)) +
        "</td></tr><tr><th scope=\"row\">Runs a second, over the last minute</th><td class=\"n\">" +
        format("%.2f", real(stats, key::runsPerSecond)) + "</td></tr></tbody></table>" +
        "<p class=\"note\">Counted by this coordinator since " + utc(integer(stats, key::since)) +
        " UTC; the totals in all include what its store held then.</p></section>";
    out += "<section aria-labelledby=\"credit-heading\"><h2 id=\"credit-heading\">Credit</h2><p "
           "class=\"note\">Account IDs and issuance records are public. Each account's records are signed by "
           "this coordinator.</p>" +
           std::string("<div class=\"scroll\">") + creditTable(member(stats, key::credit)) +
           "</div></section>";
    return out + "</main></body></html>\n";
}

} // namespace

std::string StatusPage::render(const json& stats) {
    // Draws all parts anew from the figures given and touches neither the lock nor the kept kinds.
    return opening(stats) + kindsPart(list(stats, key::kinds)) + closing(stats);
}

std::string StatusPage::render(EffortStats& stats, std::int64_t now, std::int64_t page) {
    // Read first: a checkpoint that comes meanwhile only makes the next request draw the kinds again.
    const std::uint64_t version = stats.kindsVersion();
    // The lock guards drawnVersion_ and drawnKinds_, which belong together. It is released before
    // the snapshot and the drawing, so a slow request does not hold up others; two requests may
    // then draw the same version at once, and the later one overwrites with its own.
    std::unique_lock guard(lock_);
    if (drawnVersion_ != version) {
        guard.unlock();
        const auto figures = stats.snapshot(now, page);
        std::string kinds = kindsPart(list(figures, key::kinds));
        guard.lock();
        // Stored under the version read at the start, not the one in force now. If a checkpoint
        // came in between, the next request finds the numbers different and draws again; storing
        // the newer number could keep an old drawing in use.
        drawnVersion_ = version;
        // A copy is kept, because this request still needs its own text after the lock is
        // released.
        drawnKinds_ = kinds;
        guard.unlock();
        return opening(figures) + kinds + closing(figures);
    }
    // Copied under the lock, since another request may replace the kept text as soon as it is
    // released.
    std::string kinds = drawnKinds_;
    guard.unlock();
    // The kinds are not read from this snapshot, as their text is at hand; it supplies only the
    // figures for opening and closing, which are drawn afresh on each request.
    const auto figures = stats.snapshot(now, page, false);
    return opening(figures) + kinds + closing(figures);
}

} // namespace oskel::coordinator
