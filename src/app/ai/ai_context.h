// The assistant's view of the session a conversation is about: its identity (kind, host,
// user for the system prompt), its memory key, and the ToolContext whose capabilities are
// bound to the desktop's own services (terminal, command runner, SFTP, containers, database,
// workbench, session list, desktop features, memory notes), the other services' through the
// ToolBridge. The adapters hold ids, never sessions: every call looks its session, shell or
// handle up again.
//
// Thread safety: free functions over the assistant's parts, whose managers and bridge do
// their own locking; the adapters they return may be used from any thread at once.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aitools/tool.h"
#include "app/ai/ai_parts.h"
#include "dbconn/spec.h"

namespace quillo::app {

struct SessionIdentity {
  std::string kind, host, user;
};

struct ToolSetup {
  aitools::ToolContext context;
  std::optional<std::set<std::string>> allowed;  // a database chat: only these session tools
  std::optional<std::set<std::string>> blocked;  // a terminal chat: never these
};

// The six database tools, blocked in every terminal conversation.
extern const std::vector<std::string> kDbSessionToolNames;

SessionIdentity IdentityOf(const AiParts& parts, const std::string& session_id, const std::string& db_session_id);
std::string ConnectionKey(const AiParts& parts, const std::string& session_id, const std::string& db_session_id);
// The contents of the memory notes under the conversation's key, in stored order.
std::vector<std::string> MemoryContext(const AiParts& parts, const std::string& session_id, const std::string& db_session_id);
// Probes the container engine of an SSH session (up to 15 s).
ToolSetup BuildToolContext(const AiParts& parts, const std::string& session_id, const std::string& db_session_id);

// "redis host:port", "sqlite path" or "kind user@host:port/database"; never a password.
std::string DbSummary(const dbconn::Spec& spec);
// The memory key of an SSH session: "user@host:port" (port 22 when 0 or less).
std::string SshMemoryKey(const std::string& user, const std::string& host, int port);

// The time a tool's command may run: `seconds`, or 60 s when it names none.
std::chrono::seconds ToolRunLimit(int seconds);

// A query result for the tools: the database layer's own and the page's reported one have
// the same fields.
template <typename QueryResult>
aitools::DBQueryResult CopyResult(const QueryResult& r) {
  aitools::DBQueryResult out;
  for (const auto& c : r.columns) out.columns.push_back({c.name, c.type});
  out.rows = r.rows;
  out.rows_returned = r.rows_returned;
  out.affected = r.affected;
  out.message = r.message;
  out.truncated = r.truncated;
  out.elapsed_ms = r.elapsed_ms;
  return out;
}

// A listen address the model asked for, kept on loopback: empty gives "127.0.0.1:0", a
// bare port or another host "127.0.0.1:<port>".
std::string LoopbackListen(const std::string& listen);

}  // namespace quillo::app
