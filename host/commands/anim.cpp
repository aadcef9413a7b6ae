/*
 * Encodes a series of same-sized RGB pictures into a lossless animated WebP with libwebp's
 * animation encoder. The first call to add creates the encoder and fixes the width and height.
 * Each add stamps its frame with the running timestamp_ and then advances it by the frame's
 * duration, so a frame lasts until the next frame's timestamp. write closes the last frame with an
 * end timestamp, assembles the bytes and writes them to a file.
 */
#include "host/commands/anim.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <fstream>
#include <limits>

#include "host/base/errors.h"

namespace gaugehost {

// Keeps the libwebp encoder behind the header's forward declaration, so the header needs no
// libwebp include. The pointer stays null until the first picture, and the destructor deletes it
// only if it was made.
struct Animation::Encoder {
    WebPAnimEncoder* anim = nullptr;
    ~Encoder() {
        if (anim != nullptr) {
            WebPAnimEncoderDelete(anim);
        }
    }
};

Animation::Animation() : encoder_(std::make_unique<Encoder>()) {}
Animation::~Animation() = default;

void Animation::add(const render::Image& picture, int milliseconds) {
    if (encoder_->anim == nullptr) {
        width_ = picture.width();
        height_ = picture.height();
        WebPAnimEncoderOptions options;
        if (!WebPAnimEncoderOptionsInit(&options)) {
            throw std::runtime_error("libwebp: animation options do not match its version");
        }
        // With allow_mixed off and config.lossless set below, no frame is switched to lossy
        // encoding.
        options.allow_mixed = 0;
        encoder_->anim = WebPAnimEncoderNew(width_, height_, &options);
        if (encoder_->anim == nullptr) {
            throw BadInput("cannot make an animation of " + std::to_string(width_) + " x " +
                           std::to_string(height_) + " pixels");
        }
    }
    // This runs after the first-picture branch, so the first picture always passes and each later
    // one must match its size.
    if (picture.width() != width_ || picture.height() != height_) {
        throw std::logic_error("an animation's pictures differ in size");
    }
    // Durations of zero or less are refused, as is any frame whose end time would overflow int.
    // For example, with timestamp_ at INT_MAX - 10, a 20 ms frame is rejected before anything is
    // added.
    if (milliseconds <= 0 || timestamp_ > std::numeric_limits<int>::max() - milliseconds) {
        throw BadInput("the animation is too long");
    }
    WebPConfig config;
    if (!WebPConfigInit(&config)) {
        throw std::runtime_error("libwebp: config does not match its version");
    }
    config.lossless = 1;
    config.quality = 50; // effort, for lossless: the same pixels at any setting
    config.method = 2;
    WebPPicture frame;
    if (!WebPPictureInit(&frame)) {
        throw std::runtime_error("libwebp: picture does not match its version");
    }
    frame.use_argb = 1;
    frame.width = width_;
    frame.height = height_;
    const auto& pixels = picture.pixels();
    static_assert(sizeof(render::Rgb) == 3);
    // The pixels are read as width_ * 3 bytes per row, rows back to back, starting at the first
    // pixel's r. That only holds while Rgb is three packed bytes, which the static_assert checks.
    const bool imported = WebPPictureImportRGB(&frame, &pixels.data()->r, width_ * 3) != 0;
    const bool added =
        imported && WebPAnimEncoderAdd(encoder_->anim, &frame, timestamp_, &config) != 0;
    // The picture is freed before any throw, so a failed import or add leaks nothing.
    WebPPictureFree(&frame);
    if (!added) {
        throw BadInput(std::string("cannot encode an animation frame: ") +
                       WebPAnimEncoderGetError(encoder_->anim));
    }
    // Only a frame that was added moves the clock and the count, so timestamp_ is always the next
    // frame's start.
    timestamp_ += milliseconds;
    ++frames_;
}

void Animation::write(const std::string& path) {
    // The encoder exists only after a first add, so a null encoder means no pictures were added.
    if (encoder_->anim == nullptr) {
        throw BadInput("an animation without pictures: " + path);
    }
    // A null picture at the end time closes the last frame's duration.
    if (!WebPAnimEncoderAdd(encoder_->anim, nullptr, timestamp_, nullptr)) {
        throw BadInput(std::string("cannot finish the animation: ") +
                       WebPAnimEncoderGetError(encoder_->anim));
    }
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder_->anim, &data)) {
        throw BadInput(std::string("cannot assemble the animation: ") +
                       WebPAnimEncoderGetError(encoder_->anim));
    }
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data.bytes), std::streamsize(data.size));
    // The encoded bytes are released before the stream's state is checked, so they are released
    // whether or not the write succeeds.
    WebPDataClear(&data);
    // Buffered bytes fail only when flushed: a full disk is found here, not ignored.
    file.close();
    if (file.fail()) {
        throw BadInput("cannot write " + path);
    }
}

} // namespace gaugehost
