// Builds index files byte by byte for tests: a tree described as nested nodes is laid out
// level by level with every parent, neighbour, lead and separator filled in.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_node.h"

namespace test_index {

using Bytes = std::vector<std::uint8_t>;

// A node of a tree to build. A leaf has entries (key text, record address) and no children;
// a branch has its separators' texts and record addresses in entries and one child more.
// A separator's record address ends up in the lead of the leftmost leaf to its right.
struct TreeSpec {
  std::vector<std::pair<std::string, RecAddr>> entries;
  std::vector<TreeSpec> children;
};

inline TreeSpec leaf(std::vector<std::pair<std::string, RecAddr>> entries) {
  return TreeSpec{std::move(entries), {}};
}
inline TreeSpec branch(std::vector<std::pair<std::string, RecAddr>> separators,
                       std::vector<TreeSpec> children) {
  return TreeSpec{std::move(separators), std::move(children)};
}

using Entries = std::vector<std::pair<std::string, RecAddr>>;

// The entries of a tree in index order: a separator stands right before its subtree.
inline void collect(const TreeSpec& s, Entries& out) {
  if (s.children.empty()) {
    out.insert(out.end(), s.entries.begin(), s.entries.end());
    return;
  }
  collect(s.children[0], out);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    out.push_back(s.entries[i]);
    collect(s.children[i + 1], out);
  }
}
inline Entries in_order(const TreeSpec& s) {
  Entries out;
  collect(s, out);
  return out;
}

// Sample trees for 15-byte keys. Three levels: nodes 1 (root), 2 and 3 (branches), 4 to 8
// (leaves, left to right). Byte 0x82 sorts first; "J" with different bytes after a NUL
// makes two keys; "F" is there three times, the third as a separator.
inline TreeSpec three_levels() {
  const std::string nul("\0", 1);
  return branch(
      {{"M", 130}},
      {branch({{"D", 40}, {"F", 62}}, {leaf({{"\x82", 5}, {"A", 10}, {"B", 20}, {"C", 30}}),
                                       leaf({{"E", 50}, {"F", 60}, {"F", 61}}),
                                       leaf({{"G", 70},
                                             {"I", 90},
                                             {"J" + nul + "a", 100},
                                             {"J" + nul + "b", 105},
                                             {"K", 110}})}),
       branch({{"R", 170}},
              {leaf({{"N", 140}, {"P", 150}, {"Q", 160}}), leaf({{"S", 180}, {"T", 190}})})});
}
inline TreeSpec two_levels() {
  return branch({{"C", 3}, {"F", 6}},
                {leaf({{"A", 1}, {"B", 2}}), leaf({{"D", 4}, {"E", 5}}), leaf({{"G", 7}})});
}
inline TreeSpec one_leaf() {
  return leaf({{"A", 1}, {"B", 2}, {"C", 3}});
}

// The key of key_length bytes for a text: its bytes, then zeros.
inline Bytes key_of(const std::string& text, int key_length) {
  Bytes key(static_cast<std::size_t>(key_length), 0);
  for (std::size_t i = 0; i < text.size() && i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(text[i]);
  }
  return key;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A whole index file in memory.
class IndexImage {
 public:
  explicit IndexImage(int key_length) {
    header.key_length = static_cast<std::int16_t>(key_length);
    header.max_entries = static_cast<std::int16_t>(4076 / (key_length + 4));
    header.next_node = 1;
    bytes.assign(kNodeSize, 0);
  }

  // Lays the tree out in nodes 1, 2, ... level by level, left to right, and points root,
  // first_leaf and last_leaf at it.
  void build(const TreeSpec& root) {
    std::vector<std::vector<const TreeSpec*>> levels{{&root}};
    while (!levels.back().front()->children.empty()) {
      std::vector<const TreeSpec*> below;
      for (const TreeSpec* s : levels.back()) {
        for (const TreeSpec& c : s->children) below.push_back(&c);
      }
      levels.push_back(below);
    }
    std::int32_t first = header.next_node;
    std::vector<std::vector<std::int32_t>> numbers;
    for (const auto& level : levels) {
      numbers.emplace_back();
      for (std::size_t i = 0; i < level.size(); ++i) numbers.back().push_back(add_node());
    }
    header.root = first;
    header.first_leaf = numbers.back().front();
    header.last_leaf = numbers.back().back();
    // (subtree, separator address) pairs, applied once every node knows what it is.
    std::vector<std::pair<std::int32_t, RecAddr>> separators;
    for (std::size_t l = 0; l < levels.size(); ++l) {
      std::size_t child = 0;
      for (std::size_t i = 0; i < levels[l].size(); ++i) {
        const TreeSpec& s = *levels[l][i];
        std::uint8_t* n = node(numbers[l][i]);
        set_node_is_branch(n, s.children.empty() ? 0 : 1);
        set_node_prev(n, i == 0 ? 0 : numbers[l][i - 1]);
        set_node_next(n, i + 1 == levels[l].size() ? 0 : numbers[l][i + 1]);
        set_node_count(n, static_cast<std::int16_t>(s.entries.size()));
        for (std::size_t e = 0; e < s.entries.size(); ++e) put_key(n, e, s.entries[e].first);
        if (s.children.empty()) {
          for (std::size_t e = 0; e < s.entries.size(); ++e) {
            set_entry_link(n, static_cast<int>(e), header.key_length, s.entries[e].second);
          }
          continue;
        }
        for (std::size_t c = 0; c < s.children.size(); ++c, ++child) {
          std::int32_t number = numbers[l + 1][child];
          set_node_parent(node(number), numbers[l][i]);
          if (c == 0) {
            set_node_lead(n, number);
          } else {
            set_entry_link(n, static_cast<int>(c - 1), header.key_length, number);
            separators.emplace_back(number, s.entries[c - 1].second);
          }
        }
      }
    }
    for (auto [subtree, address] : separators) set_node_lead(node(leftmost_leaf(subtree)), address);
  }

  // Appends a free node at the head of the free chain; returns its number.
  std::int32_t add_free_node() {
    std::int32_t n = add_node();
    set_node_parent(node(n), header.free_head);
    header.free_head = n;
    return n;
  }

  std::uint8_t* node(std::int32_t n) {
    return bytes.data() + static_cast<std::size_t>(n) * kNodeSize;
  }
  std::uint8_t* key_at(std::int32_t n, int e) { return node_entry(node(n), e, header.key_length); }

  // The bytes of the file: header block with the header, then the nodes.
  Bytes file() const {
    Bytes out = bytes;
    encode_index_header(header, out.data());
    return out;
  }
  void write(const std::string& path) const { write_file(path, file()); }

  IndexHeader header;
  Bytes bytes;

 private:
  std::int32_t add_node() {
    bytes.resize(bytes.size() + kNodeSize, 0);
    return header.next_node++;
  }
  void put_key(std::uint8_t* n, std::size_t e, const std::string& text) {
    Bytes key = key_of(text, header.key_length);
    std::copy(key.begin(), key.end(), node_entry(n, static_cast<int>(e), header.key_length));
  }
  std::int32_t leftmost_leaf(std::int32_t n) {
    while (node_is_branch(node(n)) != 0) n = node_lead(node(n));
    return n;
  }
};

}  // namespace test_index
