#include "gaugeart/pictures.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace gaugeart {

namespace {

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// ---------------------------------------------------------------------------------------------
// Lettering: a 5 x 7 font, stretched to whatever cell a picture needs.

struct Glyph {
    char letter;
    std::array<uint8_t, 7> rows; // top row first; bit 4 is the leftmost column
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
};

const Glyph& glyph(char letter) {
    for (const auto& g : kFont) {
        if (g.letter == letter) {
            return g;
        }
    }
    // A picture asking for a letter the font lacks is a mistake in this file.
    throw std::invalid_argument(std::string("no glyph for '") + letter + "'");
}

int text_width(std::string_view text, int cell_w, int gap) {
    const int n = static_cast<int>(text.size());
    return n * cell_w + (n - 1) * gap;
}

// Each glyph fills a cell_w x cell_h box, sampled at the centres of the box's pixels, so that a
// cell that is not a whole multiple of 5 x 7 still keeps every stroke of the glyph.
void draw_text(Picture& p, int x, int y, std::string_view text, int cell_w, int cell_h, int gap,
               Rgb colour) {
    for (const char letter : text) {
        const Glyph& g = glyph(letter);
        for (int ty = 0; ty < cell_h; ++ty) {
            const int row = (2 * ty + 1) * 7 / (2 * cell_h);
            for (int tx = 0; tx < cell_w; ++tx) {
                const int column = (2 * tx + 1) * 5 / (2 * cell_w);
                if (g.rows[static_cast<size_t>(row)] & (0x10 >> column)) {
                    p.set(x + tx, y + ty, colour);
                }
            }
        }
        x += cell_w + gap;
    }
}

// The font at a whole scale, centred on a point.
void draw_text_centred(Picture& p, double cx, double cy, std::string_view text, int scale,
                       Rgb colour) {
    const int w = text_width(text, 5 * scale, scale);
    const int h = 7 * scale;
    const int x = static_cast<int>(std::lround(cx - (w - 1) / 2.0));
    const int y = static_cast<int>(std::lround(cy - (h - 1) / 2.0));
    draw_text(p, x, y, text, 5 * scale, h, scale, colour);
}

// ---------------------------------------------------------------------------------------------
// Shapes. Every test is made at the centre of a pixel, so a shape centred on a pixel is
// symmetrical about it.

void frame_rect(Picture& p, int x0, int y0, int x1, int y1, Rgb colour) {
    p.fill_rect(x0, y0, x1, y0, colour);
    p.fill_rect(x0, y1, x1, y1, colour);
    p.fill_rect(x0, y0, x0, y1, colour);
    p.fill_rect(x1, y0, x1, y1, colour);
}

// Pixels whose distance from (cx, cy), rounded to the nearest whole pixel, lies from inner to
// outer; an inner radius of 0 gives a disc. Rounding (rather than comparing squares directly)
// keeps the edge free of single-pixel nubs at the four compass points.
void fill_annulus(Picture& p, int cx, int cy, int inner, int outer, Rgb colour) {
    const int inner_sq4 = (2 * inner - 1) * (2 * inner - 1);
    const int outer_sq4 = (2 * outer + 1) * (2 * outer + 1);
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            const int d_sq4 = 4 * ((x - cx) * (x - cx) + (y - cy) * (y - cy));
            if ((inner == 0 || d_sq4 > inner_sq4) && d_sq4 < outer_sq4) {
                p.set(x, y, colour);
            }
        }
    }
}

void fill_disc(Picture& p, double cx, double cy, double radius, Rgb colour) {
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            if (std::hypot(x - cx, y - cy) <= radius) {
                p.set(x, y, colour);
            }
        }
    }
}

struct Point {
    double x, y;
};

double edge(Point a, Point b, Point c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Pixels inside or on the edges of a triangle, whichever way round its corners run.
void fill_triangle(Picture& p, Point a, Point b, Point c, Rgb colour) {
    const double area = edge(a, b, c);
    const double sign = area < 0 ? -1.0 : 1.0;
    constexpr double kOnEdge = -1e-9;
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            const Point q{double(x), double(y)};
            if (sign * edge(a, b, q) >= kOnEdge && sign * edge(b, c, q) >= kOnEdge &&
                sign * edge(c, a, q) >= kOnEdge) {
                p.set(x, y, colour);
            }
        }
    }
}

// Dial geometry: angles in degrees clockwise from straight up, y growing downwards.
constexpr double kPi = 3.14159265358979323846;

Point on_dial(Point centre, double degrees, double radius) {
    const double a = degrees * kPi / 180.0;
    return {centre.x + radius * std::sin(a), centre.y - radius * std::cos(a)};
}

// A straight bar along the ray at `degrees`, from radius r0 to r1, half_width to each side.
void fill_radial_bar(Picture& p, Point centre, double degrees, double r0, double r1,
                     double half_width, Rgb colour) {
    const double a = degrees * kPi / 180.0;
    const double ux = std::sin(a);
    const double uy = -std::cos(a);
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            const double dx = x - centre.x;
            const double dy = y - centre.y;
            const double along = dx * ux + dy * uy;
            const double across = dx * uy - dy * ux;
            if (along >= r0 && along <= r1 && std::fabs(across) <= half_width) {
                p.set(x, y, colour);
            }
        }
    }
}

// The part of an annulus between two directions, from_deg < to_deg.
void fill_sector(Picture& p, Point centre, double from_deg, double to_deg, double r0, double r1,
                 Rgb colour) {
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            const double dx = x - centre.x;
            const double dy = y - centre.y;
            const double r = std::hypot(dx, dy);
            double deg = std::atan2(dx, -dy) * 180.0 / kPi;
            if (deg < 0) {
                deg += 360.0;
            }
            if (r >= r0 && r <= r1 && deg >= from_deg && deg <= to_deg) {
                p.set(x, y, colour);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// quarn.dial1

constexpr Rgb kDialBlack{8, 8, 8}; // looks black but stays opaque where black shows through
constexpr Rgb kBezelRed{190, 24, 24};
constexpr Rgb kBezelShade{110, 10, 10};
constexpr Rgb kSectorRed{220, 0, 0};
constexpr Rgb kPegRed{255, 70, 60};
constexpr Rgb kScaleGreen{0, 200, 0};
constexpr Rgb kScrewGrey{160, 160, 160};
constexpr Rgb kScrewShade{90, 90, 90};

constexpr Point kDialCentre{150.0, 150.0};
constexpr int kBezelOuter = 150; // the whole dial, bezel included, lies within this radius
constexpr int kBezelInner = 135;
constexpr double kTickOuter = 133.0;
constexpr double kMajorTickInner = 117.0;
constexpr double kMinorTickInner = 124.0;
constexpr double kNumeralRadius = 97.0;

void draw_screw(Picture& p, int cx, int cy) {
    fill_annulus(p, cx, cy, 0, 10, kScrewShade);
    fill_annulus(p, cx, cy, 0, 8, kScrewGrey);
    // The slot, turned a little off the diagonal as real screws are.
    fill_radial_bar(p, {double(cx), double(cy)}, 60.0, -8.0, 8.0, 1.0, kScrewShade);
}

} // namespace

Picture dial_face() {
    Picture p(302, 302);
    const int c = 150;

    // Bezel and dial. Everything outside the bezel stays pure black, so that the panel shows
    // through the corners round the dial.
    fill_annulus(p, c, c, 0, kBezelOuter, kBezelShade);
    fill_annulus(p, c, c, 0, kBezelOuter - 2, kBezelRed);
    fill_annulus(p, c, c, 0, kBezelInner, kBezelShade);
    fill_annulus(p, c, c, 0, kBezelInner - 2, kDialBlack);

    for (const int x : {18, 283}) {
        for (const int y : {18, 283}) {
            draw_screw(p, x, y);
        }
    }

    // The red sector along the rim, and the triangle at its 12.
    fill_sector(p, kDialCentre, 112.0, 147.0, 119.0, kTickOuter, kSectorRed);
    const double twelve = 128.0;
    const Point apex = on_dial(kDialCentre, twelve, 118.0);
    const Point base_mid = on_dial(kDialCentre, twelve, 131.0);
    const double a = twelve * kPi / 180.0;
    const Point across{std::cos(a) * 6.0, std::sin(a) * 6.0};
    fill_triangle(p, apex, {base_mid.x + across.x, base_mid.y + across.y},
                  {base_mid.x - across.x, base_mid.y - across.y}, kWhite);

    // White ticks every 22.5 degrees, except along the red sector and in the gap before the
    // scale's left end; green half-way ticks along the bottom.
    for (int i = 0; i < 16; ++i) {
        const double deg = 22.5 * i;
        const bool in_sector = deg > 110.0 && deg < 150.0;
        const bool in_gap = deg > 230.0 && deg < 270.0;
        if (!in_sector && !in_gap) {
            fill_radial_bar(p, kDialCentre, deg, kMajorTickInner, kTickOuter, 2.0, kWhite);
        }
    }
    for (const double deg : {168.75, 191.25, 213.75}) {
        fill_radial_bar(p, kDialCentre, deg, kMinorTickInner, kTickOuter, 2.0, kScaleGreen);
    }

    // Numerals. The left 4 means minus 4; the dial shows it without a sign.
    struct Numeral {
        const char* text;
        double deg;
        Rgb colour;
    };
    constexpr Numeral numerals[] = {
        {"0", 0.0, kWhite},         {"4", 45.0, kWhite},        {"8", 90.0, kWhite},
        {"12", twelve, kWhite},     {"16", 157.5, kScaleGreen}, {"20", 191.25, kScaleGreen},
        {"24", 225.0, kScaleGreen}, {"4", 315.0, kWhite},
    };
    for (const auto& n : numerals) {
        const Point at = on_dial(kDialCentre, n.deg, kNumeralRadius);
        draw_text_centred(p, at.x, at.y, n.text, 3, n.colour);
    }

    // The stop peg on the bezel, anticlockwise beyond the left 4.
    const Point peg = on_dial(kDialCentre, 302.0, 142.0);
    fill_disc(p, peg.x, peg.y, 5.5, kBezelShade);
    fill_disc(p, peg.x, peg.y, 4.5, kPegRed);

    draw_text_centred(p, kDialCentre.x, 100.0, "BOOST", 3, kWhite);
    return p;
}

Picture dial_needle() {
    Picture p(130, 21);
    constexpr int kPivotX = 13;
    constexpr int kAxis = 10;
    constexpr int kTipX = 129;

    // Half the blade's width at each column: it tapers from the hub, widens again into a
    // lozenge between 73 and 98 and runs out to a single-pixel tip.
    const auto half_width = [](int x) {
        const auto lerp = [](int x0, double h0, int x1, double h1, int at) {
            return h0 + (h1 - h0) * (at - x0) / double(x1 - x0);
        };
        if (x < kPivotX) {
            return -1.0;
        }
        if (x <= 73) {
            return lerp(kPivotX, 3.0, 73, 1.5, x);
        }
        if (x <= 86) {
            return lerp(73, 1.5, 86, 3.5, x);
        }
        if (x <= 98) {
            return lerp(86, 3.5, 98, 1.5, x);
        }
        return lerp(98, 1.5, kTipX, 0.0, x);
    };
    for (int x = 0; x <= kTipX; ++x) {
        const double h = half_width(x) + 1e-9;
        for (int y = 0; y < p.height(); ++y) {
            const int dy = y - kAxis;
            const int dx = x - kPivotX;
            if (std::abs(dy) <= h || dx * dx + dy * dy <= 90) {
                p.set(x, y, kWhite);
            }
        }
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// ranvel

namespace {
constexpr Rgb kPointerGrey{203, 203, 203};
constexpr Rgb kBarGrey{206, 206, 206};

// A triangle pointing left or right inside a frame, in the row of controls (rows 82 to 94).
void framed_arrow(Picture& p, int x0, int x1, bool points_left) {
    constexpr int kTop = 82;
    constexpr int kBottom = 94;
    constexpr int kMid = (kTop + kBottom) / 2;
    frame_rect(p, x0, kTop, x1, kBottom, kWhite);
    const double tip = points_left ? x0 + 2 : x1 - 2;
    const double base = points_left ? x1 - 2 : x0 + 2;
    fill_triangle(p, {tip, kMid}, {base, kMid - 4.0}, {base, kMid + 4.0}, kWhite);
}
} // namespace

Picture ranvel_face() {
    Picture p(100, 100);
    // PWR in its frame.
    frame_rect(p, 0, 82, 20, 94, kWhite);
    draw_text(p, 2, 85, "PWR", 5, 7, 1, kWhite);
    // The legend fills x 24 to 61 and the whole height of the row: glyphs stretched to 10 x 13.
    draw_text(p, 24, 82, "NAV", 10, 13, 4, kWhite);
    framed_arrow(p, 66, 75, true);
    framed_arrow(p, 82, 91, false);
    return p;
}

Picture ranvel_pointer() {
    Picture p(256, 256);
    // The shaft, 10 pixels wide, from just above the centre row up to row 64.
    p.fill_rect(121, 64, 130, 127, kPointerGrey);
    // The point: one pixel narrower on each side every two rows, ending 2 pixels wide.
    for (int step = 1; step <= 4; ++step) {
        const int bottom = 64 - 2 * step + 1;
        p.fill_rect(121 + step, bottom - 1, 130 - step, bottom, kPointerGrey);
    }
    return p;
}

Picture ranvel_bar() {
    Picture p(19, 3);
    p.fill_rect(0, 0, 18, 2, kBarGrey);
    return p;
}

Picture ranvel_ring() {
    Picture p(43, 43);
    fill_annulus(p, 21, 21, 18, 20, kPointerGrey);
    p.fill_rect(20, 4, 22, 9, kPointerGrey); // the mark, inward from the top of the ring
    return p;
}

// ---------------------------------------------------------------------------------------------
// ostrel

namespace {
constexpr Rgb kFrameGrey{128, 128, 128};
constexpr Rgb kBorderGrey{64, 64, 64};
constexpr Rgb kButtonGrey{192, 192, 192};
constexpr Rgb kOlive{112, 112, 0};
constexpr Rgb kMapGreen{50, 210, 50};
constexpr Rgb kNearBlack{8, 8, 8};
constexpr Rgb kSymbolGrey{195, 195, 195};
constexpr Rgb kMarkerGreen{0, 255, 0};

// A raised button: light grey with a darker edge along its right and bottom sides.
void button(Picture& p, int x0, int y0, int x1, int y1) {
    p.fill_rect(x0, y0, x1, y1, kButtonGrey);
    p.fill_rect(x0 + 1, y1, x1, y1, kBorderGrey);
    p.fill_rect(x1, y0 + 1, x1, y1, kBorderGrey);
}

Picture map(Rgb ground, Rgb lines, Rgb symbol) {
    Picture p(129, 129);
    constexpr int kColumn = 65; // the aircraft's track line and the symbol's column
    constexpr int kRow = 62;    // the line across, and the wings
    p.fill_rect(0, 0, 128, 128, ground);
    p.fill_rect(kColumn, 0, kColumn, 128, lines);
    p.fill_rect(0, kRow, 128, kRow, lines);
    p.fill_rect(kColumn, 59, kColumn, 68, symbol); // fuselage, nose up
    p.fill_rect(61, kRow, 69, kRow, symbol);       // wings
    p.fill_rect(63, 66, 67, 66, symbol);           // tail
    return p;
}
} // namespace

Picture ostrel_face() {
    Picture p(139, 169);
    p.fill_rect(0, 0, 138, 168, kFrameGrey);
    // The map window in its border.
    p.fill_rect(3, 3, 135, 135, kBorderGrey);
    p.fill_rect(5, 5, 133, 133, kBlack);
    // The text strip for the name and range.
    p.fill_rect(5, 137, 133, 153, kBlack);

    // The power button.
    button(p, 4, 155, 24, 166);
    draw_text(p, 6, 158, "PWR", 5, 7, 1, kBlack);
    // A small emblem between the buttons.
    fill_triangle(p, {47, 156}, {39, 161}, {47, 166}, kButtonGrey);
    fill_triangle(p, {47, 156}, {55, 161}, {47, 166}, kButtonGrey);
    fill_triangle(p, {47, 159}, {44, 161}, {47, 163}, kBorderGrey);
    fill_triangle(p, {47, 159}, {50, 161}, {47, 163}, kBorderGrey);
    // The waypoint button: WP between a left and a right arrow head, one for each half.
    button(p, 72, 155, 96, 166);
    draw_text(p, 79, 157, "WP", 5, 7, 1, kBlack);
    fill_triangle(p, {74, 160}, {77, 157}, {77, 163}, kBlack);
    fill_triangle(p, {94, 160}, {91, 157}, {91, 163}, kBlack);
    // The number window.
    p.fill_rect(103, 156, 133, 166, kBlack);
    return p;
}

Picture ostrel_lit_map() {
    return map(kOlive, kMapGreen, kWhite);
}

// Drawn over the lit map while the power is off; its ground is near-black rather than black so
// that none of it lets the lit map show through.
Picture ostrel_unlit_map() {
    return map(kNearBlack, kOlive, kSymbolGrey);
}

Picture ostrel_marker() {
    Picture p(5, 5);
    p.fill_rect(1, 0, 3, 0, kMarkerGreen);
    p.fill_rect(1, 4, 3, 4, kMarkerGreen);
    p.fill_rect(0, 1, 0, 3, kMarkerGreen);
    p.fill_rect(4, 1, 4, 3, kMarkerGreen);
    p.set(2, 2, kMarkerGreen);
    return p;
}

Picture ostrel_blank() {
    return Picture(2, 2);
}

const std::vector<Artwork>& all_artwork() {
    static const std::vector<Artwork> artwork{
        {"quarn.dial1", 4096, dial_face}, {"quarn.dial1", 8192, dial_needle},
        {"ranvel", 4096, ranvel_face},    {"ranvel", 12288, ranvel_pointer},
        {"ranvel", 8192, ranvel_bar},     {"ranvel", 12291, ranvel_ring},
        {"ostrel", 4096, ostrel_face},    {"ostrel", 12288, ostrel_lit_map},
        {"ostrel", 8192, ostrel_marker},  {"ostrel", 16384, ostrel_unlit_map},
        {"ostrel", 16387, ostrel_blank},
    };
    return artwork;
}

} // namespace gaugeart
