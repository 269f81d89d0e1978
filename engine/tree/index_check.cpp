// The index tree checker: walks the whole tree and the free chain of an index, trusting no
// field before it has been checked, and names the first broken rule with its number
// (tree_rules.h).
#include "engine/tree/index_check.h"

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "engine/records/file_io.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_lookup.h"
#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"
#include "engine/tree/tree_rules.h"

namespace {

using Block = std::vector<std::uint8_t>;
// Reads node n's 4096 bytes; false when they are not all there.
using NodeReader = std::function<bool(std::int32_t, std::uint8_t*)>;

enum class Seen : std::uint8_t { no, tree, free_chain };

// Where a link or an entry of the walk stands, spelled out only when a rule fails: entry
// kLead is a node's lead, node 0 the header's root.
struct Place {
  static constexpr int kLead = -1;
  std::int32_t node = 0;
  int entry = kLead;
};

struct NodeInfo {
  std::int32_t prev = 0;
  std::int32_t next = 0;
  std::int16_t count = 0;
  bool leaf = false;
};

class Checker {
 public:
  Checker(const IndexHeader& header, NodeReader read, std::string& problem,
          std::vector<IndexEntry>* entries)
      : header_(header), read_(std::move(read)), problem_(problem), entries_(entries) {}

  // Header, tree and free chain, in that order.
  bool run(int expected_open_flag) {
    if (const char* why = ix_header_problem(header_))
      return fail(TreeRule::header, std::string("header: ") + why);
    if (header_.open_flag != expected_open_flag) {
      return fail(TreeRule::header, "header: open_flag " + std::to_string(header_.open_flag) +
                                        ", expected " + std::to_string(expected_open_flag));
    }
    if (header_.root != 0) {
      if (!walk(header_.root, 0, 0, nullptr, Place{})) return false;
      if (!check_levels()) return false;
    }
    return check_free_chain() && check_every_node_used();
  }

  // The current position must name a slot of a leaf of the tree; once the last entry has
  // been removed, slot 0 of the released root.
  bool check_position(std::int32_t node, std::int16_t slot) {
    if (node == 0) return true;
    std::string where =
        "current position (" + std::to_string(node) + ", " + std::to_string(slot) + ")";
    if (header_.root == 0 && node > 0 && node < header_.next_node && slot == 0 &&
        seen_[node] == Seen::free_chain) {
      return true;
    }
    if (node < 0 || node >= header_.next_node || seen_[node] != Seen::tree || !info(node).leaf) {
      return fail(TreeRule::position, where + " is not in a leaf of the tree");
    }
    if (slot < 0 || slot > info(node).count)
      return fail(TreeRule::position, where + " is beyond the leaf's entries");
    return true;
  }

 private:
  // Reports the first broken rule: what was found, then the rule's number.
  bool fail(TreeRule rule, const std::string& why) {
    problem_ = why + rule_citation(rule);
    return false;
  }
  static std::string node_name(std::int32_t n) { return "node " + std::to_string(n); }
  // The link at p: "the root", "node N's lead", "node N entry E".
  static std::string link_name(Place p) {
    if (p.node == 0) return "the root";
    if (p.entry == Place::kLead) return node_name(p.node) + "'s lead";
    return node_name(p.node) + " entry " + std::to_string(p.entry + 1);
  }
  // The leaf entry at p: "leaf N's lead entry", "leaf N entry E".
  static std::string leaf_entry_name(Place p) {
    const std::string leaf = "leaf " + std::to_string(p.node);
    if (p.entry == Place::kLead) return leaf + "'s lead entry";
    return leaf + " entry " + std::to_string(p.entry + 1);
  }
  NodeInfo& info(std::int32_t n) { return info_[n]; }
  int key_length() const { return header_.key_length; }

  // Visits node n, reached from where, whose parent must be parent, at depth levels below
  // the root. separator is the key of the entry whose lead entry the subtree's leftmost leaf
  // carries (nullptr on the tree's left edge).
  bool walk(std::int32_t n, std::int32_t parent, int depth, const std::uint8_t* separator,
            Place where) {
    if (n < 1 || n >= header_.next_node) {
      return fail(TreeRule::parents, link_name(where) + " names node " + std::to_string(n) +
                                         ", outside 1 to next_node - 1");
    }
    if (seen_[n] != Seen::no) {
      return fail(TreeRule::parents,
                  node_name(n) + " is reached twice (again from " + link_name(where) + ")");
    }
    seen_[n] = Seen::tree;
    if (depth > kMaxTreeDepth)
      return fail(TreeRule::parents, node_name(n) + " lies deeper than any tree can");
    Block node(kNodeSize);
    if (!read_(n, node.data()))
      return fail(TreeRule::every_node, node_name(n) + " is missing from the file");
    const std::uint8_t* b = node.data();
    std::int16_t is_branch = node_is_branch(b);
    std::int16_t count = node_count(b);
    if (is_branch != 0 && is_branch != 1) {
      return fail(TreeRule::counts, node_name(n) + ": is_branch " + std::to_string(is_branch));
    }
    if (count < 1 || count > header_.max_entries) {
      return fail(TreeRule::counts, node_name(n) + ": count " + std::to_string(count) +
                                        " outside 1 to " + std::to_string(header_.max_entries));
    }
    if (node_parent(b) != parent) {
      return fail(TreeRule::parents, node_name(n) + ": parent " + std::to_string(node_parent(b)) +
                                         ", expected " + std::to_string(parent));
    }
    info(n) = NodeInfo{node_prev(b), node_next(b), count, is_branch == 0};
    if (levels_.size() <= static_cast<std::size_t>(depth)) levels_.resize(depth + 1);
    levels_[static_cast<std::size_t>(depth)].push_back(n);

    if (is_branch == 0) return visit_leaf(n, b, depth, separator);
    if (!walk(node_lead(b), n, depth + 1, separator, Place{n, Place::kLead})) return false;
    for (int e = 0; e < count; ++e) {
      if (!walk(entry_link(b, e, key_length()), n, depth + 1, node_entry(b, e, key_length()),
                Place{n, e})) {
        return false;
      }
    }
    return true;
  }

  bool visit_leaf(std::int32_t n, const std::uint8_t* b, int depth, const std::uint8_t* separator) {
    if (leaf_depth_ < 0) leaf_depth_ = depth;
    if (depth != leaf_depth_) {
      return fail(TreeRule::parents, "leaf " + std::to_string(n) + " is at depth " +
                                         std::to_string(depth) + ", the first leaf at depth " +
                                         std::to_string(leaf_depth_));
    }
    if (separator == nullptr) {
      if (node_lead(b) != 0)
        return fail(TreeRule::separators, "leftmost leaf " + std::to_string(n) + " has a lead");
    } else if (!add_entry(separator, node_lead(b), Place{n, Place::kLead})) {
      return false;
    }
    for (int e = 0; e < node_count(b); ++e) {
      const std::uint8_t* entry = node_entry(b, e, key_length());
      if (!add_entry(entry, fio::get32(entry + key_length()), Place{n, e})) return false;
    }
    return true;
  }

  // Appends the next entry of the walk; keys never go down and addresses are never 0.
  bool add_entry(const std::uint8_t* key, RecAddr address, Place what) {
    if (address == 0)
      return fail(TreeRule::key_order, leaf_entry_name(what) + " has record address 0");
    if (!last_key_.empty() && ix_compare_bytes(last_key_.data(), key, key_length()) > 0) {
      return fail(TreeRule::key_order, leaf_entry_name(what) + " is out of key order");
    }
    last_key_.assign(key, key + key_length());
    if (entries_ != nullptr) entries_->push_back(IndexEntry{last_key_, address});
    return true;
  }

  // Every level chained left to right by prev and next; first and last leaf at the ends.
  bool check_levels() {
    for (std::size_t l = 0; l < levels_.size(); ++l) {
      const std::vector<std::int32_t>& level = levels_[l];
      std::string name = "level " + std::to_string(l);
      if (info(level.front()).prev != 0) {
        return fail(TreeRule::chains, name + ": first node " + std::to_string(level.front()) +
                                          " has prev " + std::to_string(info(level.front()).prev));
      }
      for (std::size_t i = 0; i + 1 < level.size(); ++i) {
        std::int32_t a = level[i];
        std::int32_t b = level[i + 1];
        if (info(a).next != b || info(b).prev != a) {
          return fail(TreeRule::chains,
                      name + ": nodes " + std::to_string(a) + " and " + std::to_string(b) +
                          " are neighbours but not chained (next " + std::to_string(info(a).next) +
                          ", prev " + std::to_string(info(b).prev) + ")");
        }
      }
      if (info(level.back()).next != 0) {
        return fail(TreeRule::chains, name + ": last node " + std::to_string(level.back()) +
                                          " has next " + std::to_string(info(level.back()).next));
      }
    }
    const std::vector<std::int32_t>& leaves = levels_.back();
    if (header_.first_leaf != leaves.front()) {
      return fail(TreeRule::chains, "header: first_leaf " + std::to_string(header_.first_leaf) +
                                        ", the leftmost leaf is " + std::to_string(leaves.front()));
    }
    if (header_.last_leaf != leaves.back()) {
      return fail(TreeRule::chains, "header: last_leaf " + std::to_string(header_.last_leaf) +
                                        ", the rightmost leaf is " + std::to_string(leaves.back()));
    }
    return true;
  }

  // The free chain: nodes outside the tree, each zero but for its link, without a cycle.
  bool check_free_chain() {
    Block node(kNodeSize);
    for (std::int32_t n = header_.free_head; n != 0; n = node_parent(node.data())) {
      if (n < 1 || n >= header_.next_node) {
        return fail(TreeRule::free_chain,
                    "free chain names node " + std::to_string(n) + ", outside 1 to next_node - 1");
      }
      Seen& seen = seen_[n];
      if (seen == Seen::tree)
        return fail(TreeRule::free_chain, "free " + node_name(n) + " is also in the tree");
      if (seen == Seen::free_chain)
        return fail(TreeRule::free_chain, "free chain runs in a circle at " + node_name(n));
      seen = Seen::free_chain;
      if (!read_(n, node.data()))
        return fail(TreeRule::every_node, "free " + node_name(n) + " is missing from the file");
      auto nonzero = [](std::uint8_t byte) { return byte != 0; };
      if (std::any_of(node.begin(), node.begin() + node_field::parent, nonzero) ||
          std::any_of(node.begin() + node_field::prev, node.end(), nonzero)) {
        return fail(TreeRule::free_chain, "free " + node_name(n) + " is not zero outside its link");
      }
    }
    return true;
  }

  // Every node below next_node was met, in the tree or on the free chain. Only nodes that
  // were met are recorded, so a header naming far more nodes than the file holds costs
  // nothing; when some are missing, the first lies at most one past the number met.
  bool check_every_node_used() {
    if (static_cast<std::int64_t>(seen_.size()) == header_.next_node - 1) return true;
    std::int32_t n = 1;
    while (seen_.count(n) != 0) ++n;
    return fail(TreeRule::every_node,
                node_name(n) + " is neither in the tree nor on the free chain");
  }

  const IndexHeader& header_;
  NodeReader read_;
  std::string& problem_;
  std::vector<IndexEntry>* entries_;
  std::unordered_map<std::int32_t, Seen> seen_;  // the nodes met so far
  std::unordered_map<std::int32_t, NodeInfo> info_;
  std::vector<std::vector<std::int32_t>> levels_;
  int leaf_depth_ = -1;
  Block last_key_;
};

}  // namespace

bool ix_check(int handle, std::string& problem, std::vector<IndexEntry>* entries) {
  if (!ix_valid_handle(handle)) {
    problem = "index handle " + std::to_string(handle) + " is not open";
    return false;
  }
  const IndexSlot& slot = ix_slots[handle];
  Checker checker(
      slot.header, [handle](std::int32_t n, std::uint8_t* b) { return ix_peek_node(handle, n, b); },
      problem, entries);
  return checker.run(1) && checker.check_position(slot.cur_node, slot.cur_slot);
}

bool ix_check_file(const char* path, std::string& problem, std::vector<IndexEntry>* entries,
                   int expected_open_flag) {
  int fd = fio::open_regular_file(path, O_RDONLY);
  if (fd < 0) {
    problem = std::string("cannot open ") + path;
    return false;
  }
  Block block(kNodeSize);
  bool ok = false;
  if (fio::read_at(fd, block.data(), kNodeSize, 0) != kNodeSize) {
    problem = "the file is shorter than its header block" + rule_citation(TreeRule::header);
  } else if (std::any_of(block.begin() + kIndexHeaderSize, block.end(),
                         [](std::uint8_t byte) { return byte != 0; })) {
    problem = "header block is not zero after the header" + rule_citation(TreeRule::header);
  } else {
    IndexHeader header;
    decode_index_header(block.data(), header);
    Checker checker(
        header,
        [fd](std::int32_t n, std::uint8_t* b) {
          return fio::read_at(fd, b, kNodeSize, static_cast<off_t>(n) * kNodeSize) == kNodeSize;
        },
        problem, entries);
    ok = checker.run(expected_open_flag);
  }
  fio::close_file(fd);
  return ok;
}
