/*
 * Pushes recogniser text through the streaming formatter in pieces and checks what comes back at
 * once, what is held until flush, and the whole output. Most tests are tables of cases handed to
 * one runner, which also checks that the returned pieces join up to the output, since text already
 * returned can't be taken back. The remaining tests build their own formatters to exercise the
 * word matcher that formatters share: changed word lists, more words than its cache holds, and
 * several threads at once. Those compare only the final output, read after flush.
 */
#include "audio_toolkit/dictation_format/formatter.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace corvale::audio_toolkit::dictation_format {
namespace {

// One dictation, from first push to flush. An empty entry in returns means that the push gave
// nothing back because its text is still held; flushed is what the flush alone adds, such as a
// held word or a closing full stop.
struct Case {
  const char* name;
  std::vector<std::string> pushes;
  std::vector<std::string> returns;  // one per push
  std::string flushed;
  std::string output;  // after the flush
};

// Every case gets a fresh formatter, so no held words or pending capital pass from one case to the
// next. Macros and words are the same for the whole table.
void run(const std::vector<Case>& cases, const std::vector<DictationMacro>& macros,
         const std::vector<std::string>& words) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingDictationFormatter f(macros, words);
    // Guards the indexing of returns below. A mismatch leaves run at once, so the later cases of
    // the table are not tried.
    ASSERT_EQ(c.pushes.size(), c.returns.size());
    std::string typed;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      const auto piece = f.push(c.pushes[i]);
      EXPECT_EQ(piece, c.returns[i]) << "push " << i << ": " << c.pushes[i];
      typed += piece;
    }
    const auto rest = f.flush();
    EXPECT_EQ(rest, c.flushed);
    EXPECT_EQ(f.output(), c.output);
    // Catches a formatter that changes text it has already handed out: output() could then be
    // right while the pieces a caller has typed are not.
    EXPECT_EQ(typed + rest, f.output()) << "the returned pieces add up to the output";
  }
}

// A word is held while it may still begin something longer: "new" could become "new line", and
// "zep" could be the first half of the custom word. The blank before a held word is held with it,
// so later pieces start with their own separator, as in " new" from the flush. A comma after "zep"
// prevents the join, yet both words still wait for the flush.
TEST(StreamingDictationFormatter, BuiltInMacrosAndASplitCustomWord) {
  run(
      {
          {"split word, then a dictated full stop",
           {"patient started on", "zep bound last", "week full stop she"},
           {"patient started on", " Zepbound last", " week. She"},
           "",
           "patient started on Zepbound last week. She"},
          {"a word that may begin a trigger waits",
           {"reports new", "line nausea"},
           {"reports", "\nnausea"},
           "",
           "reports\nnausea"},
          {"held trigger start released by flush", {"reports new", "   "}, {"reports", ""}, " new", "reports new"},
          {"new paragraph capitalises", {"seen new paragraph next"}, {"seen\n\nNext"}, "", "seen\n\nNext"},
          {"bullet point", {"list bullet point item"}, {"list\n\u2022 item"}, "", "list\n\u2022 item"},
          {"repeated full stop dropped", {"Hello. full stop"}, {"Hello."}, "", "Hello."},
          {"period and colon stay words", {"end of period colon"}, {"end of period colon"}, "", "end of period colon"},
          {"held start of a split word completes",
           {"started on zep", "bound today"},
           {"started on", " Zepbound today"},
           "",
           "started on Zepbound today"},
          {"held start of a split word flushed alone", {"started on zep"}, {"started on"}, " zep", "started on zep"},
          {"a comma stops the join but not the wait", {"zep, bound"}, {""}, "zep, bound", "zep, bound"},
          {"split word after a word", {"the zep bound"}, {"the Zepbound"}, "", "the Zepbound"},
          {"inner connective allowed", {"zep of bound"}, {"Zepbound"}, "", "Zepbound"},
          {"affixes of the span kept", {"(zep bound)."}, {"(Zepbound)."}, "", "(Zepbound)."},
          {"spoken punctuation tags",
           {"hello {comma} world {period} next"},
           {"hello, world. Next"},
           "",
           "hello, world. Next"},
          {"other tags", {"a {foo} {} {a1} {open"}, {"a {} {a1} {open"}, "", "a {} {a1} {open"},
          {"question tag, capital after", {"is it {QUESTION} yes"}, {"is it? Yes"}, "", "is it? Yes"},
          {"capitals after a sentence end",
           {"Done. (see) it. 3rd time. élan vital."},
           {"Done. (See) it. 3rd time. Élan vital."},
           "",
           "Done. (See) it. 3rd time. Élan vital."},
          {"slash joins the next word", {"[world] / slash"}, {"[world] /slash"}, "", "[world] /slash"},
          {"glued punctuation repaired", {"end.The next,thing"}, {"end. The next, thing"}, "", "end. The next, thing"},
          {"line breaks in pushed text only separate", {"one\ntwo"}, {"one two"}, "", "one two"},
      },
      default_dictation_macros(), {"Zepbound"});
}

// The flush adds a full stop only when the last sentence is long enough. The count starts after
// the last sentence end or line feed: the six words after "Noted." earn one, while "Then short"
// and "seven" don't, whatever came before them. A closing connective such as "with" or a mark
// already there also prevents it. The pushes have already returned the words, so the flush returns
// the stop alone.
TEST(StreamingDictationFormatter, FinalFullStop) {
  run(
      {
          {"long sentence closed",
           {"The patient is doing well today and will follow up"},
           {"The patient is doing well today and will follow up"},
           ".",
           "The patient is doing well today and will follow up."},
          {"connective at the end",
           {"The patient is doing well today and will follow up with"},
           {"The patient is doing well today and will follow up with"},
           "",
           "The patient is doing well today and will follow up with"},
          {"too short", {"Seen today"}, {"Seen today"}, "", "Seen today"},
          {"counts only the last sentence",
           {"One two three four five six. Then short"},
           {"One two three four five six. Then short"},
           "",
           "One two three four five six. Then short"},
          {"six words after a sentence end",
           {"Noted. Patient will return in two weeks"},
           {"Noted. Patient will return in two weeks"},
           ".",
           "Noted. Patient will return in two weeks."},
          {"counts only after the last line feed",
           {"one two three four five six new line seven"},
           {"one two three four five six\nseven"},
           "",
           "one two three four five six\nseven"},
          {"no mark alone on a new line",
           {"one two three four five six seven new line"},
           {"one two three four five six seven\n"},
           "",
           "one two three four five six seven\n"},
          {"already closed",
           {"one two three four five six seven?"},
           {"one two three four five six seven?"},
           "",
           "one two three four five six seven?"},
          {"empty dictation", {""}, {""}, "", ""},
      },
      default_dictation_macros(), {"Zepbound"});
}

// Matching ignores the punctuation around a word and puts it back, so the comma, brackets and full
// stop survive the correction. A list entry with a blank in it can match two heard words, "dr" and
// "nguyen", and brings its own capitals and full stop.
TEST(StreamingDictationFormatter, CorrectsCustomWordsInText) {
  run(
      {
          {"single words",
           {"gave monjaro, (cinthroid)."},
           {"gave Mounjaro, (Synthroid)."},
           "",
           "gave Mounjaro, (Synthroid)."},
          {"a name with a blank, split by the recogniser", {"saw dr nguyen"}, {"saw Dr. Nguyen"}, "", "saw Dr. Nguyen"},
          {"protected words stay", {"about there"}, {"about there"}, "", "about there"},
      },
      default_dictation_macros(),
      {"Mounjaro", "Ozempic", "Jardiance", "Zepbound", "Synthroid", "Eliquis", "Dr. Nguyen", "Xarelto"});
}

// Formatters share the matcher of an unchanged word list; a changed list must never answer with
// the words of the one before, whichever thread made it.
TEST(StreamingDictationFormatter, AChangedWordListIsUsedAtOnce) {
  // No macros are passed, so the word list is the only thing that differs between calls. The
  // pieces returned by push and flush are ignored, as output() holds the whole text after the
  // flush.
  const auto format = [](const std::vector<std::string>& words) {
    StreamingDictationFormatter f({}, words);
    (void)f.push("gave monjaro");
    (void)f.flush();
    return f.output();
  };
  const std::vector<std::string> with = {"Mounjaro", "Synthroid"};
  const std::vector<std::string> without = {"Synthroid"};
  // The order matters: the second call would fail if the first list's matcher were reused, and the
  // third if the shorter list's matcher stayed in use.
  EXPECT_EQ(format(with), "gave Mounjaro");
  EXPECT_EQ(format(without), "gave monjaro");
  EXPECT_EQ(format(with), "gave Mounjaro");
  std::vector<std::thread> threads;
  // Atomic because four threads may add to it; it is compared only after the joins.
  std::atomic<int> wrong = 0;
  // Adding t to i makes even and odd threads take opposite lists at the same step: at i = 0,
  // thread 0 uses the shorter list and thread 1 the longer. The shared matcher is thus asked for
  // both lists in turn.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (format((t + i) % 2 ? with : without) != ((t + i) % 2 ? "gave Mounjaro" : "gave monjaro")) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(StreamingDictationFormatter, UserMacrosAndSpacingRules) {
  // The fourth value enables the macro. The fifth decides the blank before the replacement: true
  // drops it, false keeps it, and unset leaves it to the formatter.
  std::vector<DictationMacro> macros = {
      {"u1", "sig", "kind regards.", true, std::nullopt},
      {"u2", "dash", "-", true, std::nullopt},
      {"u3", "open paren", "(", true, true},
      {"u4", "then comma", ";", true, false},
      {"u5", "the usual", "USUAL", true, std::nullopt},
      {"u6", "THE  Usual", "latest", true, std::nullopt},  // same normalised trigger: replaces u5
      {"u7", "skip", "never", false, std::nullopt},
      {"builtin-mine", "my sig", "Dr. A", true, std::nullopt},  // a user's own id, prefix or not
  };
  // "kind regards." stays lower case although it follows a full stop, but its own full stop
  // capitalises "bye". Triggers compare without regard to case or repeated blanks, which is why u6
  // replaces u5. "my sig" is taken as a whole even though "sig" is a trigger too.
  run(
      {
          {"replacement never capitalised, but sets the capital",
           {"Thanks. sig bye"},
           {"Thanks. kind regards. Bye"},
           "",
           "Thanks. kind regards. Bye"},
          {"unset flag: ordinary replacement gets a space", {"a dash b"}, {"a - b"}, "", "a - b"},
          {"set flag, and no space after an opening bracket", {"see open paren note"}, {"see(note"}, "", "see(note"},
          {"flag false keeps the space before a mark", {"a then comma b"}, {"a ; b"}, "", "a ; b"},
          {"later macro with the same trigger wins", {"the usual dose"}, {"latest dose"}, "", "latest dose"},
          {"disabled macro ignored", {"skip it"}, {"skip it"}, "", "skip it"},
          {"a macro is applied whatever its id", {"thanks my sig"}, {"thanks Dr. A"}, "", "thanks Dr. A"},
      },
      macros, {});
}

// Both lists are empty, yet the product name is still joined and capitalised, so it doesn't depend
// on the caller's words. "cor" therefore waits for the next push, while ordinary text comes back
// at once.
TEST(StreamingDictationFormatter, WithoutMacrosOnlyASplitProductNameWaits) {
  run(
      {
          {"everything at once", {"the report is ready"}, {"the report is ready"}, "", "the report is ready"},
          {"split product name", {"see cor", "vale today"}, {"see", " Corvale today"}, "", "see Corvale today"},
          {"exact product name", {"open corvale"}, {"open Corvale"}, "", "open Corvale"},
      },
      {}, {});
}

TEST(StreamingDictationFormatter, CorrectsTheSameAfterManyDistinctWords) {
  // More distinct words than the shared matcher remembers: what it forgets it must work out again alike.
  StreamingDictationFormatter f(default_dictation_macros(), {"Mounjaro", "Synthroid", "Xarelto"});
  std::string expected = "gave Mounjaro";
  (void)f.push("gave monjaro");
  // The numbering runs on across batches, item0 to item99 and then item100 onwards, so no word
  // repeats. The loop pushes at least 500 words more than the cache limit.
  for (size_t batch = 0; batch * 100 < DictionaryMatcher::kMaxCachedWords + 500; ++batch) {
    std::string text;
    for (size_t i = 0; i < 100; ++i) text += " item" + std::to_string(batch * 100 + i);
    // The filler must come out unchanged, and its leading blank is the one separator expected
    // between pushes, so the same string serves as input and expectation.
    expected += text;
    (void)f.push(text);
  }
  (void)f.push("monjaro cinthroid");
  expected += " Mounjaro Synthroid";
  (void)f.flush();
  // Only the start is compared because the flush may close this long sentence with a full stop. A
  // failure prints just the last 60 characters, not thousands of words.
  EXPECT_TRUE(f.output().starts_with(expected)) << f.output().substr(f.output().size() - 60);
}

TEST(StreamingDictationFormatter, DictationsAtOnceShareTheMatchersAnswers) {
  // Four dictations of one word list fill and, between them, overflow the shared matcher's cache
  // while each still corrects its misheard words.
  const std::vector<std::string> words = {"Mounjaro", "Synthroid", "Eliquis", "Zepbound"};
  constexpr size_t kThreads = 4;
  // Integer division loses at most 3 words over the four threads, while the extra 1000 each adds
  // 4000, so together they exceed the limit.
  const size_t per_thread = DictionaryMatcher::kMaxCachedWords / kThreads + 1000;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and the vectors never reallocate.
  std::vector<std::string> outputs(kThreads), expected(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      StreamingDictationFormatter f({}, words);
      std::string want;
      for (size_t i = 0; i < per_thread; i += 50) {
        std::string text = " monjaro and Eloquis zep bound";
        // The thread number is part of the word, as in w1x50, so no two threads share a filler
        // word and every one needs its own cache entry.
        for (size_t j = i; j < i + 50; ++j) text += " w" + std::to_string(t) + "x" + std::to_string(j);
        // The misheard phrase, with its leading blank, is 30 characters long, so substr(30) leaves
        // just the filler words, which must pass unchanged.
        want += " Mounjaro and Eliquis Zepbound" + text.substr(30);
        (void)f.push(text);
      }
      (void)f.flush();
      outputs[t] = f.output();
      // substr(1) drops the blank before the first word, which the formatter doesn't output at the
      // start of a dictation.
      expected[t] = want.substr(1) + ".";  // the closing full stop of a long last sentence
    });
  // The joins must come before the comparison, as they make the threads' writes to both vectors
  // visible here.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(outputs[t], expected[t]) << t;
}

}  // namespace
}  // namespace corvale::audio_toolkit::dictation_format
