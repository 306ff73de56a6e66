// Red-black tree rebalancing with the kernel's node layout: the parent pointer and the colour
// share one word (low bit set = black). Callers walk and link (rb_link_node); these functions
// restore the red-black properties.
#include "platform/internal.h"

namespace {

// Rebalances a tree after callers link or unlink nodes, and walks it in order. Insertion and
// erasure both work through the same two rotations, which keep the in-order sequence and each
// node's own colour, so the callers set colours themselves. Erasure unlinks first and runs the
// fixup only when a black position disappeared. Keys are never compared, nothing is allocated or
// freed, and no lock is taken, so callers must serialise changes against other use of the tree.
constexpr unsigned long RB_BLACK = 1;

// Null links count as black leaves, so callers may test a missing child or uncle; color() below
// dereferences its argument and needs a real node.
inline bool is_black(const rb_node* n) { return !n || (n->__rb_parent_color & RB_BLACK); }
inline bool is_red(const rb_node* n) { return !is_black(n); }
inline unsigned long color(const rb_node* n) { return n->__rb_parent_color & RB_BLACK; }
inline void set_black(rb_node* n) { n->__rb_parent_color |= RB_BLACK; }
inline void set_red(rb_node* n) { n->__rb_parent_color &= ~RB_BLACK; }
inline void set_color(rb_node* n, unsigned long c) { n->__rb_parent_color = (n->__rb_parent_color & ~RB_BLACK) | c; }
inline void set_parent(rb_node* n, rb_node* p) {
    // The colour bit is carried over, so relinking never recolours; this relies on node addresses
    // having a zero low bit.
    n->__rb_parent_color = (unsigned long)p | (n->__rb_parent_color & RB_BLACK);
}

// A null parent means old was the root. Only the downward link changes; the caller sets nw's
// parent, since nw may be null.
inline void change_child(rb_node* old, rb_node* nw, rb_node* parent, rb_root* root) {
    if (!parent)
        root->rb_node = nw;
    else if (parent->rb_left == old)
        parent->rb_left = nw;
    else
        parent->rb_right = nw;
}

// Requires a right child y, which rises into x's place while y's left subtree, holding the keys
// between x and y, moves under x. x's parent must be read before x is hung below y.
void rotate_left(rb_node* x, rb_root* root) {
    rb_node* y = x->rb_right;
    x->rb_right = y->rb_left;
    if (y->rb_left) set_parent(y->rb_left, x);
    rb_node* p = rb_parent(x);
    set_parent(y, p);
    change_child(x, y, p, root);
    y->rb_left = x;
    set_parent(x, y);
}

void rotate_right(rb_node* x, rb_root* root) {
    rb_node* y = x->rb_left;
    x->rb_left = y->rb_right;
    if (y->rb_right) set_parent(y->rb_right, x);
    rb_node* p = rb_parent(x);
    set_parent(y, p);
    change_child(x, y, p, root);
    y->rb_right = x;
    set_parent(x, y);
}

// A black node was removed above x (x may be null), whose parent is `parent`.
void erase_fixup(rb_node* x, rb_node* parent, rb_root* root) {
    // Paths through x are one black node short. The parent is passed separately because a null x
    // cannot supply it; when the last node was erased, x and the root are both null and the loop
    // ends before touching parent.
    while (x != root->rb_node && is_black(x)) {
        if (x == parent->rb_left) {
            // The sibling cannot be null: its side still has the black node that x's side lost.
            rb_node* w = parent->rb_right;
            if (is_red(w)) {
                set_black(w);
                set_red(parent);
                rotate_left(parent, root);
                // The red sibling's former left child is now the sibling, and it is black, so the
                // cases below apply.
                w = parent->rb_right;
            }
            if (is_black(w->rb_left) && is_black(w->rb_right)) {
                // Reddening w makes both sides equally short, so the deficit moves up to parent.
                // If parent is red, the loop stops and the final set_black repairs it.
                set_red(w);
                x = parent;
                parent = rb_parent(x);
            } else {
                // Only the inner child is red: rotate it outward so that the final rotation finds
                // a red outer child.
                if (is_black(w->rb_right)) {
                    set_black(w->rb_left);
                    set_red(w);
                    rotate_right(w, root);
                    w = parent->rb_right;
                }
                // w takes over parent's colour and place, and the blackened parent adds the
                // missing black on x's side. Setting x to the root ends the repair.
                set_color(w, color(parent));
                set_black(parent);
                set_black(w->rb_right);
                rotate_left(parent, root);
                x = root->rb_node;
                break;
            }
        } else {
            // Mirror image of the branch above, with left and right exchanged.
            rb_node* w = parent->rb_left;
            if (is_red(w)) {
                set_black(w);
                set_red(parent);
                rotate_right(parent, root);
                w = parent->rb_left;
            }
            if (is_black(w->rb_left) && is_black(w->rb_right)) {
                set_red(w);
                x = parent;
                parent = rb_parent(x);
            } else {
                if (is_black(w->rb_left)) {
                    set_black(w->rb_right);
                    set_red(w);
                    rotate_left(w, root);
                    w = parent->rb_left;
                }
                set_color(w, color(parent));
                set_black(parent);
                set_black(w->rb_left);
                rotate_right(parent, root);
                x = root->rb_node;
                break;
            }
        }
    }
    if (x) set_black(x);
}

}  // namespace

// Expects node already linked as a red leaf. Inserting 1, 2, 3 in order: 3 lands under red 2 with
// no uncle, so 2 turns black, 1 turns red and a left rotation makes 2 the root over red 1 and 3.
void rb_insert_color(struct rb_node* node, struct rb_root* root) {
    rb_node* parent;
    while ((parent = rb_parent(node)) && is_red(parent)) {
        rb_node* gparent = rb_parent(parent);  // a red node is never the root
        if (parent == gparent->rb_left) {
            rb_node* uncle = gparent->rb_right;
            // A red uncle allows pure recolouring: black counts stay equal, but gparent may now
            // clash with its own parent, so checking resumes two levels up.
            if (is_red(uncle)) {
                set_black(parent);
                set_black(uncle);
                set_red(gparent);
                node = gparent;
                continue;
            }
            // An inner grandchild is first rotated to the outside; node and parent swap roles so
            // the code below handles one shape.
            if (node == parent->rb_right) {
                rotate_left(parent, root);
                node = parent;
                parent = rb_parent(node);
            }
            set_black(parent);
            set_red(gparent);
            rotate_right(gparent, root);
        } else {
            rb_node* uncle = gparent->rb_left;
            if (is_red(uncle)) {
                set_black(parent);
                set_black(uncle);
                set_red(gparent);
                node = gparent;
                continue;
            }
            if (node == parent->rb_left) {
                rotate_right(parent, root);
                node = parent;
                parent = rb_parent(node);
            }
            set_black(parent);
            set_red(gparent);
            rotate_left(gparent, root);
        }
    }
    // Covers a first node, which has no parent, and a root reddened by recolouring.
    set_black(root->rb_node);
}

// node must be in this tree. Its own link fields are left as they were, and its memory stays with
// the caller.
void rb_erase(struct rb_node* node, struct rb_root* root) {
    rb_node *child, *parent;
    unsigned long col;
    if (node->rb_left && node->rb_right) {
        // Two children: the successor takes node's place (and colour).
        rb_node* succ = node->rb_right;
        while (succ->rb_left) succ = succ->rb_left;
        child = succ->rb_right;
        parent = rb_parent(succ);
        // Saved before succ takes node's colour: the position that vanishes is succ's old one, so
        // its colour decides whether a fixup is needed.
        col = color(succ);
        if (parent == node) {
            // succ is node's direct right child and keeps its own right subtree, so the gap lies
            // below succ itself, not below the departing node.
            parent = succ;
        } else {
            if (child) set_parent(child, parent);
            parent->rb_left = child;
            succ->rb_right = node->rb_right;
            set_parent(node->rb_right, succ);
        }
        succ->__rb_parent_color = node->__rb_parent_color;
        succ->rb_left = node->rb_left;
        set_parent(node->rb_left, succ);
        change_child(node, succ, rb_parent(node), root);
    } else {
        child = node->rb_left ? node->rb_left : node->rb_right;
        parent = rb_parent(node);
        col = color(node);
        if (child) set_parent(child, parent);
        change_child(node, child, parent, root);
    }
    // Losing a red node changes no black count. A red child standing in for a black node is simply
    // blackened by the fixup.
    if (col == RB_BLACK) erase_fixup(child, parent, root);
}

struct rb_node* rb_first(const struct rb_root* root) {
    rb_node* n = root->rb_node;
    if (!n) return nullptr;
    while (n->rb_left) n = n->rb_left;
    return n;
}

struct rb_node* rb_last(const struct rb_root* root) {
    rb_node* n = root->rb_node;
    if (!n) return nullptr;
    while (n->rb_right) n = n->rb_right;
    return n;
}

struct rb_node* rb_next(const struct rb_node* node) {
    if (node->rb_right) {
        rb_node* n = node->rb_right;
        while (n->rb_left) n = n->rb_left;
        return n;
    }
    // With no right subtree, the successor is the first ancestor reached from its left side;
    // climbing past the root gives null, which ends a walk.
    rb_node* p;
    while ((p = rb_parent(node)) && node == p->rb_right) node = p;
    return p;
}

struct rb_node* rb_prev(const struct rb_node* node) {
    if (node->rb_left) {
        rb_node* n = node->rb_left;
        while (n->rb_right) n = n->rb_right;
        return n;
    }
    rb_node* p;
    while ((p = rb_parent(node)) && node == p->rb_left) node = p;
    return p;
}
