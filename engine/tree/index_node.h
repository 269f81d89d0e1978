// Field access inside a node image (a 4096-byte block, or the working node).
#pragma once

#include <cstdint>

#include "engine/records/file_io.h"
#include "engine/tree/index_file.h"

inline std::int16_t node_is_branch(const std::uint8_t* n) {
  return fio::get16(n + node_field::is_branch);
}
inline std::int32_t node_parent(const std::uint8_t* n) {
  return fio::get32(n + node_field::parent);
}
inline std::int32_t node_prev(const std::uint8_t* n) {
  return fio::get32(n + node_field::prev);
}
inline std::int32_t node_next(const std::uint8_t* n) {
  return fio::get32(n + node_field::next);
}
inline std::int16_t node_count(const std::uint8_t* n) {
  return fio::get16(n + node_field::count);
}
inline std::int32_t node_lead(const std::uint8_t* n) {
  return fio::get32(n + node_field::lead);
}

inline void set_node_is_branch(std::uint8_t* n, std::int16_t v) {
  fio::put16(n + node_field::is_branch, v);
}
inline void set_node_parent(std::uint8_t* n, std::int32_t v) {
  fio::put32(n + node_field::parent, v);
}
inline void set_node_prev(std::uint8_t* n, std::int32_t v) {
  fio::put32(n + node_field::prev, v);
}
inline void set_node_next(std::uint8_t* n, std::int32_t v) {
  fio::put32(n + node_field::next, v);
}
inline void set_node_count(std::uint8_t* n, std::int16_t v) {
  fio::put16(n + node_field::count, v);
}
inline void set_node_lead(std::uint8_t* n, std::int32_t v) {
  fio::put32(n + node_field::lead, v);
}

// More levels than any tree of fewer than 2^31 nodes can have (every branch has at least
// two children); walks that go deeper are following a damaged tree.
constexpr int kMaxTreeDepth = 32;

// Entry e (counted from 0) of a node whose keys are key_length bytes: the key, then the
// 4-byte link.
inline std::uint8_t* node_entry(std::uint8_t* n, int e, int key_length) {
  return n + kNodeEntriesOffset + e * (key_length + 4);
}
inline const std::uint8_t* node_entry(const std::uint8_t* n, int e, int key_length) {
  return n + kNodeEntriesOffset + e * (key_length + 4);
}
inline std::int32_t entry_link(const std::uint8_t* n, int e, int key_length) {
  return fio::get32(node_entry(n, e, key_length) + key_length);
}
inline void set_entry_link(std::uint8_t* n, int e, int key_length, std::int32_t v) {
  fio::put32(node_entry(n, e, key_length) + key_length, v);
}
