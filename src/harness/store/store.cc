/*
 * Turns conversations into JSON files and back. SaveSession builds the text with FileText, opens
 * the sessions folder and either creates a file or replaces the one named by cur_name_; the lock
 * covers that name and the cache key. Loading goes through LoadSessionFull, which the
 * latest-session and listing methods share. File names carry the local time in fixed width, so
 * comparing names as text stands in for comparing times, and no index is kept.
 */
#include "harness/store/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

#include "base/files.h"
#include "base/files_beneath.h"
#include "base/json.h"

namespace harness::store {

using llm::Message;
using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::Json;
using quillo::base::JsonGet;
using quillo::base::Result;
using quillo::base::Status;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Only "role" is written unconditionally; empty fields are left out to keep the file small. A
// field added here must also be read in ReadFileMessage, or it is lost when a conversation is
// reopened.
Json FileMessage(const Message& m) {
  Json j = Json::object();
  j["role"] = m.role;
  if (!m.content.empty()) j["content"] = m.content;
  if (!m.content_parts.empty()) {
    Json parts = Json::array();
    for (const auto& p : m.content_parts) parts.push_back(llm::PartJson(p));
    j["content_parts"] = std::move(parts);
  }
  if (!m.reasoning.empty()) j["reasoning"] = m.reasoning;
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) calls.push_back(llm::ToolCallJson(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.name.empty()) j["name"] = m.name;
  return j;
}

Result<Message> ReadFileMessage(const Json& j) {
  if (!j.is_object()) return Fail("json: message is not an object");
  Message m;
  // Pairing each key with its member lets the five text fields share one read and one error path.
  for (auto [key, out] : {std::pair{"role", &m.role}, std::pair{"content", &m.content},
                          std::pair{"reasoning", &m.reasoning}, std::pair{"tool_call_id", &m.tool_call_id},
                          std::pair{"name", &m.name}}) {
    if (auto st = JsonGet(j, key, *out); !st) return Fail(st.error());
  }
  // A null list is treated like an absent one; any other value that is not an array fails the
  // whole message.
  if (const Json* parts = quillo::base::JsonField(j, "content_parts"); parts != nullptr && !parts->is_null()) {
    if (!parts->is_array()) return Fail("json: field \"content_parts\": want array");
    for (const auto& p : *parts) {
      auto part = llm::ReadPart(p);
      if (!part) return Fail(part.error());
      m.content_parts.push_back(std::move(*part));
    }
  }
  if (const Json* calls = quillo::base::JsonField(j, "tool_calls"); calls != nullptr && !calls->is_null()) {
    if (!calls->is_array()) return Fail("json: field \"tool_calls\": want array");
    for (const auto& c : *calls) {
      auto call = llm::ReadToolCall(c);
      if (!call) return Fail(call.error());
      m.tool_calls.push_back(std::move(*call));
    }
  }
  return m;
}

// The result is 15 characters: eight digits, a dash, six digits. Zero padding makes text order
// follow the local clock, which LatestPath and ListSessions rely on, and ParseStamp expects
// exactly this form.
std::string Stamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

std::chrono::system_clock::time_point ParseStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return {};
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Checking the digits first means the stoi calls below cannot throw on the text they get.
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return {};
  }
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so month "01" is stored as 0.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // A negative value makes mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  // mktime would not refuse such values but carry them over, turning month 13 into January of the
  // next year, so they are rejected before the call.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return {};
  }
  std::time_t secs = std::mktime(&tm);
  if (secs == -1) return {};
  return std::chrono::system_clock::from_time_t(secs);
}

// The ".json" files of a folder (not sub-folders); empty when it cannot be read.
std::vector<std::string> JsonFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The length test comes first because size() - 5 would wrap around for a shorter name and
    // substr would throw.
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    struct stat st {};
    // stat follows links, so a link to a folder is skipped as well. An entry whose stat fails
    // stays in the list.
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

constexpr char kSessionsRel[] = ".yuq/sessions";

// The sessions folder, opened from the root one component at a time refusing links: a
// sandboxed command may write the workspace, and must not be able to send the program's
// own writes elsewhere by putting a link at ".yuq" or "sessions".
Result<quillo::base::DirFd> OpenSessionsDir(const std::string& root) {
  if (!quillo::base::PathExists(root)) {
    if (auto st = quillo::base::MakeDirs(root, kDirMode); !st) return Fail(st.error());
  }
  return quillo::base::OpenDirs(root, kSessionsRel, kDirMode);
}

// The name of a new conversation file, after this second; a second file in the same second
// gets "_NNN" (which sorts after the plain name, so the newest stays last).
std::function<std::string(int)> NewFileNames() {
  const std::string base = "session-" + Stamp(std::chrono::system_clock::now());
  // The base is captured by value, so all attempts share one second even if the clock moves on.
  // Attempt 0 gives the plain name, attempt 1 gives "_002" and attempt 998 gives "_999"; after
  // that the name is empty, which keeps the suffix at three digits. The order holds because "."
  // sorts before "_".
  return [base](int attempt) -> std::string {
    if (attempt == 0) return base + ".json";
    if (attempt >= 999) return "";
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%03d", attempt + 1);
    return base + suffix + ".json";
  };
}

}  // namespace

Store::Store(std::string root) : root_(std::move(root)) {}

std::string Store::Dir() const { return root_ + "/" + kSessionsRel; }

// Only the remembered name is dropped: the file stays on disk, the cache key stays set, and the
// next SaveSession creates a new file.
void Store::ResetCurrent() {
  quillo::base::MutexLock lock(&mu_);
  cur_name_.clear();
}

// The key reaches the disk with the next SaveSession, not here.
void Store::SetCacheKey(std::string key) {
  quillo::base::MutexLock lock(&mu_);
  cache_key_ = std::move(key);
}

namespace {

// System messages are taken out of the list and stored in the "system" field; when there are
// several, the last one wins.
std::string FileText(const std::vector<Message>& messages, const std::string& cache_key) {
  std::string system;
  Json list = Json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      system = m.content;
      continue;
    }
    list.push_back(FileMessage(m));
  }
  Json file = Json::object();
  file["version"] = 1;
  if (!system.empty()) file["system"] = system;
  if (!cache_key.empty()) file["cache_key"] = cache_key;
  file["messages"] = std::move(list);
  return quillo::base::JsonIndent(file, " ");
}

}  // namespace

Result<std::string> Store::SaveSession(const std::vector<Message>& messages) {
  // Held to the end so that two first saves cannot both find cur_name_ empty and create two files
  // for one conversation.
  quillo::base::MutexLock lock(&mu_);
  std::string text = FileText(messages, cache_key_);
  auto dir = OpenSessionsDir(root_);
  if (!dir) return Fail(dir.error());
  // A conversation is never written over another file: the first save makes a new one (the
  // content whole before the name appears, so a crash leaves no partial file), later saves
  // replace that one.
  if (cur_name_.empty()) {
    auto name = quillo::base::CreateFileAt(dir->get(), NewFileNames(), text, kFileMode, Dir());
    if (!name) return Fail(name.error());
    // Set only after the file exists, so a failed first save leaves the name empty and the next
    // save tries to create a file again.
    cur_name_ = *name;
  } else if (auto st = quillo::base::ReplaceFileAt(dir->get(), cur_name_, text, kFileMode, Dir() + "/" + cur_name_);
             !st) {
    return Fail(st.error());
  }
  return Dir() + "/" + cur_name_;
}

// A missing file and a file without messages both give an empty Session rather than an error, so
// callers test for messages. In the second case the system text and cache key read so far are
// dropped too. One bad message fails the whole load.
Result<Session> Store::LoadSessionFull(const std::string& path) const {
  auto text = quillo::base::ReadFile(path);
  if (!text) {
    if (text.error().Is(quillo::base::kFileNotFound)) return Session{};
    return Fail(text.error());
  }
  auto fail = [&](const Error& cause) { return Fail(Error::Wrap("解析会话 " + path, cause)); };
  auto parsed = quillo::base::JsonParse(*text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(Error("json: conversation file is not an object"));
  Session s;
  if (auto st = JsonGet(*parsed, "system", s.system); !st) return fail(st.error());
  if (auto st = JsonGet(*parsed, "cache_key", s.cache_key); !st) return fail(st.error());
  if (const Json* list = quillo::base::JsonField(*parsed, "messages"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return fail(Error("json: field \"messages\": want array"));
    for (const auto& j : *list) {
      auto m = ReadFileMessage(j);
      if (!m) return fail(m.error());
      s.messages.push_back(std::move(*m));
    }
  }
  if (s.messages.empty()) return Session{};
  return s;
}

Result<std::vector<Message>> Store::LoadSession(const std::string& path) const {
  auto s = LoadSessionFull(path);
  if (!s) return Fail(s.error());
  // The move is spelled out because a member of a local result is not moved implicitly on return.
  return std::move(s->messages);
}

std::string Store::LatestPath() const {
  auto names = JsonFiles(Dir());
  if (names.empty()) return "";
  // The greatest name is taken as the newest without opening a file.
  return Dir() + "/" + *std::max_element(names.begin(), names.end());
}

Result<Session> Store::LatestSessionFull() const {
  std::string path = LatestPath();
  if (path.empty()) return Session{};
  // No lock covers the step from finding the name to reading it; a file removed in between loads
  // as an empty Session.
  return LoadSessionFull(path);
}

Result<std::vector<Message>> Store::LatestSession() const {
  auto s = LatestSessionFull();
  if (!s) return Fail(s.error());
  return std::move(s->messages);
}

// Each file is loaded in full to get its title, and the limit is applied only after sorting, so a
// small limit shortens the result but not the work.
std::vector<SessionInfo> Store::ListSessions(int limit) const {
  std::vector<SessionInfo> out;
  for (auto& name : JsonFiles(Dir())) {
    SessionInfo info;
    info.path = Dir() + "/" + name;
    if (auto s = LoadSessionFull(info.path); s) info.title = SessionTitle(s->messages);
    // A file that fails to load, or has no usable user message, is still listed under its file
    // name.
    if (info.title.empty()) info.title = name;
    std::string_view stamp = name;
    if (stamp.starts_with("session-")) stamp.remove_prefix(8);
    if (stamp.ends_with(".json")) stamp.remove_suffix(5);
    info.when = ParseStamp(stamp);
    // Moved last because stamp is a view into name and must be parsed before the text moves away.
    info.name = std::move(name);
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.name > b.name; });
  if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(static_cast<std::size_t>(limit));
  return out;
}

std::string SessionTitle(const std::vector<Message>& messages) {
  std::string candidate;
  for (const auto& m : messages) {
    if (m.role != "user" || m.content.starts_with("[system notice]")) continue;
    // A later message replaces the candidate only if its first line is not empty, so a blank last
    // message leaves the earlier title standing.
    if (std::string line = llm::FirstLine(m.content, 0); !line.empty()) candidate = std::move(line);
  }
  return candidate.empty() ? std::string() : llm::FirstLine(candidate, 60);
}

}  // namespace harness::store
