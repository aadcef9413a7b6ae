#include <algorithm>
#include <cmath>
#include <cstdint>

#include "host/render/scene.h"
#include "host/render/text.h"

namespace gaugehost::render {

namespace {

constexpr double kPi = 3.14159265358979323846;

Rgb colorref(uint32_t c) {
    return Rgb{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
               static_cast<uint8_t>(c >> 16)};
}

// A displacement in whole pixels; values far off the gauge stay far off without overflow.
int pixels(double v) {
    return static_cast<int>(std::lround(std::clamp(v, -1e6, 1e6)));
}

// Positions come from 32-bit record fields and their sums: they are held in 64 bits, and
// only the part of a picture that lands on the canvas is visited.
void blit(Image& canvas, const Image& picture, int64_t left, int64_t top, bool transparent) {
    const int64_t x_from = std::max<int64_t>(0, -left);
    const int64_t x_to = std::min<int64_t>(picture.width(), int64_t{canvas.width()} - left);
    const int64_t y_from = std::max<int64_t>(0, -top);
    const int64_t y_to = std::min<int64_t>(picture.height(), int64_t{canvas.height()} - top);
    for (int64_t y = y_from; y < y_to; ++y) {
        for (int64_t x = x_from; x < x_to; ++x) {
            const Rgb c = picture.at(static_cast<int>(x), static_cast<int>(y));
            if (!(transparent && c.black())) {
                canvas.set(static_cast<int>(left + x), static_cast<int>(top + y), c);
            }
        }
    }
}

// How a turned picture is shrunk along its own x and y axes before it is turned.
struct Shrink {
    double x = 1.0, y = 1.0;
};

// Draws picture shrunk by `shrink` and turned clockwise by `degrees` about its point (px, py),
// with that point at canvas (cx, cy). Each canvas pixel takes the picture pixel it maps back
// onto, so the turned picture has no holes.
void blit_turned(Image& canvas, const Image& picture, double px, double py, double cx, double cy,
                 double degrees, Shrink shrink, bool transparent) {
    const auto usable = [](double k) { return k > 0.0 && std::isfinite(k); };
    if (!std::isfinite(degrees) || !std::isfinite(cx) || !std::isfinite(cy) || !usable(shrink.x) ||
        !usable(shrink.y)) {
        return;
    }
    const double a = degrees * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double reach = std::hypot(std::max(px, picture.width() - px) / shrink.x,
                                    std::max(py, picture.height() - py) / shrink.y) +
                         2.0;
    const double x_from = std::max(std::floor(cx - reach), 0.0);
    const double x_to = std::min(std::ceil(cx + reach), canvas.width() - 1.0);
    const double y_from = std::max(std::floor(cy - reach), 0.0);
    const double y_to = std::min(std::ceil(cy + reach), canvas.height() - 1.0);
    for (int y = static_cast<int>(y_from); y <= static_cast<int>(y_to); ++y) {
        for (int x = static_cast<int>(x_from); x <= static_cast<int>(x_to); ++x) {
            // Canvas offset from the pivot, turned back anticlockwise, in picture pixels.
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            const double sx = px + (dx * c + dy * s) * shrink.x;
            const double sy = py + (-dx * s + dy * c) * shrink.y;
            const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
            if (!picture.contains(ix, iy)) {
                continue;
            }
            const Rgb colour = picture.at(ix, iy);
            if (!(transparent && colour.black())) {
                canvas.set(x, y, colour);
            }
        }
    }
}

const Image* bitmap(const Scene& scene, int id) {
    const auto it = scene.bitmaps.find(id);
    return it == scene.bitmaps.end() ? nullptr : &it->second;
}

void draw(Image& canvas, const Scene& scene, const SceneElement& e) {
    const bool transparent = e.image_flags & IMAGE_TRANSPARENT;
    const Image* picture = bitmap(scene, e.resource_id);
    const int64_t left = int64_t{e.position_x} - e.offset_x;
    const int64_t top = int64_t{e.position_y} - e.offset_y;
    switch (e.type) {
    case ELEMENT_STATIC_IMAGE:
        if (picture) {
            blit(canvas, *picture, left, top, transparent);
        }
        break;
    case ELEMENT_NEEDLE:
        if (picture) {
            // The needle's bitmap points right, which is 90 degrees clockwise from up.
            const double direction = needle_direction(e.scale, e.position_x, e.position_y, e.value);
            blit_turned(canvas, *picture, e.offset_x + 0.5, e.offset_y + 0.5, e.position_x + 0.5,
                        e.position_y + 0.5, direction - 90.0, Shrink{}, transparent);
        }
        break;
    case ELEMENT_SLIDER:
        if (picture && std::isfinite(e.x_value * e.x_scale) &&
            std::isfinite(e.y_value * e.y_scale)) {
            blit(canvas, *picture, left + pixels(e.x_value * e.x_scale),
                 top + pixels(e.y_value * e.y_scale), transparent);
        }
        break;
    case ELEMENT_ICON:
        // Picture n is bitmap resource_id + n; one the module lacks draws nothing.
        if (std::isfinite(e.value) && e.value >= 0.0 && e.value < e.picture_count) {
            const int64_t id = int64_t{e.resource_id} + static_cast<int64_t>(e.value);
            const Image* p = id <= INT32_MAX ? bitmap(scene, static_cast<int>(id)) : nullptr;
            if (p != nullptr) {
                blit(canvas, *p, left, top, transparent);
            }
        }
        break;
    case ELEMENT_SPRITE:
        // Shrunk by its texture scale and turned about its centre, which stands at
        // position + offset, moved by its x and y values times their factors; the rotation
        // value times its factor is anticlockwise.
        if (picture) {
            blit_turned(canvas, *picture, picture->width() / 2.0, picture->height() / 2.0,
                        e.position_x + e.offset_x + e.x_value * e.x_scale,
                        e.position_y + e.offset_y + e.y_value * e.y_scale,
                        -e.rotation * e.rotation_scale,
                        Shrink{e.texture_scale_x, e.texture_scale_y}, transparent);
        }
        break;
    case ELEMENT_STRING:
        draw_text(canvas,
                  TextBox{e.position_x, e.position_y, e.box_width, e.box_height,
                          colorref(e.fore_colour), colorref(e.back_colour), e.font_name,
                          e.char_count, e.draw_text_flags},
                  e.text);
        break;
    default:
        break;
    }
}

void draw_tree(Image& canvas, const Scene& scene, const SceneElement& e) {
    if (!(e.image_flags & HIDDEN_BIT)) {
        draw(canvas, scene, e);
    }
    for (const auto& child : e.children) {
        draw_tree(canvas, scene, child);
    }
}

double direction_of(const ScalePoint& p, int pivot_x, int pivot_y) {
    return std::atan2(static_cast<double>(p.x) - pivot_x, static_cast<double>(pivot_y) - p.y) *
           180.0 / kPi;
}

} // namespace

double needle_direction(const std::vector<ScalePoint>& scale, int pivot_x, int pivot_y,
                        double value) {
    if (scale.empty()) {
        return 90.0;
    }
    // Directions unwrapped so that each row continues from the one before.
    std::vector<double> direction{direction_of(scale[0], pivot_x, pivot_y)};
    for (size_t i = 1; i < scale.size(); ++i) {
        double d = direction_of(scale[i], pivot_x, pivot_y);
        while (d - direction.back() > 180.0) {
            d -= 360.0;
        }
        while (d - direction.back() <= -180.0) {
            d += 360.0;
        }
        direction.push_back(d);
    }
    if (!(value > scale.front().value)) { // at or below the first row, and NaN
        return direction.front();
    }
    for (size_t i = 1; i < scale.size(); ++i) {
        if (value <= scale[i].value) {
            const double span = scale[i].value - scale[i - 1].value;
            const double t = span > 0.0 ? (value - scale[i - 1].value) / span : 1.0;
            return direction[i - 1] + t * (direction[i] - direction[i - 1]);
        }
    }
    return direction.back();
}

Image render_scene(const Scene& scene) {
    const Image* face = bitmap(scene, scene.root.resource_id);
    Image canvas = face ? Image(face->width(), face->height()) : Image(1, 1);
    draw_tree(canvas, scene, scene.root);
    return canvas;
}

} // namespace gaugehost::render
