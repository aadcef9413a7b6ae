/*
 * Records one row per frame of a run, three aircraft values followed by one cell per element
 * field, streams the rows to an optional CSV file and keeps a thinned copy for an optional plot.
 * The first frame given to add fixes the columns, and each later frame's cells are matched to them
 * in order. Kept rows are halved whenever they reach MAX_KEPT_ROWS, which doubles the stride
 * between kept frames so memory stays bounded. finish closes the CSV and reports a failed write;
 * plot picks which kept series to draw and renders them.
 */
#include "host/commands/trace.h"

#include <cmath>
#include <cstdlib>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/panel/records.h"
#include "host/render/overlay.h"
#include "host/script/flight.h"

namespace gaugehost {

namespace {

// Kept rows never reach this count: keep halves them as soon as they do.
constexpr size_t MAX_KEPT_ROWS = 8192;
// The three leading cells of every row, in the same order as the CSV header.
constexpr const char* AIRCRAFT[] = {"lat_deg", "lon_deg", "heading"};

// A text's number, where it reads as one after leading spaces ("  5.2", "   12 NM"); the
// plot draws a readout by it. NaN: none ("*****", "  ---", a name).
double text_number(const std::string& text) {
    // strtod skips leading spaces and stops at the first character that is not part of a number,
    // so "   12 NM" gives 12; non-finite readings such as "inf" are treated as no number.
    const char* begin = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(v)) {
        return NAN;
    }
    return v;
}

std::string csv_text(const std::string& text) {
    // Every text is quoted and inner quotes are doubled: a"b becomes "a""b".
    std::string out = "\"";
    for (const char c : printable(text)) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

std::string csv_number(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    char buf[32];
    // Seventeen significant digits are enough to read the same double back.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

double aircraft_value(const nlohmann::ordered_json& v) {
    // A missing or non-numeric aircraft value becomes NaN, written as "nan" and skipped by the
    // plot's range.
    return v.is_number() ? v.get<double>() : NAN;
}

} // namespace

Trace::Trace(const std::string& csv_path, bool plotting)
    : csv_path_(csv_path), plotting_(plotting) {
    // An empty path means no CSV; otherwise an existing file is truncated.
    if (!csv_path.empty()) {
        csv_.open(csv_path, std::ios::binary | std::ios::trunc);
        if (!csv_) {
            throw BadInput("cannot write " + csv_path);
        }
    }
}

void Trace::start(const std::vector<ElementResult>& frame) {
    for (const ElementResult& r : frame) {
        // Names look like "e3_<kind>.field"; each element contributes hidden first, then its
        // values in map order, then text only if the first frame had text.
        const std::string prefix = "e" + std::to_string(r.index) + "_" + element_kind_name(r.kind);
        columns_.push_back({prefix + ".hidden", r.index, "hidden"});
        for (const auto& [name, value] : r.values) {
            columns_.push_back({prefix + "." + name, r.index, name});
        }
        if (r.text) {
            columns_.push_back({prefix + ".text", r.index, "text"});
        }
    }
    if (csv_.is_open()) {
        csv_ << "frame,time_s,step,lat_deg,lon_deg,heading";
        for (const Column& c : columns_) {
            csv_ << "," << c.name;
        }
        csv_ << "\n";
    }
}

void Trace::add(size_t step, const std::map<uint32_t, double>& vars,
                const std::vector<ElementResult>& frame) {
    if (frames_ == 0) {
        start(frame);
    }
    // Time comes from the frame count, not the wall clock.
    const double time = double(frames_) / FRAMES_PER_SECOND;
    const auto aircraft = aircraft_json(vars);
    std::vector<double> numbers;
    numbers.reserve(3 + columns_.size());
    for (const char* key : AIRCRAFT) {
        numbers.push_back(aircraft_value(aircraft[key]));
    }
    if (csv_.is_open()) {
        csv_ << frames_ << "," << csv_number(time) << "," << step;
        for (const char* key : AIRCRAFT) {
            csv_ << "," << csv_number(aircraft_value(aircraft[key]));
        }
    }
    // The tree is the same every frame: each result falls in the columns of the first.
    size_t at = 0;
    for (const ElementResult& r : frame) {
        const auto put = [&](const std::string& cell, double number) {
            // A cell is written only when the next column belongs to this element, and at advances
            // only then; cells with no column from the first frame are dropped.
            if (at < columns_.size() && columns_[at].element == r.index) {
                if (csv_.is_open()) {
                    csv_ << "," << cell;
                }
                numbers.push_back(number);
                ++at;
            }
        };
        put(r.hidden ? "1" : "0", r.hidden ? 1 : 0);
        for (const auto& [name, value] : r.values) {
            put(csv_number(value), value);
        }
        if (r.text) {
            put(csv_text(*r.text), text_number(*r.text));
        }
    }
    if (csv_.is_open()) {
        csv_ << "\n";
    }
    // Only frames on the current stride are kept: after one halving, frames 0, 2, 4 and so on.
    if (plotting_ && frames_ % stride_ == 0) {
        times_.push_back(time);
        keep(numbers);
    }
    ++frames_;
}

void Trace::keep(const std::vector<double>& row) {
    rows_.push_back(row);
    if (rows_.size() < MAX_KEPT_ROWS) {
        return;
    }
    // Every other row goes, and from now on only every other frame is kept.
    size_t n = 0;
    // At 8192 rows (frames 0 to 8191), rows 0, 2, … 8190 stay, leaving 4096; with stride 2 the
    // next kept frame is 8192, so the spacing stays even.
    for (size_t i = 0; i < rows_.size(); i += 2, ++n) {
        rows_[n] = std::move(rows_[i]);
        times_[n] = times_[i];
    }
    rows_.resize(n);
    times_.resize(n);
    stride_ *= 2;
}

void Trace::finish() {
    if (!csv_.is_open()) {
        return;
    }
    // Closing flushes buffered output, so the fail check afterwards also catches errors that only
    // surface then.
    csv_.flush();
    csv_.close();
    if (csv_.fail()) {
        throw BadInput("cannot write " + csv_path_);
    }
}

Trace::Plot Trace::plot(const std::vector<std::string>& chosen) const {
    std::vector<render::Series> series;
    std::vector<std::string> names;
    const size_t width = 3 + columns_.size();
    for (size_t c = 0; c < width; ++c) {
        render::Series s{c < 3 ? AIRCRAFT[c] : columns_[c - 3].name, {}};
        names.push_back(s.name);
        double lo = INFINITY, hi = -INFINITY;
        for (const auto& row : rows_) {
            // A row shorter than the widest reads NaN for its missing cells.
            const double v = c < row.size() ? row[c] : NAN;
            s.values.push_back(v);
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        // Of all, only what moved is worth a panel, and no hidden flag; what was chosen is
        // drawn whatever it did.
        const bool flag = c >= 3 && columns_[c - 3].field == "hidden";
        const bool asked = std::find(chosen.begin(), chosen.end(), s.name) != chosen.end();
        // Left to itself, a series needs two different finite values to be drawn; constant,
        // all-NaN and hidden-flag series are dropped.
        if (asked || (chosen.empty() && lo < hi && !flag)) {
            series.push_back(std::move(s));
        }
    }
    // Every chosen name must be a real series; an unknown one throws with the full list of names.
    for (const std::string& name : chosen) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            std::string all;
            for (const std::string& n : names) {
                all += (all.empty() ? "" : ", ") + n;
            }
            throw BadInput("--plot-series: the run has no series \"" + printable(name) +
                           "\" (its series: " + all + ")");
        }
    }
    if (chosen.empty()) {
        // The gauge's own readings first, then where the aircraft was.
        std::stable_partition(series.begin(), series.end(),
                              [](const render::Series& s) { return s.name.rfind("e", 0) == 0; });
    } else {
        // Series are drawn in the order they were chosen.
        std::stable_sort(series.begin(), series.end(),
                         [&](const render::Series& a, const render::Series& b) {
                             return std::find(chosen.begin(), chosen.end(), a.name) <
                                    std::find(chosen.begin(), chosen.end(), b.name);
                         });
    }
    Plot out;
    // Nothing to draw: an empty Plot with no picture and nothing left out.
    if (series.empty()) {
        return out;
    }
    // Series past MAX_PANELS are listed as left out and named in a caption below the picture.
    for (size_t i = render::MAX_PANELS; i < series.size(); ++i) {
        out.left_out.push_back(series[i].name);
    }
    render::Image picture = render::plot_series(times_, series, "time (s)");
    if (!out.left_out.empty()) {
        std::string text = "left out, past " + std::to_string(render::MAX_PANELS) + " panels:";
        for (const std::string& name : out.left_out) {
            text += " " + name;
        }
        picture = render::caption_below(picture, text + " (choose with --plot-series)");
    }
    out.picture = std::move(picture);
    return out;
}

} // namespace gaugehost
