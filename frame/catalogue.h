// A fixed waypoint catalogue: three parallel constant arrays, indexed 0 to N-1.
#pragma once

#include <cstdint>

// Names are exactly Width characters, space padded, with no terminator inside the width.
template <int N, int Width> struct WaypointCatalogue {
    int32_t latitudes[N];
    int32_t longitudes[N];
    char names[N][Width];
};

// Reached only while building a catalogue whose name is not exactly its width: compilation
// stops there.
void catalogue_name_is_not_exactly_its_width();

// Builds a catalogue at compile time from name literals of exactly Width characters (a
// literal that long does not fit a char[Width] directly: its NUL is dropped here).
template <int N, int Width>
consteval WaypointCatalogue<N, Width> make_catalogue(const int32_t (&latitudes)[N],
                                                     const int32_t (&longitudes)[N],
                                                     const char* const (&names)[N]) {
    WaypointCatalogue<N, Width> catalogue{};
    for (int i = 0; i < N; ++i) {
        catalogue.latitudes[i] = latitudes[i];
        catalogue.longitudes[i] = longitudes[i];
        for (int c = 0; c < Width; ++c) {
            if (names[i][c] == '\0') {
                catalogue_name_is_not_exactly_its_width();
            }
            catalogue.names[i][c] = names[i][c];
        }
        if (names[i][Width] != '\0') {
            catalogue_name_is_not_exactly_its_width();
        }
    }
    return catalogue;
}
