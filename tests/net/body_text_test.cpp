/*
 * Checks how the bytes of an answer become UTF-8 text, by the charset in its content type or
 * without one.
 */
#include "net/body_text.h"

#include <gtest/gtest.h>

namespace corvale::net {
namespace {

TEST(BodyText, DecodedByTheNamedCharsetElseUtf8WithReplacements) {
  EXPECT_EQ(charset_of("text/plain; Charset=\"ISO-8859-1\""), "iso-8859-1");
  EXPECT_EQ(charset_of("text/plain"), std::nullopt);
  const std::string latin = "caf\xE9 \x80";
  EXPECT_EQ(decode_body_text(latin, "text/plain; charset=iso-8859-1"), "caf\u00e9 \u20ac");  // read as windows-1252
  EXPECT_EQ(decode_body_text("\x82\xA0", "text/plain; charset=shift_jis"), "\u3042");
  EXPECT_EQ(decode_body_text("ok \xFF", "application/json"), "ok \uFFFD");
  EXPECT_EQ(decode_body_text("ok \xFF", "text/plain; charset=no-such-set"), "ok \uFFFD");
  // 0x82 opens a two-byte Shift_JIS character whose second byte is missing, so the incomplete
  // character becomes one replacement character.
  EXPECT_EQ(decode_body_text("\x82", "text/plain; charset=shift_jis"), "\uFFFD");
  EXPECT_EQ(decode_body_text("plain", std::nullopt), "plain");
}

}  // namespace
}  // namespace corvale::net
