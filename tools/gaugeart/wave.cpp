#include "gaugeart/wave.h"

#include <array>

namespace gaugeart {

namespace {
class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void text(const char (&four)[5]) {
        for (int i = 0; i < 4; ++i) {
            out_.push_back(static_cast<uint8_t>(four[i]));
        }
    }
    void u16(uint32_t v) {
        out_.push_back(static_cast<uint8_t>(v));
        out_.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(v & 0xFFFFu);
        u16(v >> 16);
    }

  private:
    std::vector<uint8_t>& out_;
};

constexpr std::array<uint8_t, 17> kSamples{0x82, 0xa0, 0xc4, 0xb0, 0x70, 0x2f, 0x34, 0x9b, 0x84,
                                           0x90, 0xd0, 0xb9, 0x86, 0x58, 0x54, 0x54, 0x5e};
} // namespace

std::vector<uint8_t> klick_wave() {
    std::vector<uint8_t> out;
    out.reserve(76);
    Writer w(out);
    w.text("RIFF");
    w.u32(68);
    w.text("WAVE");
    w.text("fmt ");
    w.u32(18);
    w.u16(1);      // PCM
    w.u16(1);      // mono
    w.u32(22050);  // samples a second
    w.u32(22050);  // bytes a second
    w.u16(1);      // block alignment
    w.u16(8);      // bits a sample
    w.u16(0x0211); // extra-size field, bytes 0x11 0x02
    w.text("fact");
    w.u32(4);
    w.u32(kSamples.size());
    w.text("data");
    w.u32(kSamples.size());
    for (uint8_t s : kSamples) {
        out.push_back(s);
    }
    out.push_back(0); // pad: the odd-length data chunk ends on an even offset
    return out;
}

} // namespace gaugeart
