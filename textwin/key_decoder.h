// The terminal backend's key decoder: the bytes a terminal sends, as BIOS key words.
//
// Escape sequences are read by their grammar (ESC [ parameters intermediates final; ESC O
// parameters final; ESC and one character), so that every sequence is consumed whole, and
// mapped through the sequences the terminal description lists and those that xterm, VTE
// terminals, rxvt, the Linux console, PuTTY, screen and tmux send. Shift or Ctrl with a
// cursor or editing key gives the plain key (the list and the forms have no use for them);
// a function key with a modifier, any key with Alt, a sequence that names no key and a
// character that code page 437 does not have are refused: consumed, for the caller to beep.
// Only an ESC that nothing follows within the Esc delay is Esc.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw {

class KeyDecoder {
 public:
  static constexpr int kRefused = -2;
  // Bytes from 0x80 up: UTF-8, or characters of the C library's locale in force.
  enum class Charset { kUtf8, kLocale };
  // Longest escape sequence kept; the rest of a longer one is dropped as it arrives.
  static constexpr std::size_t kMaxSequence = 32;

  explicit KeyDecoder(Charset charset = Charset::kUtf8) : charset_(charset) {}

  // A sequence the terminal description lists for key (KEY_NONE-free key word or
  // kRefused); tried before the grammar. Only sequences of two or more bytes that begin
  // with ESC are taken: single bytes keep their meaning as typed characters.
  void add_sequence(std::string_view bytes, int key);
  // Bytes as they arrive.
  void feed(std::string_view bytes);
  // The next key word; kRefused for input consumed as meaning nothing; KEY_NONE when the
  // bytes held do not make a whole key yet (more may follow within the Esc delay).
  int next();
  // True when bytes are held: after next() gave KEY_NONE they begin a longer key.
  bool pending() const { return taken_ < input_.size(); }
  // The Esc delay has passed without another byte: the bytes held are read as they stand
  // (a lone ESC is Esc, a sequence or character cut short is refused).
  void expire() { expired_ = true; }

 private:
  struct Parse {
    std::size_t length;  // bytes consumed; 0: more are needed
    int key;
    bool overlong = false;  // the sequence goes on beyond kMaxSequence
  };
  Parse parse(std::string_view in) const;
  Parse parse_listed(std::string_view in, bool& may_grow) const;
  Parse parse_escape(std::string_view in) const;
  Parse parse_sequence(std::string_view in) const;
  Parse parse_character(std::string_view in) const;
  void drop_rest_of_overlong();

  Charset charset_;
  std::vector<std::pair<std::string, int>> listed_;
  std::string input_;
  std::size_t taken_ = 0;  // bytes of input_ decoded already
  bool expired_ = false;
  bool skipping_ = false;  // dropping the rest of an overlong sequence
};

// The Esc delay in milliseconds from the ESCDELAY setting (nullptr when unset): a number
// from 0 to 10000, else the default of 100.
int esc_delay_ms(const char* setting);

}  // namespace tw
