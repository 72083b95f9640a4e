#include "aitools/redact.h"

#include <re2/re2.h>

namespace quillo::aitools {

namespace {

// One group per alternative holds everything before the value; the value follows it.
const RE2& Pattern() {
  static const RE2 re(
      "(?i)"
      "((?:token|secret|password|passwd|api[_-]?key|access[_-]?key)[\"'\\s]*[:=]\\s*[\"']?)[^\\s\"']+"
      "|(bearer\\s+)[^\\s\"']+"
      "|(?:sk-ant-|sk-|AKIA)[A-Za-z0-9_-]{6,}");
  return re;
}

}  // namespace

std::string Redact(std::string_view text) {
  const RE2& re = Pattern();
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[3];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (m[1].data() != nullptr) {
      out.append(m[1].data(), m[1].size());
    } else if (m[2].data() != nullptr) {
      out.append(m[2].data(), m[2].size());
    }
    out += "***";
    pos = start + m[0].size();
    if (m[0].empty()) {
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace quillo::aitools
