/*
 * Builds a Program tree from source text: Parse lexes the whole source, then a Parser walks the
 * token vector with one position that moves forward except when TryArrow rewinds it. Statement
 * picks a production by the leading token, and expressions descend from Expression through Unary
 * and Postfix to Primary, which climbs back to Expression for brackets and to Block for function
 * bodies. Errors are thrown as ParseError and turned into a Result only in Parse. Two separate
 * limits hold throughout: depth_ bounds the parser's own recursion, and the depth stored in each
 * node bounds the height of the finished tree.
 */
#include "harness/js/parser.h"

#include <algorithm>

#include "base/format.h"
#include "harness/js/env.h"
#include "harness/js/lexer.h"
#include "harness/js/number.h"
#include "harness/js/text.h"

namespace harness::js {

using quillo::base::Error;
using quillo::base::Quote;

Expr::~Expr() = default;
Stmt::~Stmt() = default;

namespace {

// Precedence levels of the binary operators; 0 ends an expression.
int BinPrec(std::string_view op) {
  // A higher number binds tighter. Punctuation that is not a binary operator, such as a closing
  // bracket or the question mark, falls through to 0.
  if (op == "??") return 1;
  if (op == "||") return 2;
  if (op == "&&") return 3;
  if (op == "==" || op == "!=" || op == "===" || op == "!==") return 4;
  if (op == "<" || op == ">" || op == "<=" || op == ">=") return 5;
  if (op == "+" || op == "-") return 6;
  if (op == "*" || op == "/" || op == "%" || op == "**") return 7;
  return 0;
}

BinOp BinOpOf(std::string_view op) {
  static constexpr std::pair<std::string_view, BinOp> kOps[] = {
      {"+", BinOp::kAdd}, {"-", BinOp::kSub}, {"*", BinOp::kMul}, {"/", BinOp::kDiv}, {"%", BinOp::kMod},
      {"**", BinOp::kPow}, {"<", BinOp::kLt}, {">", BinOp::kGt}, {"<=", BinOp::kLe}, {">=", BinOp::kGe},
      {"==", BinOp::kEq}, {"!=", BinOp::kNe}, {"===", BinOp::kStrictEq}, {"!==", BinOp::kStrictNe}};
  for (auto& [text, op2] : kOps)
    if (text == op) return op2;
  // Not reached from Expression, which calls this only for levels 4 to 7, and every operator of
  // those levels is in the table.
  return BinOp::kAdd;
}

Name MakeName(std::string text) {
  Name n;
  // The hash is taken before the text is moved away.
  n.hash = NameHash(text);
  n.text = std::move(text);
  return n;
}

// A failed parse: the error travels out through every production unchanged.
struct ParseError {
  Error err;
};

class Parser {
 public:
  // depth is the nesting already in use: 0 for a whole source, the enclosing parser's count for an
  // expression inside a template.
  Parser(std::vector<Tok> toks, int depth) : toks_(std::move(toks)), depth_(depth) {}

  std::unique_ptr<Program> ParseProgram() {
    auto prog = std::make_unique<Program>();
    while (!AtEOF()) prog->stmts.push_back(Statement());
    return prog;
  }

 private:
  // --- token access ---
  const Tok& Cur() const { return toks_[pos_]; }
  // Lookahead past the end sees the last token again, so callers need no bounds check.
  const Tok& At(std::size_t i) const { return toks_[std::min(i, toks_.size() - 1)]; }
  void Next() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool AtEOF() const { return Cur().type == TokType::kEOF; }
  bool IsPunct(std::string_view p) const { return Cur().type == TokType::kPunct && Cur().val == p; }
  bool IsKw(std::string_view k) const { return Cur().type == TokType::kKeyword && Cur().val == k; }
  void ConsumeSemi() {
    if (IsPunct(";")) Next();
  }
  // The line reported is that of the token current at the time of the call, so it matters whether
  // a caller has already moved on with Next.
  [[noreturn]] void Errf(std::string_view msg) const {
    throw ParseError{Error("js: line " + std::to_string(Cur().line) + ": " + std::string(msg))};
  }
  void ExpectPunct(std::string_view p) {
    if (!IsPunct(p)) Errf("expected " + Quote(p) + ", got " + Quote(Cur().val));
    Next();
  }

  // Counts one level of nesting for the life of the guard.
  struct Nest {
    explicit Nest(Parser* p) : p_(p) {
      // When this throws, the destructor does not run and depth_ keeps the extra count. That does
      // no harm as long as the parse ends there: the catch in TryArrow covers only ParamList,
      // which opens no Nest. A Nest added to ParamList would change that.
      if (++p_->depth_ > kMaxNesting) p_->Errf("nesting too deep (limit " + std::to_string(kMaxNesting) + ")");
    }
    ~Nest() { --p_->depth_; }
    Parser* p_;
  };
  // Catches trees that grow without recursion. The loops in Expression and Postfix build a + b + c
  // or a.b.c one node higher on each turn while depth_ stays the same, so Nest alone would not
  // bound them.
  ExprPtr Check(ExprPtr e) {
    if (e->depth > kMaxNesting) Errf("nesting too deep (limit " + std::to_string(kMaxNesting) + ")");
    return e;
  }
  static int Height(const ExprPtr& e) { return e ? e->depth : 0; }
  ExprPtr Node(ExprKind k, ExprPtr a = nullptr, ExprPtr b = nullptr, ExprPtr c = nullptr) {
    auto e = std::make_unique<Expr>(k);
    // Heights are read before the children are moved into the node, because a moved-from pointer
    // is null and would count as 0. A leaf gets depth 1.
    e->depth = 1 + std::max({Height(a), Height(b), Height(c)});
    e->a = std::move(a);
    e->b = std::move(b);
    e->c = std::move(c);
    return Check(std::move(e));
  }
  ExprPtr ListNode(ExprKind k, ExprPtr a, std::vector<ExprPtr> list) {
    auto e = Node(k, std::move(a));
    // Node has seen only a, so the list elements are added to the height here and the limit is
    // checked a second time.
    for (auto& x : list) e->depth = std::max(e->depth, 1 + x->depth);
    e->list = std::move(list);
    return Check(std::move(e));
  }

  // --- statements ---
  StmtList Block() {
    // The braces are required, which makes them so for the bodies of if, while, for, try and
    // functions too.
    Nest nest(this);
    ExpectPunct("{");
    StmtList out;
    while (!IsPunct("}")) {
      if (AtEOF()) Errf("unexpected end of input in block");
      out.push_back(Statement());
    }
    Next();
    return out;
  }

  StmtPtr Statement() {
    Nest nest(this);
    // This reference stays valid after Next, which only changes pos_; toks_ is not modified while
    // parsing. It then still names the statement's first token, not the current one.
    const Tok& t = Cur();
    if (t.type == TokType::kKeyword) {
      if (t.val == "if") return IfStmt();
      if (t.val == "while") {
        Next();
        auto s = std::make_unique<Stmt>(StmtKind::kWhile);
        ExpectPunct("(");
        s->x = Expression(0);
        ExpectPunct(")");
        s->body = Block();
        return s;
      }
      if (t.val == "for") return ForStmt();
      if (t.val == "try") return TryStmt();
      if (t.val == "var" || t.val == "let" || t.val == "const") {
        auto s = Declaration("expected identifier in declaration, got ");
        ConsumeSemi();
        return s;
      }
      if (t.val == "function") {
        Next();
        Tok name = Cur();
        Next();
        if (name.type != TokType::kIdent) Errf("function name expected");
        auto code = std::make_shared<FuncCode>();
        code->name = name.val;
        code->params = ParamList();
        code->body = Block();
        auto s = std::make_unique<Stmt>(StmtKind::kFuncDecl);
        s->name = MakeName(name.val);
        s->func = std::move(code);
        return s;
      }
      if (t.val == "return") {
        // A value must start on the same line as the keyword. With x on the line after return, the
        // statement returns nothing and x becomes a statement of its own.
        int line = t.line;
        Next();
        auto s = std::make_unique<Stmt>(StmtKind::kReturn);
        if (IsPunct(";")) {
          Next();
        } else if (IsPunct("}") || Cur().line > line) {
        } else {
          s->x = Expression(0);
          ConsumeSemi();
        }
        return s;
      }
      if (t.val == "throw") {
        Next();
        auto s = std::make_unique<Stmt>(StmtKind::kThrow);
        s->x = Expression(0);
        ConsumeSemi();
        return s;
      }
      if (t.val == "break" || t.val == "continue") {
        auto s = std::make_unique<Stmt>(t.val == "break" ? StmtKind::kBreak : StmtKind::kContinue);
        Next();
        ConsumeSemi();
        return s;
      }
    }
    // A brace at the start of a statement opens a block, so an object literal is recognised only
    // inside an expression.
    if (IsPunct("{")) {
      auto s = std::make_unique<Stmt>(StmtKind::kBlock);
      s->body = Block();
      return s;
    }
    auto s = std::make_unique<Stmt>(StmtKind::kExpr);
    s->x = Expression(0);
    ConsumeSemi();
    return s;
  }

  StmtPtr IfStmt() {
    Next();
    auto s = std::make_unique<Stmt>(StmtKind::kIf);
    ExpectPunct("(");
    s->x = Expression(0);
    ExpectPunct(")");
    s->body = Block();
    if (IsKw("else")) {
      Next();
      // Tells an empty else block from no else at all; else_body is empty in both cases.
      s->has_else = true;
      if (IsKw("if")) {
        // An else-if chain becomes an if nested as the sole statement of else_body. Each link is
        // parsed inside the previous one, so a long chain uses up the nesting limit.
        s->else_body.push_back(Statement());
      } else {
        s->else_body = Block();
      }
    }
    return s;
  }

  // A declaration's names; `message` is the refusal for a name that is not an identifier.
  // The keyword's own kind is kept, except in a for header (always let).
  StmtPtr Declaration(std::string_view message, bool in_for = false) {
    auto s = std::make_unique<Stmt>(StmtKind::kVarDecl);
    // The current token must be the declaring keyword; callers check that first.
    const std::string& kw = Cur().val;
    s->decl_kind = in_for ? DeclKind::kLet : kw == "var" ? DeclKind::kVar : kw == "let" ? DeclKind::kLet : DeclKind::kConst;
    Next();
    for (;;) {
      Tok name = Cur();
      Next();
      if (name.type != TokType::kIdent) Errf(std::string(message) + Quote(name.val));
      InitDecl d;
      d.name = MakeName(name.val);
      if (IsPunct("=")) {
        Next();
        // The initializer stops at a comma, which has no precedence level, so in let a = 1, b = 2
        // the comma leads to the next name. Without an initializer val stays null.
        d.val = Expression(0);
      }
      s->inits.push_back(std::move(d));
      if (!IsPunct(",")) break;
      Next();
    }
    return s;
  }

  static bool IsDeclKw(const Tok& t) {
    return t.type == TokType::kKeyword && (t.val == "const" || t.val == "let" || t.val == "var");
  }

  StmtPtr ForStmt() {
    Next();
    ExpectPunct("(");
    // Three tokens of lookahead tell for (const x of xs) from a counting loop such as for (let i =
    // 0; ...), before anything is consumed.
    if (IsDeclKw(Cur()) && At(pos_ + 1).type == TokType::kIdent && At(pos_ + 2).type == TokType::kKeyword &&
        At(pos_ + 2).val == "of") {
      auto s = std::make_unique<Stmt>(StmtKind::kForOf);
      // The name is read by lookahead, ahead of the three Next calls that pass the keyword, the
      // name and "of".
      s->name = MakeName(At(pos_ + 1).val);
      Next();
      Next();
      Next();
      s->x = Expression(0);
      ExpectPunct(")");
      s->body = Block();
      return s;
    }
    auto s = std::make_unique<Stmt>(StmtKind::kFor);
    // The semicolon is left for the ExpectPunct after this chain, and init stays null. The
    // condition and the update may be left out in the same way.
    if (IsPunct(";")) {
    } else if (IsDeclKw(Cur())) {
      // Declaration does not consume a semicolon itself; Statement does that for ordinary
      // declarations, and the ExpectPunct below does it here.
      s->init = Declaration("expected identifier, got ", true);
    } else {
      s->init = std::make_unique<Stmt>(StmtKind::kExpr);
      s->init->x = Expression(0);
    }
    ExpectPunct(";");
    if (!IsPunct(";")) s->x = Expression(0);
    ExpectPunct(";");
    if (!IsPunct(")")) s->update = Expression(0);
    ExpectPunct(")");
    s->body = Block();
    return s;
  }

  StmtPtr TryStmt() {
    Next();
    auto s = std::make_unique<Stmt>(StmtKind::kTry);
    s->body = Block();
    if (IsKw("catch")) {
      Next();
      // The variable is optional: catch { ... } leaves the name unset.
      if (IsPunct("(")) {
        Next();
        Tok var = Cur();
        Next();
        if (var.type != TokType::kIdent) Errf("catch variable expected");
        s->name = MakeName(var.val);
        ExpectPunct(")");
      }
      s->has_catch = true;
      s->catch_body = Block();
    }
    if (IsKw("finally")) {
      Next();
      s->has_finally = true;
      s->finally_body = Block();
    }
    if (!s->has_catch && !s->has_finally) Errf("try requires catch or finally");
    return s;
  }

  std::vector<Name> ParamList() {
    ExpectPunct("(");
    std::vector<Name> out;
    while (!IsPunct(")")) {
      Tok t = Cur();
      Next();
      // This also ends the loop at the end of input, since an EOF token is not an identifier.
      // TryArrow depends on the error to learn that a parenthesis does not open a parameter list.
      if (t.type != TokType::kIdent) Errf("parameter name expected, got " + Quote(t.val));
      out.push_back(MakeName(t.val));
      if (IsPunct(",")) Next();
    }
    Next();
    return out;
  }

  // --- expressions ---
  ExprPtr Expression(int min) {
    Nest nest(this);
    ExprPtr left = Unary();
    // Assignment is looked for only at the outermost level, so the right operand of a binary
    // operator never takes one.
    if (min == 0 && Cur().type == TokType::kPunct) {
      const std::string& op = Cur().val;
      AssignOp aop;
      bool is_assign = true;
      if (op == "=") aop = AssignOp::kSet;
      else if (op == "+=") aop = AssignOp::kAdd;
      else if (op == "-=") aop = AssignOp::kSub;
      else if (op == "*=") aop = AssignOp::kMul;
      else if (op == "/=") aop = AssignOp::kDiv;
      else is_assign = false;
      if (is_assign) {
        if (left->kind != ExprKind::kIdent) Errf("assignment target must be an identifier");
        Next();
        // Parsing the value at level 0 makes assignment group to the right: a = b = 1 assigns b
        // first. The value is the node's only child, and the target is kept by name.
        auto e = Node(ExprKind::kAssign, Expression(0));
        e->assign_op = aop;
        e->name = left->name;
        left = std::move(e);
      }
    }
    while (Cur().type == TokType::kPunct) {
      std::string op = Cur().val;
      int level = BinPrec(op);
      if (level >= 1 && level >= min) {
        Next();
        // Asking for a higher level on the right makes equal levels group to the left. In 10 - 4 -
        // 3 the right side reads only 4, because the second minus has level 6 and 7 is wanted; the
        // loop then builds (10 - 4) - 3. In 1 + 2 * 3 the star has level 7, so the right side
        // takes 2 * 3.
        ExprPtr right = Expression(level + 1);
        // Levels 1 to 3 become logical nodes with an operator type of their own and never reach
        // BinOpOf.
        if (level <= 3) {
          auto e = Node(ExprKind::kLogical, std::move(left), std::move(right));
          e->logical_op = op == "&&" ? LogicalOp::kAnd : op == "||" ? LogicalOp::kOr : LogicalOp::kNullish;
          left = std::move(e);
        } else {
          auto e = Node(ExprKind::kBinary, std::move(left), std::move(right));
          e->bin_op = BinOpOf(op);
          left = std::move(e);
        }
      } else if (op == "?" && min <= 1) {
        Next();
        ExprPtr then = Expression(0);
        ExpectPunct(":");
        ExprPtr els = Expression(0);
        left = Node(ExprKind::kCond, std::move(left), std::move(then), std::move(els));
      } else {
        break;
      }
    }
    return left;
  }

  // Written as an assignment: --i becomes i += -1, with the step as a number node.
  ExprPtr Increment(const Name& name, double step) {
    auto one = Node(ExprKind::kNum);
    one->lit = Value::Number(step);
    auto e = Node(ExprKind::kAssign, std::move(one));
    e->assign_op = AssignOp::kAdd;
    e->name = name;
    return e;
  }

  ExprPtr Unary() {
    Nest nest(this);
    const Tok& t = Cur();
    if (t.type == TokType::kPunct) {
      if (t.val == "!" || t.val == "+" || t.val == "-" || t.val == "~") {
        UnaryOp op = t.val == "!" ? UnaryOp::kNot : t.val == "+" ? UnaryOp::kPlus : t.val == "-" ? UnaryOp::kMinus : UnaryOp::kBitNot;
        Next();
        // The operand comes from Unary, not Expression, so -a + b is (-a) + b. Postfix runs below
        // it, so -a.b negates the member.
        auto e = Node(ExprKind::kUnary, Unary());
        e->unary_op = op;
        return e;
      }
      if (t.val == "++" || t.val == "--") {
        double step = t.val == "++" ? 1 : -1;
        Next();
        if (Cur().type != TokType::kIdent) Errf("++/-- expects an identifier");
        Name name = MakeName(Cur().val);
        Next();
        return Increment(name, step);
      }
    } else if (t.type == TokType::kKeyword) {
      if (t.val == "await") {
        Next();
        return Node(ExprKind::kAwait, Unary());
      }
      if (t.val == "typeof") {
        Next();
        auto e = Node(ExprKind::kUnary, Unary());
        e->unary_op = UnaryOp::kTypeof;
        return e;
      }
      if (t.val == "new") {
        Next();
        // The keyword leaves no trace in the tree: new Map() parses exactly as Map() does.
        return Unary();
      }
    }
    return Postfix();
  }

  ExprPtr Postfix() {
    ExprPtr x = Primary();
    // Each turn wraps x in one more node, so a.b[c](d) ends as a call whose callee is an index
    // into the member b of a.
    for (;;) {
      if (Cur().type != TokType::kPunct) return x;
      const std::string& p = Cur().val;
      if (p == ".") {
        Next();
        Tok name = Cur();
        Next();
        // Keywords are allowed as property names, so p.catch and x.of parse.
        if (name.type != TokType::kIdent && name.type != TokType::kKeyword)
          Errf("property name expected after '.', got " + Quote(name.val));
        auto e = Node(ExprKind::kMember, std::move(x));
        e->prop = name.val;
        x = std::move(e);
      } else if (p == "?.") {
        const Tok& after = At(pos_ + 1);
        Next();
        if (after.type == TokType::kPunct && after.val == "(") {
          auto callee = Node(ExprKind::kMember, std::move(x));
          x = ListNode(ExprKind::kCall, std::move(callee), Args());
        } else {
          auto e = Node(ExprKind::kMember, std::move(x));
          e->prop = Cur().val;
          e->opt = true;
          Next();
          x = std::move(e);
        }
      } else if (p == "[") {
        Next();
        ExprPtr idx = Expression(0);
        ExpectPunct("]");
        x = Node(ExprKind::kIndex, std::move(x), std::move(idx));
      } else if (p == "(") {
        x = ListNode(ExprKind::kCall, std::move(x), Args());
      } else if (p == "++" || p == "--") {
        std::string op = p;
        Next();
        if (x->kind != ExprKind::kIdent) Errf(op + " expects an identifier");
        x = Increment(x->name, op == "++" ? 1 : -1);
      } else {
        return x;
      }
    }
  }

  std::vector<ExprPtr> Args() {
    // The current token must be the opening parenthesis. A comma after the last argument is
    // accepted.
    Nest nest(this);
    ExpectPunct("(");
    std::vector<ExprPtr> out;
    while (!IsPunct(")")) {
      if (AtEOF()) Errf("unterminated call arguments");
      out.push_back(Expression(0));
      if (IsPunct(",")) Next();
    }
    Next();
    return out;
  }

  ExprPtr Primary() {
    const Tok& t = Cur();
    switch (t.type) {
      case TokType::kNum: {
        auto n = ReadNumber(t.val);
        // ReadNumber gives no value for an overflowing literal either, so 1e999 is refused here.
        // Failing before Next keeps the literal's own line in the message.
        if (!n) Errf("bad number " + Quote(t.val));
        Next();
        auto e = Node(ExprKind::kNum);
        e->lit = Value::Number(*n);
        return e;
      }
      case TokType::kStr: {
        auto e = Node(ExprKind::kStr);
        e->lit = Value::String(t.val);
        Next();
        return e;
      }
      case TokType::kTemplate: {
        std::string raw = t.val;
        Next();
        return Template(raw);
      }
      case TokType::kIdent: {
        // Looking ahead for the arrow avoids an attempt at every plain identifier.
        if (At(pos_ + 1).type == TokType::kPunct && At(pos_ + 1).val == "=>") {
          if (auto arrow = TryArrow()) return arrow;
        }
        auto e = Node(ExprKind::kIdent);
        e->name = MakeName(t.val);
        Next();
        return e;
      }
      case TokType::kPunct:
        if (t.val == "(") {
          // (a, b) => a and (a) + 1 begin alike, so an arrow is tried first. When there is none,
          // pos_ is back at the parenthesis and the text is parsed as a grouped expression.
          if (auto arrow = TryArrow()) return arrow;
          Next();
          ExprPtr inner = Expression(0);
          ExpectPunct(")");
          // Parentheses add no node; the grouping shows in the shape of the tree.
          return inner;
        }
        if (t.val == "[") {
          Nest nest(this);
          Next();
          std::vector<ExprPtr> elems;
          while (!IsPunct("]")) {
            if (AtEOF()) Errf("unterminated array literal");
            elems.push_back(Expression(0));
            if (IsPunct(",")) Next();
          }
          Next();
          return ListNode(ExprKind::kArray, nullptr, std::move(elems));
        }
        if (t.val == "{") {
          Nest nest(this);
          Next();
          std::vector<ExprPtr> vals;
          std::vector<std::string> keys;
          while (!IsPunct("}")) {
            if (AtEOF()) Errf("unterminated object literal");
            Tok key = Cur();
            Next();
            if (key.type != TokType::kStr && key.type != TokType::kIdent && key.type != TokType::kKeyword)
              Errf("object key expected, got " + Quote(key.val));
            // Every key needs a colon and a value; the shorthand {a} is refused.
            ExpectPunct(":");
            keys.push_back(key.val);
            vals.push_back(Expression(0));
            if (IsPunct(",")) Next();
          }
          Next();
          auto e = ListNode(ExprKind::kObject, nullptr, std::move(vals));
          // texts[i] is the key of list[i]. Both are in source order, and repeated keys are all
          // kept.
          e->texts = std::move(keys);
          return e;
        }
        break;
      case TokType::kKeyword:
        // Both words produce the same null node, so the tree does not tell them apart.
        if (t.val == "null" || t.val == "undefined") {
          Next();
          return Node(ExprKind::kNull);
        }
        if (t.val == "true" || t.val == "false") {
          auto e = Node(ExprKind::kBool);
          e->lit = Value::Bool(t.val == "true");
          Next();
          return e;
        }
        if (t.val == "async") {
          if (auto arrow = TryArrow()) return arrow;
          Errf("unexpected 'async'");
        }
        // A function expression takes no name and shares the node kind of arrows, with its code in
        // body.
        if (t.val == "function") {
          Next();
          auto code = std::make_shared<FuncCode>();
          code->params = ParamList();
          code->body = Block();
          auto e = Node(ExprKind::kArrow);
          e->func = std::move(code);
          return e;
        }
        Errf("unexpected keyword " + Quote(t.val));
      case TokType::kEOF:
        break;
    }
    Errf("unexpected token " + Quote(t.val));
  }

  // An arrow function from the current position, or none (position unchanged) when the
  // tokens there are no arrow. Errors inside the arrow's body are reported.
  ExprPtr TryArrow() {
    std::size_t start = pos_;
    bool async = false;
    if (IsKw("async")) {
      const Tok& a = At(pos_ + 1);
      bool paren = a.type == TokType::kPunct && a.val == "(";
      bool single = a.type == TokType::kIdent && At(pos_ + 2).type == TokType::kPunct && At(pos_ + 2).val == "=>";
      // Nothing has been consumed yet, so there is no position to restore.
      if (!paren && !single) return nullptr;
      Next();
      async = true;
    }
    std::vector<Name> params;
    if (IsPunct("(")) {
      // Only the parameter list is attempted under the catch. In (a + b) the plus is not a
      // parameter name, so the error is dropped and the position restored; an error in the body
      // lies outside and ends the parse.
      try {
        params = ParamList();
      } catch (const ParseError&) {
        pos_ = start;
        return nullptr;
      }
    } else if (Cur().type == TokType::kIdent) {
      params.push_back(MakeName(Cur().val));
      Next();
    } else {
      pos_ = start;
      return nullptr;
    }
    // A list such as (a) in (a) * 2 reads as valid parameters, so the arrow token is what decides.
    if (!IsPunct("=>")) {
      pos_ = start;
      return nullptr;
    }
    Next();
    auto code = std::make_shared<FuncCode>();
    code->params = std::move(params);
    code->async = async;
    // A brace after the arrow opens a function body, so returning an object literal takes
    // parentheses: x => ({a: 1}). Otherwise the single expression goes to expr and body stays
    // empty.
    if (IsPunct("{")) {
      code->body = Block();
    } else {
      code->expr = Expression(0);
    }
    auto e = Node(ExprKind::kArrow);
    e->func = std::move(code);
    return e;
  }

  ExprPtr Template(const std::string& raw) {
    auto parts = SplitTemplate(raw);
    if (!parts) Errf(parts.error().message());
    auto e = Node(ExprKind::kTemplate);
    for (const std::string& text : parts->exprs) {
      auto sub = ParseNested(TrimSpace(text));
      ExprPtr x;
      if (sub->stmts.empty()) {
        // An empty or blank ${} counts as null, which keeps list one shorter than texts.
        x = Node(ExprKind::kNull);
      } else if (sub->stmts[0]->kind != StmtKind::kExpr) {
        Errf("template expression must be an expression");
      } else {
        x = std::move(sub->stmts[0]->x);
      }
      // The embedded tree was checked by a parser of its own, so its height has to be added to the
      // template's here before the final Check.
      e->depth = std::max(e->depth, 1 + x->depth);
      e->list.push_back(std::move(x));
    }
    e->texts = std::move(parts->quasis);
    return Check(std::move(e));
  }

  // An embedded expression is a program of its own, with its own line count, but it
  // shares the nesting budget of the template around it.
  std::unique_ptr<Program> ParseNested(std::string_view text) {
    auto toks = Lex(text);
    // Thrown as it is, so the lexer's message gets no second line prefix.
    if (!toks) throw ParseError{toks.error()};
    Parser sub(std::move(*toks), depth_);
    return sub.ParseProgram();
  }

  std::vector<Tok> toks_;
  std::size_t pos_ = 0;
  // Nesting levels now open, raised and lowered by Nest and compared with kMaxNesting.
  int depth_;
};

}  // namespace

Result<std::shared_ptr<const Program>> Parse(std::string_view source) {
  auto toks = Lex(source);
  if (!toks) return std::unexpected(toks.error());
  try {
    Parser p(std::move(*toks), 0);
    // The unique tree becomes a shared, read-only one; the mutable pointer does not leave this
    // function.
    std::shared_ptr<const Program> prog = p.ParseProgram();
    return prog;
  } catch (const ParseError& e) {
    return std::unexpected(e.err);
  }
}

}  // namespace harness::js
