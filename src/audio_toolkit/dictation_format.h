#pragma once
// The dictation text tools in one include; the JSON forms of macros live in
// dictation_format/macro_json.h to keep the JSON library out of this header.
#include "audio_toolkit/dictation_format/formatter.h"
#include "audio_toolkit/dictation_format/languages.h"
#include "audio_toolkit/dictation_format/macros.h"
#include "audio_toolkit/dictation_format/matcher.h"
#include "audio_toolkit/dictation_format/punctuation.h"
#include "audio_toolkit/dictation_format/stable_prefix.h"
