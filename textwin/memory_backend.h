// A backend that keeps the screen in memory and plays scripted keys, for tests and tools.
#pragma once

#include <deque>
#include <initializer_list>
#include <string_view>

#include "textwin/textwin.h"

namespace tw {

class MemoryBackend : public Backend {
 public:
  explicit MemoryBackend(bool monochrome = false) : monochrome_(monochrome) {}

  void present(const ScreenImage& image) override;
  // The next scripted key; when none is left: KEY_NONE for a test with a timeout, -1
  // (input ended) for a read that would wait for ever.
  int read_key(int timeout_ms) override;
  bool monochrome() const override { return monochrome_; }
  void beep() override { ++beeps_; }
  void suspend() override { ++suspends_; }
  void resume() override { ++resumes_; }

  void push_key(int key) { keys_.push_back(key); }
  // The keys pushed after a pause arrive only for a read that waits: a key test or a
  // discard of type-ahead sees none of them.
  void push_pause() { keys_.push_back(kPause); }
  void push_keys(std::initializer_list<int> keys);
  // Each character as the key that types it (key_for_char).
  void push_text(std::string_view text);
  // Keys not read yet (pauses not counted).
  int keys_left() const;

  // The image shown by the last present.
  const ScreenImage& presented() const { return presented_; }
  int presents() const { return presents_; }
  int beeps() const { return beeps_; }
  int suspends() const { return suspends_; }
  int resumes() const { return resumes_; }

 private:
  static constexpr int kPause = -2;
  bool monochrome_;
  std::deque<int> keys_;
  ScreenImage presented_;
  int presents_ = 0;
  int beeps_ = 0;
  int suspends_ = 0;
  int resumes_ = 0;
};

// Starts the kit on a new memory backend and returns it (owned by the kit until the next
// init or shutdown).
MemoryBackend& start_memory_kit(bool monochrome = false);

}  // namespace tw
