#pragma once
// The live text pipeline of one live session: turns the live service's changing hypotheses
// (tracker mode) or Soniox's final pieces and tails (direct mode) into one growing formatted text,
// hands the formatter's whole output to live typing whenever it grows, and gives the final text.
// Owner: the live session task, one event at a time; no lock of its own.
// Threads: on_event may block while live typing waits for the main thread (up to 5 s): call it
// from the blocking pool, never from an io thread.
// Hidden controls of the transcripts (unicode::without_hidden_controls) are removed on arrival, so
// that what is typed live and the final text agree; finish logs how many went.
#include <memory>
#include <string>
#include <vector>

#include "audio_toolkit/dictation_format/formatter.h"
#include "audio_toolkit/dictation_format/stable_prefix.h"
#include "cloud/soniox.h"

namespace corvale::cloud_dictation {

class RealtimeInserter;

class LiveTextPipeline {
 public:
  LiveTextPipeline(const std::vector<audio_toolkit::dictation_format::DictationMacro>& macros,
                   const std::vector<std::string>& custom_words, std::shared_ptr<RealtimeInserter> inserter);

  // direct: Soniox (finals are stable as given, partials are only the tail); else the live service.
  void on_event(bool direct, const LiveTranscriptEvent& event);
  // The final text: the pending words and whatever the formatter held back are added but not typed.
  std::string finish();

  const std::string& pending_text() const { return pending_; }
  const std::string& output() const { return formatter_.output(); }

 private:
  audio_toolkit::dictation_format::StablePrefixTracker tracker_;
  std::string pending_;
  audio_toolkit::dictation_format::StreamingDictationFormatter formatter_;
  std::shared_ptr<RealtimeInserter> inserter_;
  size_t cleaned_ = 0;  // hidden controls removed so far
};

}  // namespace corvale::cloud_dictation
