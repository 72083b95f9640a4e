/*
 * Splits version strings into release numbers and pre-release identifiers and orders two of them.
 * CompareVersions decides on the release numbers first and looks at the identifiers only when
 * those are equal.
 */
#include <charconv>

#include "harness/selfupdate/listing.h"

namespace harness::selfupdate {

namespace {

// An empty input gives one empty piece, and "1..2" gives three.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A run of decimal digits, read as a number; nullopt for anything else.
std::optional<std::int64_t> Decimal(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus, so signs are refused here; a number too large for 64 bits
  // sets ec and is refused too.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') {
    return std::nullopt;
  }
  return v;
}

int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::pair<std::vector<std::int64_t>, std::vector<std::string>> SplitVersion(std::string_view version) {
  std::size_t dash = version.find('-');
  std::string_view release = version.substr(0, dash);
  std::string_view pre = dash == std::string_view::npos ? std::string_view() : version.substr(dash + 1);
  std::vector<std::int64_t> numbers;
  // A piece that is not a number counts as 0: "1.x.3" becomes 1, 0, 3.
  for (std::string_view piece : Split(release, '.')) numbers.push_back(Decimal(piece).value_or(0));
  std::vector<std::string> ids;
  if (!pre.empty()) {
    for (std::string_view id : Split(pre, '.')) ids.emplace_back(id);
  }
  return {numbers, ids};
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto [an, ap] = SplitVersion(a);
  auto [bn, bp] = SplitVersion(b);
  for (std::size_t i = 0; i < std::max(an.size(), bn.size()); ++i) {
    // Missing pieces count as 0, so "1.2" equals "1.2.0".
    std::int64_t x = i < an.size() ? an[i] : 0;
    std::int64_t y = i < bn.size() ? bn[i] : 0;
    if (x != y) return Sign(x, y);
  }
  if (ap.empty() || bp.empty()) return Sign(ap.empty(), bp.empty());  // no pre-release is newer
  for (std::size_t i = 0; i < std::min(ap.size(), bp.size()); ++i) {
    auto x = Decimal(ap[i]);
    auto y = Decimal(bp[i]);
    int c = 0;
    // Numbers compare by value: "rc.10" is newer than "rc.9".
    if (x && y) {
      c = Sign(*x, *y);
    } else if (x || y) {
      c = x ? -1 : 1;  // a number ranks below a word
    } else {
      c = Sign(ap[i].compare(bp[i]), 0);
    }
    if (c != 0) return c;
  }
  // When the shared identifiers are equal the longer list is newer: "1.0-rc" against "1.0-rc.1"
  // gives -1.
  return Sign(ap.size(), bp.size());
}

}  // namespace harness::selfupdate
