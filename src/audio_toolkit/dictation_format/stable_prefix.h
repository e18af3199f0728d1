#pragma once
// Which words of a live transcript are stable enough to type: a word is committed once it
// survives into the next partial and is not that partial's last word, and only once.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::audio_toolkit::dictation_format {

class StablePrefixTracker {
 public:
  // The words this partial newly commits, joined with single spaces, or empty.
  std::string on_partial(std::string_view text);
  // The final's words not committed yet; the tracker then starts the next utterance.
  std::string on_final(std::string_view text);

  const std::vector<std::string>& words() const { return words_; }
  size_t committed() const { return committed_; }

 private:
  std::vector<std::string> words_;
  size_t committed_ = 0;
};

}  // namespace corvale::audio_toolkit::dictation_format
