/*
 * Builds and reads the text of docker commands without running anything. SplitWords is a single
 * pass over the text in which quoted and unquoted stretches append to the same pending word until
 * a blank or the end closes it.
 */
#include "docker/command.h"

#include "base/format.h"
#include "base/shell_quote.h"

namespace quillo::docker {

std::string Quote(std::string_view text) { return base::ShellQuote(text); }

base::Result<std::vector<std::string>> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // This flag, not the word's length, decides whether a word is pending, so '' or "" between
  // blanks still yields an empty word.
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 < text.size()) {
        ++i;
        if (text[i] != '\n') word += text[i];  // backslash-newline joins lines
      }
    } else if (c == '\'') {
      std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return base::Fail("unterminated quote in command");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // A backslash before any other character stays in the word: "\d" in double quotes gives
        // both characters, while "\$" gives just the dollar sign.
        if (text[j] == '\\' && j + 1 < text.size() && std::string_view("$`\"\\\n").find(text[j + 1]) != std::string_view::npos) {
          ++j;
          if (text[j] != '\n') word += text[j];
        } else {
          word += text[j];
        }
      }
      if (j >= text.size()) return base::Fail("unterminated quote in command");
      i = j;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

base::Error ErrWrap(const base::Error& err, const sshconn::RunError* failure) {
  if (failure == nullptr) return err;
  std::string_view trimmed = base::TrimSpace(failure->stderr_output());
  if (trimmed.empty()) return err;
  return base::Error::Wrapping(std::string(trimmed), err);
}

}  // namespace quillo::docker
