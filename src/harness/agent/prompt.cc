/*
 * Assembles the system prompt as one string from a custom or default body, usage guidance for the
 * tools on offer, skills, environment, plugin state and an optional sub-agent section, with a
 * sentence naming the model at the very end. InnerPromptBody picks the guidance from a fixed table
 * by tool name. RewriteModelIdentity later replaces the model name in a finished prompt without
 * rebuilding the rest, which works because it searches for the same two constants that
 * BuildSystemPrompt wrote.
 */
#include "harness/agent/prompt.h"

#include <algorithm>

#include "base/format.h"

namespace harness::agent {

namespace {

// Both the builder and the rewriter use these two pieces. If the wording changes, prompts saved
// with the old wording are no longer recognised and keep their old model name.
constexpr std::string_view kModelLineStart = "You are a coding agent powered by the ";
constexpr std::string_view kModelLineEnd = " model.\n";

// One paragraph covering one or more tools; having any of them is enough to include it. The views
// refer to string literals, so they stay valid for the whole program.
struct Guidance {
  std::vector<std::string_view> tools;
  std::string_view text;
};

// Built once on first use and then shared; initialisation of a function-local static is
// thread-safe. The order of entries is the order in the prompt. The goal paragraph spells out the
// minimum of 3 rounds as text, so it has to be kept in step with kMinBlockedRounds by hand.
const std::vector<Guidance>& Paragraphs() {
  static const std::vector<Guidance> g = {
      {{"ask_user_question"},
       "When you truly need the user's confirmation, a choice between options or missing information, ask with "
       "ask_user_question (concise questions, one stable id per question) instead of guessing on consequential "
       "decisions."},
      {{"bash"}, "Check the [exit code: N] marker on every bash result; investigate failures before moving on."},
      {{"create_goal", "get_goal", "update_goal"},
       "Goal tools track one long-running objective of this session: create_goal may infer goal intent from a direct "
       "human request in any language, but is not for routine single-turn work; call get_goal before update_goal and "
       "copy its exact goal_id and revision; after a resume or fork an active goal is disarmed, and a human request "
       "to continue (any wording, any language) is answered with update_goal action resume; mark a goal complete only "
       "when it is achieved; mark it blocked only after the same blocking condition persisted for at least 3 "
       "consecutive goal rounds, naming it in blocked_reason (difficulty, uncertainty or remaining work is not "
       "blocked)."},
      {{"edit"},
       "Use edit for targeted changes to existing UTF-8 text files: it replaces the literal old_string with "
       "new_string, which by default must occur exactly once; otherwise give a more specific old_string or set "
       "replace_all; read the file first (the default fs-observation-policy requires it) unless you just created or "
       "edited it in this session."},
      {{"exit_plan_mode"},
       "Plan mode: investigate freely but change nothing; mutating tools (write/edit/bash/ralph/workflow) are "
       "rejected outright; present the implementation plan with exit_plan_mode and wait for the user's approval "
       "before executing it."},
      {{"enter_plan_mode"},
       "The user can switch plan mode on; for a non-trivial implementation task (a new feature, a multi-file change, "
       "an architectural choice, unclear requirements) you may request it yourself with enter_plan_mode and a short "
       "reason before making changes; the user must approve, and a decline with feedback means continue directly; "
       "skip plan mode for trivial or well-specified work."},
      {{"glob"},
       "Use glob to find files by path pattern when you need paths rather than contents; it returns paths only, "
       "including hidden and ignored files, in modification-time order."},
      {{"grep"},
       "Use grep, not shell grep or rg, to search file contents; read a matched file for the surrounding context."},
      {{"interrupt_agent", "list_agents", "send_message"},
       "You are notified in this session when a background sub-agent finishes, so do not poll; list_agents recalls "
       "which sub-agents can be continued, send_message hands a sub-agent more work (the message waits for its "
       "current turn and cannot redirect work already under way), and interrupt_agent cancels a background agent's "
       "current turn."},
      {{"job_kill", "job_list", "job_output"},
       "Track every background job id you start; a finished job is announced in the session, so do not busy-poll or "
       "sleep; keep working on independent steps and do not duplicate a running job's work; before the final answer "
       "collect every still-relevant job with job_output (wait: true only when truly blocked) and job_kill jobs that "
       "stopped mattering."},
      {{"memory"},
       "Memory that lasts across sessions lives in JSON entry stores reached only through the memory tool: project "
       "memory (the default scope) at \".yuq/memory.json\" in the workspace for project conventions, decisions and "
       "environment quirks, and user memory at \"~/.yuq/memory.json\" for cross-project preferences; list memory "
       "early in a substantive session; add durable preferences, decisions or corrections under a short unique topic "
       "key of your choosing; recall with find (exact keys first, then substrings of keys or contents); each store is "
       "capped at 4KB, so update or delete stale entries when it is full; never record secrets or transient task "
       "state, and never touch these files with read, write or edit."},
      {{"ralph"},
       "Use ralph (a foreground fresh-agent loop toward one immutable objective) only when the user explicitly asks "
       "for Ralph or fresh-agent iteration; ordinary long-running work of this session belongs to the goal tools."},
      {{"read"},
       "Use read, not shell commands such as cat, to inspect text files; results carry line numbers; use offset and "
       "limit to continue in large files."},
      {{"read_image"},
       "Use read_image to look at PNG, JPEG, WebP or GIF images (they are validated and downscaled for you); do not "
       "install image libraries or shell out to make thumbnails merely to look at an image."},
      {{"set_policy"},
       "Use set_policy only when the current sandbox policy truly blocks the requested work: you only trigger the "
       "prompt and give a reason, the user picks the new rule, and a decline is final, not to be retried or worked "
       "around."},
      {{"skill"},
       "Call the skill tool with the exact skill name from this session's skill catalogue to load a skill's full "
       "instructions before acting on a task that names or clearly matches that skill."},
      {{"subagent", "subagent_fork"},
       "Delegate focused, independent work with subagent (a fresh context) or subagent_fork (the child inherits this "
       "conversation's completed turns) to keep it out of this context; give subagent a complete standalone prompt, "
       "since it does not see this conversation; both run in the background and report on completion with the final "
       "result, not the intermediate steps."},
      {{"todo_write"},
       "Plan and track multi-step work in the session task list, which the user sees as a live panel: before "
       "non-trivial work break it into concrete steps, one to-do per step; send the entire list on every call (it "
       "replaces the previous list); mark the item you are working on in_progress (several only for truly parallel "
       "work such as concurrent sub-agents or background commands) and mark an item completed the moment it is done, "
       "never in batches; while work remains at least one item stays in_progress, and all items completed means the "
       "task is done; skip the list for trivial single-step work."},
      {{"web_search"},
       "Use web_search for current information on the web; its required queries array takes 1 to 4 non-empty "
       "queries (a one-item array for a single search); it returns an optional answer and a list of source URLs; use "
       "the snippets when present and cite the relevant URLs as Markdown links."},
      {{"workflow"},
       "Use workflow only when the user explicitly asks for a workflow or for large multi-agent orchestration: you "
       "write a script in the small JavaScript-like script language (its format is documented in the tool's "
       "description) that fans work out over many sub-agents with phases and structured results; for one or two "
       "delegations prefer plain subagent calls."},
      {{"write"},
       "Use write to create files or replace file contents completely; existing files are overwritten, so read an "
       "existing file first (the default fs-observation-policy requires it) and prefer edit for targeted changes."},
  };
  return g;
}

// Returns a view into the argument's storage, so the result must not outlive it. Text made only of
// newlines becomes empty.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

// Used when the prompt input has no custom body. BuildSystemPrompt strips the final newline, so a
// body ends the same way with or without one.
std::string DefaultCustomBody() {
  return "You are an AI agent powered by yuq-harness, talking to the user through a terminal fullscreen UI.\n\n"
         "The workspace root may contain an AGENTS.md file with project conventions. It is not loaded automatically: "
         "read it early when the task touches the code base, and keep it in mind for the rest of the session.\n\n"
         "Paths prefixed with \"@\" are files the user referenced explicitly. Read them with the read tool when you "
         "need their contents, and never claim to have inspected a file before reading it.\n\n"
         "After creating or changing files, name the main outputs in your final answer as Markdown inline code, using "
         "the exact path the file tool used.\n";
}

// Without a list, every paragraph is taken; with an empty list, none is. Paragraphs follow the
// table's order, not the order of tool_names.
std::string InnerPromptBody(const std::optional<std::vector<std::string>>& tool_names) {
  std::vector<std::string_view> taken;
  for (const auto& g : Paragraphs()) {
    bool take = !tool_names.has_value();
    if (!take) {
      for (std::string_view t : g.tools) {
        // One match brings in the whole paragraph: a list holding just get_goal also yields the
        // text on create_goal and update_goal. Names have to match exactly, including case.
        if (std::find(tool_names->begin(), tool_names->end(), t) != tool_names->end()) take = true;
      }
    }
    if (take) taken.push_back(g.text);
  }
  // Returning before the heading is written lets the caller leave out the section altogether.
  if (taken.empty()) return "";
  std::string out = "## 内置工具使用说明\n\n";
  // Blank lines go between paragraphs and not after the last, since the caller adds the closing
  // newline.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += taken[i];
  }
  return out;
}

// The order of sections is fixed, and optional ones leave no trace when their input is empty. Each
// section starts with a newline and ends with one, which puts a blank line before every heading.
std::string BuildSystemPrompt(const PromptInput& in) {
  // The trimmed view may look into a temporary holding the default body. That temporary lives
  // until the end of this statement, and the string copies the text before then.
  std::string out(TrimTrailingNewlines(in.custom_body.empty() ? DefaultCustomBody() : in.custom_body));
  if (std::string tools = InnerPromptBody(in.tool_names); !tools.empty()) {
    out += "\n\n";
    out += tools;
  }
  // Ends the line left open by the trimmed body or by the tool guidance, neither of which has a
  // trailing newline.
  out += "\n";
  if (in.skills != nullptr) {
    std::vector<std::string> names = in.skills->Names();
    // With no skills to list, the default skill is not looked up either.
    if (!names.empty()) {
      if (!in.default_skill.empty()) {
        // A default skill whose text cannot be obtained is skipped without an error, and the
        // prompt goes on with the list of names.
        if (auto text = in.skills->Text(in.default_skill); text) {
          out += "\n## 默认技能（已加载全文）\n";
          out += *text;
          out += "\n";
        }
      }
      out += "\n## 可用技能（skill 工具加载全文）\n";
      // The default skill is not filtered out, so if Names includes it, it appears in this list as
      // well as in full above.
      for (const auto& n : names) out += "- " + n + ": " + in.skills->Summary(n) + "\n";
    }
  }
  out += "\n## 运行环境\n";
  out += "Your working directory is " + in.workdir +
         ". Use pwd via the bash tool to confirm the current working directory when path precision matters.\n";
  if (!in.unavailable_plugins.empty()) {
    // The heading text already ends with the first bullet marker, so the loop adds a marker only
    // from the second plugin on.
    out += "\n## 插件状态\n以下插件不可用，调用其工具会失败，请向用户说明并避免依赖：\n- ";
    for (std::size_t i = 0; i < in.unavailable_plugins.size(); ++i) {
      if (i > 0) out += "\n- ";
      out += in.unavailable_plugins[i];
    }
    out += "\n";
  }
  // Tells a sub-agent in advance what the tools enforce: create_goal refuses a call made under
  // sub-agent authority.
  if (in.subagent) {
    out += "\n## 子代理身份\n";
    out += "You are running as a background subagent (label " + quillo::base::Quote(in.label) +
           "). You do not see the parent conversation: rely only on your prompt and the workspace. Finish the "
           "self-contained task and reply with the final result rather than your intermediate steps. You cannot ask "
           "the user questions and must not create session goals.\n";
  }
  out += "\n";
  // The name is placed between the two constants with nothing added, so RewriteModelIdentity can
  // find where it starts and ends. Nothing follows this sentence in a freshly built prompt.
  out += kModelLineStart;
  out += in.model;
  out += kModelLineEnd;
  return out;
}

// Replaces what stands between the two constants and keeps the text on both sides. With the model
// "beta", a sentence ending in "powered by the alpha model." then ends in "powered by the beta
// model." If either constant is missing, the text comes back unchanged, which UpdateModelIdentity
// takes as nothing to do. Only the first occurrence is rewritten.
std::string RewriteModelIdentity(std::string_view text, std::string_view model) {
  std::size_t start = text.find(kModelLineStart);
  if (start == std::string_view::npos) return std::string(text);
  // Searching from start skips any earlier line that happens to end in the same words, so the end
  // found cannot lie before the beginning.
  std::size_t end = text.find(kModelLineEnd, start);
  if (end == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += kModelLineStart;
  out += model;
  out += kModelLineEnd;
  // Resumes after the whole end constant, newline included, because that constant has just been
  // written again.
  out += text.substr(end + kModelLineEnd.size());
  return out;
}

}  // namespace harness::agent
