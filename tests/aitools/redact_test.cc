// Secret redaction of command output: what each form keeps and what it hides.
#include "aitools/redact.h"

#include <gtest/gtest.h>

namespace quillo::aitools {
namespace {

TEST(Redact, EachFormKeepsItsLeadAndHidesTheValue) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"DB_PASSWORD=hunter2 next", "DB_PASSWORD=*** next"},
      {R"({"api_key": "abc123", "n": 1})", R"({"api_key": "***", "n": 1})"},
      {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer ***"},
      {"key sk-ant-api03-AbCdEf123456 end", "key *** end"},
      {"AKIAIOSFODNN7EXAMPLE", "***"},
      {"mytoken=zzz", "mytoken=***"},
      {"tokens = 5", "tokens = 5"},
      {"PassWord: 'p@ss' ok", "PassWord: '***' ok"},
      {"access-key=AK1 secret: s2", "access-key=*** secret: ***"},
      {"nothing secret here", "nothing secret here"},
      {"sk-short", "sk-short"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillo::aitools
