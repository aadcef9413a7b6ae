// An animated picture of a running gauge: lossless WebP frames, each shown for its own time.
#pragma once

#include <memory>
#include <string>

#include "host/render/image.h"

namespace gaugehost {

class Animation {
  public:
    Animation();
    ~Animation();
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    // Adds a picture shown for `milliseconds`. Every picture must have the first one's size.
    void add(const render::Image& picture, int milliseconds);
    size_t frames() const { return frames_; }
    // Encodes the frames and writes them to `path`; throws BadInput when it cannot be written.
    void write(const std::string& path);

  private:
    struct Encoder;
    std::unique_ptr<Encoder> encoder_;
    int width_ = 0, height_ = 0;
    int timestamp_ = 0;
    size_t frames_ = 0;
};

} // namespace gaugehost
