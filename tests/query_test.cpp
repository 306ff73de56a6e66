// Query commands: session listings and count, the session of a device, a session's texts, the
// version and the queue dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/cow.h"
#include "driver/session.h"
#include "tests/support/qel_fixture.h"

namespace {

using qeltest::QelFixture;
using qeltest::E;
using qeltest::ERR;
using qeltest::I;
using qeltest::INFO;
using qeltest::WARN;


class QueryTest : public QelFixture {
protected:
    struct cow_session* find(int id) {
        down_write(&session_list_lock);
        struct cow_session* cs = get_cow_session_by_id(id);
        up_write(&session_list_lock);
        return cs;
    }
    get_string* text_query(unsigned int cmd, int id, long* rc) {
        auto* gs = agent_alloc<get_string>();
        gs->id = id;
        std::memset(gs->string, 'g', sizeof(gs->string));  // the agent's bytes are not echoed
        *rc = ioctl(cmd, gs);
        return gs;
    }
    // Read-only agent memory holding a copy of rec.
    template <class T>
    T* readonly_copy(const T& rec, size_t count = 1) {
        auto* p = static_cast<T*>(agent().map(sizeof(T) * count, false));
        for (size_t i = 0; i < count; i++)
            std::memcpy(&p[i], &rec, sizeof(T));
        return p;
    }
};

// True for n = 0.
bool all_bytes(const void* p, size_t n, unsigned char v) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != v)
            return false;
    return true;
}

TEST_F(QueryTest, WithoutSessions) {
    int* count = agent_alloc<int>();
    *count = 77;
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, count), 0);
    EXPECT_EQ(*count, 0);

    auto* list = agent_alloc<session_list>(QEL_GET_QL_LIST_ENTRIES);
    std::memset(list, 0xab, QEL_GET_QL_LIST_BYTES);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST, list), 0);
    EXPECT_TRUE(all_bytes(list, QEL_GET_QL_LIST_BYTES, 0xab));

    auto* slr = agent_alloc<session_list_request>();
    auto* arr = agent_alloc<session_list>(3);
    std::memset(arr, 0xab, 3 * sizeof(session_list));
    slr->size = 3;
    slr->sl = uaddr(arr);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), 0);
    EXPECT_TRUE(all_bytes(arr, 3 * sizeof(session_list), 0));
    slr->size = 0;
    slr->sl = 0;  // nothing is written for no entries
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), 0);

    long rc;
    for (unsigned int cmd : {QEL_IOCTL_GET_DEV_PATH, QEL_IOCTL_GET_BACKING_FILE}) {
        get_string* gs = text_query(cmd, 1, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(gs->string[0], '\0');
    }
    get_string* gs = text_query(QEL_IOCTL_GET_SESSION_ERROR, 1, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(gs->string, "NO ERROR");

    auto* req = agent_alloc<snap_shot_request>();
    req->major = 8;
    req->minor = 1;
    req->id = 55;
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_DEV, req), -1);
    EXPECT_EQ(req->id, 55);

    EXPECT_EQ(ioctl(QEL_IOCTL_LIST_LOCKS, 0ul), 0);
    // None of the above is an error worth a message.
    for (auto& l : kmodel::log_lines())
        EXPECT_NE(l.level, ERR) << l.text;
}

TEST_F(QueryTest, VersionWritesTheWholeRecord) {
    // Twice the room needed: bytes 32 to 63 must keep 0xff, which catches an answer longer than 32
    // bytes.
    auto* raw = agent_alloc<unsigned char>(64);
    std::memset(raw, 0xff, 64);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_VERSION, raw), 0);
    version_info v;
    std::memcpy(&v, raw, sizeof(v));
    EXPECT_EQ(v.major, 4u);
    EXPECT_EQ(v.minor, 6u);
    EXPECT_EQ(v.maint, 680u);
    EXPECT_EQ(v.build, 446u);
    EXPECT_TRUE(all_bytes(raw + 32, 32, 0xff));

    version_info zero{};
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_VERSION, readonly_copy(zero)), -1);
    EXPECT_TRUE(logged(ERR, E("Could not copy version info to user space.")));
}

// Starts three sessions and keeps their answers in list order, so answers_[i] belongs to session
// id i + 1.
class SessionsQueryTest : public QueryTest {
protected:
    void SetUp() override {
        QueryTest::SetUp();
        // A fatal assertion in the base SetUp merely returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure())
            return;
        disk_ = &make_mounted_disk(2);
        // Two sessions of partition 1, then one of partition 2.
        for (int part : {1, 1, 2}) {
            // Only the session of partition 2 tracks changes, which gives the mode comparison two
            // different values to tell apart.
            snap_shot_request* req = make_request(disk_->partition_dev(part),
                                                  QEL_MODE_USER_SPACE_FILE | (part == 2 ? QEL_MODE_TRACKING : 0));
            std::snprintf(req->device_path, sizeof(req->device_path), "/dev/sdq%d", part);
            ASSERT_EQ(start_session(req), 0) << log_dump();
            // The start answer comes back in the request itself, so it is copied after the start
            // and not before.
            answers_.push_back(*req);
        }
        // The tests below address the sessions by the literal ids 1, 2 and 3, so a different
        // numbering must stop them here.
        ASSERT_EQ(answers_[0].id, 1);
        ASSERT_EQ(answers_[1].id, 2);
        ASSERT_EQ(answers_[2].id, 3);
    }
    // Compares the fields both listings fill alike. The callers check changed_blocks, which the
    // two versions treat differently, and error, which depends on the session's state.
    void expect_entry(const session_list& e, const snap_shot_request& a) {
        EXPECT_EQ(e.id, a.id);
        EXPECT_EQ(e.time, a.time);
        EXPECT_EQ(e.block_size, 4096u);
        EXPECT_EQ(e.sec_get_freez, a.sec_get_freez);
        EXPECT_EQ(e.nsec_get_freez, a.nsec_get_freez);
        EXPECT_EQ(e.sec_froze, a.sec_froze);
        EXPECT_EQ(e.nsec_froze, a.nsec_froze);
        // Listings do not show the started bit, so it is masked out of the expected value.
        EXPECT_EQ(e.mode, a.mode & ~QEL_MODE_STARTED);
    }
    sim::MemoryDisk* disk_ = nullptr;
    std::vector<snap_shot_request> answers_;
};

TEST_F(SessionsQueryTest, ListingsInListOrder) {
    int* count = agent_alloc<int>();
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, count), 0);
    EXPECT_EQ(*count, 3);

    // First version: the agent's bytes stay where no session is, and in changed_blocks.
    auto* list = agent_alloc<session_list>(QEL_GET_QL_LIST_ENTRIES);
    std::memset(list, 0xab, QEL_GET_QL_LIST_BYTES);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST, list), 0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        expect_entry(list[i], answers_[i]);
        EXPECT_EQ(list[i].changed_blocks, 0xababababababababull);
        EXPECT_EQ(list[i].error, 0);
    }
    EXPECT_TRUE(all_bytes(&list[3], 13 * sizeof(session_list), 0xab));

    // Sized version: at most `size` entries, the rest zero.
    auto* slr = agent_alloc<session_list_request>();
    auto* arr = agent_alloc<session_list>(5);
    std::memset(arr, 0xab, 5 * sizeof(session_list));
    slr->size = 2;
    slr->sl = uaddr(arr);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), 0);
    expect_entry(arr[0], answers_[0]);
    expect_entry(arr[1], answers_[1]);
    EXPECT_EQ(arr[0].changed_blocks, 0u);
    EXPECT_TRUE(all_bytes(&arr[2], 3 * sizeof(session_list), 0xab)) << "written past size";

    slr->size = 5;
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), 0);
    expect_entry(arr[2], answers_[2]);
    EXPECT_TRUE(all_bytes(&arr[3], 2 * sizeof(session_list), 0));
}

TEST_F(SessionsQueryTest, SessionOfADeviceAndItsTexts) {
    auto* req = agent_alloc<snap_shot_request>();
    req->major = (int)MAJOR(disk_->partition_dev(1));
    req->minor = (int)MINOR(disk_->partition_dev(1));
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_DEV, req), 0);
    EXPECT_EQ(req->id, 1) << "the first of the device's sessions";
    req->minor = (int)MINOR(disk_->partition_dev(2));
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_DEV, req), 0);
    EXPECT_EQ(req->id, 3);
    // No session has this minor number. The id is set to 9 because the call before left 3 there,
    // and a failed lookup must leave it unchanged.
    req->minor = 200;
    req->id = 9;
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_DEV, req), -1);
    EXPECT_EQ(req->id, 9);

    long rc;
    get_string* gs = text_query(QEL_IOCTL_GET_DEV_PATH, 3, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(gs->string, "/dev/sdq2");
    gs = text_query(QEL_IOCTL_GET_BACKING_FILE, 2, &rc);
    EXPECT_EQ(rc, 0);
    // The query returns the name from the start answer with a suffix added, so the two strings are
    // not interchangeable.
    EXPECT_EQ(std::string(gs->string), std::string(answers_[1].backing_file) + ".cow_qel2");
    gs = text_query(QEL_IOCTL_GET_SESSION_ERROR, 2, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(gs->string, "") << "a healthy session has no error text";
}

TEST_F(SessionsQueryTest, InvalidatedSessionShowsItsFirstReason) {
    struct cow_session* cs = find(2);
    ASSERT_NE(cs, nullptr);
    invalidate_session(cs, "VIRT READ BIT");
    invalidate_session(cs, "FILE IO ERROR");

    long rc;
    get_string* gs = text_query(QEL_IOCTL_GET_SESSION_ERROR, 2, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(gs->string, "VIRT READ BIT");

    auto* list = agent_alloc<session_list>(QEL_GET_QL_LIST_ENTRIES);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST, list), 0);
    EXPECT_EQ(list[0].error, 0);
    EXPECT_GT(list[1].error, 0);
    EXPECT_EQ(list[2].error, 0);

    auto* slr = agent_alloc<session_list_request>();
    auto* arr = agent_alloc<session_list>(3);
    slr->size = 3;
    slr->sl = uaddr(arr);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), 0);
    EXPECT_GT(arr[1].error, 0);
    EXPECT_EQ(arr[0].error, 0);
}

TEST_F(SessionsQueryTest, QueueDumpListsSessionsWithAThread) {
    qeltest::LentThread& t = lend_io_thread(3);
    auto* req = agent_alloc<snap_shot_request>();
    req->id = 3;
    // Must succeed before the dump is requested, since a session without a thread gets no line
    // there.
    ASSERT_EQ(ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, req), 0) << log_dump();

    // Drops what the session starts and the thread have logged so far, so the lines counted below
    // come from after this point.
    kmodel::log_clear();
    EXPECT_EQ(ioctl(QEL_IOCTL_LIST_LOCKS, 0ul), 0);
    // The lent thread logs on its own; only the dump's lines are looked at.
    std::vector<kmodel::LogLine> dump;
    for (auto& l : kmodel::log_lines())
        if (l.text.rfind(I("SESSION "), 0) == 0)
            dump.push_back(l);
    // Sessions 1 and 2 were lent no thread, so one line is expected for three sessions.
    ASSERT_EQ(dump.size(), 1u) << log_dump();
    EXPECT_EQ(dump[0].level, INFO);
    EXPECT_EQ(dump[0].text, I("SESSION 3: tid: 0, bio_list_count: 0"));

    // Stopping the session lets the lent thread return, and the test waits for that so the thread
    // does not outlive it.
    EXPECT_EQ(stop_session(3), 0);
    ASSERT_TRUE(wait_returned(t));
}

TEST_F(SessionsQueryTest, FailedCopiesAndAllocations) {
    struct Case {
        const char* name;
        unsigned int cmd;
        void* arg;
        std::string error;  // "" = none
    };
    session_list sl{};
    get_string gs{};
    gs.id = 1;
    session_list_request slr{};
    int count = 0;
    snap_shot_request found{};
    found.major = (int)MAJOR(disk_->partition_dev(1));
    found.minor = (int)MINOR(disk_->partition_dev(1));
    auto* neg = agent_alloc<session_list_request>();
    neg->size = -1;
    auto* huge = agent_alloc<session_list_request>();
    huge->size = 1 << 30;
    auto* badsl = agent_alloc<session_list_request>();
    badsl->size = 2;
    badsl->sl = 24;
    void* bad = (void*)24;
    const Case cases[] = {
        {"list: unreadable", QEL_IOCTL_GET_QL_LIST, bad, ""},
        {"list: read-only", QEL_IOCTL_GET_QL_LIST, readonly_copy(sl, QEL_GET_QL_LIST_ENTRIES),
         E("Could not copy session list to user space.")},
        {"list2: unreadable", QEL_IOCTL_GET_QL_LIST2, bad, E("Could not copy session list requset from user space.")},
        {"list2: negative size", QEL_IOCTL_GET_QL_LIST2, neg, E("Could not allocate session list.")},
        {"list2: absurd size", QEL_IOCTL_GET_QL_LIST2, huge, E("Could not allocate session list.")},
        {"list2: bad array", QEL_IOCTL_GET_QL_LIST2, badsl, ""},
        {"list2: read-only request is fine to read", QEL_IOCTL_GET_QL_LIST2, readonly_copy(slr), "ok"},
        {"count: read-only", QEL_IOCTL_GET_QL_LIST_COUNT, readonly_copy(count), ""},
        {"dev: read-only answer", QEL_IOCTL_GET_QL_DEV, readonly_copy(found),
         E("Could not copy snapshot request to user space.")},
        {"path: unreadable", QEL_IOCTL_GET_DEV_PATH, bad, E("Could not copy string request from user space.")},
        {"path: read-only", QEL_IOCTL_GET_DEV_PATH, readonly_copy(gs), E("Could not copy string erquest to user space.")},
        {"backing: read-only", QEL_IOCTL_GET_BACKING_FILE, readonly_copy(gs),
         E("Could not copy string erquest to user space.")},
        {"error: read-only", QEL_IOCTL_GET_SESSION_ERROR, readonly_copy(gs),
         E("Could not copy string erquest to user space.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmodel::log_clear();
        long rc = ioctl(c.cmd, c.arg);
        if (c.error == "ok") {
            EXPECT_EQ(rc, 0);
            continue;
        }
        EXPECT_EQ(rc, -1);
        if (c.error.empty()) {
            EXPECT_EQ(kmodel::log_lines().size(), 0u) << log_dump();
        } else {
            EXPECT_TRUE(logged(ERR, c.error)) << log_dump();
        }
    }

    struct Alloc {
        unsigned int cmd;
        const char* site;
        std::string error;
    };
    auto* list = agent_alloc<session_list>(QEL_GET_QL_LIST_ENTRIES);
    auto* okslr = agent_alloc<session_list_request>();
    okslr->size = 2;
    okslr->sl = uaddr(agent_alloc<session_list>(2));
    auto* okgs = agent_alloc<get_string>();
    const std::pair<Alloc, void*> allocs[] = {
        {{QEL_IOCTL_GET_QL_LIST, "handle_ioctlGetQLList", E("Could not allocate session list.")}, list},
        {{QEL_IOCTL_GET_QL_LIST2, "handle_ioctlGetQLList2", E("Could not allocate session list.")}, okslr},
        {{QEL_IOCTL_GET_DEV_PATH, "ioctl_get_session_text", E("Could not allocate string.")}, okgs},
        {{QEL_IOCTL_GET_QL_DEV, "read_snapshot_request", E("Could not allocate kernel snapshot request.")}, list},
    };
    for (const auto& [a, arg] : allocs) {
        SCOPED_TRACE(a.site);
        kmodel::log_clear();
        kmodel::FaultPlan p;
        p.fail_nth = 1;
        p.site = a.site;
        kmodel::fault_arm(p);
        EXPECT_EQ(ioctl(a.cmd, arg), -1);
        EXPECT_EQ(kmodel::faults_injected(), 1);
        kmodel::fault_disarm();
        EXPECT_TRUE(logged(ERR, a.error)) << log_dump();
    }
    // The sessions are untouched by all of it.
    int* n = agent_alloc<int>();
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, n), 0);
    EXPECT_EQ(*n, 3);
}

}  // namespace
