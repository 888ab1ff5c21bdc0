#include "control/tail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <vector>

#include "control/protocol.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quillmar {
namespace {

constexpr off_t FIRST_CHUNK = 64 * 1024;

bool readAt(int fd, off_t from, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, out, n, from);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // an error, or the file shrank under us
    out += r;
    from += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The last `n` non-empty lines of `text`, in order.
std::vector<std::string_view> lastLines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t end = text.size();
  while (lines.size() < n && end > 0) {
    const std::size_t lf = text.rfind('\n', end - 1);
    const std::size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
    if (begin < end) lines.push_back(text.substr(begin, end - begin));
    if (lf == std::string_view::npos) break;
    end = lf;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// `text` cut at an arbitrary byte, without the rest of a character cut there.
std::string_view fromCharacterStart(std::string_view text) {
  for (int i = 0; i < 3 && !text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80; ++i)
    text.remove_prefix(1);
  return text;
}

// The last `n` non-empty lines of `file`, in order, none when it cannot be read; nothing when
// those lines are not UTF-8. Logs grow without limit, so the file is read backwards from its end, in chunks
// that double, until the lines are complete or TAIL_WINDOW bytes are read. A window without a line
// feed holds the end of one long line.
std::optional<std::vector<std::string>> lastLinesOf(const Fd& file, std::size_t n) {
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return std::vector<std::string>();

  const off_t start = std::max<off_t>(0, st.st_size - TAIL_WINDOW);
  std::string text;  // the file from `pos` to its end
  off_t pos = st.st_size;
  for (off_t chunk = FIRST_CHUNK;; chunk *= 2) {
    const off_t size = std::min(chunk, pos - start);
    std::string before(static_cast<std::size_t>(size), '\0');
    if (!readAt(file.get(), pos - size, before.data(), before.size())) return std::vector<std::string>();
    pos -= size;
    text.insert(0, before);

    // Before the start of the window, the first piece may be the end of a longer line.
    std::string_view complete = text;
    if (pos > start) {
      const std::size_t lf = complete.find('\n');
      complete = lf == std::string_view::npos ? std::string_view() : complete.substr(lf + 1);
    } else if (start > 0) {
      complete = fromCharacterStart(complete);
    }
    const auto lines = lastLines(complete, n);
    if (lines.size() == n || pos == start) {
      if (!std::all_of(lines.begin(), lines.end(), [](std::string_view line) { return validUtf8(line); }))
        return std::nullopt;
      return std::vector<std::string>(lines.begin(), lines.end());
    }
  }
}

bool sameFile(const Fd& a, const Fd& b) {
  struct stat sa {
  }, sb{};
  return a && b && ::fstat(a.get(), &sa) == 0 && ::fstat(b.get(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// The log that was rotated is opened after the one that replaced it: should a rotation come
// between the two, both are the same file, which is read once.
std::string tail(const Settings& settings, std::string_view name) {
  const std::string path = settings.run + "/" + std::string(name);
  const Fd current = openRegular(path);
  const Fd rotated = openRegular(path + ".1");
  std::optional<std::vector<std::string>> lines = lastLinesOf(current, TAIL_LINES);
  if (!lines) return {};
  if (lines->size() < TAIL_LINES && !sameFile(current, rotated))
    if (std::optional<std::vector<std::string>> before = lastLinesOf(rotated, TAIL_LINES - lines->size()))
      lines->insert(lines->begin(), std::make_move_iterator(before->begin()),
                    std::make_move_iterator(before->end()));
  const std::string out = joined(*lines);
  std::string_view kept = out;
  if (kept.size() > TAIL_MOST) kept = fromCharacterStart(kept.substr(kept.size() - TAIL_MOST));
  return std::string(kept);
}

}  // namespace quillmar
