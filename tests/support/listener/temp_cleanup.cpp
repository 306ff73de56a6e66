// Linked into every test program: after each test that passed (or was skipped), everything it made
// under the temporary folder goes, every path sim::temp_path handed out during the test and every
// file beside it whose name begins with one (a backing file's ".cow_qel" pieces, a backup folder's
// images). A failed test keeps its files for a look, and says where they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/files.h"

namespace {

void remove_made(const std::string& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(p);
    const std::string name = path.filename().string();
    fs::remove_all(path, ec);
    if (name.empty()) return;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string other = it->path().filename().string();
        if (other.size() > name.size() && other.compare(0, name.size(), name) == 0) {
            std::error_code ec2;
            fs::remove_all(it->path(), ec2);
        }
    }
}

class TempCleanup : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { sim::record_temp_paths(true); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        std::vector<std::string> made = sim::take_temp_paths();
        if (info.result() && info.result()->Failed()) {
            for (const std::string& p : made)
                if (std::filesystem::exists(p)) fprintf(stderr, "kept for the failed test: %s\n", p.c_str());
            return;
        }
        for (const std::string& p : made) remove_made(p);
    }
};

const bool g_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TempCleanup);
    return true;
}();

}  // namespace
