// Fuzz target: arbitrary bytes through the key decoder. Every byte is consumed, each key
// word is a key or a refusal, a cut between two reads never changes what is read, and
// nothing is left held once the Esc delay has passed.
#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "textwin/key_decoder.h"
#include "textwin/textwin.h"

namespace {

using tw::KeyDecoder;

// A decoder with a few listed sequences, as a terminal description gives them.
KeyDecoder make_decoder(KeyDecoder::Charset charset) {
  KeyDecoder decoder(charset);
  decoder.add_sequence("\x1b[L", tw::KEY_INSERT);
  decoder.add_sequence("\x1bOq", tw::KEY_END);
  decoder.add_sequence("\x1b[2$x", tw::KEY_F9);
  decoder.add_sequence("\x1b[25~", KeyDecoder::kRefused);
  return decoder;
}

// Takes every key the decoder has whole.
void take(KeyDecoder& decoder, std::vector<int>& keys) {
  for (int key = decoder.next(); key != tw::KEY_NONE; key = decoder.next()) {
    fuzz_require(key == KeyDecoder::kRefused || (key > 0 && key <= 0xFFFF),
                 "a key word or a refusal");
    keys.push_back(key);
  }
}

// The input fed in pieces cut where cuts says (each byte of cuts a piece's length, 0 for
// the rest), the Esc delay passing after each piece when expire_each.
std::vector<int> decode(KeyDecoder::Charset charset, std::string_view input, std::string_view cuts,
                        bool expire_each) {
  KeyDecoder decoder = make_decoder(charset);
  std::vector<int> keys;
  std::size_t at = 0;
  for (std::size_t k = 0; at < input.size(); ++k) {
    const std::size_t length =
        k < cuts.size() && cuts[k] ? static_cast<unsigned char>(cuts[k]) : input.size();
    const std::string_view piece = input.substr(at, length);
    at += piece.size();
    decoder.feed(piece);
    if (expire_each) decoder.expire();
    take(decoder, keys);
  }
  decoder.expire();
  take(decoder, keys);
  fuzz_require(!decoder.pending(), "nothing held after the Esc delay");
  fuzz_require(keys.size() <= input.size(), "no more keys than bytes");
  fuzz_require(input.empty() == keys.empty(), "bytes always give a key or a refusal");
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return 0;
}

// Input: a byte N, N bytes of piece lengths, then the bytes the terminal sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t n = std::min<std::size_t>(data[0], size - 1);
  const std::string_view cuts(reinterpret_cast<const char*>(data) + 1, n);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
  for (KeyDecoder::Charset charset : {KeyDecoder::Charset::kUtf8, KeyDecoder::Charset::kLocale}) {
    const std::vector<int> whole = decode(charset, input, {}, false);
    fuzz_require(decode(charset, input, cuts, false) == whole,
                 "pieces within the Esc delay read as the whole");
    decode(charset, input, cuts, true);
  }
  return 0;
}
