/*
 * Pins how one Markdown text turns into plain text, RTF and HTML for the clipboard, and the
 * paragraph model that document() gives for it. The rich formats are compared byte for byte for
 * whole notes, then by fragments for single styles. The model counts font sizes in half points and
 * distances in twentieths of a point. RTF writes these numbers as they are and HTML converts them
 * to points: a level one heading has font size 32 and 80 after it, which becomes \fs32 and \sa80,
 * or 16pt and 4pt.
 */
#include "delivery/markdown_clipboard.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

namespace corvale::markdown_clipboard {
namespace {

using Runs = std::vector<markdown_clipboard::Run>;
// Held as a std::string so that the expected documents below can be joined with +.
const std::string kHeader(kRtfHeader);

// The two leading control words reset paragraph and character formatting, so an opening has to
// state font, spacing and indents in full. The space after it ends the last control word and does
// not show as text.
std::string rtf_paragraph(std::string_view opening, std::string_view body) {
  return "\\pard\\plain" + std::string(opening) + " " + std::string(body);
}

struct PlainCase {
  const char* markdown;
  const char* plain;
};

TEST(MarkdownPlain, RendersEachConstructAsText) {
  // List numbers count up from the list's first number whatever the source says later, so "1. 1."
  // gives 1 and 2 while a list starting at 3 keeps 3. A heading and the body under it are one line
  // feed apart, but a heading that follows another block gets a blank line. Each nested list level
  // adds two spaces, and table cells are joined by tabs.
  const PlainCase cases[] = {
      {"", ""},
      {"# Title\nBody\n\n- a\n- b", "Title\nBody\n\n• a\n• b"},
      {"# Title", "Title"},
      {"**x**", "x"},
      {"*a* ~~b~~ `c`", "a b c"},
      {"Intro\n\n# H1\n## H2\ntext", "Intro\n\nH1\n\nH2\ntext"},
      {"- a\n  - b\n    - c", "• a\n  • b\n    • c"},
      {"- a\n\n- b", "• a\n\n• b"},
      {"1. a\n1. b", "1. a\n2. b"},
      {"3. x\n4. y", "3. x\n4. y"},
      {"1. a\n2.\n3. b", "1. a\n2. b"},  // an empty item uses no number
      {"- a\n- b\n\nafter", "• a\n• b\n\nafter"},
      {"| A | B |\n|---|---|\n| 1 | 2 |", "A\tB\n\n1\t2"},
      {"```\nx\ny\n```", "x\ny"},
      {"    code\n", "code"},
      {"a\n\n---\n\nb", "a\n\n—\n\nb"},
      {"[text](a.html) ![alt](a.png)", "text alt"},
      {"a <b>x</b>", "a <b>x</b>"},
      {"> q", "  q"},
      {"a &amp; b &eacute; &#x1F600;", "a & b é 😀"},
      {"a&#13;b", "a\rb"},
      {"a\nb", "a\nb"},
      {"a  \nb", "a\nb"},
      {"**Subjective:**\nPatient well.\n**Objective:**\nStable.", "Subjective:\nPatient well.\n\nObjective:\nStable."},
      {"- [ ] task", "• [ ] task"},  // task lists are not enabled
      {"a -- \"b\"", "a -- \"b\""},  // nor smart punctuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(markdown_to_plain_text(c.markdown), c.plain) << c.markdown;
  }
  // A NUL never reaches a rendering, also inside code and HTML, where md4c would pass it raw.
  using namespace std::string_literals;
  // The s suffix keeps the characters after a NUL, which a plain C string would cut off. Some
  // expected literals are split before the b because a hex escape takes in every hex digit that
  // follows, and b is one.
  const std::pair<std::string, std::string> nul_cases[] = {
      {"x\0y"s, "x\xEF\xBF\xBDy"},
      {"`a\0b`"s,
       "a\xEF\xBF\xBD"
       "b"},
      {"```\na\0b\n```\n\nafter"s,
       "a\xEF\xBF\xBD"
       "b\n\nafter"},
      {"<div>\0</div>"s, "<div>\xEF\xBF\xBD</div>\n"},
  };
  for (const auto& [markdown, plain] : nul_cases) {
    // All three formats come from one call, so each replacement is checked for the same input. In
    // RTF the replacement character appears as an escape, not as raw bytes.
    const auto formats = markdown_to_clipboard_formats(markdown);
    EXPECT_EQ(formats.plain, plain);
    EXPECT_EQ(formats.rtf.find('\0'), std::string::npos);
    EXPECT_EQ(formats.html.find('\0'), std::string::npos);
  }
}

TEST(MarkdownRtf, EscapesCharacterByCharacter) {
  // A line feed becomes \line and a tab becomes \tab, both with a closing space that ends the
  // control word. A carriage return is dropped.
  EXPECT_EQ(escape_rtf("a\\b{c}d\te\nf\rg"), "a\\\\b\\{c\\}d\\tab e\\line fg");
  EXPECT_EQ(escape_rtf("café"), "caf\\u233?");
  EXPECT_EQ(escape_rtf("•—"), "\\u8226?\\u8212?");
  // RTF takes signed 16-bit numbers, one for each UTF-16 unit. U+1F600 is the pair D83D DE00, that
  // is 55357 and 56832; less 65536 these give -10179 and -8704. The question mark is what a reader
  // without Unicode support shows instead.
  EXPECT_EQ(escape_rtf("\xF0\x9F\x98\x80"), "\\u-10179?\\u-8704?");
  EXPECT_EQ(escape_rtf("\xEF\xBF\xBD"), "\\u-3?");
}

struct RtfCase {
  const char* markdown;
  std::string rtf;
};

TEST(MarkdownRtf, BuildsTheDocumentByteForByte) {
  // The first paragraph has \sb0 even when it is a heading, so a note never starts with a gap.
  // \par stands between paragraphs and not after the last, which would paste an extra empty line.
  // A list item hangs its marker: \li360 with \fi-360 starts the bullet at the margin, and the tab
  // stop at 360 lines up the text.
  const RtfCase cases[] = {
      {"", kHeader + "}"},
      {"# Title", kHeader +
                      rtf_paragraph("\\f0\\fs32\\ql\\sb0\\sa80\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0",
                                    "{\\b1\\i0\\strike0\\f0 Title}") +
                      "}"},
      {"café 😀", kHeader +
                     rtf_paragraph("\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0",
                                   "{\\b0\\i0\\strike0\\f0 caf\\u233? \\u-10179?\\u-8704?}") +
                     "}"},
      {"```\nx\ny\n```", kHeader +
                             rtf_paragraph("\\f1\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0",
                                           "{\\b0\\i0\\strike0\\f1 x\\line y}") +
                             "}"},
      {"a\n\n- b", kHeader +
                       rtf_paragraph("\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0",
                                     "{\\b0\\i0\\strike0\\f0 a}") +
                       "\\par " +
                       rtf_paragraph("\\f0\\fs22\\ql\\sb0\\sa120\\sl240\\slmult1\\li360\\ri0\\fi-360\\tx360",
                                     "\\u8226?\\tab {\\b0\\i0\\strike0\\f0 b}") +
                       "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_clipboard_formats(c.markdown).rtf, c.rtf) << c.markdown;
}

TEST(MarkdownRtf, StylesListsLabelsAndCode) {
  auto rtf = [](const char* md) { return markdown_to_clipboard_formats(md).rtf; };
  // A tight item neither first in the note nor last in its list.
  EXPECT_NE(rtf("x\n\n- a\n- Item\n- c")
                .find("\\pard\\plain\\f0\\fs22\\ql\\sb0\\sa0\\sl240\\slmult1\\li360\\ri0\\fi-360\\tx360 \\u8226?\\tab "
                      "{\\b0\\i0\\strike0\\f0 Item}\\par "),
            std::string::npos);
  // Here the label is not the first paragraph, so its space before, 240, is written out.
  EXPECT_NE(rtf("Intro\n\n**Plan:**\n\nText")
                .find("\\fs24\\ql\\sb240\\sa60\\sl240\\slmult1\\li0\\ri0\\fi0\\tx0 "
                      "{\\b1\\i0\\strike0\\f0 Plan:}"),
            std::string::npos);
  // Code inside a heading changes the font to \f1 and keeps the heading's bold.
  EXPECT_NE(rtf("# a `b`").find("{\\b1\\i0\\strike0\\f1 b}"), std::string::npos);
  // The plain space between two styled words is a group of its own, so neither style runs into it.
  EXPECT_NE(rtf("*i* ~~s~~").find("{\\b0\\i1\\strike0\\f0 i}{\\b0\\i0\\strike0\\f0  }{\\b0\\i0\\strike1\\f0 s}"),
            std::string::npos);
  EXPECT_NE(rtf("| A | B |\n|---|---|\n| 1 | 2 |").find("{\\b0\\i0\\strike0\\f0 A}{\\b0\\i0\\strike0\\f0 \\tab }"),
            std::string::npos);
  EXPECT_EQ(rtf("a&#13;b").find('\r'), std::string::npos);
  const std::string nonascii = rtf("café — •");
  // RTF output has to stay in ASCII, because bytes above 0x7F would be read in the reader's code
  // page.
  EXPECT_TRUE(std::ranges::all_of(nonascii, [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST(MarkdownHtml, BuildsTheDocumentByteForByte) {
  EXPECT_EQ(markdown_to_clipboard_formats("").html, "<div></div>");
  // This part is the same for headings and body text, so the expected strings below differ just in
  // sizes, indents and weight.
  const std::string style_tail = ";line-height:normal;white-space:pre-wrap;";
  // The list item's 360 becomes 18pt, used three times: as left margin, as negative text indent
  // and as the width of the marker's box. The box resets text-indent to 0, since it would
  // otherwise inherit the negative one and push the bullet out to the left.
  EXPECT_EQ(markdown_to_clipboard_formats("# T\n- a & <b>").html,
            "<div><h1 style=\"margin:0;padding:0pt 0 4pt 0;font-family:Helvetica,Arial,sans-serif;font-size:16pt" +
                style_tail +
                "margin-left:0pt;text-indent:0pt;font-weight:bold;font-style:normal;text-align:left\">"
                "<strong>T</strong></h1>"
                "<p style=\"margin:0;padding:0pt 0 6pt 0;font-family:Helvetica,Arial,sans-serif;font-size:11pt" +
                style_tail +
                "margin-left:18pt;text-indent:-18pt;font-weight:normal;font-style:normal;text-align:left\">"
                "<span style=\"display:inline-block;width:18pt;text-indent:0\">• </span>"
                "a &amp; &lt;b&gt;</p></div>");
}

TEST(MarkdownHtml, EscapesAndStylesRuns) {
  auto html = [](const char* md) { return markdown_to_clipboard_formats(md).html; };
  // Double quotes are escaped and single quotes are not, although this is text and not an
  // attribute.
  EXPECT_NE(html("a < b & c \"q\" 'x'").find(">a &lt; b &amp; c &quot;q&quot; 'x'</p>"), std::string::npos);
  const std::string label = html("Intro\n\n**Plan:**\n\nText");
  EXPECT_NE(label.find("<h4 style=\"margin:0;padding:12pt 0 3pt 0;font-family:Helvetica,Arial,sans-serif;"
                       "font-size:12pt;"),
            std::string::npos);
  EXPECT_NE(label.find("font-weight:bold;font-style:normal;text-align:left\"><strong>Plan:</strong></h4>"),
            std::string::npos);
  const std::string code = html("```\nx\ny\n```");
  EXPECT_NE(code.find("font-family:Courier,monospace;font-size:11pt"), std::string::npos);
  EXPECT_NE(code.find(">x<br />y</p>"), std::string::npos);
  // The size is inherit so that code in a heading keeps the heading's 16pt.
  EXPECT_NE(html("# a `b`").find("<strong><code style=\"font-family:Courier,monospace;font-size:inherit\">b</code>"
                                 "</strong>"),
            std::string::npos);
  // The nesting order is fixed: strong outside, then em, then s, with code innermost.
  EXPECT_NE(html("***~~x~~***").find("<strong><em><s>x</s></em></strong>"), std::string::npos);
  EXPECT_NE(html("| A | B |\n|---|---|\n| 1 | 2 |").find(">A\tB</p>"), std::string::npos);
  // HTML keeps the carriage return that RTF drops.
  EXPECT_NE(html("a&#13;b").find("a\rb"), std::string::npos);
  EXPECT_NE(html("café").find("café"), std::string::npos);
}

TEST(MarkdownFormats, PlainMemberMatchesThePlainConversion) {
  // Guards against the two entry points drifting apart, with headings, labels, nested lists,
  // tables, quotes and code among the inputs.
  for (const char* md : {"", "# T\n\n**Plan:**\nx\n\n1. a\n   - b", "| a |\n|---|\n| b |", "> q\n\n```\nc\n```"})
    EXPECT_EQ(markdown_to_clipboard_formats(md).plain, markdown_to_plain_text(md)) << md;
}

// ---------------------------------------------------------------- the document model

TEST(MarkdownDocument, HeadingsBodiesAndLists) {
  auto doc = document("# Title\nBody");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_TRUE(doc[0].heading);
  EXPECT_EQ(doc[0].level, 1);
  EXPECT_EQ(doc[0].font_size, 32);
  // The model keeps 240 even for the first paragraph; the 0 seen at the top of a note is put in by
  // the renderings.
  EXPECT_EQ(doc[0].space_before, 240);
  EXPECT_EQ(doc[0].space_after, 80);
  EXPECT_FALSE(doc[1].heading);
  EXPECT_EQ(doc[1].space_after, 120);

  doc = document("- a\n- b");
  ASSERT_EQ(doc.size(), 2u);
  for (const auto& p : doc) {
    EXPECT_EQ(p.marker, "•");
    EXPECT_EQ(p.indent, 360);
  }
  // Items of a tight list have no space between them. The closing of the list gives its last item
  // the normal 120.
  EXPECT_EQ(doc[0].space_after, 0);
  EXPECT_EQ(doc[1].space_after, 120);  // the list closed

  doc = document("- a\n  - b\n\n    > c");
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[1].indent, 720);
  // Two list levels and one quote level add 360 each. The quote has no marker because "b" already
  // took the one of its item.
  EXPECT_EQ(doc[2].indent, 1080);
  EXPECT_FALSE(doc[2].marker);

  // In half points, from 16pt down by one point a level; levels five and six share the floor of
  // 12pt.
  const std::vector<int> sizes = {32, 30, 28, 26, 24, 24};
  doc = document("# 1\n## 2\n### 3\n#### 4\n##### 5\n###### 6");
  ASSERT_EQ(doc.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(doc[i].font_size, sizes[i]);
}

TEST(MarkdownDocument, RunsKeepTheirStyles) {
  auto doc = document("| A | B |\n|---|---|\n| 1 | 2 |");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].runs, (Runs{{"A"}, {"\t"}, {"B"}}));  // the head row is not bold
  doc = document("```\nx\ny\n```");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_TRUE(doc[0].monospace);
  // The block is one run with its inner line feed kept and the closing one dropped. The paragraph
  // is flagged monospace, so the run is not marked as code itself.
  EXPECT_EQ(doc[0].runs, (Runs{{"x\ny"}}));
  doc = document("**b** `c` ~~s~~");
  ASSERT_EQ(doc.size(), 1u);
  // The flags after the text are bold, italic, strikethrough and code, in this order, and default
  // to false.
  EXPECT_EQ(doc[0].runs,
            (Runs{{"b", true}, {" "}, {"c", false, false, false, true}, {" "}, {"s", false, false, true}}));
  // Raw HTML is kept as visible text, with each tag a run of its own and no effect on the style of
  // what it encloses.
  EXPECT_EQ(document("a <b>x</b>")[0].runs, (Runs{{"a "}, {"<b>"}, {"x"}, {"</b>"}}));
  EXPECT_EQ(document("a\n\n---\n\nb")[1].runs, (Runs{{"—"}}));
  EXPECT_TRUE(document("").empty());
}

TEST(MarkdownDocument, BoldLabelsBecomeLevelFourHeadings) {
  struct Case {
    const char* markdown;
    bool label;
  };
  // A label has to fill its line, hold a letter, stay short and not end like a sentence. So
  // "Plan:" with text after it fails, nine words are too many and digits alone do not count, while
  // an accented capital does.
  const Case cases[] = {
      {"**Subjective:**", true},
      {"**Assessment and plan**", true},
      {"**Plan:** continue", false},
      {"**Done.**", false},
      {"**one two three four five six seven eight nine**", false},
      {"**123**", false},
      {"**Évaluation**", true},
  };
  for (const auto& c : cases) {
    auto doc = document(c.markdown);
    ASSERT_EQ(doc.size(), 1u) << c.markdown;
    EXPECT_EQ(doc[0].heading, c.label) << c.markdown;
    if (c.label) {
      EXPECT_EQ(doc[0].level, 4);
      // A label is smaller than a heading written with four number signs, which has 26, and sits
      // closer to its text, with 60 after it against 80 for a level one heading.
      EXPECT_EQ(doc[0].font_size, 24);
      EXPECT_EQ(doc[0].space_before, 240);
      EXPECT_EQ(doc[0].space_after, 60);
    }
  }
  // Soft breaks inside one Markdown paragraph: label, body, label, body.
  auto doc = document("**Subjective:**\nPatient well.\n**Objective:**\nStable.");
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_TRUE(doc[0].heading);
  EXPECT_EQ(doc[1].runs, (Runs{{"Patient well."}}));
  // The gap comes from the next heading's own 240 before it, so adding space here would make it
  // larger.
  EXPECT_EQ(doc[1].space_after, 0);  // a heading follows
  EXPECT_TRUE(doc[2].heading);
  EXPECT_EQ(doc[3].space_after, 120);
  // Lines without a label keep the paragraph, broken by clear line feed runs.
  doc = document("*a*\n\n\nb\nc");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[1].runs, (Runs{{"b"}, {"\n"}, {"c"}}));
}

TEST(MarkdownDocument, BuildingBlocks) {
  // Three lines need two separators, so the empty middle line leaves two line feeds in a row. The
  // separator is unstyled even beside a bold run.
  EXPECT_EQ(join_lines({{{"a", true}}, {}, {{"b"}}}), (Runs{{"a", true}, {"\n"}, {"\n"}, {"b"}}));
  // Starting at the largest value shows that the number stops there when the marker is taken; a
  // plain increment would wrap it to 0.
  std::vector<ListLevel> lists = {{.next_number = std::numeric_limits<uint64_t>::max(), .marker_pending = true}};
  auto p = begin(lists, 1);
  EXPECT_EQ(p.marker, "18446744073709551615.");
  EXPECT_EQ(lists[0].next_number, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(lists[0].marker_pending);
  EXPECT_EQ(p.indent, 720);
  EXPECT_EQ(p.space_after, 0);
  EXPECT_FALSE(begin(lists, 0).marker);  // the marker was taken
  // Unstyled white space between bold runs does not spoil a label, but white space alone is not
  // one.
  EXPECT_TRUE(is_standalone_bold_label({{"Plan", true}, {"  "}, {":", true}}));
  EXPECT_FALSE(is_standalone_bold_label({{"   "}}));
}

}  // namespace
}  // namespace corvale::markdown_clipboard
