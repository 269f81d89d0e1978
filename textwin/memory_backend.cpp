// The in-memory backend: scripted keys and the last presented screen.
#include "textwin/memory_backend.h"

#include <algorithm>
#include <memory>

namespace tw {

void MemoryBackend::present(const ScreenImage& image) {
  presented_ = image;
  ++presents_;
}

// A waiting read first drops leading pauses, then takes a key. A timed read stops at a pause and
// leaves it queued, so repeated key tests keep finding nothing until some read waits.
int MemoryBackend::read_key(int timeout_ms) {
  while (timeout_ms < 0 && !keys_.empty() && keys_.front() == kPause) keys_.pop_front();
  if (keys_.empty()) return timeout_ms < 0 ? -1 : KEY_NONE;
  if (keys_.front() == kPause) return KEY_NONE;
  int key = keys_.front();
  keys_.pop_front();
  return key;
}

int MemoryBackend::keys_left() const {
  return static_cast<int>(
      std::count_if(keys_.begin(), keys_.end(), [](int k) { return k != kPause; }));
}

void MemoryBackend::push_keys(std::initializer_list<int> keys) {
  for (int key : keys) push_key(key);
}

void MemoryBackend::push_text(std::string_view text) {
  for (char c : text) push_key(key_for_char(static_cast<unsigned char>(c)));
}

MemoryBackend& start_memory_kit(bool monochrome) {
  auto backend = std::make_unique<MemoryBackend>(monochrome);
  // Taken before the move empties the pointer. The backend itself stays at its address, so the
  // reference remains good while the kit owns it.
  MemoryBackend& ref = *backend;
  init(std::move(backend));
  return ref;
}

}  // namespace tw
