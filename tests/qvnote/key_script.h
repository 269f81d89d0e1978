// Scripted keys for the reads that wait: each key is queued after a pause, so that no key
// test during the list's searches and no discarding of type-ahead takes it.
#pragma once

#include <initializer_list>
#include <string_view>

#include "qvnote/browse_list.h"
#include "tests/support/quit_double.h"
#include "textwin/memory_backend.h"
#include "textwin/textwin.h"

namespace qvnote {

inline void script(tw::MemoryBackend& keys, std::initializer_list<int> list) {
  for (int key : list) {
    keys.push_pause();
    keys.push_key(key);
  }
}

inline void script_text(tw::MemoryBackend& keys, std::string_view text) {
  for (char c : text) script(keys, {tw::key_for_char(static_cast<unsigned char>(c))});
}

inline void script_repeat(tw::MemoryBackend& keys, int key, int times) {
  for (int i = 0; i < times; ++i) script(keys, {key});
}

// A key for the list's key handler, then the keys that queue_keys scripts for what that key
// opens. True when the program ended (quit_program) before the handler returned.
template <typename Queue>
bool browse_key_with(tw::MemoryBackend& keys, int key, Queue queue_keys) {
  keys.push_key(key);
  queue_keys();
  try {
    handle_browse_key();
    return false;
  } catch (const ProgramEnded&) {
    return true;
  }
}

}  // namespace qvnote
