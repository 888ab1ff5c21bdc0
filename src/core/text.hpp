#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// Whether `bytes` is valid UTF-8.
bool validUtf8(std::string_view bytes);

// The number of user-perceived characters (extended grapheme clusters) of valid UTF-8 text.
std::size_t graphemeCount(std::string_view text);

// The first `n` user-perceived characters of valid UTF-8 text.
std::string_view graphemePrefix(std::string_view text, std::size_t n);

enum class LineFeeds { escaped, kept };

// `text` as it may be shown on a terminal, which would act on its control characters: colour codes
// and line erases (ESC [, digits, ';' or ':', then 'm' or 'K') left out, since engines colour every
// line, and every other control character shown escaped, so that none can move the cursor, overwrite
// what is shown or talk to the terminal: the C0 controls (as \a \b \v \f \r \e, or \xHH), DEL
// (\x7f), the C1 code points U+0080 to U+009F (\u0080 to \u009f) and every byte that is not part
// of UTF-8 (\xHH). Tab stays; line feeds stay only when `lineFeeds` is kept, and are \n otherwise.
std::string printable(std::string_view text, LineFeeds lineFeeds);

// Calls `f` with every non-empty line of `text`; stops early when `f` returns true.
template <typename F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty() && f(line)) return;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace quillmar
