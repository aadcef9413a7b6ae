// Fields of a structure as they lie in guest memory or in a module file: little-endian, of
// a fixed width, with no alignment requirement, whatever the host's own pointer size. The
// host copies the bytes into a view built of these and reads its fields; it never casts
// guest bytes to a struct of its own, whose pointers and padding differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gaugehost {

// A little-endian 16-bit field.
struct le16 {
    uint8_t b[2];
    uint16_t get() const { return uint16_t(b[0] | b[1] << 8); }
    static constexpr le16 of(uint16_t v) { return {{uint8_t(v), uint8_t(v >> 8)}}; }
    operator uint16_t() const { return get(); }
};
static_assert(sizeof(le16) == 2 && alignof(le16) == 1);

// A little-endian 32-bit field with no alignment requirement.
struct le32 {
    uint8_t b[4];
    uint32_t get() const {
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    int32_t s() const { return static_cast<int32_t>(get()); }
    static constexpr le32 of(uint32_t v) {
        return {{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
    }
    operator uint32_t() const { return get(); }
};
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);

// A little-endian IEEE double.
struct lef64 {
    uint8_t b[8];
    double get() const {
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) {
            bits = bits << 8 | b[i];
        }
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
};
static_assert(sizeof(lef64) == 8 && alignof(lef64) == 1);

struct lef32 {
    uint8_t b[4];
    float get() const {
        const uint32_t bits = le32{{b[0], b[1], b[2], b[3]}}.get();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
};

#define GH_AT(type, field, offset)                                                                 \
    static_assert(offsetof(type, field) == (offset), #type "." #field " must be at " #offset)

// Copies a view out of raw bytes; the caller has checked that they hold sizeof(View).
template <class View> View view_at(const void* bytes) {
    View v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

} // namespace gaugehost
