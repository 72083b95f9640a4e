/*
 * Checks how the system prompt is put together from a body, tool notes, skills, environment,
 * plugin state and subagent identity, and that the model name can be replaced later. Two small
 * skill sources feed the builder, one with entries and one empty. Exact strings are compared
 * because section order and blank lines are part of what is tested.
 */
#include "harness/agent/prompt.h"

#include <gtest/gtest.h>

namespace harness::agent {
namespace {

class Skills : public SkillSource {
 public:
  std::vector<std::string> Names() const override { return {"deploy", "review"}; }
  std::string Summary(std::string_view name) const override { return "about " + std::string(name); }
  // Both skills are listed, but only "deploy" has a full text, so only it can be loaded as the
  // default skill.
  std::optional<std::string> Text(std::string_view name) const override {
    if (name == "deploy") return "# Deploy\nsteps";
    return std::nullopt;
  }
};

class NoSkills : public SkillSource {
 public:
  std::vector<std::string> Names() const override { return {}; }
  std::string Summary(std::string_view) const override { return ""; }
  std::optional<std::string> Text(std::string_view) const override { return std::nullopt; }
};

TEST(SystemPrompt, Sections) {
  Skills skills;
  PromptInput in{.custom_body = "Body.\n\n\n", .workdir = "/w", .model = "m1", .skills = &skills,
                 .subagent = true, .label = "scout", .unavailable_plugins = {"a: down", "b: gone"},
                 .default_skill = "deploy", .tool_names = std::vector<std::string>{"bash", "exit_plan_mode", "enter_plan_mode"}};
  std::string p = BuildSystemPrompt(in);
  // The body came with three line breaks at its end; they are reduced so that exactly one blank
  // line precedes the next section.
  EXPECT_TRUE(p.starts_with("Body.\n\n## 内置工具使用说明\n\n"));
  EXPECT_NE(p.find("Check the [exit code: N] marker on every bash result; investigate failures before moving on.\n\n"), std::string::npos);
  EXPECT_LT(p.find("Plan mode:"), p.find("enter_plan_mode and a short reason"));
  EXPECT_NE(p.find("\n## 默认技能（已加载全文）\n# Deploy\nsteps\n\n## 可用技能（skill 工具加载全文）\n- deploy: about deploy\n- review: about review\n"), std::string::npos);
  EXPECT_NE(p.find("\n## 运行环境\nYour working directory is /w. Use pwd"), std::string::npos);
  EXPECT_NE(p.find("\n## 插件状态\n以下插件不可用，调用其工具会失败，请向用户说明并避免依赖：\n- a: down\n- b: gone\n"), std::string::npos);
  EXPECT_NE(p.find("\n## 子代理身份\nYou are running as a background subagent (label \"scout\")."), std::string::npos);
  EXPECT_TRUE(p.ends_with("\n\nYou are a coding agent powered by the m1 model.\n"));

  NoSkills none;
  // A default skill without text, an empty skill list and an unknown tool name each add no
  // section, not even a heading. The empty model name leaves two spaces in the last line.
  std::string bare = BuildSystemPrompt(PromptInput{.custom_body = "B\n", .workdir = "/w", .model = "",
                                                   .skills = &none, .default_skill = "deploy",
                                                   .tool_names = std::vector<std::string>{"unknown"}});
  EXPECT_EQ(bare, "B\n\n## 运行环境\nYour working directory is /w. Use pwd via the bash tool to confirm the current "
                  "working directory when path precision matters.\n\nYou are a coding agent powered by the  model.\n");

  // An unknown default skill drops its own section while the skill list stays. Without a custom
  // body the built-in introduction is used.
  std::string unknown_default = BuildSystemPrompt(PromptInput{.workdir = "/w", .model = "m", .skills = &skills, .default_skill = "nope", .tool_names = std::vector<std::string>{}});
  EXPECT_EQ(unknown_default.find("默认技能"), std::string::npos);
  EXPECT_NE(unknown_default.find("## 可用技能"), std::string::npos);
  EXPECT_TRUE(unknown_default.starts_with("You are an AI agent powered by yuq-harness"));
}

TEST(SystemPrompt, InnerBodyAndRewrite) {
  // No list means notes for every tool, whereas an empty list means no tools and gives an empty
  // text.
  std::string all = InnerPromptBody(std::nullopt);
  EXPECT_TRUE(all.starts_with("## 内置工具使用说明\n\nWhen you truly need"));
  EXPECT_FALSE(all.ends_with("\n"));
  EXPECT_EQ(InnerPromptBody(std::vector<std::string>{}), "");
  // Having job_list alone is enough to bring in the note that mentions job_output.
  EXPECT_NE(InnerPromptBody(std::vector<std::string>{"job_list"}).find("job_output"), std::string::npos);

  std::string p = BuildSystemPrompt(PromptInput{.custom_body = "x", .workdir = "/w", .model = "old"});
  std::string q = RewriteModelIdentity(p, "new");
  // The last 15 characters are "the new model." and a newline; "old" is just as long, so the same
  // cut fits both and the rest must be equal.
  EXPECT_EQ(q.substr(0, q.size() - 15), p.substr(0, p.size() - 15));
  EXPECT_TRUE(q.ends_with("powered by the new model.\n"));
  EXPECT_EQ(RewriteModelIdentity("no line here", "m"), "no line here");
  // This line lacks the closing full stop, so it does not count as the identity line and is left
  // alone.
  EXPECT_EQ(RewriteModelIdentity("You are a coding agent powered by the old model", "m"),
            "You are a coding agent powered by the old model");
}

}  // namespace
}  // namespace harness::agent
