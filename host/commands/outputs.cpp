/*
 * Checks each output before a run: that it can be written, and that no two named files are one. It
 * also makes the folder for pictures, writes pictures, and turns a finished session into an exit
 * status. Each check that fails throws BadInput with one line saying why. Standard output is
 * flushed and checked before the violations decide the status.
 */
#include "host/commands/outputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/commands/picture.h"

namespace gaugehost {

void check_output(std::ostream& out) {
    // A flush that fails is handed to standard_output_failed before any exit status is chosen.
    if (!out.flush()) {
        standard_output_failed();
    }
}

int report_violations(const Session& s, std::ostream& out, std::ostream& err) {
    check_output(out);
    if (s.violations().empty()) {
        return 0;
    }
    err << printable(summary_line(s.violations())) << "\n";
    return 1;
}

void check_output_file(const std::string& path, const char* option) {
    if (path.empty()) {
        throw BadInput(std::string(option) + " needs a file name");
    }
    // "-" is standard output, which carries the command's own lines: not a file's place.
    if (path == "-") {
        throw BadInput(std::string(option) +
                       " takes a file name: standard output (-) carries the command's own lines");
    }
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    if (existed && std::filesystem::is_directory(path, ec)) {
        throw BadInput(std::string(option) + " " + path + " is a directory");
    }
    // Append mode tests that the file can be written without truncating one that exists; a file
    // this probe creates is removed again below, so the path is left as it was found.
    std::FILE* probe = std::fopen(path.c_str(), "ab");
    if (probe == nullptr) {
        throw BadInput("cannot write " + path + ": " + std::strerror(errno));
    }
    std::fclose(probe);
    if (!existed) {
        std::filesystem::remove(path, ec);
    }
}

void check_distinct_files(const std::vector<std::pair<std::string, std::string>>& files) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, const std::string*>> seen;
    for (const auto& [path, what] : files) {
        if (path.empty() || path == "-") {
            continue;
        }
        std::error_code ec;
        // weakly_canonical resolves links and ".." in the part of the path that exists, so
        // "a/../b" and "b" compare equal; where it fails, a lexical normal form is used instead.
        fs::path where = fs::weakly_canonical(fs::absolute(path, ec), ec);
        if (ec) {
            where = fs::absolute(path, ec).lexically_normal();
        }
        for (const auto& [other, other_what] : seen) {
            std::error_code same_ec;
            // equivalent catches hard links and other spellings of one existing file; its error,
            // for a path not yet created, is ignored, leaving the path comparison to decide.
            if (other == where || fs::equivalent(other, where, same_ec)) {
                throw BadInput(*other_what + " and " + what + " name the same file " + path);
            }
        }
        seen.emplace_back(where, &what);
    }
}

void prepare_output_dir(const std::string& dir) {
    if (dir.empty() || dir == "-") {
        throw BadInput("--png-dir needs a folder name");
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        throw BadInput("cannot make the folder " + dir +
                       (ec ? ": " + ec.message() : std::string(": a file is in the way")));
    }
    // The probe name goes through check_output_file, which creates and removes it, showing that
    // files can be written in the folder.
    check_output_file(dir + "/.gaugehost-probe", "--png-dir");
}

void write_picture(const std::string& path, const render::Image& picture) {
    try {
        render::write_png(path, picture);
    } catch (const std::runtime_error& e) {
        throw BadInput(e.what());
    }
}

render::Image picture_of(const Session& s, const std::vector<ElementResult>& frame, int scale,
                         bool areas) {
    render::Image picture = draw_gauge(s, frame, scale);
    return areas ? draw_areas(s, picture, scale) : picture;
}

void note_nothing_played(Session& s, const HostOptions& options, std::ostream& err) {
    if (!options.wav_out.empty() && !s.process().played_any()) {
        err << "gaugehost: note: the module played nothing, so no WAV was written to "
            << printable(options.wav_out) << "\n";
    }
}

} // namespace gaugehost
