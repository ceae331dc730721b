#include "app/run_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

#include "output/atomic_file.h"

namespace sim {
namespace {

struct NamedFile {
    std::string option;  // "--stats", "--shot", ...
    std::string path;
    bool output;
    // Written only if an expectation fails: not checked for being writable,
    // and the one file of several expectations of one picture.
    bool on_failure = false;
};

// What makes two names one file. Nullopt for streams (devices, pipes), which
// are never the same "file" twice.
using Identity = std::tuple<dev_t, ino_t, std::string>;

std::optional<Identity> identity(const std::string& path) {
    if (path == kStandardStream) return std::nullopt;  // standard input or output: a stream
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
        return Identity{st.st_dev, st.st_ino, ""};
    }
    // Not made yet: its folder and its name.
    const std::filesystem::path p(path);
    const std::string folder = p.parent_path().empty() ? "." : p.parent_path().string();
    if (::stat(folder.c_str(), &st) != 0) return Identity{0, 0, path};
    return Identity{st.st_dev, st.st_ino, p.filename().string()};
}

std::vector<NamedFile> files_of(const RunOptions& options, const std::string& elf) {
    std::vector<NamedFile> files;
    if (!elf.empty()) files.push_back({"--elf", elf, false});
    if (options.script) files.push_back({"--script", *options.script, false});
    for (const auto& [option, spec] : {std::pair{"--mic", &options.mic_spec}, std::pair{"--wave", &options.wave_spec}})
        if (spec->rfind("wav:", 0) == 0) files.push_back({option, spec->substr(4), false});
    for (const Shot& shot : options.shots)
        if (shot.format != ShotFormat::Terminal) files.push_back({"--shot", shot.path, true});
    for (const auto& [option, path] : {std::pair{"--png", &options.png}, std::pair{"--pbm", &options.pbm},
                                        std::pair{"--vcd", &options.vcd}, std::pair{"--stats", &options.stats},
                                        std::pair{"--profile", &options.profile}})
        if (*path) files.push_back({option, **path, true});
    if (options.gtkw && options.vcd) files.push_back({"--gtkw", gtkw_path(*options.vcd), true});
    // A scenario's expected pictures are read (or, with --update, written);
    // a failed expectation writes the glass beside its picture.
    std::vector<std::string> pictures;
    for (const Expectation& x : options.expectations) {
        if (x.kind == Expectation::Kind::Stats) continue;
        if (std::find(pictures.begin(), pictures.end(), x.path) != pictures.end()) continue;
        pictures.push_back(x.path);
        const std::string where = x.origin.where() + ": expect";
        files.push_back({where, x.path, options.update});
        if (!options.update) {
            for (const char* suffix : {".pbm", ".png"}) files.push_back({where, actual_stem(x.path) + suffix, true, true});
        }
    }
    return files;
}

// Standard output takes one output: the terminal's pictures (shots to -,
// --term, live mode's glass) or one file named -.
bool one_on_standard_output(const RunOptions& options, const std::vector<NamedFile>& files, std::string& error) {
    std::vector<std::string> users;
    if (options.live) users.push_back("--live");
    const bool terminal_shot = std::any_of(options.shots.begin(), options.shots.end(),
                                           [](const Shot& s) { return s.format == ShotFormat::Terminal; });
    if (options.term || terminal_shot) users.push_back(options.term ? "--term" : "--shot TIME:-");
    for (const NamedFile& f : files)
        if (f.output && f.path == kStandardStream) users.push_back(f.option + " -");
    if (users.size() <= 1) return true;
    error = users[0] + " and " + users[1] + " would both write to standard output: give one of them a file";
    return false;
}

}  // namespace

std::string actual_stem(const std::string& expected) {
    const size_t dot = expected.rfind('.');
    const size_t slash = expected.rfind('/');
    const bool has_suffix = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_suffix ? expected.substr(0, dot) : expected) + ".actual";
}

bool check_run_files(const RunOptions& options, const std::string& elf, std::string& error) {
    const std::vector<NamedFile> files = files_of(options, elf);
    if (!one_on_standard_output(options, files, error)) return false;
    std::vector<std::optional<Identity>> ids;
    for (const NamedFile& f : files) ids.push_back(identity(f.path));
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i].output) continue;
        if (!files[i].on_failure && !check_output_path(files[i].path, error)) return false;
        for (size_t j = 0; j < files.size(); ++j) {
            if (j == i || (files[j].output && j > i) || !ids[i] || ids[i] != ids[j]) continue;
            error = files[i].option + " '" + files[i].path + "' is the same file as " + files[j].option + " '" +
                    files[j].path + "'";
            return false;
        }
    }
    return true;
}

}  // namespace sim
