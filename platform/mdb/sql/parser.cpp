/*
 * Turns a normalised statement key into a Shape in one pass of recursive descent, resolving the
 * table, columns and types while reading. The expression methods consume tokens, append nodes to
 * the shape and return the index of the node that heads what they read, so operands sit before the
 * nodes that use them. Text literals start untyped and take their type from the operator around
 * them, through unify and coerce. The table has to be resolved before an expression is read,
 * because column lookups go through it. Errors leave through fail, and the code after those calls
 * relies on it not returning.
 */
#include "platform/mdb/sql/parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/mdb_cli.h"
#include "platform/mdb/sql/lexer.h"
#include "platform/mdb/sql/literal.h"
#include "platform/mdb/sql/normalizer.h"
#include "platform/mdb/storage/database.h"
#include "platform/mdb/util/error.h"

namespace mdb {

namespace {

// One callable name with its accepted argument count, both ends inclusive. Two names may share a
// Func, as substr and substring do.
struct FuncInfo {
  const char* name;
  Func func;
  int minArgs;
  int maxArgs;
};

// The counts are checked before the argument types. round admits two arguments here only so that
// function() can refuse the second as unsupported instead of as a wrong count.
constexpr FuncInfo kFunctions[] = {
    {"upper", Func::Upper, 1, 1},
    {"lower", Func::Lower, 1, 1},
    {"length", Func::Length, 1, 1},
    {"substr", Func::Substr, 2, 3},
    {"substring", Func::Substr, 2, 3},
    {"trim", Func::Trim, 1, 2},
    {"ltrim", Func::Ltrim, 1, 2},
    {"rtrim", Func::Rtrim, 1, 2},
    {"abs", Func::Abs, 1, 1},
    {"round", Func::Round, 1, 2},
    {"coalesce", Func::Coalesce, 1, 1000},
};

// Words that cannot stand as a table name or begin an operand. null, true and false are absent
// because primary() handles them first. After a table name and a dot the list is not consulted, so
// t.offset is a column.
const char* const kReserved[] = {"select",  "from", "where",  "and",    "or",  "not",   "in",
                                 "between", "like", "is",     "order",  "by",  "limit", "offset",
                                 "asc",     "desc", "escape", "insert", "into"};

// SQL this engine knows of but does not offer: they are refused as
// unsupported, not as text it cannot read.
const char* const kOtherStatements[] = {"update", "delete",   "with",    "create", "drop",
                                        "alter",  "truncate", "replace", "merge",  "values"};
// Looked at only right after the table name and not reserved, so a column may still be called left
// or full.
const char* const kJoinWords[] = {"join", "inner", "left", "right", "full", "cross", "natural"};
const char* const kSetOperators[] = {"union", "intersect", "except"};

template <std::size_t N>
bool isOneOf(const Token& t, const char* const (&words)[N]) {
  for (const char* w : words) {
    if (tokenIs(t, w)) return true;
  }
  return false;
}

class Parser {
 public:
  // The tokens point into shape.key, so the key must stay unchanged while the parser lives. The
  // first advance() sets up the rule the other methods rely on: tok_ is the next token not yet
  // consumed.
  Parser(Database& db, Shape& shape) : db_(db), s_(shape), cur_(shape.key.c_str()) { advance(); }

  void statement() {
    if (acceptWord("select")) {
      s_.kind = StmtKind::Select;
      if (!acceptOp('*')) fail(kMdbUnsupported, "only select * is offered");
      expectWord("from");
      table();
      // Without this test a join would reach the end check and be reported as a syntax error
      // instead of as unsupported.
      if (opIs(tok_, ',') || isOneOf(tok_, kJoinWords))
        fail(kMdbUnsupported, "joins are not offered");
      if (acceptWord("where")) {
        s_.where = expr();
        // expr() accepts a value of any type, so the demand for a boolean has to be made by the
        // caller.
        requireCondition(s_.where);
      }
      if (acceptWord("order")) {
        expectWord("by");
        do {
          // Ascending is the default, so the result of accepting asc needs no handling.
          OrderKey k{orderItem(), false};
          if (acceptWord("desc")) k.descending = true;
          else acceptWord("asc");
          s_.order.push_back(k);
        } while (acceptOp(','));
      }
      // LIMIT and OFFSET may come in either order, each at most once. They are read in text order,
      // which keeps parameter numbers in step with the markers.
      if (acceptWord("limit")) {
        s_.limit = countExpr();
        if (acceptWord("offset")) s_.offset = countExpr();
      } else if (acceptWord("offset")) {
        s_.offset = countExpr();
        if (acceptWord("limit")) s_.limit = countExpr();
      }
      if (isOneOf(tok_, kSetOperators)) fail(kMdbUnsupported, "set operations are not offered");
    } else if (acceptWord("insert")) {
      s_.kind = StmtKind::Insert;
      expectWord("into");
      table();
      // The row comes from the bound variables, never from the text.
      if (tokenIs(tok_, "select") || tokenIs(tok_, "values") || tokenIs(tok_, "default") ||
          opIs(tok_, '(')) {
        fail(kMdbUnsupported, "insert takes its row from bound variables only");
      }
    } else if (isOneOf(tok_, kOtherStatements)) {
      fail(kMdbUnsupported, "only select and insert are offered");
    } else {
      fail(kMdbSyntaxError, "statement must be select or insert");
    }
    acceptOp(';');
    // One semicolon is optional. Whatever the clauses above did not consume ends up here, for
    // example the second semicolon of ";;".
    if (tok_.kind != Tok::End) fail(kMdbSyntaxError, "text after the statement");
  }

 private:
  // ---- tokens
  void advance() { tok_ = nextToken(cur_); }
  // Lexes from a copy of cur_, so neither the position nor tok_ changes. Needed where one token
  // does not decide the rule, as with NOT before BETWEEN or a name before a parenthesis.
  Token peekNext() const {
    const char* c = cur_;
    return nextToken(c);
  }
  bool acceptWord(const char* w) {
    if (!tokenIs(tok_, w)) return false;
    advance();
    return true;
  }
  void expectWord(const char* w) {
    if (!acceptWord(w)) fail(kMdbSyntaxError, "keyword expected");
  }
  bool acceptOp(char a, char b = '\0') {
    if (!opIs(tok_, a, b)) return false;
    advance();
    return true;
  }
  void expectOp(char a) {
    if (!acceptOp(a)) fail(kMdbSyntaxError, "punctuation expected");
  }
  static bool reserved(const Token& t) {
    for (const char* w : kReserved) {
      if (tokenIs(t, w)) return true;
    }
    return false;
  }
  // The name in an Ident or Quoted token.
  std::string name(const Token& t) {
    // Strips the quotes and undoubles inner ones: "a""b" becomes a"b.
    if (t.kind == Tok::Quoted) {
      std::string out;
      appendUnquoted(t.p, t.len, out);
      return out;
    }
    return std::string(t.p, t.len);
  }

  void table() {
    if ((tok_.kind != Tok::Ident && tok_.kind != Tok::Quoted) || reserved(tok_)) {
      fail(kMdbSyntaxError, "table name expected");
    }
    // Kept for qualified columns such as t.x, which are checked against this name in primary().
    tableName_ = name(tok_);
    advance();
    Table* t = db_.findTable(tableName_.data(), tableName_.size());
    if (t == nullptr) fail(kMdbUnknownTable, "no such table");
    s_.table = t;
    s_.tableId = t->id();
  }

  // ---- nodes
  int add(Node n) {
    // A node is one higher than its highest child; -1 marks an absent child. In 1 + 2 + 3 the
    // constants have height 1, the first sum 2 and the second 3. Such chains are built by loops
    // that Depth does not count, so this limit is what bounds later recursion over the tree,
    // hasColumn() included.
    int h = 0;
    auto up = [&](int child) {
      if (child >= 0 && s_.nodes[std::size_t(child)].height > h)
        h = s_.nodes[std::size_t(child)].height;
    };
    up(n.a);
    up(n.b);
    up(n.c);
    for (int i = 0; i < n.count; ++i) up(s_.lists[std::size_t(n.list + i)]);
    if (h + 1 > kMaxExprHeight) fail(kMdbSyntaxError, "expression nested too deeply");
    n.height = static_cast<std::uint16_t>(h + 1);
    s_.nodes.push_back(n);
    return static_cast<int>(s_.nodes.size() - 1);
  }
  // Take the reference afresh after add(), since appending a node may move the others; indices
  // stay valid.
  Node& at(int i) { return s_.nodes[std::size_t(i)]; }
  SqlType type(int i) { return s_.nodes[std::size_t(i)].type; }
  static Node make(Op op, SqlType t, int a = -1, int b = -1, int c = -1) {
    Node n;
    n.op = op;
    n.type = t;
    n.a = a;
    n.b = b;
    n.c = c;
    return n;
  }
  int constant(Value v, SqlType t, bool untyped = false) {
    s_.consts.push_back(v);
    Node n = make(Op::Const, t);
    n.index = static_cast<int>(s_.consts.size() - 1);
    n.untyped = untyped;
    return add(n);
  }
  // Walks the list entries as well as a, b and c, because function arguments and the items of IN
  // are reachable only through the list.
  bool hasColumn(int i) {
    const Node& n = at(i);
    if (n.op == Op::Column) return true;
    if (n.a >= 0 && hasColumn(n.a)) return true;
    if (n.b >= 0 && hasColumn(n.b)) return true;
    if (n.c >= 0 && hasColumn(n.c)) return true;
    for (int k = 0; k < n.count; ++k) {
      if (hasColumn(s_.lists[std::size_t(n.list + k)])) return true;
    }
    return false;
  }

  // ---- typing
  // An untyped text literal takes the type its context asks for; constants
  // convert now, parameters when each statement's literals are bound.
  void coerce(int i, SqlType to) {
    Node& n = at(i);
    // A target of Text returns with the flag still set; callers that settle on text clear it
    // themselves, as concat() and orderItem() do. Nodes that already have a type are left alone,
    // so callers may pass every operand without checking.
    if (!n.untyped || to == SqlType::Text) return;
    n.untyped = false;
    n.type = to;
    if (n.op == Op::Param) {
      // The node and the parameter table must agree, because later binding goes by paramTypes
      // while the operators here go by the node.
      s_.paramTypes[std::size_t(n.index)] = to;
      return;
    }
    Value& v = s_.consts[std::size_t(n.index)];
    if (!convertLiteral(v, to)) fail(kMdbTypeMismatch, "literal does not convert");
  }

  // Operands compared or combined with each other must share a type
  // family; NULL goes with anything.
  SqlType unify(const int* ops, int count) {
    bool numeric = false, text = false, boolean = false, untyped = false;
    SqlType wide = SqlType::Int4;
    for (int k = 0; k < count; ++k) {
      const Node& n = at(ops[k]);
      // Tested first because an untyped literal carries the type Text and would otherwise count as
      // a text operand, making a number compared with '5' a mismatch.
      if (n.untyped) untyped = true;
      else if (isNumeric(n.type)) {
        wide = numeric ? widerNumeric(wide, n.type) : n.type;
        numeric = true;
      } else if (n.type == SqlType::Text) text = true;
      else if (n.type == SqlType::Bool) boolean = true;
    }
    // NULL sets none of the flags, so it fits any family. With a Double column, ?i and ?s the only
    // family is numeric and the widest type Double; the ?s parameter becomes Double, while ?i
    // keeps Int4.
    if (int(numeric) + int(text) + int(boolean) > 1)
      fail(kMdbTypeMismatch, "operands of different types");
    if (numeric) {
      for (int k = 0; k < count; ++k) coerce(ops[k], wide);
      return wide;
    }
    if (boolean) {
      if (untyped) fail(kMdbTypeMismatch, "text literal used as a boolean");
      return SqlType::Bool;
    }
    // Untyped literals alone count as text. Only when each operand is NULL is the result Null,
    // which callers such as arithmetic() replace with a concrete type.
    if (text || untyped) return SqlType::Text;
    return SqlType::Null;
  }

  // A NULL condition is accepted, as its type fits everywhere.
  void requireCondition(int i) {
    const SqlType t = type(i);
    if ((t != SqlType::Bool && t != SqlType::Null) || at(i).untyped) {
      fail(kMdbTypeMismatch, "condition is not boolean");
    }
  }
  void requireText(int i) {
    const SqlType t = type(i);
    if (t != SqlType::Text && t != SqlType::Null) fail(kMdbTypeMismatch, "text operand expected");
  }
  void requireInteger(int i) {
    // Coerces before looking at the type, so a quoted '2' serves as an integer. Int8 operands pass
    // unchanged.
    coerce(i, SqlType::Int4);
    const SqlType t = type(i);
    if (!isInteger(t) && t != SqlType::Null) fail(kMdbTypeMismatch, "integer operand expected");
  }
  void requireNumeric(int i) {
    const SqlType t = type(i);
    // Unlike requireInteger(), this does not coerce: a quoted literal after a sign, or in abs or
    // round, is refused.
    if (at(i).untyped || (!isNumeric(t) && t != SqlType::Null)) {
      fail(kMdbTypeMismatch, "numeric operand expected");
    }
  }

  // Recursion is bounded before any node exists: "((((..." and "- - - ..."
  // would otherwise exhaust the stack. One level per parenthesis, function
  // call, IN list, NOT or sign, wherever it stands.
  struct Depth {
    // Parentheses add no node, so the height check in add() cannot see them: ((((x)))) is four
    // levels here but one node of height 1. The guard must stay in scope while the nested part is
    // read.
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxExprNesting) fail(kMdbSyntaxError, "expression nested too deeply");
    }
    ~Depth() { --d_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    int& d_;
  };

  // ---- expressions, lowest precedence first (PostgreSQL's order)
  int expr() {
    // Operand types are checked only once an OR is found, because a lone operand may be a number
    // or text, as in a function argument. The loop groups to the left: a or b or c becomes (a or
    // b) or c.
    int left = andExpr();
    while (acceptWord("or")) {
      const int right = andExpr();
      requireCondition(left);
      requireCondition(right);
      left = add(make(Op::Or, SqlType::Bool, left, right));
    }
    return left;
  }
  int andExpr() {
    int left = notExpr();
    while (acceptWord("and")) {
      const int right = notExpr();
      requireCondition(left);
      requireCondition(right);
      left = add(make(Op::And, SqlType::Bool, left, right));
    }
    return left;
  }
  int notExpr() {
    if (acceptWord("not")) {
      Depth guard(depth_);
      // The operand includes a whole comparison, so not a = b means not (a = b).
      const int operand = notExpr();
      requireCondition(operand);
      return add(make(Op::Not, SqlType::Bool, operand));
    }
    return isExpr();
  }
  int isExpr() {
    // IS binds more loosely than a comparison: a = b is null tests the outcome of a = b. The
    // operand may have any type.
    int left = comparison();
    while (acceptWord("is")) {
      const bool negated = acceptWord("not");
      expectWord("null");
      left = add(make(negated ? Op::IsNotNull : Op::IsNull, SqlType::Bool, left));
    }
    return left;
  }
  // Only recognises the operator and leaves it in tok_, so comparison() can also use it to look
  // for a second one.
  bool comparisonOp(Op& op) {
    if (tok_.kind != Tok::Op) return false;
    if (opIs(tok_, '=')) op = Op::Eq;
    else if (opIs(tok_, '<', '>') || opIs(tok_, '!', '=')) op = Op::Ne;
    else if (opIs(tok_, '<')) op = Op::Lt;
    else if (opIs(tok_, '<', '=')) op = Op::Le;
    else if (opIs(tok_, '>')) op = Op::Gt;
    else if (opIs(tok_, '>', '=')) op = Op::Ge;
    else return false;
    return true;
  }
  int comparison() {
    const int left = predicate();
    Op op = Op::Eq;
    if (!comparisonOp(op)) return left;
    advance();
    const int right = predicate();
    const int ops[2] = {left, right};
    unify(ops, 2);
    // For a < b < c the second < is caught here. op is overwritten only when another operator
    // matches, and then the parse ends, so the node below gets the first one.
    if (comparisonOp(op)) fail(kMdbSyntaxError, "comparisons do not chain");
    return add(make(op, SqlType::Bool, left, right));
  }
  int predicate() {
    const int left = concat();
    bool negated = false;
    if (tokenIs(tok_, "not")) {
      const Token next = peekNext();
      // The token is left in place when NOT does not start a negated predicate, so nothing is
      // consumed that this method cannot use.
      if (!tokenIs(next, "between") && !tokenIs(next, "in") && !tokenIs(next, "like")) return left;
      advance();
      negated = true;
    }
    if (acceptWord("between")) {
      // The bounds are read with concat(), which stops at AND. In a between 1 and 2 and b, the
      // first AND separates the bounds and the second is left for andExpr().
      const int lo = concat();
      expectWord("and");
      const int hi = concat();
      const int ops[3] = {left, lo, hi};
      unify(ops, 3);
      return add(make(negated ? Op::NotBetween : Op::Between, SqlType::Bool, left, lo, hi));
    }
    if (acceptWord("in")) {
      expectOp('(');
      if (tokenIs(tok_, "select")) fail(kMdbUnsupported, "subqueries are not offered");
      Depth guard(depth_);
      // The tested value goes in first so that it takes part in the typing; it is then stored as
      // a, not in the list. For a in (1, 2, 3) there are four items and a count of 3.
      std::vector<int> items{left};
      do {
        items.push_back(expr());
      } while (acceptOp(','));
      expectOp(')');
      unify(items.data(), static_cast<int>(items.size()));
      Node n = make(negated ? Op::NotIn : Op::In, SqlType::Bool, left);
      // The list start is taken after the items are parsed. A nested call or IN has already
      // appended its own entries by then, so this node's entries form one unbroken run.
      n.list = static_cast<int>(s_.lists.size());
      n.count = static_cast<int>(items.size() - 1);
      s_.lists.insert(s_.lists.end(), items.begin() + 1, items.end());
      return add(n);
    }
    if (acceptWord("like")) {
      const int pattern = concat();
      // -1 means no ESCAPE clause was given; add() skips it as an absent child.
      int escape = -1;
      if (acceptWord("escape")) {
        escape = concat();
        requireText(escape);
      }
      requireText(left);
      requireText(pattern);
      return add(make(negated ? Op::NotLike : Op::Like, SqlType::Bool, left, pattern, escape));
    }
    if (negated) fail(kMdbSyntaxError, "between, in or like expected");
    return left;
  }
  int concat() {
    int left = additive();
    while (acceptOp('|', '|')) {
      const int right = additive();
      auto textish = [&](int i) { return type(i) == SqlType::Text || type(i) == SqlType::Null; };
      // One text or NULL operand is enough, so a number may be joined to text, while two numbers
      // are refused.
      if (!textish(left) && !textish(right)) fail(kMdbTypeMismatch, "|| needs a text operand");
      at(left).untyped = false;
      at(right).untyped = false;
      left = add(make(Op::Concat, SqlType::Text, left, right));
    }
    return left;
  }
  int arithmetic(Op op, int left, int right) {
    // Neither literal could give the other a type. With one typed side, as in ?i + ?s, the text
    // parameter becomes Int4.
    if (at(left).untyped && at(right).untyped)
      fail(kMdbTypeMismatch, "operator on two text literals");
    const int ops[2] = {left, right};
    SqlType t = unify(ops, 2);
    if (t == SqlType::Text || t == SqlType::Bool)
      fail(kMdbTypeMismatch, "arithmetic on a non-number");
    // With NULL on both sides there is no type to take over, so the result is given Int4.
    if (t == SqlType::Null) t = SqlType::Int4;
    if (op == Op::Mod && t == SqlType::Double) fail(kMdbTypeMismatch, "% needs integers");
    return add(make(op, t, left, right));
  }
  int additive() {
    int left = multiplicative();
    for (;;) {
      // The left operand is rebuilt on each turn, so 10 - 3 - 2 is (10 - 3) - 2.
      if (acceptOp('+')) left = arithmetic(Op::Add, left, multiplicative());
      else if (acceptOp('-')) left = arithmetic(Op::Sub, left, multiplicative());
      else return left;
    }
  }
  int multiplicative() {
    int left = unary();
    for (;;) {
      if (acceptOp('*')) left = arithmetic(Op::Mul, left, unary());
      else if (acceptOp('/')) left = arithmetic(Op::Div, left, unary());
      else if (acceptOp('%')) left = arithmetic(Op::Mod, left, unary());
      else return left;
    }
  }
  int unary() {
    if (acceptOp('-')) {
      Depth guard(depth_);
      // Recursing into unary() lets signs stack and binds them tighter than the operators around
      // them: -a * b is (-a) * b.
      const int operand = unary();
      requireNumeric(operand);
      const SqlType t = type(operand) == SqlType::Null ? SqlType::Int4 : type(operand);
      return add(make(Op::Neg, t, operand));
    }
    if (acceptOp('+')) {
      Depth guard(depth_);
      const int operand = unary();
      requireNumeric(operand);
      return operand;
    }
    return primary();
  }
  int primary() {
    // A copy, because advance() overwrites tok_. Its pointer stays good, since it points into the
    // key.
    const Token t = tok_;
    switch (t.kind) {
      case Tok::Param: {
        advance();
        SqlType type;
        switch (t.p[1]) {
          case 'i': type = SqlType::Int4; break;
          case 'l': type = SqlType::Int8; break;
          case 'd': type = SqlType::Double; break;
          default: type = SqlType::Text; break;
        }
        Node n = make(Op::Param, type);
        // Parameters are numbered as they are met. Each marker is consumed once and in text order,
        // so ?i followed by ?s gives 0 and 1, the same order in which the normalizer collected
        // their values.
        n.index = static_cast<int>(s_.paramTypes.size());
        n.untyped = type == SqlType::Text;
        s_.paramTypes.push_back(type);
        return add(n);
      }
      case Tok::Int:
      case Tok::Number:
      case Tok::String: {
        // Literals stay in the key only inside ORDER BY.
        advance();
        if (t.kind == Tok::String) {
          // The unescaped text is stored in the shape and not in a local, so it outlasts the
          // parser.
          s_.constTexts.emplace_back();
          appendUnquoted(t.p, t.len, s_.constTexts.back());
          const std::string& txt = s_.constTexts.back();
          return constant(Value::text(txt.data(), static_cast<std::uint32_t>(txt.size())),
                          SqlType::Text, true);
        }
        const std::string digits(t.p, t.len);
        if (t.kind == Tok::Int) {
          // strtoll sets errno only on failure, so an older error has to be cleared first. Digits
          // carry no sign here, hence only the upper bound is tested: 2147483647 is Int4,
          // 2147483648 is Int8, and a value past int64 falls through to Double, matching the
          // normalizer's markers.
          errno = 0;
          const long long v = std::strtoll(digits.c_str(), nullptr, 10);
          if (errno == 0) {
            return constant(Value::integer(v), v <= INT32_MAX ? SqlType::Int4 : SqlType::Int8);
          }
        }
        return constant(Value::real(std::strtod(digits.c_str(), nullptr)), SqlType::Double);
      }
      case Tok::Op:
        if (acceptOp('(')) {
          if (tokenIs(tok_, "select")) fail(kMdbUnsupported, "subqueries are not offered");
          Depth guard(depth_);
          const int inner = expr();
          expectOp(')');
          // The inner node is returned as it is, so a literal in parentheses stays untyped and can
          // still take a type outside them.
          return inner;
        }
        fail(kMdbSyntaxError, "operand expected");
      case Tok::Ident:
      case Tok::Quoted: break;
      default: fail(kMdbSyntaxError, "operand expected");
    }
    // Quoted names skip this block: "null" in double quotes is a column, not the constant.
    if (t.kind == Tok::Ident) {
      if (tokenIs(t, "null")) {
        advance();
        return constant(Value::null(), SqlType::Null);
      }
      if (tokenIs(t, "true") || tokenIs(t, "false")) {
        advance();
        return constant(Value::boolean(tokenIs(t, "true")), SqlType::Bool);
      }
      if (reserved(t)) fail(kMdbSyntaxError, "operand expected");
      if (opIs(peekNext(), '(')) return function();
    }
    std::string col = name(t);
    advance();
    if (acceptOp('.')) {
      // Compared without regard to case, because the key keeps the table name as written after
      // FROM but lowers it elsewhere: from PAIR where PAIR.x becomes from PAIR where pair . x.
      if (!foldedEqual(col.data(), col.size(), foldName(tableName_.data(), tableName_.size()))) {
        fail(kMdbUnknownTable, "column of another table");
      }
      if (tok_.kind != Tok::Ident && tok_.kind != Tok::Quoted)
        fail(kMdbSyntaxError, "column expected");
      col = name(tok_);
      advance();
    }
    return column(col);
  }
  int column(const std::string& col) {
    const int c = s_.table->findColumn(col.data(), col.size());
    if (c < 0) fail(kMdbUnknownColumn, "no such column");
    const Column& def = s_.table->column(c);
    const SqlType t = def.type == ColType::Int32    ? SqlType::Int4
                      : def.type == ColType::Double ? SqlType::Double
                                                    : SqlType::Text;
    Node n = make(Op::Column, t);
    n.index = c;
    // Offset and storage type are copied out of the table's definition, so the node is good only
    // for this column layout.
    n.offset = def.offset;
    n.colType = def.type;
    return add(n);
  }
  int function() {
    const FuncInfo* info = nullptr;
    for (const FuncInfo& f : kFunctions) {
      if (tokenIs(tok_, f.name)) info = &f;
    }
    if (info == nullptr) fail(kMdbUnsupported, "unknown function");
    advance();
    expectOp('(');
    Depth guard(depth_);
    std::vector<int> args;
    if (!opIs(tok_, ')')) {
      do {
        args.push_back(expr());
      } while (acceptOp(','));
    }
    expectOp(')');
    const int n = static_cast<int>(args.size());
    // Must come before the switch, which reads args[0] without looking at the size.
    if (n < info->minArgs || n > info->maxArgs) fail(kMdbSyntaxError, "wrong number of arguments");
    SqlType result = SqlType::Text;
    switch (info->func) {
      case Func::Upper:
      case Func::Lower:
      case Func::Trim:
      case Func::Ltrim:
      case Func::Rtrim:
        for (int a : args) requireText(a);
        break;
      case Func::Length:
        requireText(args[0]);
        result = SqlType::Int4;
        break;
      case Func::Substr:
        requireText(args[0]);
        for (int k = 1; k < n; ++k) requireInteger(args[std::size_t(k)]);
        break;
      case Func::Abs:
        requireNumeric(args[0]);
        result = type(args[0]) == SqlType::Null ? SqlType::Int4 : type(args[0]);
        break;
      case Func::Round:
        // PostgreSQL has round(x, n) only for numeric, not for double.
        if (n == 2) fail(kMdbUnsupported, "round with digits is not offered");
        requireNumeric(args[0]);
        result = SqlType::Double;
        break;
      case Func::Coalesce:
        result = unify(args.data(), n);
        // unify() leaves the flag set on literals that remain text; as arguments their type is now
        // settled.
        for (int a : args) at(a).untyped = false;
        break;
    }
    Node node = make(Op::Func, result);
    node.func = info->func;
    // Taken after the arguments are parsed, for the same reason as in an IN list: nested calls
    // append their entries first.
    node.list = static_cast<int>(s_.lists.size());
    node.count = n;
    s_.lists.insert(s_.lists.end(), args.begin(), args.end());
    return add(node);
  }

  int orderItem() {
    // A bare integer names a column by position.
    if (tok_.kind == Tok::Int) {
      // The number is a position only when it is the whole item. In order by 2 + 1 the next token
      // is +, so the item is read as an expression.
      const Token next = peekNext();
      if (next.kind == Tok::End || opIs(next, ',') || opIs(next, ';') || tokenIs(next, "asc") ||
          tokenIs(next, "desc") || tokenIs(next, "limit") || tokenIs(next, "offset")) {
        const std::string digits(tok_.p, tok_.len);
        advance();
        const long long pos = std::strtoll(digits.c_str(), nullptr, 10);
        // Positions start at 1, so order by 2 takes the column with index 1. strtoll gives its
        // largest value on overflow, which this range check also turns away.
        if (pos < 1 || pos > s_.table->columnCount())
          fail(kMdbUnknownColumn, "ORDER BY position out of range");
        return column(s_.table->column(static_cast<int>(pos - 1)).name);
      }
    }
    if (tok_.kind == Tok::String || tok_.kind == Tok::Number) {
      const Token next = peekNext();
      if (next.kind == Tok::End || opIs(next, ',') || tokenIs(next, "asc") ||
          tokenIs(next, "desc") || tokenIs(next, "limit") || tokenIs(next, "offset")) {
        fail(kMdbSyntaxError, "non-integer constant in ORDER BY");
      }
    }
    const int e = expr();
    // Nothing else gives the sort key a type, so a literal left untyped is sorted as text.
    at(e).untyped = false;
    return e;
  }
  int countExpr() {
    // Starts at concat(), so a comparison or AND is not read as part of the count unless it is in
    // parentheses.
    const int e = concat();
    if (hasColumn(e)) fail(kMdbSyntaxError, "LIMIT and OFFSET take constants");
    // Lets a quoted count such as '10' through as Int8. NULL also passes the type check below.
    if (at(e).untyped) coerce(e, SqlType::Int8);
    const SqlType t = type(e);
    if (!isInteger(t) && t != SqlType::Null)
      fail(kMdbTypeMismatch, "LIMIT and OFFSET take integers");
    return e;
  }

  Database& db_;
  Shape& s_;
  // Just past tok_, in shape.key.
  const char* cur_;
  Token tok_{};
  std::string tableName_;
  // Levels of nesting currently open, raised and lowered by Depth.
  int depth_ = 0;
};

}  // namespace

// Expects shape.key to be set and the lists of the shape to be empty, since the parser appends to
// them. The shape is filled while reading, so a failed parse leaves it partly built and not fit
// for use.
void parseShape(Database& db, Shape& shape) {
  Parser p(db, shape);
  p.statement();
}

}  // namespace mdb
