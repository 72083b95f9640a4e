// The SQL dialect rules: identifier quoting, table qualification, placeholders, the default
// database and schema of a handle, and the first-word test that tells reads from changes.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <string>
#include <string_view>

#include "dbconn/spec.h"

namespace quillo::dbconn {

std::string QuoteIdent(std::string_view dialect, std::string_view name);
std::string QualifyTable(std::string_view dialect, std::string_view database, std::string_view schema,
                         std::string_view table);
std::string Placeholder(std::string_view dialect, int position);
// Fills an empty database or schema with the handle's defaults for its dialect.
void FillQualifiers(const Spec& spec, std::string& database, std::string& schema);

// The statement's first word: leading blanks, tabs, CR and LF skipped; ends before the next
// of those or "(". Comments are not skipped.
std::string_view FirstWord(std::string_view sql);
// The same, upper-cased with full Unicode case mapping.
std::string FirstWordUpper(std::string_view sql);
std::string UpperUnicode(std::string_view s);

// True when the first word is not one of the read keywords (SELECT, SHOW, WITH, TABLE,
// PRAGMA, VALUES, EXPLAIN, DESCRIBE, DESC).
bool IsExec(std::string_view sql);

}  // namespace quillo::dbconn
