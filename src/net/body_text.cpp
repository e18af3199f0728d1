/*
 * Turns an answer body into UTF-8 text. charset_of picks the label out of the content type, and
 * decode_body_text converts by way of UTF-16 with ICU. Where no converter opens or a conversion
 * step fails, the raw bytes are read as lossy UTF-8 instead, so the caller gets a text in each
 * case.
 */
#include "net/body_text.h"

#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include "util/unicode.h"

namespace corvale::net {
namespace {

// Every undecodable sequence becomes U+FFFD, whatever substitute the converter would choose.
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                    UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  // The status still holds the decoding error here. It has to be cleared first, because ICU
  // functions do nothing when handed a failed status.
  static const UChar kReplacement[] = {0xFFFD};
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, status);
}

bool is_utf8_label(std::string_view l) { return l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8"; }

// Browsers read the Latin-1 and ASCII labels as windows-1252.
std::string converter_name(const std::string& label) {
  // Compared exactly, which works because charset_of has already lower-cased the label.
  for (const char* l : {"ascii", "us-ascii", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "cp1252",
                        "windows-1252", "x-cp1252", "cp819", "ibm819", "iso-ir-100"})
    if (label == l) return "windows-1252";
  return label;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    auto rest = content_type.substr(pos + 1);
    auto next = rest.find(';');
    auto param = unicode::ascii_trim(rest.substr(0, next));
    // Moved on before the checks below, so that their continue goes to the next parameter and not
    // round the same one.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!unicode::ascii_iequals(unicode::ascii_trim(param.substr(0, eq)), "charset")) continue;
    auto value = unicode::ascii_trim(param.substr(eq + 1));
    // The length check keeps a value that is a single quote from counting as both its opening and
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return unicode::ascii_lowercase(value);
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, const std::optional<std::string>& content_type) {
  auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (!charset || is_utf8_label(*charset)) return unicode::lossy_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter_name(*charset).c_str(), &status),
                                                          ucnv_close);
  if (U_FAILURE(status) || !conv) return unicode::lossy_utf8(body);
  ucnv_setToUCallBack(conv.get(), to_replacement, nullptr, nullptr, nullptr, &status);
  std::vector<UChar> wide(body.size() * 2 + 16);
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), body.data(),
                            static_cast<int32_t>(body.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the full length needed, so a second pass fits. The converter is
    // reset first, since it still holds state from the cut-off pass.
    wide.resize(static_cast<size_t>(n) + 1);
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(conv.get());
    n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), body.data(),
                      static_cast<int32_t>(body.size()), &status);
  }
  if (U_FAILURE(status)) return unicode::lossy_utf8(body);
  // One UTF-16 unit needs at most 3 bytes of UTF-8, and a surrogate pair takes 4 for its two
  // units. The extra byte leaves room for a terminator.
  std::string out(static_cast<size_t>(n) * 3 + 1, '\0');
  int32_t len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return unicode::lossy_utf8(body);
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace corvale::net
