/*
 * Reads docker's printed output into JSON objects, numbers and display text. A listing enters
 * through ForEachJSONObject, which picks the array or the line form by the first character, and a
 * callback can then pick members with the Json readers. Those readers, ParseTime and
 * ParseHumanSize give an empty, false or zero value for bad input, so a caller can't tell it from
 * a real one; an error is reported just for a listing as a whole.
 */
#include "docker/parse.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/civil_date.h"
#include "base/files.h"
#include "base/format.h"

namespace quillo::docker {

std::size_t ForEachJSONLine(std::string_view output, const std::function<void(const base::Json& object)>& fn) {
  std::size_t handed = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t nl = output.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? output.size() : nl;
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line past the reader's buffer stops the scan, as docker's own readers do.
    if (line.size() > kMaxJsonLine) return handed;
    line = base::TrimSpace(line);
    if (!line.empty() && line.front() == '{') {
      auto parsed = base::JsonParse(line);
      if (parsed && parsed->is_object()) {
        fn(*parsed);
        ++handed;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return handed;
}

// An error means fn was not called at all: an array is parsed whole before its first element is
// handed on, and the line form fails just when it handed on nothing. One readable object is enough
// for success, so warning lines around it do not fail the listing.
base::Status ForEachJSONObject(std::string_view output, const std::function<void(const base::Json& object)>& fn) {
  std::string_view text = base::TrimSpace(output);
  if (text.empty()) return base::Ok();
  auto unexpected = [&] {
    std::string_view head = text.substr(0, 160);
    return base::Fail("unexpected docker output: " + base::Quote(head));
  };
  if (text.front() == '[') {
    if (text.size() > kMaxJsonArray) return base::Fail("docker output too large");
    auto parsed = base::JsonParse(text);
    if (!parsed || !parsed->is_array()) return unexpected();
    for (const base::Json& o : *parsed) {
      if (o.is_object()) fn(o);
    }
    return base::Ok();
  }
  if (ForEachJSONLine(output, fn) == 0) return unexpected();
  return base::Ok();
}

std::string JsonText(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::JsonField(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool JsonBool(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::JsonField(obj, key) : nullptr;
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string JsonWords(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::JsonField(obj, key) : nullptr;
  std::string out;
  if (v == nullptr || !v->is_array()) return out;
  for (const base::Json& e : *v) {
    if (!e.is_string()) continue;
    // Testing out rather than an index keeps skipped elements from leaving a stray space: ["a", 7,
    // "b"] gives "a b".
    if (!out.empty()) out += ' ';
    out += e.get<std::string>();
  }
  return out;
}

std::string JsonFirstText(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::JsonField(obj, key) : nullptr;
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    for (const base::Json& e : *v) {
      if (e.is_string()) return e.get<std::string>();
    }
  }
  return "";
}

std::int64_t JsonInt(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.is_object() ? base::JsonField(obj, key) : nullptr;
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // 9.2e18 lies just below 2^63, about 9.22e18, so the cast can't overflow. A fraction is cut
  // toward zero: 2.9 gives 2.
  if (v->is_number_float() && std::isfinite(v->get<double>()) && std::fabs(v->get<double>()) < 9.2e18) {
    return static_cast<std::int64_t>(v->get<double>());
  }
  return 0;
}

std::string FormatPorts(const base::Json& network_settings) {
  const base::Json* ports = network_settings.is_object() ? base::JsonField(network_settings, "Ports") : nullptr;
  if (ports == nullptr || !ports->is_object()) return "";
  std::string out;
  for (const auto& [port, bindings] : ports->items()) {
    // Docker prints null instead of an array for a port that is exposed but not published; such a
    // port is left out.
    if (!bindings.is_array()) continue;
    for (const base::Json& b : bindings) {
      if (!b.is_object()) continue;
      std::string host = JsonText(b, "HostIp");
      // An empty or IPv6 any-address host is shown as the IPv4 one, so these bindings read the
      // same.
      if (host.empty() || host == "::") host = "0.0.0.0";
      if (!out.empty()) out += ", ";
      out += port + " -> " + host + ":" + JsonText(b, "HostPort");
    }
  }
  return out;
}

namespace {

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // pos and out change only on success, so a failed read consumes nothing.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool Char(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD HH:MM:SS" at the start; Unix seconds of that wall time.
bool DateTime(std::string_view s, std::size_t& pos, std::int64_t& secs) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, pos, 4, y) || !Char(s, pos, '-') || !Digits(s, pos, 2, mo) || !Char(s, pos, '-') ||
      !Digits(s, pos, 2, d) || !Char(s, pos, ' ') || !Digits(s, pos, 2, h) || !Char(s, pos, ':') ||
      !Digits(s, pos, 2, mi) || !Char(s, pos, ':') || !Digits(s, pos, 2, se)) {
    return false;
  }
  // The month is tested first, so DaysInMonth is asked about 1 to 12 only. A leap second, written
  // as 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(base::DaysInMonth(y, static_cast<unsigned>(mo))) ||
      h > 23 || mi > 59 || se > 59) {
    return false;
  }
  secs = base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
  return true;
}

// " +0000" (sign and four digits): the offset in seconds east of UTC.
bool Offset(std::string_view s, std::size_t& pos, std::int64_t& offset) {
  if (!Char(s, pos, ' ') || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int hh, mm;
  if (!Digits(s, pos, 2, hh) || !Digits(s, pos, 2, mm) || mm > 59) return false;
  // " -0330" gives -(3 * 3600 + 30 * 60) = -12600.
  offset = sign * (hh * 3600 + mm * 60);
  return true;
}

// A zone abbreviation: letters (and digits or signs, as in "+03"), nothing else after it.
bool ZoneName(std::string_view s, std::size_t pos) {
  if (!Char(s, pos, ' ') || pos >= s.size()) return false;
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::int64_t ParseTime(std::string_view text) {
  if (auto t = base::ParseRfc3339(text)) {
    // floor rounds toward the past also before 1970: half a second before the epoch is -1, where a
    // plain cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  }
  std::size_t pos = 0;
  std::int64_t secs = 0, offset = 0;
  if (!DateTime(text, pos, secs)) return 0;
  std::size_t after = pos;
  if (Offset(text, pos, offset)) {
    // The numeric offset alone sets the result; the zone name is checked for its form and then
    // ignored. With " +0200 CEST" a wall time of 10:20:30 loses 7200 seconds and becomes 08:20:30
    // UTC.
    if (pos == text.size() || ZoneName(text, pos)) return secs - offset;
  }
  if (text.substr(after) == " +0000 UTC") return secs;
  return 0;
}

std::int64_t ParseHumanSize(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return 0;
  struct Unit {
    std::string_view suffix;
    double mult;
  };
  // "1.5GB" gives 1.5 * 1073741824 = 1610612736 bytes.
  static constexpr Unit kUnits[] = {
      {"TB", 1099511627776.0}, {"GB", 1073741824.0}, {"MB", 1048576.0}, {"KiB", 1024.0}, {"kB", 1024.0}, {"KB", 1024.0},
  };
  double mult = 1;
  bool matched = false;
  for (const Unit& u : kUnits) {
    if (s.ends_with(u.suffix)) {
      s.remove_suffix(u.suffix.size());
      mult = u.mult;
      matched = true;
      break;
    }
  }
  // Tried last because each suffix in the table ends in "B" as well: stripping it first would turn
  // "kB" into an unreadable "k".
  if (!matched && s.ends_with('B')) s.remove_suffix(1);
  s = base::TrimSpace(s);
  if (s.empty()) return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text has to be the number, so "1.5x" gives 0. from_chars also accepts "inf" and
  // "nan", which isfinite turns away.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return 0;
  double bytes = value * mult;
  // Keeps the cast inside the signed 64-bit range, since converting a larger double is undefined;
  // "9000000TB" is about 9.9e18 and gives 0.
  if (bytes >= 9.2e18 || bytes <= -9.2e18) return 0;
  return static_cast<std::int64_t>(bytes);
}

}  // namespace quillo::docker
