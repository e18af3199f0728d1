/*
 * Turns Markdown into a flat list of styled paragraphs and prints that list as plain text, RTF or
 * HTML. The parser md4c calls back into Builder, which keeps one paragraph open at a time, fills
 * it with runs and moves it to the output when the next block starts or its own ends. Stacks of
 * open lists and styles, together with the quote depth, decide each new paragraph's indent, marker
 * and run styling. A second pass then promotes short bold lines to headings and adjusts spacing.
 * The renderers read only the finished list, so one parse can serve all three.
 */
#include "delivery/markdown_clipboard.h"

#include <md4c.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <md4c-html.h>

#include "util/hidden_controls.h"
#include "util/unicode.h"

namespace corvale::markdown_clipboard {
namespace {

// One nesting level, 18 pt. The hanging indents in render_rtf (-360) and render_html (-18pt) and
// the marker's 18pt width are written out separately and must change together with it.
constexpr uint16_t kLevel = 360;
constexpr uint16_t kSpaceAfter = 120;
constexpr uint16_t kHeadingBefore = 240;
constexpr uint16_t kHeadingAfter = 80;
constexpr uint16_t kLabelBefore = 240;
constexpr uint16_t kLabelAfter = 60;
constexpr uint8_t kBodySize = 22;
constexpr uint8_t kLabelSize = 24;
constexpr std::string_view kBullet = "\xE2\x80\xA2";       // U+2022
constexpr std::string_view kEmDash = "\xE2\x80\x94";       // U+2014
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Style {
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
};

Run styled(std::string text, const Style& s) { return Run{std::move(text), s.bold, s.italic, s.strike, s.code}; }

// Clamping comes before the lookup, so any level stays inside the table: 1 gives 32 (16 pt), while
// 6 and above give 24 (12 pt).
uint8_t heading_size(unsigned level) {
  static constexpr uint8_t sizes[] = {32, 30, 28, 26, 24, 24};
  return sizes[std::clamp(level, 1u, 6u) - 1];
}

// A character reference as md4c hands it over ("&amp;", "&#233;", "&#x1F600;"), decoded.
// Named ones go through md4c's own HTML renderer, which holds the entity table.
std::string decode_entity(std::string_view raw) {
  // The shortest numeric form has four characters, as in "&#1;", so raw[2] can be read after this
  // check.
  if (raw.size() >= 4 && raw[1] == '#') {
    const bool hex = raw[2] == 'x' || raw[2] == 'X';
    uint32_t value = 0;
    // Stops before the closing semicolon. For "&#233;" the value goes 2, 23, 233.
    for (size_t i = hex ? 3 : 2; i + 1 < raw.size(); ++i) {
      const char c = raw[i];
      const uint32_t digit = c >= '0' && c <= '9'   ? c - '0'
                             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : 0;
      // The cap sits one past the last code point. It keeps long digit strings from overflowing,
      // since 0x110000 * 16 + 15 still fits in 32 bits, and a value that reaches the cap stays
      // there.
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    std::string out;
    unicode::append_utf8(out, value == 0 ? 0xFFFD : value);  // out of range and surrogates give U+FFFD too
    return out;
  }
  std::string html;
  // The renderer hands its output over in pieces, so the callback appends to `html`. A reference
  // parsed alone comes back as one paragraph, "<p>...</p>\n"; any other shape returns the
  // reference as it was written.
  md_html(
      raw.data(), static_cast<MD_SIZE>(raw.size()),
      [](const MD_CHAR* text, MD_SIZE size, void* user) { static_cast<std::string*>(user)->append(text, size); }, &html,
      0, MD_HTML_FLAG_SKIP_UTF8_BOM);
  std::string_view body = html;
  if (!body.starts_with("<p>") || !body.ends_with("</p>\n")) return std::string(raw);
  // Drops 3 characters in front and 5 behind, 8 in all.
  body = body.substr(3, body.size() - 8);
  // The renderer escapes what it decoded; undo exactly its four escapes.
  std::string out;
  // A single pass that never rescans its own output: "&amp;lt;" becomes "&lt;" and stops there.
  for (size_t i = 0; i < body.size();) {
    bool replaced = false;
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}}) {
      if (body.substr(i).starts_with(from)) {
        out += to;
        i += std::string_view(from).size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += body[i++];
  }
  return out;
}

// Walks md4c's events into the first list of paragraphs.
class Builder {
 public:
  // Meant for one parse per Builder: the list is moved out at the end, and `this` travels through
  // md4c as the user pointer that self() turns back into the object. The callbacks return 0
  // because any other value makes md4c stop parsing.
  std::vector<Paragraph> build(std::string_view markdown) {
    MD_PARSER parser{};
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH;
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u).enter_block(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void*, void* u) { return self(u).leave_block(t); };
    parser.enter_span = [](MD_SPANTYPE t, void*, void* u) { return self(u).enter_span(t); };
    parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return self(u).leave_span(t); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
      return self(u).text(t, std::string_view(s, n));
    };
    md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, this);
    // Emits a paragraph that no closing event flushed, such as the text of a final HTML block.
    flush();
    return std::move(out_);
  }

 private:
  static Builder& self(void* user) { return *static_cast<Builder*>(user); }

  // Paragraphs without runs are dropped unless they carry a list marker, so an empty code block
  // that opens a list item still shows its bullet. The reset is needed after the move too, because
  // a moved-from optional still counts as filled.
  void flush() {
    if (current_ && (current_->marker || !current_->runs.empty())) out_.push_back(std::move(*current_));
    current_.reset();
  }
  // Text can arrive with no paragraph event before it: md4c sends none inside tight list items or
  // HTML blocks. The paragraph is then made on demand, and begin() gives it the item's marker.
  Paragraph& open() {
    if (!current_) current_ = begin(lists_, quote_depth_);
    return *current_;
  }
  void start(Paragraph p) {
    flush();
    current_ = std::move(p);
  }

  // Leaf blocks such as paragraphs, headings, code and table rows open a paragraph here. Quotes,
  // lists and items only change the nesting state that the next begin() reads.
  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_P: {
        flush();
        Paragraph p = begin(lists_, quote_depth_);
        p.space_after = kSpaceAfter;
        start(std::move(p));
        break;
      }
      case MD_BLOCK_H: {
        flush();
        const unsigned level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
        Paragraph p = begin(lists_, quote_depth_);
        p.heading = true;
        p.level = static_cast<uint8_t>(level);
        p.space_before = kHeadingBefore;
        p.space_after = kHeadingAfter;
        p.font_size = heading_size(level);
        start(std::move(p));
        break;
      }
      case MD_BLOCK_CODE: {
        flush();
        Paragraph p = begin(lists_, quote_depth_);
        p.monospace = true;
        p.space_after = kSpaceAfter;
        start(std::move(p));
        piece_group_ = true;
        break;
      }
      // Opens no paragraph and flushes nothing: the text goes through open() and stays pending
      // until a later flush.
      case MD_BLOCK_HTML: piece_group_ = true; break;
      case MD_BLOCK_QUOTE:
        flush();
        ++quote_depth_;
        break;
      case MD_BLOCK_UL:
        flush();
        lists_.push_back({});
        break;
      case MD_BLOCK_OL:
        flush();
        // Having a number is what makes the list ordered. It starts at the list's own first
        // number, so a list written from 3 prints "3.", then "4.".
        lists_.push_back({.next_number = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start});
        break;
      case MD_BLOCK_LI:
        flush();
        // The marker is only noted here and goes to the first paragraph begun inside the item;
        // later paragraphs of the same item get the indent alone.
        if (!lists_.empty()) lists_.back().marker_pending = true;
        break;
      // md4c wraps the head row in a row of its own; the row is what starts the paragraph.
      case MD_BLOCK_TR:
        flush();
        current_ = begin(lists_, quote_depth_);
        cells_ = 0;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        // A tab goes in front of every cell but the first, so a row of a, b and c reads "a\tb\tc"
        // in one paragraph.
        if (current_ && cells_ > 0) current_->runs.push_back(Run{"\t"});
        ++cells_;
        break;
      case MD_BLOCK_HR: {
        flush();
        Paragraph p = begin(lists_, quote_depth_);
        p.space_after = kSpaceAfter;
        p.runs.push_back(Run{std::string(kEmDash)});
        // Goes straight to the output because no text event follows a rule that could fill an open
        // paragraph.
        out_.push_back(std::move(p));
        break;
      }
      default: break;  // the document, tables and their head and body
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_P:
      case MD_BLOCK_H:
      case MD_BLOCK_LI:
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TR: flush(); break;
      case MD_BLOCK_CODE:
        // md4c ends the last code line with a line feed as well. One is removed, so "a\nb\n" is
        // kept as "a\nb" and the block does not end in an empty line.
        if (current_ && !current_->runs.empty() && current_->runs.back().text.ends_with('\n'))
          current_->runs.back().text.pop_back();
        flush();
        end_piece_group();
        break;
      case MD_BLOCK_HTML: end_piece_group(); break;
      case MD_BLOCK_QUOTE:
        flush();
        if (quote_depth_ > 0) --quote_depth_;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        flush();
        if (!lists_.empty()) lists_.pop_back();
        // Paragraphs of tight items have no space after them. When the outermost list closes, the
        // last paragraph gets the normal space so that the text after the list stands apart.
        if (lists_.empty() && !out_.empty()) out_.back().space_after = kSpaceAfter;
        break;
      default: break;
    }
    return 0;
  }

  // Each emphasis span pushes a copy of the enclosing style with one flag added, so italic inside
  // bold gives both. Code spans, links and images push nothing, and leave_span must pop for
  // exactly the same three types.
  int enter_span(MD_SPANTYPE type) {
    Style s = styles_.back();
    switch (type) {
      case MD_SPAN_EM: s.italic = true; break;
      case MD_SPAN_STRONG: s.bold = true; break;
      case MD_SPAN_DEL: s.strike = true; break;
      case MD_SPAN_CODE:
        // Code spans and code blocks both deliver MD_TEXT_CODE; this flag tells them apart in
        // text(). Only a span marks its run as code, while a block has `monospace` on its
        // paragraph.
        in_code_span_ = true;
        piece_group_ = true;
        return 0;
      default: return 0;  // links and images: their text passes, their targets are dropped
    }
    styles_.push_back(s);
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM:
      case MD_SPAN_STRONG:
      case MD_SPAN_DEL:
        // The plain style at the bottom must stay, because enter_span and text() read back()
        // without checking.
        if (styles_.size() > 1) styles_.pop_back();
        break;
      case MD_SPAN_CODE:
        in_code_span_ = false;
        end_piece_group();
        break;
      default: break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view text) {
    Style s = styles_.back();
    switch (type) {
      case MD_TEXT_CODE:
      case MD_TEXT_HTML:
        if (type == MD_TEXT_CODE) s.code = in_code_span_;
        if (piece_group_) {
          // md4c hands one code block, code span or HTML block over line by line: one run.
          Paragraph& p = open();
          // Later pieces of a group extend the last run. The check for empty runs covers a
          // paragraph that open() has only just made.
          if (piece_started_ && !p.runs.empty()) {
            p.runs.back().text.append(text);
          } else {
            p.runs.push_back(styled(std::string(text), s));
            piece_started_ = true;
          }
          return 0;
        }
        // Inline HTML comes this way: no group is open for it, so each tag becomes a literal run
        // of its own.
        open().runs.push_back(styled(std::string(text), s));
        return 0;
      case MD_TEXT_BR:
      // Soft breaks are kept as line feeds, not turned into spaces, so the author's lines survive
      // for split_labels to examine.
      case MD_TEXT_SOFTBR: open().runs.push_back(styled("\n", s)); return 0;
      case MD_TEXT_ENTITY: open().runs.push_back(styled(decode_entity(text), s)); return 0;
      case MD_TEXT_NULLCHAR: open().runs.push_back(styled(std::string(kReplacement), s)); return 0;
      default: open().runs.push_back(styled(std::string(text), s)); return 0;
    }
  }

  // Both flags fall together; if `piece_started_` stayed set, the next code span would be appended
  // to whatever run came last.
  void end_piece_group() {
    piece_group_ = false;
    piece_started_ = false;
  }

  std::vector<Paragraph> out_;
  std::optional<Paragraph> current_;
  std::vector<ListLevel> lists_;
  // Never empty: the first entry is the unstyled base.
  std::vector<Style> styles_{Style{}};
  uint32_t quote_depth_ = 0;
  uint32_t cells_ = 0;
  bool in_code_span_ = false;
  bool piece_group_ = false;
  bool piece_started_ = false;
};

Paragraph label_heading(std::vector<Run> runs, uint16_t indent) {
  Paragraph p;
  p.runs = std::move(runs);
  p.heading = true;
  p.level = 4;
  p.indent = indent;
  p.space_before = kLabelBefore;
  p.space_after = kLabelAfter;
  p.font_size = kLabelSize;
  return p;
}

bool has_line_feed(const std::vector<Run>& runs) {
  return std::ranges::any_of(runs, [](const Run& r) { return r.text.find('\n') != std::string::npos; });
}

// Splits a paragraph with line breaks at its bold label lines.
void split_labels(Paragraph p, std::vector<Paragraph>& out) {
  // Cuts the runs into lines, each piece keeping its run's style. The line feeds themselves are
  // dropped, and two in a row leave an empty line between them.
  std::vector<std::vector<Run>> lines(1);
  for (const Run& run : p.runs) {
    size_t from = 0;
    while (true) {
      const size_t lf = run.text.find('\n', from);
      const size_t end = lf == std::string::npos ? run.text.size() : lf;
      if (end > from) {
        Run piece = run;
        piece.text = run.text.substr(from, end - from);
        lines.back().push_back(std::move(piece));
      }
      if (lf == std::string::npos) break;
      lines.emplace_back();
      from = lf + 1;
    }
  }
  // With no label among the lines the paragraph keeps its spacing and indent; only its line feeds
  // change, each now standing in a plain run of its own.
  if (std::ranges::none_of(lines, is_standalone_bold_label)) {
    p.runs = join_lines(lines);
    out.push_back(std::move(p));
    return;
  }
  const size_t first = out.size();
  std::vector<std::vector<Run>> group;
  // Body lines between labels are gathered into one paragraph. It takes only the indent: post_pass
  // sends no paragraph with a marker, heading or monospace flag here.
  auto close_group = [&] {
    if (group.empty()) return;
    Paragraph g;
    g.runs = join_lines(group);
    g.indent = p.indent;
    out.push_back(std::move(g));
    group.clear();
  };
  for (auto& line : lines) {
    if (is_standalone_bold_label(line)) {
      close_group();
      out.push_back(label_heading(std::move(line), p.indent));
    } else {
      group.push_back(std::move(line));
    }
  }
  close_group();
  // Body groups are made with no space after. If the text ends with one, it takes over the
  // original paragraph's space; a label at the end keeps its own.
  if (out.size() > first && !out.back().heading) out.back().space_after = p.space_after;
}

std::vector<Paragraph> post_pass(std::vector<Paragraph> first) {
  std::vector<Paragraph> out;
  out.reserve(first.size());
  for (Paragraph& p : first) {
    // List items, real headings and code blocks pass unchanged, so a bold list item does not turn
    // into a heading.
    if (p.marker || p.heading || p.monospace) {
      out.push_back(std::move(p));
    } else if (!has_line_feed(p.runs)) {
      if (is_standalone_bold_label(p.runs)) {
        p.heading = true;
        p.level = 4;
        p.space_before = kLabelBefore;
        p.space_after = kLabelAfter;
        p.font_size = kLabelSize;
      }
      out.push_back(std::move(p));
    } else {
      split_labels(std::move(p), out);
    }
  }
  // A heading brings its own space before it. Without this step the two would add up, 120 + 240
  // twips instead of 240.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].heading) out[i - 1].space_after = 0;
  return out;
}

// ---------------------------------------------------------------- HTML

std::string escape_html(std::string_view text, bool breaks) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n':
        if (breaks) {
          out += "<br />";
          break;
        }
        // Without `breaks` a line feed is copied as it stands.
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

// Whole-number arithmetic is enough for half-points: 22 gives "11" and 23 gives "11.5".
std::string points(unsigned half_points) {
  return half_points % 2 == 0 ? fmt::format("{}", half_points / 2) : fmt::format("{}.5", half_points / 2);
}

}  // namespace

Paragraph begin(std::vector<ListLevel>& lists, uint32_t quote_depth) {
  Paragraph p;
  // The sum is made in 64 bits and capped at 65520, the largest multiple of 360 that fits 16 bits
  // (182 levels). A whole multiple keeps the division in render_plain exact.
  p.indent = static_cast<uint16_t>(std::min<uint64_t>((uint64_t{quote_depth} + lists.size()) * kLevel,
                                                      std::numeric_limits<uint16_t>::max() / kLevel * kLevel));
  p.space_after = lists.empty() ? kSpaceAfter : 0;
  if (!lists.empty() && lists.back().marker_pending) {
    ListLevel& list = lists.back();
    list.marker_pending = false;
    if (list.next_number) {
      p.marker = fmt::format("{}.", *list.next_number);
      // At the largest number the counter stays put instead of wrapping round to 0.
      if (*list.next_number < std::numeric_limits<uint64_t>::max()) ++*list.next_number;
    } else {
      p.marker = std::string(kBullet);
    }
  }
  return p;
}

std::vector<Paragraph> document(std::string_view markdown) {
  if (markdown.find('\0') == std::string_view::npos) return post_pass(Builder().build(markdown));
  // md4c reports a NUL in ordinary text, but passes it raw through code spans, code blocks and
  // HTML blocks (where it can also misread the block's end): replace them all before parsing.
  std::string clean;
  // Each NUL grows from one byte to three, so the spare 8 bytes cover four of them before the
  // string has to grow.
  clean.reserve(markdown.size() + 8);
  for (char c : markdown) {
    if (c == '\0') {
      clean += kReplacement;
    } else {
      clean += c;
    }
  }
  return post_pass(Builder().build(clean));
}

std::vector<Run> join_lines(const std::vector<std::vector<Run>>& lines) {
  std::vector<Run> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(Run{"\n"});
    out.insert(out.end(), lines[i].begin(), lines[i].end());
  }
  return out;
}

bool is_standalone_bold_label(const std::vector<Run>& runs) {
  // The tests look at the joined text, since a label may be spread over several runs. `text` is a
  // view into `all`.
  std::string all;
  for (const Run& r : runs) all += r.text;
  const std::string_view text = unicode::unicode_trim(all);
  if (text.empty() || unicode::code_point_count(text) > 80) return false;
  if (unicode::unicode_split(text).size() > 8) return false;
  // A colon is allowed, as in "Plan:". Comparing one byte is enough, because the last byte of a
  // longer UTF-8 character never equals an ASCII one.
  if (std::string_view("!,.;?").find(text.back()) != std::string_view::npos) return false;
  bool letter = false;
  for (size_t pos = 0; pos < text.size() && !letter;)
    letter = unicode::is_alphabetic(unicode::next_code_point(text, pos));
  if (!letter) return false;
  return std::ranges::all_of(runs, [](const Run& r) { return r.bold || unicode::unicode_trim(r.text).empty(); });
}

std::string render_plain(const std::vector<Paragraph>& paragraphs) {
  std::string out;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    const Paragraph& p = paragraphs[i];
    if (i > 0) {
      out += '\n';
      const Paragraph& prev = paragraphs[i - 1];
      // A blank line comes before every heading and after body paragraphs that have space after
      // them. Text following a heading, and items of a tight list, get a single line feed.
      if (p.heading || (!prev.heading && prev.space_after != 0)) out += '\n';
    }
    // The marker takes up one level itself: an item in a nested list has indent 720, so 720 / 360
    // - 1 leaves one step of two spaces.
    int levels = p.indent / kLevel - (p.marker ? 1 : 0);
    for (int n = 0; n < levels; ++n) out += "  ";
    if (p.marker) {
      out += *p.marker;
      out += ' ';
    }
    for (const Run& r : p.runs) out += r.text;
  }
  return out;
}

std::string escape_rtf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      // The space ends the control word and is swallowed by the RTF reader, so it does not show in
      // the text.
      case '\t': out += "\\tab "; break;
      case '\n': out += "\\line "; break;
      case '\r': break;
      default:
        // As \uN they would pass any later cleaning of the RTF text.
        if (unicode::is_hidden_control(c)) break;
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (c < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{}?", static_cast<int16_t>(c));
        } else {
          // Beyond 16 bits the character is split into a surrogate pair: U+1F600 gives D83D and
          // DE00, written as -10179 and -8704.
          const char32_t v = c - 0x10000;
          fmt::format_to(std::back_inserter(out), "\\u{}?\\u{}?", static_cast<int16_t>(0xD800 + (v >> 10)),
                         static_cast<int16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
  }
  return out;
}

std::string render_rtf(const std::vector<Paragraph>& paragraphs) {
  std::string out(kRtfHeader);
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    const Paragraph& p = paragraphs[i];
    // \pard\plain clears the previous paragraph's settings, so every value is written out again.
    // With a marker, the first line starts 360 twips left of the indent and the tab stop at the
    // indent brings the text back in line. The first paragraph gets no space above it.
    fmt::format_to(std::back_inserter(out),
                   "\\pard\\plain\\f{}\\fs{}\\ql\\sb{}\\sa{}\\sl240\\slmult1\\li{}\\ri0\\fi{}\\tx{} ",
                   p.monospace ? 1 : 0, p.font_size, i == 0 ? 0 : p.space_before, p.space_after, p.indent,
                   p.marker ? -360 : 0, p.indent);
    if (p.marker) out += escape_rtf(*p.marker) + "\\tab ";
    for (const Run& r : p.runs) {
      // Each run sits in its own group, so its styling ends with the brace. The space after the
      // font number keeps a text that begins with a digit from being read as part of it.
      fmt::format_to(std::back_inserter(out), "{{\\b{}\\i{}\\strike{}\\f{} {}}}", (r.bold || p.heading) ? 1 : 0,
                     r.italic ? 1 : 0, r.strike ? 1 : 0, (r.code || p.monospace) ? 1 : 0, escape_rtf(r.text));
    }
    // Separates paragraphs but does not follow the last, which would add an empty one at the end.
    if (i + 1 < paragraphs.size()) out += "\\par ";
  }
  // Closes the outer group that kRtfHeader leaves open.
  out += '}';
  return out;
}

std::string render_html(const std::vector<Paragraph>& paragraphs) {
  std::string out = "<div>";
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    const Paragraph& p = paragraphs[i];
    const std::string tag = p.heading ? fmt::format("h{}", std::clamp<int>(p.level, 1, 6)) : "p";
    // Twips become points by dividing by 20. `margin-left` must come after `margin:0`, which would
    // otherwise reset it, and `pre-wrap` keeps the tabs between table cells and repeated spaces.
    fmt::format_to(std::back_inserter(out),
                   "<{} style=\"margin:0;padding:{}pt 0 {}pt 0;font-family:{};font-size:{}pt;line-height:normal;"
                   "white-space:pre-wrap;margin-left:{}pt;text-indent:{}pt;font-weight:{};font-style:normal;"
                   "text-align:left\">",
                   tag, i == 0 ? 0 : p.space_before / 20, p.space_after / 20,
                   p.monospace ? "Courier,monospace" : "Helvetica,Arial,sans-serif", points(p.font_size), p.indent / 20,
                   p.marker ? -18 : 0, p.heading ? "bold" : "normal");
    if (p.marker) {
      // The 18pt box fills the negative first-line indent, so the text after the marker starts at
      // the left margin of the lines below. Its own indent is zeroed because text-indent is
      // inherited.
      out += "<span style=\"display:inline-block;width:18pt;text-indent:0\">";
      out += escape_html(*p.marker, false);
      out += " </span>";
    }
    for (const Run& r : p.runs) {
      const bool strong = r.bold || p.heading;
      // Tags close in the reverse order of opening so that they nest properly; a new one needs its
      // place in both halves.
      if (strong) out += "<strong>";
      if (r.italic) out += "<em>";
      if (r.strike) out += "<s>";
      if (r.code) out += "<code style=\"font-family:Courier,monospace;font-size:inherit\">";
      out += escape_html(r.text, true);
      if (r.code) out += "</code>";
      if (r.strike) out += "</s>";
      if (r.italic) out += "</em>";
      if (strong) out += "</strong>";
    }
    fmt::format_to(std::back_inserter(out), "</{}>", tag);
  }
  out += "</div>";
  return out;
}

std::string markdown_to_plain_text(std::string_view markdown) { return render_plain(document(markdown)); }

ClipboardFormats markdown_to_clipboard_formats(std::string_view markdown) {
  // One parse feeds all three renderings, and the braces must follow the member order of
  // ClipboardFormats.
  const auto paragraphs = document(markdown);
  return {render_rtf(paragraphs), render_html(paragraphs), render_plain(paragraphs)};
}

}  // namespace corvale::markdown_clipboard
