// A temporary directory and a logger tree cleaned of handlers afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "halq/log/log.h"

namespace testutil {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "lumo_test_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The message part of a formatted line: what follows "<name> - <LEVEL> - ".
inline std::string message_of(const std::string& line) {
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        pos = line.find(" - ", pos);
        if (pos == std::string::npos) return line;
        pos += 3;
    }
    return line.substr(pos);
}

// Removes and closes every handler of the named loggers and resets their
// level and propagation, so tests do not leak into each other.
inline void reset_loggers(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        auto& l = halq::log::get_logger(n);
        for (auto& h : l.handlers()) {
            l.remove_handler(h);
            h->close();
        }
        l.set_level(halq::log::NOTSET);
        l.set_propagate(true);
    }
}

}  // namespace testutil
