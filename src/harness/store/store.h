// Conversation files: each conversation of a workspace saved as one JSON file under
// ROOT/.yuq/sessions, listed, reopened and continued.
//
// A Store remembers the file the current conversation goes to, so later saves rewrite it,
// and the prompt-cache key saved with it. Saving holds the store lock for the whole write
// (files are replaced atomically, below ROOT with no link followed: a sandboxed command may
// write ROOT); loading and listing take no lock.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/error.h"
#include "harness/llm/message.h"

namespace harness::store {

struct Session {
  std::vector<llm::Message> messages{};  // without "system" messages
  std::string system{};
  std::string cache_key{};
};

struct SessionInfo {
  std::string name{};
  std::string path{};
  std::string title{};
  // The time in the file name; the zero time point (epoch) when the name holds none.
  std::chrono::system_clock::time_point when{};
};

class Store {
 public:
  explicit Store(std::string root);

  // ROOT/.yuq/sessions
  std::string Dir() const;

  // Writes the conversation to the current file, making a new one when there is none.
  quillo::base::Result<std::string> SaveSession(const std::vector<llm::Message>& messages);
  void ResetCurrent();
  void SetCacheKey(std::string key);

  quillo::base::Result<Session> LoadSessionFull(const std::string& path) const;
  quillo::base::Result<std::vector<llm::Message>> LoadSession(const std::string& path) const;
  quillo::base::Result<Session> LatestSessionFull() const;
  quillo::base::Result<std::vector<llm::Message>> LatestSession() const;
  // Newest name first; limit > 0 keeps that many.
  std::vector<SessionInfo> ListSessions(int limit) const;

 private:
  std::string LatestPath() const;

  const std::string root_;
  mutable quillo::base::Mutex mu_;
  std::string cur_name_ GUARDED_BY(mu_){};  // the current conversation's file, in Dir()
  std::string cache_key_ GUARDED_BY(mu_){};
};

// The title of a conversation: the first line of its last user message that is not a
// notice, cut to 60 characters.
std::string SessionTitle(const std::vector<llm::Message>& messages);

}  // namespace harness::store
