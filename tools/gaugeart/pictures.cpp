#include "gaugeart/pictures.h"

#include <cmath>

namespace gaugeart {

namespace {
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kRed{200, 30, 30};
} // namespace

Picture dial_face() {
    Picture p(302, 302);
    for (int y = 0; y < 302; ++y) {
        for (int x = 0; x < 302; ++x) {
            const double r = std::hypot(x - 150.0, y - 150.0);
            if (r <= 150.0 && r > 136.0) {
                p.set(x, y, kRed);
            }
        }
    }
    return p;
}

Picture dial_needle() {
    Picture p(130, 21);
    for (int x = 13; x <= 129; ++x) {
        p.set(x, 10, kWhite);
    }
    p.fill_rect(8, 5, 18, 15, kWhite);
    p.set(0, 0, kBlack);
    return p;
}

const std::vector<Artwork>& all_artwork() {
    static const std::vector<Artwork> artwork{
        {"quarn.dial1", 4096, dial_face},
        {"quarn.dial1", 8192, dial_needle},
        {"ranvel", 4096, [] { return Picture(100, 100); }},
        {"ranvel", 12288, [] { return Picture(256, 256); }},
        {"ranvel", 8192,
         [] {
             Picture p(19, 3);
             p.fill_rect(0, 0, 18, 2, Rgb{206, 206, 206});
             return p;
         }},
        {"ranvel", 12291, [] { return Picture(43, 43); }},
        {"ostrel", 4096, [] { return Picture(139, 169); }},
        {"ostrel", 12288, [] { return Picture(129, 129); }},
        {"ostrel", 8192, [] { return Picture(5, 5); }},
        {"ostrel", 16384, [] { return Picture(129, 129); }},
        {"ostrel", 16387, [] { return Picture(2, 2); }},
    };
    return artwork;
}

} // namespace gaugeart
