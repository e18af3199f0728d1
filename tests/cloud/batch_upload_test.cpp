/*
 * Turns float samples into a WAV, builds the request headers from a ticket and a context, parses
 * the service's JSON reply, and then runs the whole upload against the fake cloud. The first tests
 * call the helpers directly with no network. The fixture tests script replies for a service, call
 * upload(), and afterwards read the request log and the recorded waits. A scripted fault is used
 * up by one request, so the length of a script decides how many attempts fail. The log keeps
 * growing within a test, which is why one test counts from an earlier size.
 */
#include "cloud/batch_upload.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "util/base64.h"

namespace corvale::cloud_dictation {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads the samples back from behind the 44-byte header. The string must hold at least that
// header: size() is unsigned, so a shorter one would wrap the subtraction and ask for an enormous
// vector.
std::vector<int16_t> pcm_of(const std::string& wav) {
  std::vector<int16_t> out((wav.size() - 44) / 2);
  // Joining the bytes by value makes the result independent of the host's byte order. The casts to
  // unsigned char keep a low byte of 0x80 or more from sign-extending over the high byte. Bytes 01
  // 80 give 0x8001, which is -32767 as int16_t.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<unsigned char>(wav[44 + 2 * i]) |
                                  (static_cast<unsigned char>(wav[45 + 2 * i]) << 8));
  return out;
}

TEST(DictateWav, HeaderAndSamplesAreLittleEndianPcm16) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string wav = encode_wav_pcm16_from_f32(std::vector<float>{1.0f, -1.0f, -0.5f, 1.5f, nan}, 16000);
  ASSERT_EQ(wav.size(), 44u + 10u);
  // The explicit length is needed because the literal contains NUL bytes, at which the plain
  // constructor would stop. Five samples are 10 data bytes (0x0a), so the RIFF size is 36 + 10 =
  // 46 (0x2e), and the byte rate is 16000 * 2 = 32000 (0x7d00).
  const std::string header(
      "RIFF\x2e\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x0a\0\0\0", 44);
  EXPECT_EQ(wav.substr(0, 44), header);
  // Samples are clamped, scaled by 32767 and cut towards zero: -0.5 gives -16383.5 and so -16383,
  // 1.5 gives the same as 1.0, and NaN becomes silence.
  EXPECT_EQ(pcm_of(wav), (std::vector<int16_t>{32767, -32767, -16383, 32767, 0}));
  EXPECT_EQ(encode_wav_pcm16_from_f32({}, 16000).size(), 44u);
}

TEST(DictateHeaders, Base64urlTakesCharactersAsGiven) {
  std::string text = "  " + std::string(296, 'a') + "  ";  // 300 characters
  auto encoded = encode_base64url_utf8(text, 240);
  ASSERT_TRUE(encoded);
  auto decoded = util::base64url_decode(*encoded);
  ASSERT_TRUE(decoded);
  // The limit is applied to the untrimmed text, so the first 240 characters are two spaces and 238
  // letters. Trimming first would give 240 letters instead.
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text.substr(0, 240));
  EXPECT_EQ(encoded->find('='), std::string::npos);

  // Characters, not bytes: two emoji and an accent are three characters of nine bytes.
  auto emoji = encode_base64url_utf8("\U0001F600\U0001F600\u00e9x", 3);
  ASSERT_TRUE(emoji);
  EXPECT_EQ(*emoji, util::base64url_encode("\U0001F600\U0001F600\u00e9"));
  // Text that is blank throughout gives no value, although the spaces around other text are kept
  // as shown above.
  EXPECT_FALSE(encode_base64url_utf8(" \t ", 240));
  EXPECT_FALSE(encode_base64url_utf8("", 240));
}

TEST(DictateHeaders, InOrderWithTheContextSanitisedOrEncoded) {
  DictationContext c{.app_name = "Caf\u00e9 Chart \U0001F3E5",
                     .field_kind = "textarea",
                     .text_before_caret = "Note: ",
                     .selected_text = "old words",
                     .pid = 42};
  // The app name travels as plain ASCII: without its two other characters it is "Caf Chart " and
  // the trailing space goes too. The text around the caret keeps its full content by being
  // base64url encoded. The pid appears in no header.
  auto h = dictate_headers("tick-1", "verbatim", c);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(*h, (net::Headers{{"Authorization", "Bearer tick-1"},
                              {"Content-Type", "audio/wav"},
                              {"X-Dictate-Mode", "verbatim"},
                              {"X-Dictate-App", "Caf Chart"},
                              {"X-Dictate-Field-Kind", "textarea"},
                              {"X-Dictate-Before-Cursor", util::base64url_encode("Note: ")},
                              {"X-Dictate-Selected-Text", util::base64url_encode("old words")}}));

  // A name made only of characters outside ASCII sends no header; an empty context adds none.
  auto bare = dictate_headers("t", "smart", DictationContext{.app_name = "\u00e9\U0001F3E5"});
  ASSERT_TRUE(bare);
  // The three left are Authorization, Content-Type and X-Dictate-Mode, which do not depend on the
  // context.
  EXPECT_EQ(bare->size(), 3u);

  // A ticket cannot smuggle a header of its own.
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Evil: 1", std::string("a\0b", 3), "a\x7f"}) {
    // The refused values hold a line break, a NUL and a DEL. The length given for the second keeps
    // the NUL and the byte after it in the string.
    auto refused = dictate_headers(bad, "smart", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid header value");
  }
  // A tab is the control character that a value may contain.
  EXPECT_TRUE(dictate_headers("a\tb", "smart", {}));
}

TEST(DictateResponse, KeysOptionalTypedAndNeverRepeated) {
  // The key x is unknown to the parser and is ignored, so the service can add fields without
  // breaking this client.
  auto full = parse_dictate_response(R"({"text":"a","rawText":"b","cleaned":true,"mode":"smart","x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text, "a");
  EXPECT_EQ(full->raw_text, "b");
  EXPECT_TRUE(full->cleaned);
  auto empty = parse_dictate_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  // A missing text reads as empty, but a missing rawText stays unset, so a caller can tell it from
  // a reply that sent an empty one. A null counts as missing too.
  EXPECT_FALSE(empty->raw_text);
  EXPECT_FALSE(parse_dictate_response(R"({"rawText":null,"mode":null})")->raw_text);

  struct Case {
    const char* body;
    const char* error;
  };
  // A repeated key has to be noticed while parsing, because a finished json object holds one value
  // per key and no longer shows the repeat.
  for (auto [body, error] : {Case{R"({"text":"a","text":"b"})", "duplicate field `text`"},
                             Case{R"({"text":1})", "invalid type for field `text`: expected a string"},
                             Case{R"({"cleaned":"yes"})", "invalid type for field `cleaned`: expected a boolean"},
                             Case{R"([])", "invalid type: expected an object"}}) {
    auto r = parse_dictate_response(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, error);
  }
  EXPECT_FALSE(parse_dictate_response("not json"));
}

// Adds a fixed clip of five words to the cloud fixture and runs complete uploads, tickets and
// repeated attempts included.
class Upload : public testing::CloudFixture {
 protected:
  // Shared and immutable, so repeated attempts can send the same bytes without copying the clip.
  SharedWav wav = std::make_shared<const std::string>(encode_wav_pcm16_from_f32(five_words(), 16000));

  // Blocks until the last attempt has ended. The waits between attempts cost no time, because
  // upload_options() records them instead of sleeping.
  Result<ParakeetDictateResult> upload(DictationContext context = {}, std::string mode = "smart") {
    return run(
        upload_wav_to_parakeet(api, "user-token", wav, "en", std::move(mode), std::move(context), upload_options()));
  }
  // The log stores a request body as text, so it is parsed a second time here. The ids come out in
  // the order of the requests.
  std::vector<std::string> ticket_sessions() {
    std::vector<std::string> ids;
    for (const auto& r : requests("/api/desktop/live-ticket"))
      ids.push_back(json::parse(r["body"].get<std::string>())["sessionId"]);
    return ids;
  }
};

TEST_F(Upload, OneTicketThenTheClipWithTheTicketAsBearer) {
  auto r = upload({.app_name = "Chart", .field_kind = "input", .pid = 7});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (ParakeetDictateResult{"patient denies chest pain today", "patient denies chest pain today", false}));

  auto tickets = requests("/api/desktop/live-ticket");
  ASSERT_EQ(tickets.size(), 1u);
  const json body = json::parse(tickets[0]["body"].get<std::string>());
  // Compares the raw text, because parsing would hide spacing and key order.
  EXPECT_EQ(tickets[0]["body"].get<std::string>().find("{\"kind\":\"open\",\"language\":\"en\",\"mode\":\"smart\","),
            0u);
  EXPECT_EQ(body["sessionId"].get<std::string>().size(), 36u);

  auto uploads = requests("/v1/dictate");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["body_bytes"], wav->size());
  json names = json::array();
  // Headers are logged as a list of name and value pairs, which keeps their order; value[0] is the
  // name.
  for (const auto& [name, value] : uploads[0]["headers"].items()) names.push_back(value[0]);
  // The client's own headers (Host, Content-Length, ...) stand around ours; ours keep their order.
  std::vector<std::string> ours;
  for (const auto& n : names)
    if (n == "Authorization" || n == "Content-Type" || n.get<std::string>().starts_with("X-Dictate-"))
      ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Content-Type", "X-Dictate-Mode", "X-Dictate-App",
                                            "X-Dictate-Field-Kind"}));
  EXPECT_TRUE(slept().empty());
}

TEST_F(Upload, ServerErrorsAreRetriedAfterTheDelaysWithNewSessions) {
  script("dictate",
         json::parse(R"([{"status":500,"body":"a"},{"status":502,"body":"b"},{"status":503,"body":"busy"}])"));
  // Three scripted errors meet three attempts, and the message comes from the last one, the 503.
  auto r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "dictate HTTP 503 Service Unavailable: busy");
  // There are two waits for three attempts: 500 ms before the second and 1500 ms before the third,
  // with none after the last failure.
  EXPECT_EQ(slept(), (std::vector<std::chrono::milliseconds>{500ms, 1500ms}));
  auto ids = ticket_sessions();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(requests("/v1/dictate").size(), 3u);
}

TEST_F(Upload, RefusalsAndInvalidRepliesEndTheAttemptsAtOnce) {
  struct Case {
    json fault;
    std::string error;
  };
  // Longer than the 160 characters of a body that the error message quotes.
  const std::string long_body(200, 'x');
  for (const auto& [fault, error] :
       {Case{{{"status", 400}, {"body", "bad"}}, "dictate HTTP 400 Bad Request: bad"},
        Case{{{"status", 413}, {"body", long_body}}, "dictate HTTP 413 Payload Too Large: " + long_body.substr(0, 160)},
        Case{{{"raw", "<html>"}}, "invalid dictate response: "}}) {
    // One fault is enough here. If the upload tried again, the second request would get a normal
    // reply and the call would succeed.
    script("dictate", json::array({fault}));
    const size_t before = requests("/v1/dictate").size();
    auto r = upload();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(error)) << r.error().message;
    EXPECT_EQ(requests("/v1/dictate").size(), before + 1);
  }
  EXPECT_TRUE(slept().empty());
}

TEST_F(Upload, FailedTicketsAndUnreachableUploadsUseEveryAttempt) {
  script("desktop_api",
         json::parse(R"([{"status":500,"body":"t1"},{"status":500,"body":"t2"},{"status":500,"body":"t3"}])"));
  // An attempt begins with its ticket, so three failed tickets use up the attempts before a clip
  // is sent.
  auto tickets = upload();
  ASSERT_FALSE(tickets);
  EXPECT_EQ(tickets.error().message, "/api/desktop/live-ticket HTTP 500 Internal Server Error: t3");
  EXPECT_TRUE(requests("/v1/dictate").empty());

  // The ticket service stays up, so these attempts get their tickets and fail at the upload
  // itself.
  ASSERT_TRUE(cloud.set_up("dictate", false));
  auto down = upload();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("dictate unreachable: ")) << down.error().message;
  ASSERT_TRUE(cloud.set_up("dictate", true));

  // A ticket that cannot be a header value: that attempt sends nothing.
  const std::string bad = R"({"ticket":"a\nb","site":"s","url":"ws://127.0.0.1:1/live","dictateUrl":null})";
  // The JSON escape in this ticket becomes a real line break once parsed, which the header check
  // refuses. The ticket is scripted three times because this failure is tried again like an
  // unreachable service.
  script("desktop_api", json::array({{{"raw", bad}}, {{"raw", bad}}, {{"raw", bad}}}));
  auto refused = upload();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "dictate unreachable: invalid header value");
  EXPECT_TRUE(requests("/v1/dictate").empty());
}

TEST_F(Upload, ADroppedUploadIsSentAgainWithASecondTicket) {
  script("dictate", json::parse(R"([{"drop":true}])"));
  auto r = upload();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "patient denies chest pain today");
  auto uploads = requests("/v1/dictate");
  ASSERT_EQ(uploads.size(), 2u);
  // Equal hashes show that the second attempt sent the same clip.
  EXPECT_EQ(uploads[0]["body_sha256"], uploads[1]["body_sha256"]);
  EXPECT_NE(uploads[0]["headers"], uploads[1]["headers"]);  // another ticket
  EXPECT_EQ(slept(), (std::vector<std::chrono::milliseconds>{500ms}));
}

TEST_F(Upload, WithoutADictateUrlTheDefaultAddressIsUsed) {
  // The ticket now comes without an upload address, so the default_url from upload_options() has
  // to be used.
  ASSERT_TRUE(cloud.set_options({{"dictate_url", nullptr}}));
  auto r = upload();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(requests("/v1/dictate").size(), 1u);
  // A ticket naming a plain-text address off this machine is refused, not followed.
  ASSERT_TRUE(cloud.set_options({{"dictate_url", "http://example.com/v1/dictate"}}));
  auto refused = upload();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("dictate unreachable: dictateUrl")) << refused.error().message;
}

}  // namespace
}  // namespace corvale::cloud_dictation
