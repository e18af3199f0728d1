#pragma once
// Notes arrive as Markdown; record systems want plain text or rich text. This module turns a
// note into a flat list of styled paragraphs (`document`) and renders that list as plain text,
// RTF and HTML: the plain member alone for a plain copy or paste, and the three together for one
// rich pasteboard item (clipboard::write_rich_text_to_clipboard takes them in the order RTF,
// HTML, plain). Used by the paste and copy commands (commands/clipboard.h) and by the EMR bridge's
// Smart Push.
//
// Pure functions of their input: no state, no locks, any thread. Nothing here fails: any text,
// malformed Markdown included, has a reading (unmatched emphasis stays literal text).
//
// Parsing is CommonMark with exactly two extensions, tables and strikethrough; task lists,
// footnotes, smart punctuation and the rest stay ordinary text. Character references arrive
// decoded; link targets and image sources are dropped (their text stays); inline and block HTML
// stay as literal text. A NUL in the input reads as U+FFFD, so no rendering carries a NUL byte.
//
// Measures are in twips (1/20 pt), font sizes in half-points: one nesting level is 360, normal
// space after a paragraph 120, body text 22 (11 pt).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::markdown_clipboard {

// One span of text with one style; the text may hold line feeds and tabs.
struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;  // inline code: the monospace font
  bool operator==(const Run&) const = default;
};

// One block of output.
struct Paragraph {
  std::vector<Run> runs;
  std::optional<std::string> marker;  // "•" or "3.", only on the first block of a list item
  bool heading = false;
  uint8_t level = 0;  // 1-6, meaningful with `heading`
  uint16_t indent = 0;
  uint16_t space_before = 0;
  uint16_t space_after = 0;
  bool monospace = false;  // a code block
  uint8_t font_size = 22;
  bool operator==(const Paragraph&) const = default;
};

// One open list while the document is built.
struct ListLevel {
  std::optional<uint64_t> next_number;  // ordered lists only
  bool marker_pending = false;          // the current item has not placed its marker yet
};

// The paragraphs of a note, after the label post-pass. Empty input gives an empty list.
std::vector<Paragraph> document(std::string_view markdown);

// The start of a fresh paragraph inside `lists` and `quote_depth` block quotes; takes the pending
// marker of the innermost list ("N." of an ordered list, whose counter then moves on, or "•").
Paragraph begin(std::vector<ListLevel>& lists, uint32_t quote_depth);

// The lines concatenated, a clear run holding one line feed between consecutive lines.
std::vector<Run> join_lines(const std::vector<std::vector<Run>>& lines);

// A short bold line such as "Assessment:" that reads as a section title: at most 80 characters
// and 8 words after trimming, not ending in "!,.;?", holding a letter, every non-blank run bold.
bool is_standalone_bold_label(const std::vector<Run>& runs);

std::string render_plain(const std::vector<Paragraph>& paragraphs);
std::string render_rtf(const std::vector<Paragraph>& paragraphs);
std::string render_html(const std::vector<Paragraph>& paragraphs);

// Backslash, braces, tab and line feed as RTF control words; carriage returns dropped; anything
// beyond ASCII as "\uN?" per UTF-16 code unit (N signed).
std::string escape_rtf(std::string_view text);

inline constexpr std::string_view kRtfHeader =
    "{\\rtf1\\ansi\\ansicpg1252\\uc1\\deff0{\\fonttbl{\\f0\\fnil Helvetica;}{\\f1\\fmodern Courier;}}";

std::string markdown_to_plain_text(std::string_view markdown);

struct ClipboardFormats {
  std::string rtf;
  std::string html;
  std::string plain;  // equals markdown_to_plain_text of the same input
  bool operator==(const ClipboardFormats&) const = default;
};
// The three renderings of one parse.
ClipboardFormats markdown_to_clipboard_formats(std::string_view markdown);

}  // namespace corvale::markdown_clipboard
