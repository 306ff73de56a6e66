// The kernel's RCU variants of the list operations, inline as the kernel has them, for both
// builds of the boundary (after platform.h: rcu_dereference and rcu_assign_pointer). Writers
// still serialise among themselves with a lock of their own; readers walk the list inside an RCU
// read-side section, and an entry taken off with list_del_rcu may be reused or freed only after
// a grace period (synchronize_rcu), since a reader may still stand on it.
#pragma once
#include "platform/platform.h"

static inline void __list_add_rcu(struct list_head* n, struct list_head* prev, struct list_head* next) {
    n->next = next;
    n->prev = prev;
    rcu_assign_pointer(prev->next, n);  // the entry is complete before a reader can reach it
    next->prev = n;
}
static inline void list_add_rcu(struct list_head* n, struct list_head* head) { __list_add_rcu(n, head, head->next); }
// The entry keeps its next pointer, so that a reader standing on it goes on along the list.
static inline void list_del_rcu(struct list_head* e) {
    e->next->prev = e->prev;
    __WRITE_ONCE(e->prev->next, e->next);
    e->prev = LIST_POISON2;
}
#define list_entry_rcu(ptr, type, member) container_of(rcu_dereference(ptr), type, member)
#define list_for_each_entry_rcu(pos, head, member)                                      \
    for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
