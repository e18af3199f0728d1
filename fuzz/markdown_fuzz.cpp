// The Markdown converter: a note to plain text, HTML and RTF.
#include "delivery/markdown_clipboard.h"
#include "fuzz/input.h"

FUZZ_TARGET(data) {
  (void)corvale::markdown_clipboard::markdown_to_plain_text(data);
  (void)corvale::markdown_clipboard::markdown_to_clipboard_formats(data);
  return 0;
}
