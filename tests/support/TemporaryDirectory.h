#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

/// A directory of the test's own under /tmp, removed with everything in it afterwards.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        char pattern[] = "/tmp/vidsonde-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }

    /// Empty when the directory could not be made.
    const std::string& Path() const { return path; }
    std::string File(std::string_view name) const { return path + "/" + std::string(name); }

    /// Writes `text` as the whole of `name`; false when it could not.
    bool Write(std::string_view name, std::string_view text) const {
        std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
        return bool(out);
    }

private:
    std::string path;
};
