// The syntax tree of the script language, built by the parser and walked by the
// evaluator.
//
// Nodes are plain records, one struct for statements and one for expressions, with a kind
// and the fields that kind uses. Operators are enums (their texts live in the parser).
// Literal values are made once at parse time. A function's parameters and body sit in a
// shared FuncCode, so a function value keeps its code alive after its program is gone.
//
// Thread safety: a tree is never changed after parsing; any number of tasks may walk it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/js/value.h"

namespace harness::js {

struct Name {
  std::string text;
  std::size_t hash = 0;
};

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using StmtList = std::vector<StmtPtr>;

struct FuncCode {
  std::string name;  // declared name; empty for arrows and function expressions
  std::vector<Name> params;
  StmtList body;
  ExprPtr expr;  // the body of an expression-bodied arrow
  bool async = false;
};

enum class ExprKind : std::uint8_t {
  kNum, kStr, kBool, kNull, kTemplate, kArray, kObject, kIdent, kUnary, kBinary,
  kLogical, kAssign, kCond, kCall, kMember, kIndex, kArrow, kAwait
};
enum class UnaryOp : std::uint8_t { kNot, kPlus, kMinus, kBitNot, kTypeof };
enum class LogicalOp : std::uint8_t { kAnd, kOr, kNullish };
// Assignment: plain, or a compound operator's binary part.
enum class AssignOp : std::uint8_t { kSet, kAdd, kSub, kMul, kDiv };

struct Expr {
  ExprKind kind;
  Value lit;              // kNum, kStr, kBool: the literal's value
  Name name;              // kIdent; kAssign: the target
  std::string prop;       // kMember: the member name
  bool opt = false;       // kMember: optional chaining
  UnaryOp unary_op{};
  BinOp bin_op{};
  LogicalOp logical_op{};
  AssignOp assign_op{};
  ExprPtr a, b, c;        // X / L / Obj / Fn / Cond; R / Idx / Then / value; Else
  std::vector<ExprPtr> list;       // array elements, object values, call arguments, template expressions
  std::vector<std::string> texts;  // object keys, template pieces
  std::shared_ptr<const FuncCode> func;  // kArrow
  int depth = 1;                         // height of this subtree (bounded by the parser)

  explicit Expr(ExprKind k) : kind(k) {}
  ~Expr();
};

enum class StmtKind : std::uint8_t {
  kBlock, kExpr, kVarDecl, kFuncDecl, kReturn, kIf, kWhile, kFor, kForOf, kBreak, kContinue, kThrow, kTry
};
enum class DeclKind : std::uint8_t { kVar, kLet, kConst };

struct InitDecl {
  Name name;
  ExprPtr val;  // none without an initialiser
};

struct Stmt {
  StmtKind kind;
  ExprPtr x;                // ExprStmt X; Return/Throw Val; If/While/For Cond; ForOf Iter
  ExprPtr update;           // For
  StmtPtr init;             // For: a VarDecl or ExprStmt, or none
  DeclKind decl_kind{};     // VarDecl
  std::vector<InitDecl> inits;
  std::shared_ptr<const FuncCode> func;  // FuncDecl
  Name name;                // ForOf loop name; Try catch variable (empty text: none)
  StmtList body;            // Block, If Then, loops, Try body
  bool has_else = false, has_catch = false, has_finally = false;
  StmtList else_body, catch_body, finally_body;

  explicit Stmt(StmtKind k) : kind(k) {}
  ~Stmt();
};

struct Program {
  StmtList stmts;
};

}  // namespace harness::js
