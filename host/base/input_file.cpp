/*
 * A named file is checked for existence, kind and size through std::filesystem before it is
 * opened, so each refusal is a BadInput naming its cause. The stream reader has no size to ask
 * for, so it counts bytes as it reads.
 */
#include "host/base/input_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "host/base/errors.h"

namespace gaugehost {

std::vector<uint8_t> read_input_file(const std::string& path, const std::string& what,
                                     size_t limit) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        // The reason, as the system gives it: a missing file, a folder that cannot be read.
        const std::error_code why =
            ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
        throw BadInput("cannot open " + what + " " + path + ": " + why.message());
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw BadInput(what + " " + path + " is not a regular file");
    }
    // The size is asked for separately from the status, and its error also reaches the user as a
    // BadInput.
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        throw BadInput("cannot open " + what + " " + path + ": " + ec.message());
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > limit) {
        throw BadInput(what + " " + path + " is " + std::to_string(size) +
                       " bytes, more than the " + std::to_string(limit) + " allowed");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw BadInput("cannot open " + what + " " + path + ": " + std::strerror(errno));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // A file that shrinks between the size check and this read fails here as unreadable.
    if (!in.read(reinterpret_cast<char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()))) {
        throw BadInput("cannot read " + what + " " + path);
    }
    return bytes;
}

std::vector<uint8_t> read_input_stream(std::istream& in, const std::string& what, size_t limit) {
    std::vector<uint8_t> bytes;
    char chunk[4096];
    // The loop continues while a full chunk was read, or a short final chunk still delivered
    // bytes. The limit is tested once per chunk, so at most limit + 4096 bytes are held before the
    // refusal.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (bytes.size() > limit) {
            throw BadInput(what + " is more than the " + std::to_string(limit) + " bytes allowed");
        }
    }
    // Reaching the end sets failbit, which is expected; only badbit means the read itself failed.
    if (in.bad()) {
        throw BadInput("cannot read " + what);
    }
    return bytes;
}

} // namespace gaugehost
