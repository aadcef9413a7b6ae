// gaugeart OUTDIR: writes OUTDIR/<module>/<resource id>.bmp for every bitmap of every module
// and OUTDIR/ostrel/KLICK.wav.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gaugeart/pictures.h"
#include "gaugeart/wave.h"

namespace {
// create_directories throws on failure, which main() catches; a false return means the stream
// failed to open or write.
bool write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}
} // namespace

// Returns 2 on bad usage, 1 on the first failed write or any exception, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gaugeart OUTDIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    try {
        for (const auto& art : gaugeart::all_artwork()) {
            // For example, OUTDIR/quarn.dial1/4096.bmp.
            const auto path = out / art.gauge / (std::to_string(art.resource_id) + ".bmp");
            if (!write_file(path, gaugeart::bmp_bytes(art.draw()))) {
                std::fprintf(stderr, "gaugeart: cannot write %s\n", path.c_str());
                return 1;
            }
        }
        if (!write_file(out / "ostrel" / "KLICK.wav", gaugeart::klick_wave())) {
            std::fprintf(stderr, "gaugeart: cannot write the click\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gaugeart: %s\n", e.what());
        return 1;
    }
    return 0;
}
