// The kernel's intrusive doubly linked list, inline as the kernel has it. Included by both builds
// of the boundary after their struct list_head (two pointers, next and prev), container_of,
// __READ_ONCE and __WRITE_ONCE. An entry taken off with list_del holds the kernel's poison values, so
// a use of it afterwards faults.
#pragma once

// The values list_del leaves in an entry; a build may check for them (list_check_entry) before it
// links or unlinks an entry, as the kernel's list debugging does: an entry that fails the check is
// left alone.
#define LIST_POISON1 ((struct list_head*)0x100)
#define LIST_POISON2 ((struct list_head*)0x122)
#ifndef list_check_entry
#define list_check_entry(e, what) true
#endif

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
static inline void INIT_LIST_HEAD(struct list_head* l) { __WRITE_ONCE(l->next, l); l->prev = l; }
static inline void __list_add(struct list_head* n, struct list_head* prev, struct list_head* next) {
    if (!list_check_entry(prev, "list_add after") || !list_check_entry(next, "list_add before")) return;
    next->prev = n; n->next = next; n->prev = prev; __WRITE_ONCE(prev->next, n);
}
static inline void list_add(struct list_head* n, struct list_head* head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head* n, struct list_head* head) { __list_add(n, head->prev, head); }
static inline void list_del(struct list_head* e) {
    if (!list_check_entry(e, "list_del")) return;
    e->next->prev = e->prev; __WRITE_ONCE(e->prev->next, e->next);
    e->next = LIST_POISON1; e->prev = LIST_POISON2;
}
static inline void list_del_init(struct list_head* e) {
    if (!list_check_entry(e, "list_del_init")) return;
    e->next->prev = e->prev; __WRITE_ONCE(e->prev->next, e->next); INIT_LIST_HEAD(e);
}
static inline bool list_empty(const struct list_head* h) { return __READ_ONCE(h->next) == h; }
static inline void list_move_tail(struct list_head* e, struct list_head* head) {
    if (!list_check_entry(e, "list_move_tail")) return;
    e->next->prev = e->prev; e->prev->next = e->next; list_add_tail(e, head);
}
static inline void list_splice_init(struct list_head* list, struct list_head* head) {
    if (!list_empty(list)) {
        struct list_head* first = list->next; struct list_head* last = list->prev;
        struct list_head* at = head->next;
        first->prev = head; head->next = first; last->next = at; at->prev = last;
        INIT_LIST_HEAD(list);
    }
}
static inline void list_splice_tail_init(struct list_head* list, struct list_head* head) {
    if (!list_empty(list)) {
        struct list_head* first = list->next; struct list_head* last = list->prev;
        struct list_head* at = head->prev;
        first->prev = at; __WRITE_ONCE(at->next, first); last->next = head; head->prev = last;
        INIT_LIST_HEAD(list);
    }
}
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member)                                   \
    for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                           \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),               \
        n = list_entry(pos->member.next, __typeof__(*pos), member);              \
         &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))
