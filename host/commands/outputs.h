// What the commands write besides their lines: the outputs checked before a run starts,
// pictures written, and how a run ended told.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "host/panel/session.h"
#include "host/render/image.h"

namespace gaugehost {

// What a command printed must have reached its reader (not a closed or full standard output)
// before the command can say how the run ended.
void check_output(std::ostream& out);
// The exit status of a run: 0, or 1 with the summary of the violations on standard error.
int report_violations(const Session& s, std::ostream& out, std::ostream& err);
// An output file the run will write, checked before the run starts: a name, a place that
// exists, and one this process can write (tried, and left as it was found).
void check_output_file(const std::string& path, const char* option);
// The files a command reads and writes, each with the option (or word) that names it: no two
// may be one file, or the last output written would be all that is left of them, and an
// output on an input would destroy it. Checked before anything is read or written.
void check_distinct_files(const std::vector<std::pair<std::string, std::string>>& files);
// The folder for `run --png-dir`, made if it does not exist yet, and tried with a file.
void prepare_output_dir(const std::string& dir);
// Writes a picture; a failure (a full disk, a device that refuses) is bad output, exit 2.
void write_picture(const std::string& path, const render::Image& picture);
// A picture of the gauge after a frame, with its mouse areas over it when asked for.
render::Image picture_of(const Session& s, const std::vector<ElementResult>& frame, int scale,
                         bool areas);
// A note on standard error where --wav-out was given and the module played nothing: no file
// is written then, rather than a silent, empty one.
void note_nothing_played(Session& s, const HostOptions& options, std::ostream& err);

} // namespace gaugehost
