/*
 * Runs SQL over one native-protocol ClickHouse client. Arguments are written into the statement as
 * literals, the text is sent, and the answer comes back as blocks, which are handed out row by row
 * or, for INSERT ... VALUES, answered with a data block built from the text. A connection and its
 * results share one client, so an answer has to be read to its end before the next statement is
 * sent; a result's destructor reads what its caller left. A result holds a bare pointer to the
 * client and must not outlive its connection.
 */
#include "dbconn/clickhouse.h"

#include <cmath>
#include <optional>

#include "dbconn/clickhouse_client.h"
#include "dbconn/clickhouse_types.h"
#include "dbconn/clickhouse_values.h"
#include "dbconn/dialect.h"

namespace quillo::dbconn {

namespace {

const base::Error kInlineInsert(
    "clickhouse: rows written after FORMAT are not sent by this client; use INSERT ... VALUES or INSERT ... SELECT");

// The rows after VALUES as one data block in the types of the server's sample block.
struct ValuesBlock {
  // One encoded byte string per column, in the sample block's order, holding that column's values
  // for all rows.
  std::vector<std::string> columns;
  std::uint64_t rows = 0;
};

// Turns rows into columns: (1,'a'),(2,'b') becomes one column of 1 and 2 and one of 'a' and 'b',
// each encoded in the type the sample block names.
base::Result<ValuesBlock> BuildValuesBlock(const ChBlock& sample, std::string_view data, std::string_view zone) {
  auto rows = ParseValuesRows(data);
  if (!rows) return base::Fail(rows.error());
  const std::size_t ncols = sample.names.size();
  ValuesBlock block;
  block.rows = rows->size();
  // All row lengths are checked before encoding starts, so row[c] below stays in range. Rows are
  // numbered from 1 in the message.
  for (std::size_t r = 0; r < rows->size(); ++r) {
    if ((*rows)[r].size() != ncols) {
      return base::Fail("clickhouse: VALUES row " + std::to_string(r + 1) + " has " +
                        std::to_string((*rows)[r].size()) + " values for " + std::to_string(ncols) + " columns");
    }
  }
  for (std::size_t c = 0; c < ncols; ++c) {
    auto type = ParseChType(sample.types[c]);
    if (!type) return base::Fail(type.error());
    std::vector<const ChLiteral*> values;
    // These point into rows, which must stay alive and unchanged until the column is written.
    for (const ChRow& row : *rows) values.push_back(&row[c]);
    std::string column;
    if (auto st = WriteChColumn(**type, values, zone, column); !st) {
      return base::Fail(base::Error::Wrap("column " + sample.names[c], st.error()));
    }
    block.columns.push_back(std::move(column));
  }
  return block;
}

// Escapes with backslashes, so the backslash itself must be doubled as well: it's becomes 'it\'s'.
std::string Quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "'";
}

// Accepts an optional minus, digits and at most one dot, with at least one digit: "-12.50" and
// ".5" pass; "", "-", "+1" and "1e5" do not.
bool PlainNumber(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = s[0] == '-' ? 1 : 0, digits = 0, dots = 0;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.' && dots == 0) {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// The text of one value as it stands in a ClickHouse statement. Types without a case of their own
// end up as a quoted string.
std::string Literal(const Value& v) {
  if (v.IsNull()) return "NULL";
  if (auto b = v.Get<bool>()) return *b ? "1" : "0";
  if (auto d = v.Get<double>()) {
    if (std::isnan(*d)) return "nan";
    if (std::isinf(*d)) return *d > 0 ? "inf" : "-inf";
    return ValueText(v);
  }
  if (v.Get<std::int64_t>() || v.Get<std::uint64_t>()) return ValueText(v);
  // Text that reads as a plain number goes in bare; anything else is quoted, so it cannot become
  // part of the statement's syntax.
  if (auto f = v.Get<Formatted>()) return PlainNumber(f->text) ? f->text : Quoted(f->text);
  if (v.Get<Timestamp>()) return Quoted(ValueText(v, false, /*utc=*/true));
  if (auto list = v.Get<std::vector<Value>>()) {
    std::string out = "[";
    // Elements go through Literal again, so nested lists and nulls work: [1,NULL,['a']]. An empty
    // list gives [].
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + Literal((*list)[i]);
    return out + "]";
  }
  return Quoted(ValueText(v));
}

class ChConn;

class ChRows : public Rows {
 public:
  ChRows(ChClient* c, const base::Context& ctx, ChBlock first, bool ended)
      : c_(c), ctx_(ctx), block_(std::move(first)), done_(ended) {
    // Copied out because Next overwrites block_, while Columns must keep answering for the whole
    // result.
    for (std::size_t i = 0; i < block_.names.size(); ++i) columns_.push_back({block_.names[i], block_.types[i]});
  }
  ~ChRows() override {
    // The rest of the answer must be read before the connection serves another query.
    while (!done_ && !c_->broken()) {
      ChBlock b;
      auto ev = c_->Next(ctx_, b, true);
      if (!ev || *ev == ChClient::Event::kEnd) break;
    }
  }
  const std::vector<Column>& Columns() const override { return columns_; }

  // Blocks are decoded whole; once a caller skips a row, the blocks after the current one are
  // read past without keeping their values (the caller wants no more values then).
  base::Result<bool> Next(std::vector<Value>* row) override {
    // A loop and not a single test, since a block may have no rows, as the first one usually does.
    while (next_ >= block_.rows) {
      if (done_) return false;
      // Set only when a new block is needed, so skipping a row does not lose the values of later
      // rows in the same block.
      if (!row) skipping_ = true;
      auto ev = c_->Next(ctx_, block_, skipping_);
      if (!ev) {
        // Keeps the destructor from trying to read on after a failed answer.
        done_ = true;
        return base::Fail(ev.error());
      }
      if (*ev == ChClient::Event::kEnd) {
        done_ = true;
        return false;
      }
      next_ = 0;
    }
    std::uint64_t i = next_++;
    if (!row) return true;
    // Asking for values again after blocks were skipped ends in this error instead of an index
    // into missing columns.
    if (block_.columns.size() != columns_.size()) return base::Fail("clickhouse: row values were skipped");
    row->clear();
    // Values are moved out, which is fine because next_ never goes back to a row.
    for (auto& col : block_.columns) row->push_back(std::move(col[i]));
    return true;
  }

 private:
  ChClient* c_;
  base::Context ctx_;
  ChBlock block_;
  bool done_;
  std::vector<Column> columns_;
  std::uint64_t next_ = 0;
  bool skipping_ = false;
};

class ChConn : public Conn {
 public:
  explicit ChConn(std::unique_ptr<ChClient> c) : c_(std::move(c)) {}

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& args) override {
    auto text = BindClickhouse(sql, args);
    if (!text) return base::Fail(text.error());
    return Read(ctx, *text, {});
  }

  // readonly=1 makes the server refuse writes, DDL and setting changes for this one query.
  base::Result<std::unique_ptr<Rows>> QueryReadOnly(const base::Context& ctx, std::string_view sql) override {
    return Read(ctx, std::string(sql), {{"readonly", 1}});
  }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const std::vector<Value>& args) override {
    auto text = BindClickhouse(sql, args);
    if (!text) return base::Fail(text.error());
    // The rows after VALUES are not read by the server from the text: it answers the
    // statement up to the keyword with the table's sample block and waits for data blocks.
    bool insert = FirstWordUpper(sql) == "INSERT";
    // Searched in the bound text, so placeholders after VALUES are already literals when
    // BuildValuesBlock parses them. data is a view into text, which therefore has to stay as it is
    // until the block is built.
    std::optional<std::size_t> values_at = insert ? InlineValuesStart(*text) : std::nullopt;
    std::string_view data = values_at ? std::string_view(*text).substr(*values_at) : std::string_view();
    if (auto st = c_->SendQuery(ctx, values_at ? text->substr(0, *values_at) : *text); !st) {
      return base::Fail(st.error());
    }
    bool wanted_data = false;
    std::optional<base::Error> refused;  // rows that could not be sent; nothing was inserted
    std::int64_t sent = 0;
    for (;;) {
      ChBlock b;
      auto ev = c_->Next(ctx, b, true);
      if (!ev) return base::Fail(ev.error());
      if (*ev == ChClient::Event::kEnd) {
        if (refused) return base::Fail(*refused);
        if (wanted_data && !values_at) return base::Fail(kInlineInsert);
        return sent;  // for other statements the native protocol reports no row count
      }
      // wanted_data limits this to the first block with columns; later blocks are read and
      // dropped.
      if (insert && !wanted_data && !b.names.empty()) {
        // The sample block (an INSERT ... SELECT answers with an empty header instead).
        wanted_data = true;
        if (values_at) {
          auto block = BuildValuesBlock(b, data, c_->server_timezone());
          if (!block) {
            // The server is still waiting for data, so returning here would leave the exchange
            // half done. The error is kept, the end of data is sent without rows, and the error is
            // returned once the server's answer has ended.
            refused = block.error();
          } else {
            if (auto st = c_->SendData(ctx, b.names, b.types, block->columns, block->rows); !st) {
              return base::Fail(st.error());
            }
            // VALUES (1),(2),(3) makes Exec return 3. The count is of rows sent, not a figure from
            // the server.
            sent = static_cast<std::int64_t>(block->rows);
          }
        }
        // Sent even when there were no rows to send, since the server waits for this mark before
        // it ends the statement.
        if (auto st = c_->SendEndOfData(ctx); !st) return base::Fail(st.error());
      }
    }
  }

  base::Status Ping(const base::Context& ctx) override { return c_->Ping(ctx); }
  bool Broken() const override { return c_->broken(); }

 private:
  base::Result<std::unique_ptr<Rows>> Read(const base::Context& ctx, const std::string& text,
                                           const ChSettings& settings) {
    if (auto st = c_->SendQuery(ctx, text, settings); !st) return base::Fail(st.error());
    // The first block carries the column names and types (and usually no rows).
    ChBlock first;
    auto ev = c_->Next(ctx, first);
    if (!ev) return base::Fail(ev.error());
    // An answer without any block has no columns and no rows.
    bool ended = *ev == ChClient::Event::kEnd;
    if (ended) first = ChBlock{};
    return std::unique_ptr<Rows>(new ChRows(c_.get(), ctx, std::move(first), ended));
  }

  std::unique_ptr<ChClient> c_;
};

}  // namespace

// Replaces each ? outside quotes and comments with the next argument: "a = ? AND b = '?'" with 5
// gives "a = 5 AND b = '?'". Too few or too many arguments are an error, and no text is returned.
base::Result<std::string> BindClickhouse(std::string_view sql, const std::vector<Value>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      // A backslash takes the next character with it, so \' does not end the string. A doubled
      // quote reads as two strings side by side, which copies the same text. With a backslash at
      // the very end j can pass the size, hence the std::min below.
      while (j < sql.size() && sql[j] != c) {
        if (sql[j] == '\\') ++j;
        ++j;
      }
      out.append(sql.substr(i, std::min(j + 1, sql.size()) - i));
      i = j;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = sql.size();
      out.append(sql.substr(i, j - i));
      // The loop's ++i then lands on the newline, which is copied as an ordinary character.
      i = j - 1;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? sql.size() : j + 2;
      out.append(sql.substr(i, j - i));
      i = j - 1;
      continue;
    }
    if (c == '?') {
      if (next >= args.size()) {
        return base::Fail("clickhouse: more placeholders than the " + std::to_string(args.size()) + " arguments");
      }
      out += Literal(args[next++]);
      continue;
    }
    out += c;
  }
  if (next != args.size()) {
    return base::Fail("clickhouse: " + std::to_string(args.size()) + " arguments for " + std::to_string(next) +
                      " placeholders");
  }
  return out;
}

base::Result<std::unique_ptr<Conn>> OpenClickhouse(const base::Context& ctx, const Spec& spec) {
  ChOptions o;
  o.host = spec.host;
  o.port = EffectivePort(spec);
  o.user = spec.user;
  o.password = spec.password;
  o.database = spec.database;
  o.skip_verify = spec.Option("skipVerify") == "true";
  // skipVerify alone also turns the secure connection on, as there is no certificate to skip
  // without one.
  o.secure = spec.Option("secure") == "true" || o.skip_verify;
  auto c = ChClient::Connect(ctx, o);
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<Conn>(new ChConn(std::move(*c)));
}

}  // namespace quillo::dbconn
