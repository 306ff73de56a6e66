// Checks of the model that only their own tests notice when they are weakened: the full barrier a
// waker needs before it looks for waiters, and the poison list_del leaves in an entry.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include "tests/platform_fixture.h"

namespace {

using namespace std::chrono_literals;

class OrderChecks : public PlatformTest {};

// A waiter queues itself and tests the condition; a waker that made the condition true must order
// its look at the queue after that store with a full barrier, or it may see no waiter while the
// waiter saw the old condition: the wake-up is lost. Under the strict memory order the model takes
// that outcome whenever the barrier is missing.
TEST_F(OrderChecks, AWakerSeesAWaiterOnlyAfterAFullBarrier) {
    kmodel::set_strict_memory_order(true);
    struct Case {
        const char* name;
        std::function<bool(wait_queue_head_t*)> look;
        bool sees;
    };
    const Case cases[] = {
        {"wq_has_sleeper", [](wait_queue_head_t* wq) { return wq_has_sleeper(wq); }, true},
        {"smp_mb, then waitqueue_active", [](wait_queue_head_t* wq) { smp_mb(); return waitqueue_active(wq); }, true},
        {"a value-returning atomic, then waitqueue_active",
         [](wait_queue_head_t* wq) {
             atomic_t a = ATOMIC_INIT(0);
             (void)atomic_inc_return(&a);
             return waitqueue_active(wq);
         },
         true},
        {"waitqueue_active alone", [](wait_queue_head_t* wq) { return waitqueue_active(wq); }, false},
        {"a relaxed atomic, then waitqueue_active",
         [](wait_queue_head_t* wq) {
             atomic_t a = ATOMIC_INIT(0);
             atomic_inc(&a);
             return waitqueue_active(wq);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wait_queue_head_t wq;
        init_waitqueue_head(&wq);
        int cond = 0;
        std::atomic<bool> woke{false};
        std::thread waiter([&] {
            wait_event(wq, READ_ONCE(cond) != 0);
            woke = true;
        });
        // Watched through the model's own count, which is no barrier of this thread's.
        ASSERT_TRUE(eventually([&] { return wq.m_queued.load() == 1; }));
        std::atomic<bool> seen{false};
        std::thread waker([&] {  // a thread whose last barrier is older than the waiter's queueing
            WRITE_ONCE(cond, 1);
            seen = c.look(&wq);
            if (seen.load()) wake_up(&wq);
        });
        waker.join();
        EXPECT_EQ(seen.load(), c.sees);
        if (!seen.load()) {
            EXPECT_FALSE(woke.load()) << "the waiter left without a wake-up";
            wake_up(&wq);  // what the waker lost
        }
        waiter.join();
        EXPECT_TRUE(woke.load());
    }
    // Without the strict order a look always sees the queue as it is now.
    kmodel::set_strict_memory_order(false);
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    struct wait_queue_entry e;
    init_wait_entry(&e, 0);
    prepare_to_wait_event(&wq, &e, TASK_UNINTERRUPTIBLE);
    bool seen = false;
    std::thread([&] { seen = waitqueue_active(&wq); }).join();
    EXPECT_TRUE(seen);
    finish_wait(&wq, &e);
    expect_none();
}

class ListChecks : public PlatformTest {};

struct Item {
    int value;
    struct list_head node;
};

TEST_F(ListChecks, ADeletedEntryHoldsThePoisonAndEveryUseOfItIsReported) {
    struct Case {
        const char* name;
        std::function<void(struct list_head* head, Item* gone, Item* fresh)> use;
    };
    const Case cases[] = {
        {"list_del again", [](struct list_head*, Item* gone, Item*) { list_del(&gone->node); }},
        {"list_del_init", [](struct list_head*, Item* gone, Item*) { list_del_init(&gone->node); }},
        {"list_move_tail", [](struct list_head* head, Item* gone, Item*) { list_move_tail(&gone->node, head); }},
        {"list_add after it", [](struct list_head*, Item* gone, Item* fresh) { list_add(&fresh->node, &gone->node); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LIST_HEAD(head);
        Item a{1, {}}, b{2, {}}, fresh{3, {}};
        list_add_tail(&a.node, &head);
        list_add_tail(&b.node, &head);
        list_del(&a.node);
        EXPECT_EQ(a.node.next, LIST_POISON1);
        EXPECT_EQ(a.node.prev, LIST_POISON2);
        EXPECT_EQ(list_first_entry(&head, Item, node), &b);
        c.use(&head, &a, &fresh);
        std::string m = expect_one("list-corruption");
        EXPECT_NE(m.find("already took off"), std::string::npos) << m;
    }
    // An entry whose neighbours no longer point back at it.
    LIST_HEAD(head);
    Item a{1, {}}, b{2, {}};
    list_add_tail(&a.node, &head);
    list_add_tail(&b.node, &head);
    b.node.prev = &head;  // a stray store
    list_del(&b.node);
    EXPECT_NE(expect_one("list-corruption").find("do not point back"), std::string::npos);
}

TEST_F(ListChecks, FollowingADeletedEntryFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LIST_HEAD(head);
    Item a{1, {}};
    list_add(&a.node, &head);
    list_del(&a.node);
    EXPECT_DEATH(
        {
            volatile int v = list_entry(a.node.next, Item, node)->value;
            (void)v;
        },
        "");
}

}  // namespace
