// Red-black tree with the kernel's shape: the caller walks and links, the tree rebalances.
#pragma once
#include "platform/types.h"

// Nodes are embedded in the caller's own structs: the caller descends from rb_root to an empty
// child slot, rb_link_node hangs the node there, and rb_insert_color must follow to restore the
// balance.
struct rb_node {
    unsigned long __rb_parent_color;
    struct rb_node* rb_right;
    struct rb_node* rb_left;
} __attribute__((aligned(sizeof(long))));
struct rb_root {
    struct rb_node* rb_node;
};
#define RB_ROOT {nullptr}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define RB_EMPTY_ROOT(root) ((root)->rb_node == nullptr)
static inline void rb_link_node(struct rb_node* node, struct rb_node* parent, struct rb_node** link) {
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}
void rb_insert_color(struct rb_node* node, struct rb_root* root);
void rb_erase(struct rb_node* node, struct rb_root* root);
struct rb_node* rb_first(const struct rb_root* root);
struct rb_node* rb_last(const struct rb_root* root);
struct rb_node* rb_next(const struct rb_node* node);
struct rb_node* rb_prev(const struct rb_node* node);
static inline struct rb_node* rb_parent(const struct rb_node* n) {
    // The parent pointer shares its word with the colour; the struct's alignment keeps the low two
    // address bits zero, so masking them recovers the parent.
    return (struct rb_node*)(n->__rb_parent_color & ~3UL);
}
