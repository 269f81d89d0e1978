// The rules of an index tree, numbered once for the whole engine. The checker (index_check.h)
// names the rule that a tree breaks; insertion, deletion and the bulk build's tree model
// cite the rules that each of their steps keeps. "Index order" is the order of an in-order
// walk: in a leaf, its lead entry (slot 0) and then its entries; in a branch, the subtree of
// its lead, then for each entry the entry's subtree, whose leftmost leaf carries the entry's
// record address as its lead entry.
//
//  1. Header. key_length is 1 to 155 and max_entries is 4076 / (key_length + 4); next_node
//     is at least 1, and root, free_head, first_leaf and last_leaf lie in 0 to
//     next_node - 1; root, first_leaf and last_leaf are all 0 (an empty tree) or none is.
//     open_flag is 1 while a program has the file open, 0 after a proper close, and block 0
//     holds nothing after the header.
//  2. Counts. Every node of the tree has is_branch 0 or 1 and a count of 1 to max_entries
//     (a root left with none is released at once); the entries of an index are the sum of
//     the counts of all its nodes, leaves and branches.
//  3. Key order. In index order keys never descend (signed bytes over key_length), and no
//     entry has record address 0.
//  4. Separators and lead entries. An entry of a branch is an index entry, not a copy: its
//     key stands in the branch and its record address is the lead of the leftmost leaf of
//     the subtree its link leads to. Every leaf but the tree's leftmost has its lead entry;
//     the leftmost leaf's lead is 0.
//  5. Parents. Every node of the tree is reached once, through the lead or an entry link of
//     the branch its parent field names; the root's parent is 0. Every leaf lies at the same
//     depth, and no tree is deeper than kMaxTreeDepth.
//  6. Neighbour chains. Each level is chained left to right through prev and next across the
//     whole level, not only within one parent; its first node's prev and its last node's
//     next are 0. first_leaf and last_leaf are the ends of the leaf level.
//  7. Free chain. The chain from free_head through the parent fields holds nodes that are
//     not in the tree, each once, each zero but for its link.
//  8. Every node accounted for. Each node from 1 to next_node - 1 is a whole block of the
//     file and lies in the tree or on the free chain.
//  9. Current position. An open index's position is none, or a leaf of the tree and a slot
//     of 0 to its count; once the last entry has gone, slot 0 of the released root.
#pragma once

#include <string>

enum class TreeRule : int {
  header = 1,
  counts = 2,
  key_order = 3,
  separators = 4,
  parents = 5,
  chains = 6,
  free_chain = 7,
  every_node = 8,
  position = 9,
};

// " (rule N)", appended to the report of a broken rule.
inline std::string rule_citation(TreeRule rule) {
  return " (rule " + std::to_string(static_cast<int>(rule)) + ")";
}
