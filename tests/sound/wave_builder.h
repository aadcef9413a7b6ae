// Builds small RIFF images for the click player's tests, chunk by chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sound_test {

class WaveBuilder {
  public:
    explicit WaveBuilder(const char* form = "WAVE") { tag(form); }

    // A chunk with its body; an odd-length body is followed by its pad byte. The length
    // written may be set apart from the body's, to build lying images.
    WaveBuilder& chunk(const char* id, const std::vector<uint8_t>& body,
                       std::optional<uint32_t> declared = std::nullopt) {
        tag(id);
        u32(declared.value_or(static_cast<uint32_t>(body.size())));
        offsets_.push_back(8 + body_.size()); // "RIFF" and its size come first in the image
        body_.insert(body_.end(), body.begin(), body.end());
        if (body.size() % 2 != 0) {
            body_.push_back(0);
        }
        return *this;
    }

    // The image, its RIFF size the bytes after the first eight unless given.
    std::vector<uint8_t> image(std::optional<uint32_t> riff_size = std::nullopt) const {
        std::vector<uint8_t> out{'R', 'I', 'F', 'F'};
        const uint32_t size = riff_size.value_or(static_cast<uint32_t>(body_.size() + 4));
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(size >> (8 * i)));
        }
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

    // Offset in the image of the n-th chunk's body.
    size_t body_offset(size_t n) const { return offsets_.at(n); }

  private:
    void tag(const char* four) {
        for (int i = 0; i < 4; ++i) {
            body_.push_back(static_cast<uint8_t>(four[i]));
        }
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            body_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }

    std::vector<uint8_t> body_;
    std::vector<size_t> offsets_;
};

// Mono 8-bit PCM at 22050 Hz, with the two bytes of its extra-size field.
inline std::vector<uint8_t> click_format() {
    return {1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x22, 0x56, 0, 0, 1, 0, 8, 0, 0x11, 0x02};
}

inline std::vector<uint8_t> click_samples() {
    return {0x82, 0xa0, 0xc4, 0xb0, 0x70, 0x2f, 0x34, 0x9b, 0x84,
            0x90, 0xd0, 0xb9, 0x86, 0x58, 0x54, 0x54, 0x5e};
}

// The module's "KLICK": format, a "fact" chunk, then the 17 samples and a pad byte.
inline WaveBuilder klick_builder() {
    WaveBuilder w;
    w.chunk("fmt ", click_format()).chunk("fact", {17, 0, 0, 0}).chunk("data", click_samples());
    return w;
}

inline std::vector<uint8_t> klick_image() {
    return klick_builder().image();
}

} // namespace sound_test
