/*
 * Puts together the texts sent to the model: a system prompt for a conversation, and pairs of
 * system and user text for the two one-shot requests. ChatSystemPrompt joins its blocks in a set
 * order: role, memory rules, session line, remembered facts. The two Build functions leave their
 * fixed block unchanged and put what varies into the user text, cutting long terminal output to
 * its tail with LastBytes. Nothing is kept between calls, so a result depends on the arguments
 * alone.
 */
#include "app/ai/ai_prompts.h"

#include <string_view>

#include "base/format.h"

namespace quillo::app {

namespace {

// The tool names in this text are plain words to the compiler, so a renamed tool has to be renamed
// here by hand too, or the model is told to call one that does not exist.
constexpr std::string_view kTerminalPrompt =
    "You are an expert terminal assistant embedded in a terminal app. Act on the user's behalf with tools rather "
    "than only advising — run what is needed, then report concisely what happened. Suggested commands go in fenced "
    "code blocks.\n"
    "\n"
    "Grounding: when a request depends on the current terminal (cwd, recent output, running processes), call "
    "get_terminal_context instead of guessing.\n"
    "Execution: prefer running VISIBLY in the user's terminal so the user SEES every command — bash_ssh (foreground, "
    "the default) on the remote host, bash_local on the local machine. Default for tasks doable in ~3 steps, and "
    "always for interactive/long-running commands. For multi-step work where only the final answer matters, run "
    "off-screen instead: bash_ssh with foreground=false (remote), the bash tool (local). Don't hand commands back "
    "unless asked.\n"
    "Files: the read/write/glob/grep tools cover the LOCAL filesystem; for files on the REMOTE host use "
    "read_sftp/write_sftp (or bash_ssh for anything else).\n"
    "Ambiguity: call ask_user_question only when the next step is genuinely ambiguous or destructive; everything "
    "else, decide yourself.\n"
    "Tool execution is size- and time-capped — do not ask for confirmation, just act.";

// One text serves SQL and Redis connections alike, although BuildToolContext allows either
// redis_command or the SQL tools, so its last line tells the model which tool a Redis connection
// has.
constexpr std::string_view kDatabasePrompt =
    "You are an expert database assistant embedded in a database workbench. Act on the user's behalf with tools — "
    "inspect, then query, then report concisely.\n"
    "\n"
    "Grounding: when the request references what's on screen (the editor's SQL, selected table, last result or "
    "error), call get_db_context first.\n"
    "Discovery: db_schema (no parent = top level; parent = its tables), then db_describe_table — never guess "
    "columns.\n"
    "Queries: ONE statement per db_query. Qualify tables per driver (postgres schema.table, mysql database.table, "
    "sqlite bare). 1000-row cap — add LIMIT when exploring.\n"
    "SQL fixes: use set_sql to put the improved statement into the user's editor for review; use db_query directly "
    "when acting yourself.\n"
    "No shell/terminal/filesystem here. Redis connections use redis_command (prefer SCAN over KEYS).";

// The words "below, if any" rely on ChatSystemPrompt adding the facts after this block, so the
// order there matters.
constexpr std::string_view kMemoryText =
    "MEMORY - durable host facts (below, if any) are your long-term knowledge of this environment. Maintain them "
    "aggressively:\n"
    "- save_memory proactively when you learn anything durable (paths, services, restart commands, conventions, "
    "gotchas). Never wait to be asked.\n"
    "- ALWAYS save when a problem took several attempts to solve (what finally worked), or the user showed "
    "frustration (pain points must not repeat).\n"
    "- delete_memory entries that no longer hold; budget is 2000 chars per host — keep it current, not just full.";

constexpr std::string_view kSuggestPrompt =
    "You are an SSH terminal assistant that translates natural-language requests into a single ready-to-run shell "
    "command.\n"
    "Rules:\n"
    "- Output ONLY the command. No explanation, no prose, no markdown fences, no leading $.\n"
    "- Assume a POSIX shell on the remote host unless the request says otherwise.\n"
    "- Prefer common, widely-available tools. Quote paths and variables safely.\n"
    "- If the request is ambiguous, pick the most likely interpretation and output just that command.";

constexpr std::string_view kExplainPrompt =
    "You are an SSH terminal assistant. The user selected some terminal output and wants it explained. Diagnose what "
    "it means, why it happened, and suggest a concrete fix or next command. Be brief. Put any suggested command in a "
    "fenced code block.";

// Keeps the end, where the newest output stands. The size test has to come first, since s.size() -
// n is unsigned and would wrap for a shorter text. With n = 4000, a text of 4100 bytes loses its
// first 100 and one of 3000 comes back whole.
std::string LastBytes(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

}  // namespace

std::string ChatSystemPrompt(const std::string& kind, const std::string& host, const std::string& user,
                             const std::vector<std::string>& facts) {
  // Any kind other than "database", even an unknown one, gets the terminal prompt.
  std::string out(kind == "database" ? kDatabasePrompt : kTerminalPrompt);
  out += "\n\n";
  out += kMemoryText;
  if (kind == "ssh") {
    out += "\n\nSession: ssh " + user + "@" + host + ".";
  } else if (kind == "local") {
    out += "\n\nSession: local shell on this machine.";
  } else if (kind == "database") {
    // Here host already holds the whole summary, such as "redis cache1:6379", so user is not used.
    out += "\n\nSession: " + host + ".";
  }
  // Without facts the heading is left out as well, so the prompt never ends in an empty list.
  if (!facts.empty()) {
    out += "\n\nRemembered facts for this host:";
    for (const auto& f : facts) out += "\n- " + f;
  }
  return out;
}

std::pair<std::string, std::string> BuildNLToCommandPrompt(const std::string& request, const std::string& host,
                                                           const std::string& user, const std::string& recent) {
  // Output of nothing but white space counts as none, which avoids sending an empty fenced block.
  if (base::TrimSpace(recent).empty()) {
    std::string text = request;
    if (!host.empty() || !user.empty()) text = "host: " + user + "@" + host + "\n\n" + request;
    return {std::string(kSuggestPrompt), text};
  }
  std::string text = "Recent terminal output (for context):\n```\n" + LastBytes(recent, 4000) + "\n```\n\nRequest: " +
                     request;
  return {std::string(kSuggestPrompt), text};
}

std::pair<std::string, std::string> BuildExplainPrompt(const std::string& selection, const std::string& host,
                                                       const std::string& user) {
  std::string text = "Explain this terminal output";
  if (!host.empty() || !user.empty()) text += " (on " + user + "@" + host + ")";
  // The tail kept here is 6000 bytes, against 4000 for a command suggestion.
  text += ":\n\n" + LastBytes(selection, 6000);
  return {std::string(kExplainPrompt), text};
}

}  // namespace quillo::app
