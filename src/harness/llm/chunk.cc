/*
 * Reads the JSON of one streamed model chunk into a StreamChunk, by one of two routes. ReadChunk
 * first tries the Scanner, which walks the bytes once with a single cursor and fills the output
 * directly, without building a JSON tree. Whatever the Scanner does not handle exactly makes it
 * return false, and DecodeChunk then parses the whole text again and picks out the same fields.
 * Both routes reset the output first, so what a refused scan left behind does not survive. A
 * change to how one route reads a field has to be matched in the other.
 */
#include "harness/llm/chunk.h"

#include <array>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"

namespace harness::llm {

using quillo::base::Json;

namespace {

// Nesting the scanner follows in members it skips; deeper data takes the full decode.
constexpr int kMaxSkipDepth = 32;
// Longer integers might not fit 64 bits; they take the full decode.
constexpr std::size_t kMaxDigits = 18;

// Bytes a JSON string holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Gives -1 for a byte that is no hex digit, which Hex4 takes as a refusal.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A single-pass reader of the common chunk shape. Every method returns false when the data
// is outside what it handles exactly; the caller then takes the full decode.
class Scanner {
 public:
  // The text is viewed and not copied, so it must outlive the scan. A false from any method is
  // final: the cursor may then stand anywhere, even one past the end, and must not be used again.
  explicit Scanner(std::string_view s) : text_(s), p_(0) {}

  // The index passed to the callback is the key's position in the list at the end, so the cases
  // and that list must change together. AtEnd refuses a complete object followed by further data.
  bool Chunk(StreamChunk& out) {
    if (!Open('{')) return false;
    out.object = true;
    unsigned seen = 0;
    return Members(seen, [&](int known) {
      switch (known) {
        case 0: return Choices(out);
        case 1: return Null();  // a usage record takes the full decode
        default: return false;  // "error"
      }
    }, {"choices", "usage", "error"}) && AtEnd();
  }

 private:
  // Walks the members of an object whose opening brace is already consumed. Known keys go to the
  // callback with their index, others are checked and skipped. `seen` holds one bit per known key,
  // so each object needs its own, starting at 0.
  template <typename OnKnown>
  bool Members(unsigned& seen, OnKnown on_known, std::initializer_list<std::string_view> known) {
    Ws();
    if (Peek() == '}') {
      ++p_;
      return true;
    }
    while (true) {
      Ws();
      std::string_view key;
      if (!Key(key)) return false;
      Ws();
      if (Peek() != ':') return false;
      ++p_;
      int index = 0;
      int hit = -1;
      for (std::string_view k : known) {
        if (key == k) {
          hit = index;
        } else if (quillo::base::EqualFoldAscii(key, k)) {
          return false;  // the decoder's case-insensitive match decides
        }
        ++index;
      }
      if (hit >= 0) {
        // Key 0 owns bit 1, key 1 bit 2, key 2 bit 4. A second "delta" would be appended to the
        // strings of the first, so a repeat is left to the full decode.
        if ((seen & (1u << hit)) != 0) return false;  // a repeated key
        seen |= 1u << hit;
        // Moves to the value's first byte, which lets callbacks choose by Peek alone.
        Ws();
        if (!on_known(hit)) return false;
      } else if (!Skip(0)) {
        return false;
      }
      Ws();
      char c = Peek();
      // At the end of the text this steps one past it, but Peek gave NUL there, so the method
      // returns false before the cursor is read again.
      ++p_;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // Takes data from the first choice only; the later ones are checked by Elements and dropped. An
  // empty list succeeds with has_choice still false.
  bool Choices(StreamChunk& out) {
    if (!Open('[')) return false;
    Ws();
    if (Peek() == ']') {
      ++p_;
      return true;
    }
    if (!Open('{')) return false;
    out.has_choice = true;
    unsigned seen = 0;
    bool ok = Members(seen, [&](int known) {
      // null leaves finish_reason empty, just as a missing member does. A null delta is not
      // accepted here and takes the full decode.
      if (known == 0) return Peek() == '"' ? String(&out.finish_reason) : Null();
      if (!Open('{')) return false;
      out.has_delta = true;
      return Delta(out);
    }, {"finish_reason", "delta"});
    if (!ok) return false;
    return Elements();
  }

  // Each text member may be a string or null, and null leaves the field empty.
  bool Delta(StreamChunk& out) {
    unsigned seen = 0;
    return Members(seen, [&](int known) {
      switch (known) {
        case 0: return OptString(out.content);
        case 1: return OptString(out.reasoning_content);
        case 2: return OptString(out.reasoning);
        default:
          if (Peek() == 'n') return Null();
          return Fragments(out);
      }
    }, {"content", "reasoning_content", "reasoning", "tool_calls"});
  }

  bool Fragments(StreamChunk& out) {
    if (!Open('[')) return false;
    Ws();
    if (Peek() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      Ws();
      if (!Open('{')) return false;
      // The reference holds because nothing is added to the vector until this fragment is
      // complete.
      ChunkFragment& f = out.fragments.emplace_back();
      // Set before the members are read, so a fragment with a null index, or none, keeps the index
      // it was created with.
      f.has_index = true;
      unsigned seen = 0;
      bool ok = Members(seen, [&](int known) {
        switch (known) {
          case 0:
            if (Peek() == 'n') return Null();
            return Integer(f.index);
          case 1: return OptString(f.id);
          default:
            if (Peek() == 'n') return Null();
            if (!Open('{')) return false;
            // The inner object has its own bits, because its key 0 is "name" while key 0 outside
            // is "index".
            unsigned fn_seen = 0;
            return Members(fn_seen, [&](int k) { return OptString(k == 0 ? f.name : f.arguments); },
                           {"name", "arguments"});
        }
      }, {"index", "id", "function"});
      if (!ok) return false;
      Ws();
      char c = Peek();
      ++p_;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // The rest of an array whose first element was read: skipped elements, then "]".
  bool Elements() {
    while (true) {
      Ws();
      char c = Peek();
      ++p_;
      if (c == ']') return true;
      // A trailing comma is refused, since Skip does not accept "]" as a value.
      if (c != ',' || !Skip(1)) return false;
    }
  }

  // For members that may be null; a value of another type fails in Null.
  bool OptString(std::string& out) { return Peek() == '"' ? String(&out) : Null(); }

  // A key without escapes (a key with one could spell a known key another way).
  bool Key(std::string_view& key) {
    if (Peek() != '"') return false;
    std::size_t start = p_ + 1;
    if (!String(nullptr)) return false;
    // String leaves the cursor just behind the closing quote. For "id" with its opening quote at
    // 10, start is 11 and the cursor ends at 14, so the length is 14 - 1 - 11 = 2.
    key = text_.substr(start, p_ - 1 - start);
    return key.find('\\') == std::string_view::npos;
  }

  // A string at the quote, decoded and appended to `out` when given.
  bool String(std::string* out) {
    ++p_;
    while (true) {
      // Bytes are appended in whole runs instead of singly; a run ends at a quote, a backslash, a
      // control byte or a non-ASCII character.
      std::size_t run = p_;
      while (p_ < text_.size() && kPlainTable[static_cast<unsigned char>(text_[p_])]) ++p_;
      if (p_ >= text_.size()) return false;
      unsigned char c = static_cast<unsigned char>(text_[p_]);
      if (c >= 0x80) {
        auto d = quillo::base::DecodeRune(text_, p_);
        // A replacement character really present in the text is three bytes long and passes; size
        // 1 marks a byte that could not be decoded.
        if (d.rune == quillo::base::kReplacementChar && d.size == 1) return false;  // invalid UTF-8
        p_ += d.size;
        if (out != nullptr) out->append(text_.substr(run, p_ - run));
        continue;
      }
      if (out != nullptr) out->append(text_.substr(run, p_ - run));
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      if (!Escape(out)) return false;
    }
  }

  // Starts at the backslash and moves past the whole escape. With no `out` the escape is still
  // checked, so skipped strings meet the same rules as kept ones.
  bool Escape(std::string* out) {
    if (p_ + 1 >= text_.size()) return false;
    char e = text_[p_ + 1];
    p_ += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t r = 0;
        if (!Hex4(r)) return false;
        // A low surrogate without a high one before it names no character; the full decode settles
        // such text.
        if (r >= 0xDC00 && r <= 0xDFFF) return false;
        if (r >= 0xD800 && r <= 0xDBFF) {
          char32_t low = 0;
          if (p_ + 1 >= text_.size() || text_[p_] != '\\' || text_[p_ + 1] != 'u') return false;
          p_ += 2;
          if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Joins a surrogate pair. For D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200
          // from the low half, plus 0x10000, gives 0x1F600.
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) quillo::base::AppendRune(*out, r);
        // Returns here because the rune is already written; the shared ending below would add a
        // NUL byte after it.
        return true;
      }
      default: return false;
    }
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  // Adds digits onto `r`, so the caller must pass 0. "00e9" gives 0xE9, and the cursor moves only
  // when all four digits are good.
  bool Hex4(char32_t& r) {
    if (p_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      int h = HexDigit(text_[p_ + i]);
      if (h < 0) return false;
      r = r * 16 + static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // A whole number of at most kMaxDigits digits (no fraction, no exponent).
  bool Integer(std::int64_t& v) {
    bool negative = Peek() == '-';
    if (negative) ++p_;
    std::size_t start = p_;
    std::int64_t n = 0;
    while (p_ < text_.size() && text_[p_] >= '0' && text_[p_] <= '9') {
      // Digits past the limit are counted but not added, so `n` cannot overflow; the count then
      // causes the refusal below.
      if (p_ - start < kMaxDigits) n = n * 10 + (text_[p_] - '0');
      ++p_;
    }
    std::size_t digits = p_ - start;
    // Refuses a lone minus sign, too many digits and leading zeros: "0" passes, "01" does not.
    if (digits == 0 || digits > kMaxDigits || (digits > 1 && text_[start] == '0')) return false;
    char next = Peek();
    if (next == '.' || next == 'e' || next == 'E') return false;
    v = negative ? -n : n;
    return true;
  }

  // Compares only the word itself; for "nullx" the caller fails on the x, where it expects a comma
  // or a closing bracket.
  bool Literal(std::string_view word) {
    if (text_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool Null() { return Literal("null"); }

  // Any value, checked but not kept.
  bool Skip(int depth) {
    // Bounds the recursion, so deeply nested input cannot exhaust the stack.
    if (depth > kMaxSkipDepth) return false;
    Ws();
    char c = Peek();
    switch (c) {
      case '"': return String(nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Null();
      case '{': {
        ++p_;
        Ws();
        if (Peek() == '}') {
          ++p_;
          return true;
        }
        while (true) {
          Ws();
          if (Peek() != '"' || !String(nullptr)) return false;
          Ws();
          if (Peek() != ':') return false;
          ++p_;
          if (!Skip(depth + 1)) return false;
          Ws();
          char d = Peek();
          ++p_;
          if (d == '}') return true;
          if (d != ',') return false;
        }
      }
      case '[': {
        ++p_;
        Ws();
        if (Peek() == ']') {
          ++p_;
          return true;
        }
        if (!Skip(depth + 1)) return false;
        while (true) {
          Ws();
          char d = Peek();
          ++p_;
          if (d == ']') return true;
          if (d != ',' || !Skip(depth + 1)) return false;
        }
      }
      default: {
        std::int64_t ignored = 0;
        // Fractions and exponents fail in Integer, so a chunk with 0.5 in a skipped member takes
        // the full decode.
        return (c == '-' || (c >= '0' && c <= '9')) && Integer(ignored);
      }
    }
  }

  bool Open(char c) {
    Ws();
    if (Peek() != c) return false;
    ++p_;
    return true;
  }

  // Whitespace after the object is allowed, anything else is not.
  bool AtEnd() {
    Ws();
    return p_ == text_.size();
  }

  void Ws() {
    while (p_ < text_.size() && (text_[p_] == ' ' || text_[p_] == '\t' || text_[p_] == '\n' || text_[p_] == '\r')) ++p_;
  }

  // The byte at the cursor, or NUL at the end (NUL is never valid JSON outside a string).
  char Peek() const { return p_ < text_.size() ? text_[p_] : '\0'; }

  std::string_view text_;
  std::size_t p_;
};

// A missing member and one of another type both read as empty, so a wrong type does not reject the
// chunk.
std::string StringMember(const Json& obj, std::string_view key) {
  const Json* v = quillo::base::JsonField(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// All or nothing: if JsonGet refuses one of the counts, the whole record is dropped. cached_tokens
// is filled in only when the details are an object.
std::optional<Usage> ReadUsage(const Json& u) {
  if (!u.is_object()) return std::nullopt;
  Usage out;
  if (!quillo::base::JsonGet(u, "prompt_tokens", out.prompt_tokens)) return std::nullopt;
  if (!quillo::base::JsonGet(u, "completion_tokens", out.completion_tokens)) return std::nullopt;
  if (const Json* d = quillo::base::JsonField(u, "prompt_tokens_details"); d != nullptr && d->is_object()) {
    std::int64_t cached = 0;
    if (!quillo::base::JsonGet(*d, "cached_tokens", cached)) return std::nullopt;
    out.cached_tokens = cached;
  }
  return out;
}

}  // namespace

// Lets one StreamChunk serve chunk after chunk. A field added to the struct needs its line here,
// or the value of the previous chunk would show through.
void StreamChunk::Reset() {
  object = false;
  usage.reset();
  error.reset();
  has_choice = false;
  finish_reason.clear();
  has_delta = false;
  reasoning_content.clear();
  reasoning.clear();
  content.clear();
  fragments.clear();
}

// On false the output may be half filled; decode the data again or discard it.
bool ScanChunk(std::string_view data, StreamChunk& out) {
  out.Reset();
  return Scanner(data).Chunk(out);
}

void DecodeChunk(std::string_view data, StreamChunk& out) {
  out.Reset();
  auto parsed = quillo::base::JsonParse(data);
  // Text that is not a JSON object leaves `object` false and everything else reset, which is how a
  // caller can tell it from an empty chunk.
  if (!parsed || !parsed->is_object()) return;
  const Json& chunk = *parsed;
  out.object = true;
  // Read before the choices, because a chunk with usage and an empty choices list leaves the
  // function early.
  if (const Json* u = quillo::base::JsonField(chunk, "usage"); u != nullptr && !u->is_null()) out.usage = ReadUsage(*u);
  const Json* choices = quillo::base::JsonField(chunk, "choices");
  // An error is looked for only when there is no choice to read.
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    if (const Json* err = quillo::base::JsonField(chunk, "error"); err != nullptr && !err->is_null()) {
      std::string message = err->is_object() ? StringMember(*err, "message") : std::string();
      // An object without a usable message is reported as its compact JSON, a plain string as
      // itself. {"code":5} thus gives the text {"code":5}.
      if (message.empty()) message = err->is_string() ? err->get<std::string>() : quillo::base::JsonCompact(*err);
      out.error = std::move(message);
    }
    return;
  }
  const Json& choice = choices->front();
  if (!choice.is_object()) return;
  out.has_choice = true;
  out.finish_reason = StringMember(choice, "finish_reason");
  const Json* delta = quillo::base::JsonField(choice, "delta");
  if (delta == nullptr || !delta->is_object()) return;
  out.has_delta = true;
  out.reasoning_content = StringMember(*delta, "reasoning_content");
  out.reasoning = StringMember(*delta, "reasoning");
  out.content = StringMember(*delta, "content");
  const Json* frags = quillo::base::JsonField(*delta, "tool_calls");
  if (frags == nullptr || !frags->is_array()) return;
  for (const auto& f : *frags) {
    // Entries that are not objects are passed over, so the fragments can be fewer than the list's
    // entries.
    if (!f.is_object()) continue;
    ChunkFragment& frag = out.fragments.emplace_back();
    frag.has_index = static_cast<bool>(quillo::base::JsonGet(f, "index", frag.index));
    // Gives the index a fixed value whatever the failed read left in it; has_index tells it from a
    // real 0.
    if (!frag.has_index) frag.index = 0;
    frag.id = StringMember(f, "id");
    if (const Json* fn = quillo::base::JsonField(f, "function"); fn != nullptr && fn->is_object()) {
      frag.name = StringMember(*fn, "name");
      frag.arguments = StringMember(*fn, "arguments");
    }
  }
}

// The scan comes first because it is the cheaper route; a refusal costs a second pass over the
// data and loses nothing.
void ReadChunk(std::string_view data, StreamChunk& out) {
  if (!ScanChunk(data, out)) DecodeChunk(data, out);
}

}  // namespace harness::llm
