/*
 * Serves each tool call by loading a scope's whole entry list, working on it in memory and, for a
 * change, writing the whole list back. Call picks the action, and the three changing ones share an
 * order: check the arguments, find the file's place, ask the policy, load, look the key up, save.
 * Every failure on that path returns before the save, so a refused call leaves the stored list as
 * it was. Finding and listing stop after the load and format what they got.
 */
#include "harness/tools/memory.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "harness/tools/args.h"
#include "harness/tools/paths.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

constexpr std::size_t kMaxKeyChars = 64;
constexpr std::size_t kDisplayLimit = 20;
// Far above what the tool writes; a file past it was not written here.
constexpr std::size_t kMaxMemoryFileBytes = 1 << 20;

std::mutex& MemoryLock() {
  static std::mutex mu;
  return mu;
}

struct Entry {
  std::string key;
  std::string content;
  std::string updated;
};

// List also uses this to measure a store. An empty date is left out rather than written as an
// empty string.
qb::Json EncodeEntries(const std::vector<Entry>& entries) {
  qb::Json list = qb::Json::array();
  for (const Entry& e : entries) {
    qb::Json j = qb::Json::object();
    j["key"] = e.key;
    j["content"] = e.content;
    if (!e.updated.empty()) j["updated"] = e.updated;
    list.push_back(std::move(j));
  }
  return list;
}

// A scope's file: its folder and the path below it.
struct Place {
  // Kept apart because, on reading, links are refused below root only; links on the way to root
  // itself are followed.
  std::string root, rel;
  std::string path() const { return root + "/" + rel; }
};

qb::Result<Place> PlaceOf(const MemoryDeps& deps, const std::string& scope) {
  if (scope == "user") return Place{deps.home, "memory.json"};
  if (scope == "project") return Place{deps.workspace, ".yuq/memory.json"};
  return qb::Fail("invalid scope " + qb::Quote(scope) + " (use project|user)");
}

// The trimmed key is what is stored and compared. It must be a single line because Line prints one
// line per entry, and its length is counted in code points, so 64 Cyrillic letters pass although
// they take 128 bytes.
qb::Result<std::string> ValidKey(std::string_view raw) {
  std::string key(qb::TrimSpace(raw));
  if (key.empty()) return qb::Fail("key is required (a short unique topic string)");
  if (key.find_first_of("\r\n") != std::string::npos) return qb::Fail("key must be a single line");
  if (qb::CodePointCount(key) > kMaxKeyChars) {
    return qb::Fail("key too long (max " + std::to_string(kMaxKeyChars) + " characters)");
  }
  return key;
}

// Compares exactly, case included, unlike Find. If a hand-edited file repeats a key, the first one
// is meant.
int IndexOf(const std::vector<Entry>& entries, const std::string& key) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Uses local time, so the day follows the machine's time zone; the ten characters and the
// terminator fit in buf.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The memory file as the program wrote it: a regular file, no link on the way from its
// folder, opened without blocking, within the size limit.
qb::Result<std::string> ReadMemoryFile(const Place& place) {
  qb::Result<RegularFile> file = RegularFile::OpenBeneath(place.root, place.rel);
  if (!file) return qb::Fail(file.error());
  return file->ReadAll(kMaxMemoryFileBytes);
}

// A missing, blank or null file is an empty list, which lets the first add create it. Other
// malformed content is an error, since treating it as empty would let the next Save overwrite what
// the user had there.
qb::Result<std::vector<Entry>> Load(const Place& place, const std::string& scope) {
  qb::Result<std::string> data = ReadMemoryFile(place);
  if (!data) {
    if (qb::Is(data.error(), qb::kFileNotFound)) return std::vector<Entry>{};
    return qb::Fail(qb::Error::Wrap("read " + scope + " memory", data.error()));
  }
  if (qb::TrimSpace(*data).empty()) return std::vector<Entry>{};
  auto corrupted = [&](const std::string& why) {
    return qb::Fail(scope + " memory file is corrupted (invalid JSON): " + why +
                    " — ask the user to fix or remove the file");
  };
  qb::Result<qb::Json> parsed = qb::JsonParse(*data);
  if (!parsed) return corrupted(parsed.error().message());
  std::vector<Entry> entries;
  if (parsed->is_null()) return entries;
  if (!parsed->is_array()) return corrupted("json: want a list of entries");
  for (const qb::Json& item : *parsed) {
    Entry e;
    // A null item is kept as a blank entry; a string or a number fails the whole load.
    if (!item.is_object() && !item.is_null()) return corrupted("json: want entry objects");
    if (item.is_object()) {
      for (auto st : {qb::JsonGet(item, "key", e.key), qb::JsonGet(item, "content", e.content),
                      qb::JsonGet(item, "updated", e.updated)}) {
        if (!st) return corrupted(st.error().message());
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// A change of the project file passes the policy's write check first: it lies in the
// workspace, where the policy decides (the user file is the library's own).
qb::Status CheckChange(const MemoryDeps& deps, const Place& place, const std::string& scope) {
  if (scope != "project" || deps.fs == nullptr) return qb::Ok();
  if (auto ok = deps.fs->CheckWrite(place.path(), false); !ok) return qb::Fail(ok.error());
  return qb::Ok();
}

// Returns the bytes written. The cap applies to the indented text with its final newline: 4096
// bytes pass, while 4097 are refused before the file is touched.
qb::Result<std::size_t> Save(const Place& place, const std::string& scope,
                             const std::vector<Entry>& entries) {
  std::string data = qb::JsonIndent(EncodeEntries(entries), "  ") + "\n";
  if (data.size() > kMemoryCapBytes) {
    return qb::Fail(scope + " memory would exceed the " + std::to_string(kMemoryCapBytes) + "-byte cap (" +
                    std::to_string(data.size()) + " bytes, " + std::to_string(entries.size()) +
                    " entries); view it, then update or delete stale entries instead");
  }
  if (auto st = WriteFileBeneath(place.root, place.rel, data, 0644, 0755); !st) {
    return qb::Fail(qb::Error::Wrap("write " + scope + " memory", st.error()));
  }
  return data.size();
}

std::string Line(const Entry& e, std::string_view suffix = "") {
  return "- [" + e.key + "] " + e.updated + ": " + e.content + std::string(suffix) + "\n";
}

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// An empty scope means both, project first. A failure in either one fails the whole listing.
qb::Result<std::string> List(const MemoryDeps& deps, const std::string& scope) {
  std::vector<std::string> scopes = scope.empty() ? std::vector<std::string>{"project", "user"}
                                                  : std::vector<std::string>{scope};
  std::string out;
  bool any = false;
  for (const std::string& s : scopes) {
    qb::Result<Place> place = PlaceOf(deps, s);
    if (!place) return qb::Fail(place.error());
    const std::string path = place->path();
    qb::Result<std::vector<Entry>> entries = Load(*place, s);
    if (!entries) return qb::Fail(entries.error());
    if (entries->empty()) {
      out += "## " + s + " memory (" + path + ")\n(empty)\n\n";
      continue;
    }
    any = true;
    out += "## " + s + " memory (" + path + ", " + std::to_string(entries->size()) + " entries)\n";
    std::size_t shown = entries->size();
    std::string note;
    // Save measures the longer indented form, so a list it accepted stays under the cap here; this
    // catches files written by other means. Such a store with 50 entries shows the first 20, one
    // with 12 shows all 12 plus the note.
    if (qb::JsonCompact(EncodeEntries(*entries)).size() > kMemoryCapBytes) {
      shown = std::min(shown, kDisplayLimit);
      note = "\n[truncated: store exceeds the " + std::to_string(kMemoryCapBytes) + "-byte cap, showing first " +
             std::to_string(shown) + " of " + std::to_string(entries->size()) + " entries — update or delete to slim it]";
    }
    for (std::size_t i = 0; i < shown; ++i) out += Line((*entries)[i]);
    out += note + "\n\n";
  }
  // Only the two-scope listing gets this short form; a named scope that is empty still shows its
  // path.
  if (scope.empty() && !any) return std::string("(both memory scopes are empty)");
  return TrimTrailingNewlines(std::move(out));
}

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters lie outside A to Z, so they
// pass through intact and such letters match only in the same case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Each entry lands in one group, the best it qualifies for, and the groups print in that order.
// For the term "build", key "Build" is exact, "build flags" matches by key, and "ci" with "Build
// nightly" as content comes last with its suffix. File order holds within a group.
std::string Find(const std::vector<Entry>& entries, const std::string& scope, const std::string& path,
                 const std::string& term) {
  std::string t = Lower(term);
  std::vector<const Entry*> exact, by_key, by_content;
  for (const Entry& e : entries) {
    std::string key = Lower(e.key);
    if (key == t) {
      exact.push_back(&e);
    } else if (key.find(t) != std::string::npos) {
      by_key.push_back(&e);
    } else if (Lower(e.content).find(t) != std::string::npos) {
      by_content.push_back(&e);
    }
  }
  std::size_t matches = exact.size() + by_key.size() + by_content.size();
  if (matches == 0) return "no entries matching " + qb::Quote(term) + " in " + scope + " memory (" + path + ")";
  std::string out = "## " + scope + " memory (" + path + ", " + std::to_string(matches) + "/" +
                    std::to_string(entries.size()) + " entries match " + qb::Quote(term) + ")\n";
  for (const Entry* e : exact) out += Line(*e);
  for (const Entry* e : by_key) out += Line(*e);
  for (const Entry* e : by_content) out += Line(*e, " (matched in content)");
  return TrimTrailingNewlines(std::move(out));
}

qb::Result<Result> Call(const MemoryDeps& deps, std::string_view args) {
  std::string action, scope, key, content;
  if (auto st = DecodeJSON(args, {{"action", &action}, {"scope", &scope}, {"key", &key}, {"content", &content}});
      !st) {
    return qb::Fail(st.error());
  }
  if (action.empty()) return qb::Fail("action is required (list|find|add|update|delete)");
  // Held until return, so load, change and save count as one step. The helpers below must not take
  // it again, since std::mutex is not recursive.
  std::lock_guard lock(MemoryLock());
  // Remembered before the default is applied, because list treats no scope as both while the other
  // actions take it as project.
  const std::string given_scope = scope;
  if (scope.empty()) scope = "project";

  if (action == "add") {
    qb::Result<std::string> k = ValidKey(key);
    if (!k) return qb::Fail(k.error());
    std::string text(qb::TrimSpace(content));
    if (text.empty()) return qb::Fail("content is required for add (one concise entry)");
    qb::Result<Place> place = PlaceOf(deps, scope);
    if (!place) return qb::Fail(place.error());
    if (auto ok = CheckChange(deps, *place, scope); !ok) return qb::Fail(ok.error());
    qb::Result<std::vector<Entry>> entries = Load(*place, scope);
    if (!entries) return qb::Fail(entries.error());
    // Refusing a known key keeps add from creating duplicates or silently replacing content.
    if (IndexOf(*entries, *k) >= 0) {
      return qb::Fail("key " + qb::Quote(*k) + " already exists in " + scope + " memory; use update to rewrite it");
    }
    entries->push_back(Entry{*k, text, Today()});
    qb::Result<std::size_t> n = Save(*place, scope, *entries);
    if (!n) return qb::Fail(n.error());
    return TextResult("added [" + *k + "] to " + scope + " memory (" + std::to_string(entries->size()) + " entries, " +
                      std::to_string(*n) + " bytes)");
  }
  if (action == "update") {
    std::string text(qb::TrimSpace(content));
    if (text.empty()) return qb::Fail("content is required for update");
    qb::Result<std::string> k = ValidKey(key);
    if (!k) return qb::Fail(k.error());
    qb::Result<Place> place = PlaceOf(deps, scope);
    if (!place) return qb::Fail(place.error());
    if (auto ok = CheckChange(deps, *place, scope); !ok) return qb::Fail(ok.error());
    qb::Result<std::vector<Entry>> entries = Load(*place, scope);
    if (!entries) return qb::Fail(entries.error());
    // The entry keeps its place in the list and gets today's date; an unknown key ends the call
    // with nothing saved.
    int i = IndexOf(*entries, *k);
    if (i < 0) return qb::Fail("unknown key " + qb::Quote(*k) + " in " + scope + " memory; list it first");
    (*entries)[i].content = text;
    (*entries)[i].updated = Today();
    qb::Result<std::size_t> n = Save(*place, scope, *entries);
    if (!n) return qb::Fail(n.error());
    return TextResult("updated [" + *k + "] in " + scope + " memory (" + std::to_string(entries->size()) +
                      " entries, " + std::to_string(*n) + " bytes)");
  }
  if (action == "delete") {
    qb::Result<std::string> k = ValidKey(key);
    if (!k) return qb::Fail(k.error());
    qb::Result<Place> place = PlaceOf(deps, scope);
    if (!place) return qb::Fail(place.error());
    if (auto ok = CheckChange(deps, *place, scope); !ok) return qb::Fail(ok.error());
    qb::Result<std::vector<Entry>> entries = Load(*place, scope);
    if (!entries) return qb::Fail(entries.error());
    int i = IndexOf(*entries, *k);
    if (i < 0) return qb::Fail("unknown key " + qb::Quote(*k) + " in " + scope + " memory; list it first");
    // Deleting the last entry leaves a file holding an empty list, not a missing file.
    entries->erase(entries->begin() + i);
    qb::Result<std::size_t> n = Save(*place, scope, *entries);
    if (!n) return qb::Fail(n.error());
    return TextResult("deleted [" + *k + "] from " + scope + " memory (" + std::to_string(entries->size()) +
                      " entries left)");
  }
  if (action == "find") {
    // Not run through ValidKey, so a search term may be longer than a key. With no change to make,
    // the policy's write check is skipped as well.
    std::string term(qb::TrimSpace(key));
    if (term.empty()) {
      return qb::Fail("key is required for find (a search term: exact key first, then substrings of keys or contents)");
    }
    qb::Result<Place> place = PlaceOf(deps, scope);
    if (!place) return qb::Fail(place.error());
    qb::Result<std::vector<Entry>> entries = Load(*place, scope);
    if (!entries) return qb::Fail(entries.error());
    return TextResult(Find(*entries, scope, place->path(), term));
  }
  if (action == "list") {
    qb::Result<std::string> out = List(deps, given_scope);
    if (!out) return qb::Fail(out.error());
    return TextResult(std::move(*out));
  }
  return qb::Fail("invalid action " + qb::Quote(action) + " (use list|find|add|update|delete)");
}

}  // namespace

// The handler keeps its own copy of deps, so the shared policy lives at least as long as the
// handler does.
void RegisterMemory(Registry& registry, MemoryDeps deps) {
  registry.Register("memory", [deps](const qb::Context&, std::string_view args) { return Call(deps, args); });
}

}  // namespace harness::tools
