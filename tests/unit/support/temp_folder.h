// TempFolder: a folder of the test's own in the temporary folder, removed with all that it holds when the TempFolder
// goes, whether or not the test got to its end.

#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zova {

class TempFolder {
public:
    /// A folder named `prefix` and six characters that make it unique.
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = testing::TempDir() + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data())) {
            path_ = pattern;
        }
        EXPECT_FALSE(path_.empty()) << "no folder " << pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace zova
