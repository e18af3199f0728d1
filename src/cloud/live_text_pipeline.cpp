/*
 * Turns transcript events into formatted text, typed as it settles and returned whole at the end.
 * on_event sends settled words through the formatter to the inserter and keeps the unsettled ones
 * aside as pending. finish has to come last, since it pushes the pending words and flushes the
 * formatter.
 */
#include "cloud/live_text_pipeline.h"

#include "cloud/live_typing.h"
#include "util/log.h"
#include "util/hidden_controls.h"
#include "util/unicode.h"

namespace corvale::cloud_dictation {

LiveTextPipeline::LiveTextPipeline(const std::vector<audio_toolkit::dictation_format::DictationMacro>& macros,
                                   const std::vector<std::string>& custom_words,
                                   std::shared_ptr<RealtimeInserter> inserter)
    : formatter_(macros, custom_words), inserter_(std::move(inserter)) {}

void LiveTextPipeline::on_event(bool direct, const LiveTranscriptEvent& raw) {
  auto clean = unicode::without_hidden_controls(raw.text);
  cleaned_ += clean.removed;
  const LiveTranscriptEvent event{raw.is_final, std::move(clean.text)};
  std::string committed;
  if (event.is_final) {
    pending_.clear();
    committed = direct ? event.text : tracker_.on_final(event.text);
  } else if (direct) {
    pending_ = event.text;
  } else {
    committed = tracker_.on_partial(event.text);
    pending_.clear();
    const auto& words = tracker_.words();
    // Only words past the committed count stay pending: with "see you at noon" and 2 committed,
    // pending_ becomes "at noon".
    for (size_t i = tracker_.committed(); i < words.size(); ++i) {
      if (!pending_.empty()) pending_ += ' ';
      pending_ += words[i];
    }
  }
  if (committed.empty()) return;
  // The inserter gets the whole output so far, not just the new part, and is not called when the
  // push yields nothing.
  if (!formatter_.push(committed).empty() && inserter_) inserter_->on_committed(formatter_.output());
}

std::string LiveTextPipeline::finish() {
  if (cleaned_ > 0)
    log::get("corvale::cloud::live_text_pipeline")
        ->info("Live transcript cleaned: {} hidden control characters removed", cleaned_);
  if (!unicode::unicode_trim(pending_).empty()) (void)formatter_.push(pending_);  // read below, never typed
  pending_.clear();
  (void)formatter_.flush();  // the same
  return formatter_.output();
}

}  // namespace corvale::cloud_dictation
