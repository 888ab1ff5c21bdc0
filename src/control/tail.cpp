#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "control/dispatcher.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quillmar {
namespace {

constexpr std::size_t TAIL_LINES = 40;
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

std::string joined(const std::vector<std::string_view>& lines) {
  std::string out;
  for (const auto line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

// Logs grow without limit, so the file is read backwards from its end, in chunks that double,
// until the last lines are complete. Only the lines returned are checked for UTF-8.
std::string tail(const Settings& settings, std::string_view name) {
  const Fd file = openRegular(settings.run + "/" + std::string(name));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return {};

  std::string text;  // the file from `pos` to its end
  off_t pos = st.st_size;
  for (off_t chunk = FIRST_CHUNK;; chunk *= 2) {
    const off_t n = std::min(chunk, pos);
    std::string before(static_cast<std::size_t>(n), '\0');
    if (!readAt(file.get(), pos - n, before.data(), before.size())) return {};
    pos -= n;
    text.insert(0, before);

    // Unless the start of the file is reached, the first piece may be the end of a longer line.
    std::string_view complete = text;
    if (pos > 0) {
      const std::size_t lf = complete.find('\n');
      complete = lf == std::string_view::npos ? std::string_view() : complete.substr(lf + 1);
    }
    const auto lines = lastLines(complete, TAIL_LINES);
    if (lines.size() == TAIL_LINES || pos == 0) {
      std::string out = joined(lines);
      return validUtf8(out) ? out : std::string();
    }
  }
}

}  // namespace quillmar
