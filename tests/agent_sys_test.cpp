// The real-kernel back end's parsing of /proc/kallsyms lines (the addresses it hands to the
// binding commands).
#include <gtest/gtest.h>

#include "agent/sys.h"

namespace {

struct KallsymsCase {
    const char* line;
    const char* name;
    bool found;
    uint64_t addr;
};

TEST(AgentKallsyms, FindsOnlyTextSymbolsOfThatExactName) {
    const KallsymsCase cases[] = {
        {"0000000060312a40 T blk_mq_submit_bio", "blk_mq_submit_bio", true, 0x60312a40ull},
        {"ffffffff81234560 t __get_task_ioprio", "__get_task_ioprio", true, 0xffffffff81234560ull},
        // a module's symbols carry the module name after the symbol
        {"ffffffffc0001000 t cow_request\t[qeldriver]", "cow_request", true, 0xffffffffc0001000ull},
        {"0000000060312a40 T blk_mq_submit_bio_x", "blk_mq_submit_bio", false, 0},
        {"0000000060312a40 T xblk_mq_submit_bio", "blk_mq_submit_bio", false, 0},
        {"0000000060312a40 D blk_mq_submit_bio", "blk_mq_submit_bio", false, 0},  // data, not code
        {"0000000060312a40 TT blk_mq_submit_bio", "blk_mq_submit_bio", false, 0},
        {"00000000603zz a40 T blk_mq_submit_bio", "blk_mq_submit_bio", false, 0},
        {"0000000060312a40", "blk_mq_submit_bio", false, 0},
        {"", "blk_mq_submit_bio", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t addr = 0;
        EXPECT_EQ(agent::kallsyms_line_address(c.line, c.name, &addr), c.found) << c.line;
        EXPECT_EQ(addr, c.addr) << c.line;
    }
}

}  // namespace
