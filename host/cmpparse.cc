// Parsing of programming statements into the compiler's flat statement form.
//
// Each statement is first read into a small syntax tree without side effects;
// a syntax error is then repaired by the least costly deletion or insertion
// of tokens that lets the statement read to its end (at most three edits),
// the repair is reported with a numbered message and the statement counts as
// an error. Trees are lowered to expression nodes and statement items; DO,
// IF-THEN-ELSE and SELECT groups become jumps and labels.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <sstream>

#include "host/cmpcore.h"
#include "host/dataset.h"
#include "host/text.h"

namespace qor::host::cmp {

namespace {

struct Ex {
  // Chain: operands kids[0] op[0] kids[1] op[1] ... of one priority, read
  // left to right (kept flat, so that a long sum is no deep tree).
  // Str: quoted text s; Fmt: a format or informat written as an argument
  // (8.2, BEST12., $10.); Cond: IF kids[0] THEN kids[1] ELSE kids[2].
  enum K { Num, Miss, Name, Index, Un, Bin, In, Chain, Str, Fmt, Cond } k = Num;
  std::string s;         // name (upper case), operator
  std::string raw;       // name as written
  double v = 0;
  std::vector<Ex> kids;
  std::vector<std::string> ops;  // Chain: the operators between the operands
  int prio = 0;                  // Chain: their priority
  bool negated = false;          // In: NOTIN
  int line = 0, col = 0;
};

struct SyntaxError {
  size_t pos;
  std::vector<std::string> expected;
};

// Statements or expressions nested deeper than the reader follows.
struct DepthError {
  int line;
};

// A parsed simple statement.
struct St {
  std::string kw;              // upper-case keyword or "=" for assignments, "+" sum statement
  Ex target;                   // assignment target
  Ex expr;                     // value, condition, select expression
  std::vector<Ex> list;        // WHEN values
  std::vector<Token> words;    // remaining tokens (ARRAY, RETAIN, PUT, ...)
  std::string label;           // "name:" before the statement
  std::shared_ptr<St> sub;     // IF ... THEN sub, ELSE sub, WHEN (...) sub, OTHERWISE sub
  // iterative DO
  std::string index_name;
  Ex from, to, by, whil, until;
  bool has_to = false, has_by = false, has_while = false, has_until = false;
  int line = 0, col = 0;
  size_t tok_from = 0, tok_to = 0;  // its tokens
  std::string text;            // as written (tokens joined)
};

// The statement's text from its tokens (and its sub-statements').
void fill_text(St& st, const std::vector<Token>& toks) {
  std::string t;
  for (size_t k = st.tok_from; k < st.tok_to && k < toks.size(); ++k) {
    const Token& tok = toks[k];
    const std::string piece = tok.kind == kTokString ? "'" + tok.text + "'" : tok.raw;
    const bool tight = tok.kind == kTokPunct && (tok.text == ";" || tok.text == "," || tok.text == ")" ||
                                                 tok.text == "]" || tok.text == "}");
    // A name followed by "(" or "[" is a call or an element: no blank between.
    const bool opens = tok.kind == kTokPunct && (tok.text == "(" || tok.text == "[" || tok.text == "{") &&
                       k > st.tok_from && (toks[k - 1].kind == kTokName || toks[k - 1].kind == kTokCompound);
    if (!t.empty() && !tight && !opens && t.back() != '(' && t.back() != '[' && t.back() != '{') t += ' ';
    t += piece;
  }
  st.text = std::move(t);
  if (st.sub) {
    auto copy = std::make_shared<St>(*st.sub);
    fill_text(*copy, toks);
    st.sub = copy;
  }
}

bool is_kw(const Token& t, const char* w) {
  return t.kind == kTokName && t.text == w;
}
bool is_p(const Token& t, const char* p) {
  return t.kind == kTokPunct && t.text == p;
}

// Joins adjacent punctuation into the language's two-character operators and
// splits "--" (the tokenizer's name-range dash) into two minus signs.
std::vector<Token> join_operators(std::vector<Token> in, std::vector<size_t>* origin = nullptr) {
  std::vector<Token> out;
  out.reserve(in.size() + in.size() / 8);
  auto from = [&](size_t i) {
    if (origin != nullptr) origin->push_back(i);
  };
  static const char* kPairs[] = {"**", "<=", ">=", "^=", "~=", "||", "><", "<>", "!=", "!!",
                                 "^<", "^>", "~<", "~>"};
  for (size_t i = 0; i < in.size(); ++i) {
    Token t = std::move(in[i]);
    if (t.kind == kTokPunct && t.text == "--") {
      Token a = t;
      a.text = a.raw = "-";
      out.push_back(a);
      from(i);
      a.column += 1;
      a.stmt_start = false;
      out.push_back(a);
      from(i);
      continue;
    }
    if (t.kind == kTokPunct && i + 1 < in.size() && in[i + 1].kind == kTokPunct &&
        in[i + 1].line == t.line && in[i + 1].column == t.column + 1) {
      const std::string two = t.text + in[i + 1].text;
      bool joined = false;
      for (const char* p : kPairs) {
        if (two == p) {
          t.raw = two;
          t.text = two == "!=" || two == "~=" ? "^="
                   : two == "!!"              ? "||"
                   : two == "^<" || two == "~<" ? ">="
                   : two == "^>" || two == "~>" ? "<="
                                                : two;
          out.push_back(t);
          from(i);
          ++i;
          joined = true;
          break;
        }
      }
      if (joined) continue;
    }
    out.push_back(std::move(t));
    from(i);
  }
  return out;
}

// Pure reader of one statement over a token vector.
class Reader {
 public:
  Reader(const std::vector<Token>& t, size_t p) : t_(t), p_(p) {}
  size_t pos() const { return p_; }

  St statement(int depth) {
    const size_t begin = p_;
    St st = statement_body(depth);
    st.tok_from = begin;
    st.tok_to = p_;
    return st;
  }

 private:
  St statement_body(int depth) {
    if (depth > 50) throw DepthError{cur().line};
    St st;
    const Token& first = cur();
    st.line = first.line;
    st.col = first.column;
    if (first.kind == kTokName && nxt(1).kind == kTokPunct && nxt(1).text == ":" &&
        !is_kw(first, "WHEN")) {
      st.label = first.text;
      p_ += 2;
      if (is_p(cur(), ";")) {
        st.kw = ";";
        ++p_;
        return st;
      }
    }
    const Token& t = cur();
    if (is_p(t, ";")) {
      st.kw = ";";
      ++p_;
      return st;
    }
    if (t.kind == kTokName || t.kind == kTokCompound) {
      // An assignment when "=" or "[" / "{" follows the name (or "(" for arrays,
      // decided when lowering).
      const Token& n1 = nxt(1);
      if (is_p(n1, "=") || (t.kind == kTokName && (is_p(n1, "[") || is_p(n1, "{")))) {
        st.kw = "=";
        st.target = primary_name();
        want("=");
        st.expr = expr(0);
        end();
        return st;
      }
      if (t.kind == kTokName && is_p(n1, "(") && !keyword_statement(t.text)) {
        st.kw = "=";
        st.target = primary_name();
        want("=");
        st.expr = expr(0);
        end();
        return st;
      }
      if (t.kind == kTokName && is_p(n1, "+") && !keyword_statement(t.text)) {
        st.kw = "+";
        st.target = primary_name();
        ++p_;
        st.expr = expr(0);
        end();
        return st;
      }
      if (t.kind == kTokCompound) fail({"="});
      st.kw = t.text;
      // The short forms of the definition statements.
      if (st.kw == "FUNC") st.kw = "FUNCTION";
      if (st.kw == "SUB") st.kw = "SUBROUTINE";
      if (st.kw == "OUTARG") st.kw = "OUTARGS";
      ++p_;
      const std::string& kw = st.kw;
      if (kw == "IF") {
        st.expr = expr(0);
        if (is_p(cur(), ";")) {
          st.kw = "IFSUB";
          ++p_;
          return st;
        }
        want_kw("THEN");
        st.sub = std::make_shared<St>(statement(depth + 1));
        return st;
      }
      if (kw == "ELSE" || kw == "OTHERWISE") {
        st.sub = std::make_shared<St>(statement(depth + 1));
        return st;
      }
      if (kw == "WHEN") {
        want("(");
        st.list.push_back(expr(0));
        while (is_p(cur(), ",")) {
          ++p_;
          st.list.push_back(expr(0));
        }
        want(")");
        st.sub = std::make_shared<St>(statement(depth + 1));
        return st;
      }
      if (kw == "SELECT") {
        if (is_p(cur(), "(")) {
          ++p_;
          st.expr = expr(0);
          want(")");
          st.has_to = true;  // has a select expression
        }
        end();
        return st;
      }
      if (kw == "DO") {
        if (is_p(cur(), ";")) {
          ++p_;
          return st;
        }
        if (is_kw(cur(), "WHILE") || is_kw(cur(), "UNTIL")) {
          loop_tail(st);
          end();
          return st;
        }
        if (cur().kind != kTokName) fail({";", "WHILE", "UNTIL", "name"});
        st.index_name = cur().raw;
        ++p_;
        want("=");
        st.from = expr(0);
        want_kw("TO");
        st.has_to = true;
        st.to = expr(0);
        if (is_kw(cur(), "BY")) {
          ++p_;
          st.has_by = true;
          st.by = expr(0);
        }
        loop_tail(st);
        end();
        return st;
      }
      if (kw == "RETURN" && !is_p(cur(), ";")) {
        // RETURN (value): the value of a FUNCTION.
        st.has_by = true;  // has a value
        st.expr = expr(0);
        end();
        return st;
      }
      if (kw == "END" || kw == "RETURN" || kw == "STOP" || kw == "ABORT" ||
          kw == "DELETE" || kw == "RUN" || kw == "ENDSUB") {
        end();
        return st;
      }
      if (kw == "CALL") {
        if (cur().kind != kTokName) fail({"name"});
        st.target = primary_name();
        end();
        return st;
      }
      if (kw == "LINK" || kw == "GOTO" || kw == "GO") {
        if (kw == "GO") {
          want_kw("TO");
          st.kw = "GOTO";
        }
        if (cur().kind != kTokName) fail({"label"});
        st.words.push_back(cur());
        ++p_;
        end();
        return st;
      }
      // Statements whose words the lowering reads: take them up to ";".
      while (cur().kind != kTokEnd && !is_p(cur(), ";")) st.words.push_back(t_[p_++]);
      end();
      return st;
    }
    fail({"statement"});
  }

 private:
  static bool keyword_statement(const std::string& w) {
    static const char* k[] = {"IF", "DO", "SELECT", "WHEN", "PUT", "FILE", "LINK", "GOTO",
                              "RETURN", "ARRAY", "RETAIN", "LENGTH", "INCLUDE", "OTHERWISE",
                              "ELSE", "END", "STOP", "ABORT", "DELETE", "CALL", "FUNCTION",
                              "SUBROUTINE", "ENDSUB", "OUTARGS", "STRUCT", "POINTER", "EXTERNC"};
    for (const char* x : k)
      if (w == x) return true;
    return false;
  }
  const Token& cur() const { return t_[std::min(p_, t_.size() - 1)]; }
  const Token& nxt(size_t k) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  [[noreturn]] void fail(std::vector<std::string> expected) {
    throw SyntaxError{p_, std::move(expected)};
  }
  void want(const char* p) {
    if (!is_p(cur(), p)) fail({p});
    ++p_;
  }
  void want_kw(const char* w) {
    if (!is_kw(cur(), w)) fail({w});
    ++p_;
  }
  void end() {
    if (!is_p(cur(), ";")) fail({";"});
    ++p_;
  }
  void loop_tail(St& st) {
    if (is_kw(cur(), "WHILE")) {
      ++p_;
      want("(");
      st.has_while = true;
      st.whil = expr(0);
      want(")");
    }
    if (is_kw(cur(), "UNTIL")) {
      ++p_;
      want("(");
      st.has_until = true;
      st.until = expr(0);
      want(")");
    }
  }

  // A name, or an element or call with its arguments: each argument counts
  // one level deeper than the name, so that calls and subscripts nested in
  // one another meet the same limit as parentheses.
  Ex primary_name(int depth = 0) {
    Ex e;
    e.k = Ex::Name;
    e.s = cur().text;
    e.raw = cur().raw;
    e.line = cur().line;
    e.col = cur().column;
    ++p_;
    if (is_p(cur(), "[") || is_p(cur(), "{") || is_p(cur(), "(")) {
      const std::string close = is_p(cur(), "[") ? "]" : is_p(cur(), "{") ? "}" : ")";
      ++p_;
      e.k = Ex::Index;
      if (!is_p(cur(), close.c_str())) {
        e.kids.push_back(expr(depth + 1));
        while (is_p(cur(), ",")) {
          ++p_;
          e.kids.push_back(expr(depth + 1));
        }
      }
      want(close.c_str());
    }
    return e;
  }

  // Binary operator at the cursor and its priority (higher binds tighter).
  int binop(std::string* op) const {
    const Token& t = cur();
    auto set = [&](const char* o, int pr) {
      *op = o;
      return pr;
    };
    if (t.kind == kTokPunct) {
      const std::string& x = t.text;
      if (x == "|" || x == "!") return set("OR", 1);
      if (x == "&") return set("AND", 2);
      if (x == "=") return set("EQ", 3);
      if (x == "^=") return set("NE", 3);
      if (x == "<") return set("LT", 3);
      if (x == "<=") return set("LE", 3);
      if (x == ">") return set("GT", 3);
      if (x == ">=") return set("GE", 3);
      if (x == "||") return set("||", 4);
      if (x == "+") return set("+", 5);
      if (x == "-") return set("-", 5);
      if (x == "*") return set("*", 6);
      if (x == "/") return set("/", 6);
      return 0;
    }
    if (t.kind == kTokName) {
      const std::string& x = t.text;
      if (x == "OR") return set("OR", 1);
      if (x == "AND") return set("AND", 2);
      if (x == "EQ" || x == "NE" || x == "LT" || x == "LE" || x == "GT" || x == "GE")
        return set(x.c_str(), 3) ? (*op = x, 3) : 3;
      if (x == "IN") return set("IN", 3);
      if (x == "NOTIN") return set("NOTIN", 3);
    }
    return 0;
  }

 public:
  Ex expr(int depth) { return binary(1, depth); }

 private:
  // Operators of one priority in a row make one flat chain; comparisons
  // chain too (a < b < c is a < b and b < c).
  Ex binary(int min_prio, int depth) {
    if (depth > 200) throw DepthError{cur().line};
    Ex left = unary(depth + 1);
    int chain_prio = 0;
    while (true) {
      std::string op;
      const int pr = binop(&op);
      if (pr == 0 || pr < min_prio) break;
      const int line = cur().line, col = cur().column;
      ++p_;
      if (op == "IN" || op == "NOTIN") {
        Ex e;
        e.k = Ex::In;
        e.negated = op == "NOTIN";
        e.line = line;
        e.col = col;
        e.kids.push_back(std::move(left));
        want("(");
        e.kids.push_back(unary(depth + 1));
        while (is_p(cur(), ",")) {
          ++p_;
          e.kids.push_back(unary(depth + 1));
        }
        want(")");
        left = std::move(e);
        chain_prio = 0;
        continue;
      }
      // A comparison may be followed by ":": compare the leading characters.
      if (pr == 3 && is_p(cur(), ":")) {
        op += ":";
        ++p_;
      }
      Ex right = binary(pr + 1, depth + 1);
      if (chain_prio == pr && left.k == Ex::Chain) {
        left.ops.push_back(op);
        left.kids.push_back(std::move(right));
        continue;
      }
      Ex e;
      e.k = Ex::Chain;
      e.prio = pr;
      e.line = line;
      e.col = col;
      e.ops.push_back(op);
      e.kids.push_back(std::move(left));
      e.kids.push_back(std::move(right));
      left = std::move(e);
      chain_prio = pr;
    }
    return left;
  }

  Ex unary(int depth) {
    if (depth > 200) throw DepthError{cur().line};
    const Token& t = cur();
    if (is_p(t, "-") || is_p(t, "+") || is_p(t, "^") || is_p(t, "~") || is_kw(t, "NOT")) {
      Ex e;
      e.k = Ex::Un;
      e.s = is_p(t, "-") ? "-" : is_p(t, "+") ? "+" : "NOT";
      e.line = t.line;
      e.col = t.column;
      ++p_;
      e.kids.push_back(unary(depth + 1));
      return e;
    }
    Ex base = primary(depth + 1);
    // "**", "><" (the smaller) and "<>" (the larger) bind tighter than the
    // prefix operators and group from the right.
    if (is_p(cur(), "**") || is_p(cur(), "><") || is_p(cur(), "<>")) {
      Ex e;
      e.k = Ex::Bin;
      e.s = cur().text;
      e.line = cur().line;
      e.col = cur().column;
      ++p_;
      e.kids.push_back(std::move(base));
      e.kids.push_back(unary(depth + 1));  // right to left
      return e;
    }
    return base;
  }

  Ex primary(int depth) {
    const Token& t = cur();
    Ex e;
    e.line = t.line;
    e.col = t.column;
    switch (t.kind) {
      case kTokInt:
      case kTokNumber:
      case kTokDate:
      case kTokTime:
      case kTokDateTime:
        e.k = Ex::Num;
        e.v = t.number;
        e.raw = t.raw;  // 8.2 may be a format
        ++p_;
        return e;
      case kTokMissing:
        e.k = Ex::Miss;
        e.v = t.number;
        ++p_;
        return e;
      case kTokString:
        e.k = Ex::Str;
        e.s = t.text;
        ++p_;
        return e;
      case kTokFormat:
        e.k = Ex::Fmt;
        e.s = t.text;
        ++p_;
        return e;
      case kTokName:
      case kTokCompound:
        if (t.kind == kTokName && t.text == "IF" && begins_operand(nxt(1)) && conditional_ahead()) {
          // IF condition THEN value ELSE value (IF before an operator or
          // the end of the expression, or without THEN value ELSE value
          // after it, is a variable of that name: `if = if + 1;`)
          e.k = Ex::Cond;
          ++p_;
          e.kids.push_back(expr(depth + 1));
          want_kw("THEN");
          e.kids.push_back(expr(depth + 1));
          want_kw("ELSE");
          e.kids.push_back(expr(depth + 1));
          return e;
        }
        if (t.kind == kTokName && !keyword_operand(t.text)) return primary_name(depth + 1);
        if (t.kind == kTokCompound) return primary_name(depth + 1);
        break;
      case kTokPunct:
        if (t.text == "$" && (nxt(1).kind == kTokInt || nxt(1).kind == kTokNumber)) {
          // $w. as a character format argument
          e.k = Ex::Fmt;
          e.s = "$" + nxt(1).raw;
          p_ += 2;
          return e;
        }
        if (t.text == "(") {
          ++p_;
          Ex inner = expr(depth + 1);
          want(")");
          return inner;
        }
        break;
      default:
        break;
    }
    fail({"0", "(", "name"});
  }
  // Whether THEN and ELSE, each before an operand, follow the IF at the
  // cursor at its own depth of parentheses within the statement: an IF
  // before a sign (`if + 1`) is otherwise a variable.
  bool conditional_ahead() const {
    int depth = 0;
    bool then = false;
    for (size_t k = p_ + 1; k < t_.size(); ++k) {
      const Token& t = t_[k];
      if (t.kind == kTokEnd || (depth == 0 && is_p(t, ";"))) return false;
      if (is_p(t, "(")) ++depth;
      if (is_p(t, ")") && --depth < 0) return false;
      // THEN and ELSE before a value; a variable named THEN or ELSE may be that value
      if (depth != 0 || t.kind != kTokName || k + 1 >= t_.size()) continue;
      if (!begins_operand(t_[k + 1]) && t_[k + 1].kind != kTokName) continue;
      if (!then && t.text == "THEN") then = true;
      else if (then && t.text == "ELSE") return true;
    }
    return false;
  }
  // THEN, ELSE, TO and BY end an expression where they follow an operand;
  // where an operand is wanted they are variables. AND and OR are
  // operators only.
  static bool keyword_operand(const std::string& w) { return w == "AND" || w == "OR"; }
  // Whether a token can begin an operand: a value, a name that is no
  // operator or closing word, an opening parenthesis or a prefix operator.
  static bool begins_operand(const Token& t) {
    switch (t.kind) {
      case kTokInt: case kTokNumber: case kTokDate: case kTokTime: case kTokDateTime:
      case kTokMissing: case kTokString: case kTokFormat: case kTokCompound:
        return true;
      case kTokName: {
        static const char* kEnders[] = {"THEN", "ELSE", "TO", "BY", "AND", "OR", "EQ", "NE", "LT",
                                        "LE", "GT", "GE", "IN", "NOTIN"};
        for (const char* k : kEnders)
          if (t.text == k) return false;
        return true;
      }
      case kTokPunct:
        return t.text == "(" || t.text == "-" || t.text == "+" || t.text == "^" || t.text == "~" ||
               t.text == "$";
      default:
        return false;
    }
  }

  const std::vector<Token>& t_;
  size_t p_;
};

Token synthetic(const std::string& what, const Token& at) {
  Token t = at;
  t.stmt_start = false;
  if (what == "0") {
    t.kind = kTokInt;
    t.text = t.raw = "0";
    t.number = 0;
  } else if (what == "name" || what == "label" || what == "statement") {
    t.kind = kTokName;
    t.text = t.raw = "_ERROR_";
  } else if (std::isalpha(static_cast<unsigned char>(what[0]))) {
    t.kind = kTokName;
    t.text = t.raw = what;
  } else {
    t.kind = kTokPunct;
    t.text = t.raw = what;
  }
  return t;
}

// Costs of the repairs: dropping punctuation is cheap, dropping a name or a
// number dearer, dropping a statement end dearer still; inserting closing
// punctuation is cheap, a keyword dearer, an operand (0 or a name) dearest.
int delete_cost(const Token& t) {
  if (is_p(t, ";")) return 3;
  if (t.kind == kTokEnd) return 1000;
  return t.kind == kTokPunct ? 1 : 2;
}
int insert_cost(const std::string& what) {
  if (what == ";" || what == ")" || what == "=" || what == "(") return 1;
  if (what == "0" || what == "name" || what == "label" || what == "statement") return 3;
  return 2;
}

// One stage of the lowering: a construct that is open.
struct Frame {
  enum K { Group, Loop, Select, IfThen, ElsePending, ElseBody, WhenBody } k;
  int l1 = -1, l2 = -1, l3 = -1;   // labels
  int index = -1, by = -1;          // loop index symbol, step temporary
  std::shared_ptr<Ex> until_expr = nullptr;  // UNTIL condition, computed at the END
  int stmt = 0;                     // the DO statement
  int select_tmp = -1;              // SELECT value temporary (-1: no expression)
  int line = 0;
};

// A FUNCTION or SUBROUTINE of the program: its parameters and statements,
// expanded in place wherever it is called.
struct Routine {
  bool function = true;
  std::string name;
  std::vector<std::string> params;   // upper case
  std::vector<bool> param_char;
  bool result_char = false;
  int result_length = 0;
  std::vector<std::string> outargs;  // upper case (SUBROUTINE)
  std::vector<St> body;
  int line = 0;
};
using Routines = std::map<std::string, Routine>;

// The names of one expansion of a routine: its parameters and local
// variables are hidden symbols of their own.
struct Scope {
  const Routine* routine = nullptr;
  std::map<std::string, int> names;       // upper-case name -> symbol
  std::map<std::string, int> arrays;      // upper-case name -> array
  std::vector<int> locals;                // symbols made for local variables
  int result = -1;                        // FUNCTION: the value's symbol
  int end_label = -1;
};

constexpr int kMaxExpansion = 16;         // routines called within routines
// A routine is copied in at each call, so calls within routines multiply
// the program: no call is copied in once the program holds this many
// statement items (about 150 MB of compiler tables), whatever the depth.
constexpr size_t kMaxExpandedItems = 200'000;

// Character functions the lowering knows: name, argument counts, and
// whether the value is character.
struct CharFnInfo {
  const char* name;
  int min_args, max_args;
  CharFn fn;
  bool text;                              // character value (else numeric)
};
const CharFnInfo kCharFns[] = {
    {"TRIM", 1, 1, kCfTrim, true},
    {"LEFT", 1, 1, kCfLeft, true},        {"RIGHT", 1, 1, kCfRight, true},
    {"STRIP", 1, 1, kCfStrip, true},      {"UPCASE", 1, 1, kCfUpcase, true},
    {"LOWCASE", 1, 1, kCfLowcase, true},  {"COMPRESS", 1, 2, kCfCompress, true},
    {"SCAN", 2, 3, kCfScan, true},        {"LENGTH", 1, 1, kSfLength, false},
    {"INDEX", 2, 2, kSfIndex, false},     {"VERIFY", 2, 2, kSfVerify, false},
};

const CharFnInfo* find_char_fn(const std::string& name) {
  for (const CharFnInfo& f : kCharFns)
    if (name == f.name) return &f;
  return nullptr;
}

// Reads a format written as an argument: BESTw., w., w.d, Fw.d, $w., $CHARw.
bool parse_format_text(std::string t, CmpFormat* f) {
  for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (t.empty() || t.back() != '.') {
    if (t.find('.') == std::string::npos) return false;
  }
  CmpFormat out;
  size_t i = 0;
  if (t[0] == '$') {
    out.kind = '$';
    i = 1;
    if (t.compare(1, 4, "CHAR") == 0) i = 5;
  } else if (t.compare(0, 4, "BEST") == 0) {
    out.kind = 'B';
    i = 4;
  } else if (t[0] == 'F') {
    out.kind = 'F';
    i = 1;
  } else {
    out.kind = 'F';
  }
  size_t j = i;
  while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) ++j;
  const std::string w = t.substr(i, j - i);
  if (j >= t.size() || t[j] != '.') return false;
  const std::string d = t.substr(j + 1);
  for (char ch : d)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  out.width = w.empty() ? (out.kind == '$' ? 0 : 12) : std::stoi(w);
  out.decimals = d.empty() ? 0 : std::stoi(d);
  if (out.kind == 'B' && !d.empty()) return false;
  if (out.kind == '$' && !d.empty()) return false;
  if (out.width > 32767 || (out.kind != '$' && (out.width < 1 || out.width > 32))) return false;
  if (out.kind == 'F' && out.decimals >= out.width && out.width > 1) return false;
  if (out.kind == 'F' && w.empty()) return false;
  *f = out;
  return true;
}

class Lowering {
 public:
  Lowering(Compiler& c, const Routines* routines, Scope* scope = nullptr,
           std::vector<std::string> expanding = {})
      : c_(c), routines_(routines), scope_(scope), expanding_(std::move(expanding)) {}

  void statement(const St& st) {
    if (st.kw != "ELSE") resolve_pending();
    if (!st.label.empty()) {
      emit_label(label_id(st.label, true, st.line));
    }
    if (st.kw == ";") {
      complete();
      return;
    }
    stmt_ = c_.add_stmt(st.line, st.col, st.text);
    const std::string& kw = st.kw;
    if (kw == "=") {
      assign(st.target, lower(st.expr));
      complete();
    } else if (kw == "+") {
      int s = target_symbol(st.target, 'n', 8);
      if (s >= 0) {
        if (c_.is_char(s)) {
          error(36, st.target.raw.empty() ? st.target.s : st.target.raw, st.line);
        } else {
          c_.retained()[s] = true;
          Item it{ItemKind::Assign, stmt_, s, c_.mk(Op::AddM, c_.sym_node(s), num(lower(st.expr), st.expr))};
          c_.items().push_back(it);
        }
      }
      complete();
    } else if (kw == "IF") {
      Frame f{Frame::IfThen};
      f.l1 = c_.new_label();
      f.l2 = c_.new_label();
      emit({ItemKind::JumpFalse, stmt_, f.l1, condition(st.expr)});
      frames_.push_back(f);
      statement(*st.sub);
    } else if (kw == "IFSUB") {
      const int ok = c_.new_label();
      emit({ItemKind::JumpTrue, stmt_, ok, condition(st.expr)});
      emit({ItemKind::Delete, stmt_});
      emit_label(ok);
      complete();
    } else if (kw == "ELSE") {
      if (frames_.empty() || frames_.back().k != Frame::ElsePending) {
        error(28, "ELSE", st.line, "IF-THEN");
        statement(*st.sub);
        return;
      }
      frames_.back().k = Frame::ElseBody;
      statement(*st.sub);
    } else if (kw == "DO") {
      do_statement(st);
    } else if (kw == "END") {
      end_statement(st);
    } else if (kw == "SELECT") {
      Frame f{Frame::Select};
      f.l1 = c_.new_label();  // end
      f.line = st.line;
      if (st.has_to) {
        const int v = lower(st.expr);
        f.select_tmp = c_.hidden_symbol();
        if (c_.type_of(v) == '$') c_.make_char(f.select_tmp, c_.text_length(v));
        emit({ItemKind::Assign, stmt_, f.select_tmp, v});
      }
      frames_.push_back(f);
    } else if (kw == "WHEN" || kw == "OTHERWISE") {
      if (frames_.empty() || frames_.back().k != Frame::Select) {
        error(28, kw, st.line, "SELECT");
        return;
      }
      Frame& sel = frames_.back();
      if (sel.l2 >= 0) emit_label(sel.l2);
      sel.l2 = -1;
      if (kw == "WHEN") {
        sel.l2 = c_.new_label();
        int cond = -1;
        for (const Ex& v : st.list) {
          const int value = lower(v);
          const int one = sel.select_tmp >= 0 ? compare("EQ", c_.sym_node(sel.select_tmp), value, v)
                                              : num(value, v);
          cond = cond < 0 ? one : bounded(c_.mk(Op::Or, cond, one));
        }
        emit({ItemKind::JumpFalse, stmt_, sel.l2, cond});
      }
      Frame w{Frame::WhenBody};
      w.l1 = sel.l1;
      frames_.push_back(w);
      statement(*st.sub);
    } else if (kw == "LINK" || kw == "GOTO") {
      emit({kw == "LINK" ? ItemKind::Link : ItemKind::Jump, stmt_,
            label_id(st.words[0].text, false, st.line)});
      complete();
    } else if (kw == "RETURN" && scope_ != nullptr) {
      // The end of a FUNCTION or SUBROUTINE, with its value.
      if (st.has_by) {
        if (scope_->result < 0) {
          error(39, scope_->routine->name, st.line);
        } else {
          const int v = lower(st.expr);
          emit({ItemKind::Assign, stmt_, scope_->result,
                c_.is_char(scope_->result) ? chr(v, st.expr) : num(v, st.expr)});
        }
      }
      emit({ItemKind::Jump, stmt_, scope_->end_label});
      complete();
    } else if (kw == "RETURN" && st.has_by) {
      error(39, "", st.line);
      complete();
    } else if (kw == "RETURN" || kw == "STOP" || kw == "ABORT" || kw == "DELETE") {
      emit({kw == "RETURN" ? ItemKind::Return : kw == "STOP" ? ItemKind::Stop
            : kw == "ABORT" ? ItemKind::Abort : ItemKind::Delete, stmt_});
      complete();
    } else if (kw == "RUN") {
      complete();
    } else if (kw == "ARRAY") {
      array_statement(st);
      complete();
    } else if (kw == "RETAIN") {
      retain_statement(st);
      complete();
    } else if (kw == "LENGTH") {
      length_statement(st);
      complete();
    } else if (kw == "LABEL") {
      label_statement(st);
      complete();  // no effect on the computation
    } else if (kw == "FORMAT") {
      format_statement(st);
      complete();
    } else if (kw == "ATTRIB") {
      attrib_statement(st);
      complete();
    } else if (kw == "DROP" || kw == "KEEP") {
      // The variables kept act on a data set written from the program's
      // variables; a procedure's program writes none.
      complete();
    } else if (kw == "PUT") {
      put_statement(st);
      complete();
    } else if (kw == "FILE") {
      file_statement(st);
      complete();
    } else if (kw == "INPUT" && c_.input_statement && scope_ == nullptr) {
      // The caller reads the INPUT statement's variables when it is reached.
      const int which = c_.input_statement(st.line, st.col);
      if (which < 0) {
        ++c_.errors_ref();
      } else {
        Item it{ItemKind::Input, stmt_};
        it.put = which;
        emit(it);
      }
      complete();
    } else if (kw == "CALL") {
      call_statement(st);
      complete();
    } else if (kw == "OUTARGS") {
      if (scope_ == nullptr || scope_->routine->function) error(28, "OUTARGS", st.line, "SUBROUTINE");
      complete();
    } else if (kw == "FUNCTION" || kw == "SUBROUTINE" || kw == "ENDSUB") {
      // Definitions were taken out before the lowering: one here is inside
      // another, or an ENDSUB without its start.
      error(kw == "ENDSUB" ? 28 : 37, kw, st.line, "FUNCTION or SUBROUTINE");
      complete();
    } else {
      // STRUCT, POINTER and EXTERNC serve calls of external routines, which
      // programs may not make; other words are no statements.
      error(4, kw, st.line);
      complete();
    }
  }

  void finish(int last_line) {
    resolve_pending();
    for (const Frame& f : frames_) {
      if (f.k == Frame::Group || f.k == Frame::Loop || f.k == Frame::Select) {
        error(8, "", last_line);
        break;
      }
    }
    frames_.clear();
    for (const auto& [name, id] : labels_) {
      if (!defined_[id]) error(5, name, last_line);
    }
  }

 private:
  void error(int number, const std::string& a, int line, const std::string& b = "") {
    if (number == 28)
      c_.diag(number, line, 0, a, std::to_string(line), b);  // "%1s at line %2d has no matching %3s"
    else
      c_.diag(number, line, 0, a, b);
    ++c_.errors_ref();
  }
  void emit(Item it) { c_.items().push_back(it); }
  void emit_label(int l) { c_.items().push_back({ItemKind::Label, stmt_, l}); }

  int label_id(const std::string& name, bool define, int line) {
    auto [it, fresh] = labels_.try_emplace(name, 0);
    if (fresh) {
      it->second = c_.new_label();
      defined_.resize(it->second + 1, false);
    }
    if (define) {
      if (defined_[it->second]) error(6, name, line);
      defined_[it->second] = true;
    }
    return it->second;
  }

  // A statement has ended at the current level: close the IF-THEN, ELSE and
  // WHEN bodies it ends.
  void complete() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.k == Frame::IfThen) {
        emit({ItemKind::Jump, stmt_, f.l2});
        emit_label(f.l1);
        f.k = Frame::ElsePending;
        return;
      }
      if (f.k == Frame::ElseBody) {
        emit_label(f.l2);
        frames_.pop_back();
        continue;
      }
      if (f.k == Frame::WhenBody) {
        emit({ItemKind::Jump, stmt_, f.l1});
        frames_.pop_back();
        return;
      }
      return;
    }
  }

  // The statement after an IF-THEN is not ELSE: the IF has ended.
  void resolve_pending() {
    while (!frames_.empty() && frames_.back().k == Frame::ElsePending) {
      emit_label(frames_.back().l2);
      frames_.pop_back();
      complete();
    }
  }

  void do_statement(const St& st) {
    Frame f{Frame::Group};
    f.line = st.line;
    if (!st.has_to && !st.has_while && !st.has_until) {
      frames_.push_back(f);
      return;
    }
    f.k = Frame::Loop;
    f.l1 = c_.new_label();  // top
    f.l2 = c_.new_label();  // exit
    if (st.has_to) {
      Ex index;
      index.k = Ex::Name;
      index.s = upper_of(st.index_name);
      index.raw = st.index_name;
      index.line = st.line;
      f.index = target_symbol(index, 'n', 8);
      if (f.index < 0) return;
      if (c_.is_char(f.index)) {
        error(36, st.index_name, st.line);
        return;
      }
      const int to_tmp = c_.hidden_symbol();
      emit({ItemKind::Assign, stmt_, f.index, num(lower(st.from), st.from)});
      emit({ItemKind::Assign, stmt_, to_tmp, num(lower(st.to), st.to)});
      int by = st.has_by ? num(lower(st.by), st.by) : c_.konst(1);
      if (c_.node(by).op != Op::Const) {
        const int by_tmp = c_.hidden_symbol();
        emit({ItemKind::Assign, stmt_, by_tmp, by});
        by = c_.sym_node(by_tmp);
      }
      f.by = by;
      emit_label(f.l1);
      const int i = c_.sym_node(f.index);
      const int end = c_.sym_node(to_tmp);
      int done;
      const Node& bn = c_.node(by);
      if (bn.op == Op::Const) {
        done = bn.value >= 0 ? c_.mk(Op::Gt, i, end) : c_.mk(Op::Lt, i, end);
      } else {
        const int zero = c_.konst(0);
        done = c_.mk(Op::Or, c_.mk(Op::And, c_.mk(Op::Ge, by, zero), c_.mk(Op::Gt, i, end)),
                     c_.mk(Op::And, c_.mk(Op::Lt, by, zero), c_.mk(Op::Lt, i, end)));
      }
      emit({ItemKind::JumpTrue, stmt_, f.l2, done});
    } else {
      emit_label(f.l1);
    }
    if (st.has_while) emit({ItemKind::JumpFalse, stmt_, f.l2, condition(st.whil)});
    // The UNTIL condition is computed at the END (where its pieces go).
    if (st.has_until) f.until_expr = std::make_shared<Ex>(st.until);
    f.stmt = stmt_;
    frames_.push_back(f);
  }

  void end_statement(const St& st) {
    if (frames_.empty() || (frames_.back().k != Frame::Group && frames_.back().k != Frame::Loop &&
                            frames_.back().k != Frame::Select)) {
      c_.diag(9, st.line, 0, std::to_string(st.line));
      ++c_.errors_ref();
      return;
    }
    Frame f = frames_.back();
    frames_.pop_back();
    if (f.k == Frame::Loop) {
      if (f.until_expr) {
        const int end_stmt = stmt_;
        stmt_ = f.stmt;
        const int until = condition(*f.until_expr);
        emit({ItemKind::JumpTrue, stmt_, f.l2, until});
        stmt_ = end_stmt;
      }
      if (f.index >= 0)
        emit({ItemKind::Assign, stmt_, f.index, c_.mk(Op::Add, c_.sym_node(f.index), f.by)});
      emit({ItemKind::Jump, stmt_, f.l1});
      emit_label(f.l2);
    } else if (f.k == Frame::Select) {
      if (f.l2 >= 0) emit_label(f.l2);
      emit_label(f.l1);
    }
    complete();
  }

  static std::string upper_of(const std::string& s) {
    std::string r = s;
    for (char& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return r;
  }

  // ---- names ----------------------------------------------------------------

  // The symbol a name stands for; how as in Compiler::symbol_of. Inside a
  // routine every name is the routine's own.
  int resolve(const std::string& raw, char how, int length) {
    if (scope_ == nullptr) return c_.symbol_of(raw, how, length);
    const std::string key = upper_of(raw);
    auto it = scope_->names.find(key);
    if (it != scope_->names.end()) return it->second;
    const int s = c_.hidden_symbol();
    if (how == '$') c_.make_char(s, length);
    scope_->names.emplace(key, s);
    scope_->locals.push_back(s);
    return s;
  }

  // Names of a variable list: A B C, X1-X5, and _NUMERIC_, _CHARACTER_
  // and _ALL_ for the variables of that type known so far.
  std::vector<std::string> name_list(const std::vector<Token>& w, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i) {
      if (w[i].kind != kTokName) continue;
      if (const char type = list_type(w[i].text); type != 0) {
        for (const CmpSymbol* v : c_.variables_of_type(type)) out.emplace_back(v->name, static_cast<size_t>(v->name_len));
        continue;
      }
      if (i + 2 < to && is_p(w[i + 1], "-") && w[i + 2].kind == kTokName) {
        auto split = [](const std::string& s, std::string* stem, long* n) {
          size_t k = s.size();
          while (k > 0 && std::isdigit(static_cast<unsigned char>(s[k - 1]))) --k;
          if (k == s.size() || k == 0 || s.size() - k > 9) return false;
          *stem = s.substr(0, k);
          *n = std::stol(s.substr(k));
          return true;
        };
        std::string s1, s2;
        long n1 = 0, n2 = 0;
        if (split(w[i].raw, &s1, &n1) && split(w[i + 2].raw, &s2, &n2) && s1 == s2 &&
            n1 <= n2 && n2 - n1 < 100000) {
          for (long k = n1; k <= n2; ++k) out.push_back(s1 + std::to_string(k));
          i += 2;
          continue;
        }
      }
      out.push_back(w[i].raw);
    }
    return out;
  }

  // The type a variable-list word stands for: 'n' _NUMERIC_, '$'
  // _CHARACTER_, '*' _ALL_; 0 for any other word.
  static char list_type(const std::string& upper) {
    return upper == "_NUMERIC_" ? 'n' : upper == "_CHARACTER_" ? '$' : upper == "_ALL_" ? '*' : 0;
  }

  // ARRAY name[n] [$] [length] elements (initial values);
  void array_statement(const St& st) {
    const auto& w = st.words;
    if (w.empty() || w[0].kind != kTokName) {
      error(29, "?", st.line);
      return;
    }
    Array a;
    a.name = w[0].text;
    size_t i = 1;
    long n = -1;
    if (i < w.size() && (is_p(w[i], "[") || is_p(w[i], "{") || is_p(w[i], "("))) {
      ++i;
      // An integer bound, with its sign (lower bounds may be negative).
      auto bound = [&](size_t at, long* v) -> size_t {
        const bool minus = at < w.size() && is_p(w[at], "-");
        if (minus) ++at;
        if (at >= w.size() || w[at].kind != kTokInt) return 0;
        *v = minus ? -static_cast<long>(w[at].number) : static_cast<long>(w[at].number);
        return minus ? 2 : 1;
      };
      long first = 0, last = 0;
      bool given = false;  // a count of elements or bounds (not *)
      if (i < w.size() && is_p(w[i], "*")) {
        ++i;
      } else if (const size_t used = bound(i, &first); used > 0) {
        n = first;
        given = true;
        i += used;
        if (i < w.size() && is_p(w[i], ":")) {
          if (const size_t used2 = bound(i + 1, &last); used2 > 0) {
            a.lower = static_cast<int>(first);
            n = last - first + 1;
            i += 1 + used2;
          }
        }
      }
      if (i < w.size() && (is_p(w[i], "]") || is_p(w[i], "}") || is_p(w[i], ")"))) ++i;
      else n = -2;
      // A count below 1, or bounds in the wrong order, names no element.
      if (n != -2 && given && n < 1) n = -2;
    }
    int length = 8;
    if (i < w.size() && is_p(w[i], "$")) {
      a.character = true;
      ++i;
      if (i < w.size() && w[i].kind == kTokInt) {
        length = static_cast<int>(w[i].number);
        ++i;
        if (length < 1 || length > 32767) {
          error(29, a.name, st.line);
          return;
        }
      }
    }
    // Initial values in parentheses at the end.
    size_t vars_end = w.size();
    std::vector<Token> init;
    for (size_t k = i; k < w.size(); ++k) {
      if (is_p(w[k], "(")) {
        vars_end = k;
        for (size_t m = k + 1; m < w.size() && !is_p(w[m], ")"); ++m) {
          if (w[m].kind == kTokInt || w[m].kind == kTokNumber || w[m].kind == kTokString ||
              w[m].kind == kTokMissing) {
            Token t = w[m];
            if (m > 0 && is_p(w[m - 1], "-")) t.number = -t.number;
            init.push_back(t);
          }
        }
        break;
      }
    }
    std::vector<std::string> names;
    bool temporary = false;
    if (i < vars_end && is_kw(w[i], "_TEMPORARY_")) {
      temporary = true;
    } else {
      names = name_list(w, i, vars_end);
    }
    if (n == -2 || (n < 0 && names.empty()) || n > 1000000) {
      error(29, a.name, st.line);
      return;
    }
    if (n < 0) n = static_cast<long>(names.size());
    // Elements that are character variables already make a character
    // array without "$".
    if (!a.character && !names.empty() && scope_ == nullptr) {
      const int first = c_.sym_index(names.front(), false);
      if (first >= 0 && c_.typed(first) && c_.is_char(first)) a.character = true;
    }
    // Elements named after the array keep the case its name was written in.
    if (names.empty() && !temporary)
      for (long k = 1; k <= n; ++k) names.push_back(w[0].raw + std::to_string(k));
    if (!temporary && static_cast<long>(names.size()) != n) {
      error(29, a.name, st.line);
      return;
    }
    for (long k = 0; k < n; ++k) {
      int s;
      if (temporary) {
        s = c_.hidden_symbol();
        if (a.character) c_.make_char(s, length);
      } else {
        s = resolve(names[static_cast<size_t>(k)], a.character ? '$' : 'n', length);
      }
      if (c_.is_char(s) != a.character) {
        error(37, names.empty() ? a.name : names[static_cast<size_t>(k)], st.line);
        return;
      }
      a.elems.push_back(s);
      if (k < static_cast<long>(init.size())) {
        set_initial(s, init[static_cast<size_t>(k)], st.line);
        c_.retained()[s] = true;
      } else if (temporary) {
        c_.retained()[s] = true;
      }
    }
    if (find_array(a.name) >= 0) {
      c_.diag(52, st.line, 0, w[0].raw);
      ++c_.errors_ref();
      return;
    }
    if (scope_ != nullptr) {
      const std::string unique = "#" + a.name + "#" + std::to_string(c_.arrays().size());
      scope_->arrays[a.name] = static_cast<int>(c_.arrays().size());
      a.name = unique;
    }
    c_.arrays().push_back(std::move(a));
  }

  // The value a RETAIN or ARRAY statement gives a variable before the first run.
  void set_initial(int s, const Token& t, int line) {
    CmpSymbol* sym = c_.symbol(s);
    sym->flags |= kCmpInitial;
    if (t.kind == kTokString) {
      if (!c_.is_char(s)) {
        error(37, std::string(sym->name, static_cast<size_t>(sym->name_len)), line);
        return;
      }
      char* text = reinterpret_cast<char*>(sym->value);
      const size_t n = std::min(t.text.size(), static_cast<size_t>(sym->length));
      std::memset(text, ' ', static_cast<size_t>(sym->length));
      std::memcpy(text, t.text.data(), n);
      return;
    }
    if (c_.is_char(s)) {
      error(37, std::string(sym->name, static_cast<size_t>(sym->name_len)), line);
      return;
    }
    *sym->value = t.kind == kTokMissing ? qor_missing_for(t.number) : t.number;
  }

  // LABEL name [=] 'text' ...: the variables' labels (at most 256
  // characters), for the procedures that write them to data sets.
  void label_statement(const St& st) {
    const auto& w = st.words;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i].kind != kTokName) continue;
      size_t j = i + 1;
      if (j < w.size() && is_p(w[j], "=")) ++j;
      if (j >= w.size() || w[j].kind != kTokString) continue;
      const int s = scope_ != nullptr ? resolve(w[i].raw, 'r', 8) : c_.sym_index(w[i].raw, true);
      c_.set_label(s, w[j].text.substr(0, 256));
      i = j;
    }
  }

  void retain_statement(const St& st) {
    const auto& w = st.words;
    std::vector<std::string> pending;
    auto decide = [&](char how, int length) {
      std::vector<int> out;
      for (const std::string& name : pending) out.push_back(resolve(name, how, length));
      return out;
    };
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i].kind == kTokName) {
        pending.push_back(w[i].raw);
      } else if (w[i].kind == kTokString) {
        const int len = std::max<int>(1, static_cast<int>(w[i].text.size()));
        for (int s : decide('$', len)) {
          c_.retained()[s] = true;
          set_initial(s, w[i], st.line);
        }
        pending.clear();
      } else if (w[i].kind == kTokInt || w[i].kind == kTokNumber || w[i].kind == kTokMissing) {
        Token t = w[i];
        if (i > 0 && is_p(w[i - 1], "-")) t.number = -t.number;
        for (int s : decide('n', 8)) {
          c_.retained()[s] = true;
          set_initial(s, t, st.line);
        }
        pending.clear();
      }
    }
    // Without a value the type is left to the variable's other uses.
    for (const std::string& name : pending) {
      const int s = scope_ != nullptr ? resolve(name, 'r', 8) : c_.sym_index(name, true);
      c_.retained()[s] = true;
    }
  }

  // LENGTH names [$] length ...: the type and length of variables not yet
  // used.
  void length_statement(const St& st) {
    const auto& w = st.words;
    std::vector<std::string> pending;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i].kind == kTokName) {
        pending.push_back(w[i].raw);
        continue;
      }
      bool character = false;
      if (is_p(w[i], "$")) {
        character = true;
        ++i;
      }
      int length = 8;
      if (i < w.size() && w[i].kind == kTokInt) length = static_cast<int>(w[i].number);
      set_length(pending, character, length, st.line, "LENGTH");
      pending.clear();
    }
  }

  // Gives the variables their type and length (LENGTH, ATTRIB LENGTH=).
  void set_length(const std::vector<std::string>& names, bool character, int length, int line, const char* what) {
    if (length < 1 || length > 32767) {
      error(29, names.empty() ? what : names.back(), line);
      return;
    }
    for (const std::string& name : names) {
      const int known = scope_ != nullptr ? -1 : c_.sym_index(name, false);
      if (known >= 0 && c_.typed(known)) {
        if (c_.is_char(known) && character && c_.symbol(known)->var_number == 0 &&
            (!c_.data_type || c_.data_type(name, nullptr) == 0)) {
          c_.make_char(known, length);
        } else if (c_.is_char(known) != character) {
          error(37, name, line);
        }
        continue;
      }
      resolve(name, character ? '$' : 'n', length);
    }
  }

  // The format written at w[*i]: a format word (BEST12., F8.2, $CHAR10.),
  // w.d, or "$" and w.; *i is left on its last token.
  static bool format_at(const std::vector<Token>& w, size_t* i, CmpFormat* f) {
    std::string text = w[*i].raw;
    if (is_p(w[*i], "$") && *i + 1 < w.size()) text = "$" + w[++*i].raw;
    return parse_format_text(text, f);
  }

  // The variables PUT writes in a format: the first reference of a name
  // makes a character variable of a character format.
  void give_format(const std::vector<std::string>& names, const CmpFormat& f) {
    const int k = c_.format(f);
    for (const std::string& name : names) {
      const int known = scope_ != nullptr ? -1 : c_.sym_index(name, false);
      const int s = known >= 0 ? known : resolve(name, f.kind == '$' ? '$' : 'r', f.kind == '$' && f.width > 0 ? f.width : 8);
      c_.set_put_format(s, k);
    }
  }

  // FORMAT variables format [variables format ...];
  void format_statement(const St& st) {
    const auto& w = st.words;
    size_t first = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i].kind == kTokName || is_p(w[i], "-")) continue;
      const size_t names_end = i;
      CmpFormat f;
      if (!format_at(w, &i, &f)) {
        error(48, w[i].raw, st.line, "FORMAT");
      } else {
        give_format(name_list(w, first, names_end), f);
      }
      first = i + 1;
    }
  }

  // ATTRIB variables attribute=value ... [variables attribute=value ...];
  // LENGTH=, FORMAT= and LABEL= act as the LENGTH, FORMAT and LABEL
  // statements; INFORMAT= concerns data sets only.
  void attrib_statement(const St& st) {
    const auto& w = st.words;
    std::vector<std::string> names;
    bool in_attributes = false;
    size_t first = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      const bool attribute = w[i].kind == kTokName && i + 1 < w.size() && is_p(w[i + 1], "=");
      if (!attribute) {
        if (in_attributes) {
          in_attributes = false;
          first = i;
        }
        continue;
      }
      if (!in_attributes) {
        names = name_list(w, first, i);
        in_attributes = true;
      }
      const std::string key = w[i].text;
      i += 2;
      if (i >= w.size()) {
        error(48, key, st.line, "ATTRIB");
        break;
      }
      if (key == "LENGTH") {
        const bool character = is_p(w[i], "$");
        if (character && i + 1 < w.size()) ++i;
        if (w[i].kind != kTokInt) {
          error(48, w[i].raw, st.line, "ATTRIB");
          continue;
        }
        set_length(names, character, static_cast<int>(w[i].number), st.line, "ATTRIB");
      } else if (key == "FORMAT" || key == "INFORMAT") {
        CmpFormat f;
        if (!format_at(w, &i, &f)) error(48, w[i].raw, st.line, "ATTRIB");
        else if (key == "FORMAT") give_format(names, f);
      } else if (key == "LABEL") {
        if (w[i].kind != kTokString) {
          error(48, w[i].raw, st.line, "ATTRIB");
          continue;
        }
        for (const std::string& name : names) {
          const int known = scope_ != nullptr ? -1 : c_.sym_index(name, false);
          c_.set_label(known >= 0 ? known : resolve(name, 'r', 8), w[i].text.substr(0, 256));
        }
      } else {
        error(48, key, st.line, "ATTRIB");
      }
    }
  }

  // PUT items: quoted texts, variables (name= for the named form) with
  // an optional format after them, _ALL_, _NUMERIC_ and _CHARACTER_, the
  // pointer controls @n and +n, and / for a new line. A format must suit
  // the variable's type; anything else is refused.
  void put_statement(const St& st) {
    std::vector<PutPart> parts;
    const auto& w = st.words;
    auto refuse = [&](const Token& at) {
      c_.diag(53, at.line, at.column, at.raw.empty() ? at.text : at.raw, std::to_string(at.line),
              std::to_string(at.column));
      ++c_.errors_ref();
    };
    for (size_t i = 0; i < w.size(); ++i) {
      PutPart p;
      if (w[i].kind == kTokString) {
        p.kind = PutPart::kText;
        p.text = w[i].text;
      } else if (is_p(w[i], "/")) {
        p.kind = PutPart::kNewline;
      } else if (is_p(w[i], "@") || is_p(w[i], "+")) {
        // @n and +n: an integer after them (+n may be negative).
        const bool minus = is_p(w[i], "+") && i + 2 < w.size() && is_p(w[i + 1], "-");
        const size_t at = i + (minus ? 2 : 1);
        if (at >= w.size() || w[at].kind != kTokInt || w[at].number > 32767) {
          refuse(w[i]);
          return;
        }
        p.kind = is_p(w[i], "@") ? PutPart::kAt : PutPart::kPlus;
        p.count = static_cast<int>(w[at].number) * (minus ? -1 : 1);
        i = at;
      } else if (w[i].kind == kTokName && list_type(w[i].text) != 0 &&
                 !(i + 1 < w.size() && is_p(w[i + 1], "="))) {
        const char type = list_type(w[i].text);
        p.kind = type == '*' ? PutPart::kAll : type == 'n' ? PutPart::kNumeric : PutPart::kCharacter;
      } else if (w[i].kind == kTokName || w[i].kind == kTokCompound) {
        const Token& name = w[i];
        p.text = name.raw;
        p.kind = PutPart::kValue;
        if (i + 1 < w.size() && is_p(w[i + 1], "=")) {
          p.kind = PutPart::kNamed;
          ++i;
        }
        // A format after the name writes the value in the format's width.
        CmpFormat f;
        bool formatted = false;
        size_t at = i + 1;
        const size_t format_from = at;
        if (at < w.size() && (w[at].kind == kTokFormat || w[at].kind == kTokNumber || is_p(w[at], "$"))) {
          if (!format_at(w, &at, &f)) {
            error(48, w[at].raw, st.line, "PUT");
            return;
          }
          formatted = true;
        }
        // A variable first named here with a character format is character.
        const int known = scope_ != nullptr ? -1 : c_.sym_index(name.raw, false);
        const bool text = formatted && f.kind == '$' && (known < 0 || !c_.typed(known));
        p.sym = resolve(name.raw, text ? '$' : 'r', text && f.width > 0 ? f.width : 8);
        c_.symbol(p.sym)->flags |= kCmpRead;
        if (formatted) {
          if ((f.kind == '$') != c_.is_char(p.sym)) {
            std::string shown;
            for (size_t k = format_from; k <= at; ++k) shown += w[k].raw;
            c_.diag(50, name.line, name.column, shown, c_.is_char(p.sym) ? "character" : "numeric", name.raw);
            ++c_.errors_ref();
            return;
          }
          p.format = c_.format(f);
          i = at;
        }
      } else {
        refuse(w[i]);
        return;
      }
      parts.push_back(std::move(p));
    }
    c_.puts().push_back(std::move(parts));
    Item it{ItemKind::Put, stmt_};
    it.put = static_cast<int>(c_.puts().size()) - 1;
    emit(it);
  }

  void file_statement(const St& st) {
    const auto& w = st.words;
    if (w.empty()) {
      error(4, "FILE", st.line);
      return;
    }
    std::string target;
    // Where PUT writes: 0 the log, 1 the listing, 2 a file replaced at the
    // step's first write to it, 3 a file added to (MOD).
    uint8_t mode = 2;
    for (size_t k = 1; k < w.size(); ++k) {
      if (w[0].kind == kTokString && w[k].kind == kTokName && w[k].text == "MOD") {
        mode = 3;
        continue;
      }
      error(48, w[k].raw, st.line, "FILE");
      return;
    }
    if (w[0].kind == kTokName && (w[0].text == "LOG" || w[0].text == "PRINT")) {
      target = "";
      mode = w[0].text == "LOG" ? 0 : 1;
    } else if (w[0].kind == kTokString) {
      namespace fs = std::filesystem;
      std::error_code ec;
      const fs::path work = fs::weakly_canonical(c_.work_dir, ec);
      fs::path p = fs::path(w[0].text);
      if (p.is_relative()) p = c_.work_dir / p;
      const fs::path full = fs::weakly_canonical(p, ec);
      const auto rel = full.lexically_relative(work);
      if (ec || rel.empty() || *rel.begin() == ".." || rel == ".") {
        error(10, w[0].text, st.line);
        return;
      }
      if (rel == rel.filename() && is_dataset_file_name(rel.string())) {
        error(33, w[0].text, st.line);
        return;
      }
      target = full.string();
    } else {
      error(10, w[0].raw, st.line);
      return;
    }
    c_.texts().push_back(target);
    Item it{ItemKind::File, stmt_};
    it.put = static_cast<int>(c_.texts().size()) - 1;
    it.target = mode;
    emit(it);
  }

  // CALL MISSING(variables) or CALL subroutine(arguments).
  void call_statement(const St& st) {
    const Ex& t = st.target;
    if (t.s == "MISSING") {
      for (const Ex& a : t.kids) {
        if (a.k == Ex::Name && find_array(a.s) < 0) {
          const int s = resolve(a.raw.empty() ? a.s : a.raw, 'r', 8);
          emit({ItemKind::Assign, stmt_, s, c_.is_char(s) ? c_.text_const("") : c_.konst(qor_missing_for('.'))});
        } else if (a.k == Ex::Index && find_array(a.s) >= 0) {
          const int arr = find_array(a.s);
          assign(a, c_.arrays()[static_cast<size_t>(arr)].character ? c_.text_const("")
                                                                  : c_.konst(qor_missing_for('.')));
        } else {
          error(7, a.s, a.line);
        }
      }
      return;
    }
    auto it = routines_ != nullptr ? routines_->find(t.s) : Routines::const_iterator{};
    if (routines_ == nullptr || it == routines_->end() || it->second.function) {
      c_.diag(40, t.line, t.col, t.raw.empty() ? t.s : t.raw);
      ++c_.errors_ref();
      return;
    }
    expand(it->second, t, nullptr);
  }

  // The symbol an assignment target names (-1 after an error).
  int target_symbol(const Ex& t, char how, int length) {
    if (t.k != Ex::Name) {
      error(7, t.s, t.line);
      return -1;
    }
    if (find_array(t.s) >= 0) {
      c_.diag(25, t.line, t.col, t.s);
      ++c_.errors_ref();
      return -1;
    }
    return resolve(t.raw.empty() ? t.s : t.raw, how, length);
  }

  int find_array(const std::string& name) {
    if (scope_ != nullptr) {
      auto it = scope_->arrays.find(name);
      return it == scope_->arrays.end() ? -1 : it->second;
    }
    auto& arrs = c_.arrays();
    for (size_t k = 0; k < arrs.size(); ++k)
      if (arrs[k].name == name && arrs[k].base_array < 0) return static_cast<int>(k);
    return -1;
  }

  // The element a constant subscript names, or -1 (a computed subscript,
  // or one outside the bounds, which the run reports).
  int constant_element(int array, int index) const {
    const Node& n = c_.node(index);
    if (n.op != Op::Const || std::isnan(n.value)) return -1;
    const Array& a = c_.arrays()[static_cast<size_t>(array)];
    const double k = n.value - a.lower;
    if (!(k >= 0 && k < static_cast<double>(a.elems.size()))) return -1;
    return a.elems[static_cast<size_t>(k)];
  }

  void assign(const Ex& target, int value) {
    if (target.k == Ex::Index) {
      const int a = find_array(target.s);
      if (a >= 0 && target.kids.size() == 1) {
        const bool text = c_.arrays()[static_cast<size_t>(a)].character;
        const int v = text ? chr(value, target) : num(value, target);
        const int index = num(lower(target.kids[0]), target.kids[0]);
        // An element named by a constant is assigned as by its name, so
        // that the flow analysis and the derivatives know which one it is.
        if (const int e = constant_element(a, index); e >= 0) {
          emit({ItemKind::Assign, stmt_, e, v});
          return;
        }
        Item it{ItemKind::ArrayStore, stmt_, a, v};
        it.index = index;
        emit(it);
        return;
      }
      if (a < 0 && target.s == "SUBSTR" && (target.kids.size() == 2 || target.kids.size() == 3)) {
        substr_store(target, value);
        return;
      }
      error(7, target.s, target.line);
      return;
    }
    const bool text = c_.type_of(value) == '$';
    const int s = target_symbol(target, text ? '$' : 'n', text ? c_.text_length(value) : 8);
    if (s < 0) return;
    emit({ItemKind::Assign, stmt_, s, c_.is_char(s) ? chr(value, target) : num(value, target)});
  }

  // SUBSTR(variable, position[, count]) = text: replaces characters of a
  // character variable.
  void substr_store(const Ex& target, int value) {
    const Ex& var = target.kids[0];
    if (var.k != Ex::Name || find_array(var.s) >= 0) {
      error(7, "SUBSTR", target.line);
      return;
    }
    const int s = resolve(var.raw.empty() ? var.s : var.raw, '$', 8);
    if (!c_.is_char(s)) {
      c_.diag(38, var.line, var.col, var.raw.empty() ? var.s : var.raw);
      ++c_.errors_ref();
      return;
    }
    Item it{ItemKind::SubstrStore, stmt_, s, chr(value, target)};
    it.index = num(lower(target.kids[1]), target.kids[1]);
    it.extra = target.kids.size() == 3 ? num(lower(target.kids[2]), target.kids[2]) : -1;
    emit(it);
  }

  // ---- expressions ----------------------------------------------------------

  // Conversions between texts and numbers, each place noted once.
  int num(int node, const Ex& at) {
    if (c_.type_of(node) == 'n') return node;
    note_conversion(34, at);
    CmpFormat f;
    f.kind = 'B';
    f.width = 32;
    return c_.mk_char(Op::CharNum, node, -1, -1, 0, c_.format(f));
  }
  int chr(int node, const Ex& at) {
    if (c_.type_of(node) == '$') return node;
    note_conversion(35, at);
    CmpFormat f;
    f.kind = 'B';
    f.width = 12;
    return c_.mk_char(Op::NumChar, node, -1, -1, 0, c_.format(f));
  }
  void note_conversion(int number, const Ex& at) {
    if (!noted_.insert({number, at.line, at.col}).second) return;
    c_.diag(number, at.line, at.col, std::to_string(at.line), std::to_string(at.col));
  }

  int condition(const Ex& e) { return num(lower(e), e); }

  // An expression deeper than kMaxDepth is computed into a hidden variable
  // first, so that no later pass recurses deeper than that.
  static constexpr int kMaxDepth = 200;
  int bounded(int node) {
    if (c_.node(node).depth <= kMaxDepth) return node;
    const int t = c_.hidden_symbol();
    if (c_.type_of(node) == '$') c_.make_char(t, c_.text_length(node));
    Item it{ItemKind::Assign, stmt_, t, node};
    it.spill = true;
    emit(it);
    return c_.sym_node(t);
  }

  int lower(const Ex& e) {
    switch (e.k) {
      case Ex::Num:
        return c_.konst(e.v);
      case Ex::Miss:
        return c_.konst(qor_missing_for(e.v));
      case Ex::Str: {
        // A character value holds at most 32767 bytes: a longer text is cut
        // (on a character boundary), with a note.
        constexpr size_t kLongest = 32767;
        if (e.s.size() <= kLongest) return c_.text_const(e.s);
        c_.diag(51, e.line, e.col, std::to_string(e.line), std::to_string(e.col), std::to_string(e.s.size()));
        return c_.text_const(e.s.substr(0, utf8_cut(e.s, kLongest)));
      }
      case Ex::Fmt:
        c_.diag(1, e.line, e.col, std::to_string(e.line), std::to_string(e.col),
                "a format is an argument of PUT and INPUT only: \"" + e.s + "\".");
        ++c_.errors_ref();
        return c_.konst(0);
      case Ex::Name: {
        if (find_array(e.s) >= 0) {
          c_.diag(25, e.line, e.col, e.s);
          ++c_.errors_ref();
          return c_.konst(0);
        }
        return c_.sym_node(resolve(e.raw.empty() ? e.s : e.raw, 'r', 8));
      }
      case Ex::Index: {
        const int a = find_array(e.s);
        if (a >= 0) {
          if (e.kids.size() != 1) {
            error(7, e.s, e.line);
            return c_.konst(0);
          }
          const int index = num(lower(e.kids[0]), e.kids[0]);
          if (const int el = constant_element(a, index); el >= 0) return c_.sym_node(el);
          return c_.elem(a, index);
        }
        return call(e);
      }
      case Ex::Un: {
        const int x = num(lower(e.kids[0]), e.kids[0]);
        if (e.s == "-") return c_.mk(Op::Neg, x);
        if (e.s == "+") return x;
        return c_.mk(Op::Not, x);
      }
      case Ex::Cond: {
        const int cnd = condition(e.kids[0]);
        const int a = lower(e.kids[1]), b = lower(e.kids[2]);
        if (c_.type_of(a) == '$' || c_.type_of(b) == '$')
          return c_.mk_char(Op::CSelect, cnd, chr(a, e.kids[1]), chr(b, e.kids[2]));
        return c_.mk(Op::Select, cnd, a, b);
      }
      case Ex::In: {
        const int x = lower(e.kids[0]);
        int cond = -1;
        for (size_t k = 1; k < e.kids.size(); ++k) {
          const int one = compare("EQ", x, lower(e.kids[k]), e.kids[k]);
          cond = cond < 0 ? one : bounded(c_.mk(Op::Or, cond, one));
        }
        return e.negated ? c_.mk(Op::Not, cond) : cond;
      }
      case Ex::Chain: {
        if (e.prio == 3) {
          // a < b < c: each comparison of neighbours, all of them true.
          int prev = lower(e.kids[0]);
          int cond = -1;
          for (size_t k = 1; k < e.kids.size(); ++k) {
            const int next = lower(e.kids[k]);
            const int one = compare(e.ops[k - 1], prev, next, e.kids[k]);
            cond = cond < 0 ? one : bounded(c_.mk(Op::And, cond, one));
            prev = next;
          }
          return cond;
        }
        // Left to right; a long chain is computed in pieces of bounded depth.
        int acc = lower(e.kids[0]);
        for (size_t k = 1; k < e.kids.size(); ++k)
          acc = bounded(binary_op(e.ops[k - 1], acc, lower(e.kids[k]), e.kids[k - 1], e.kids[k]));
        return acc;
      }
      case Ex::Bin:
        return binary_op(e.s, lower(e.kids[0]), lower(e.kids[1]), e.kids[0], e.kids[1]);
    }
    return c_.konst(0);
  }

  int binary_op(const std::string& name, int x, int y, const Ex& ax, const Ex& ay) {
    if (name == "||") return c_.mk_char(Op::Cat, chr(x, ax), chr(y, ay));
    if (name == "EQ" || name == "NE" || name == "LT" || name == "LE" || name == "GT" ||
        name == "GE" || (!name.empty() && name.back() == ':'))
      return compare(name, x, y, ay);
    // a >< b and a <> b choose by the comparisons' order, in which missing
    // values sort below every number: a missing operand is the smaller one
    // (unlike the MIN and MAX functions, which pass over missing values).
    // The derivative is the chosen operand's.
    if (name == "><" || name == "<>") {
      const int a = num(x, ax), b = num(y, ay);
      return c_.mk(Op::Select, c_.mk(name == "><" ? Op::Le : Op::Ge, a, b), a, b);
    }
    static const std::pair<const char*, Op> kOps[] = {
        {"+", Op::Add}, {"-", Op::Sub}, {"*", Op::Mul}, {"/", Op::Div}, {"**", Op::Pow},
        {"AND", Op::And}, {"OR", Op::Or}};
    for (const auto& [n, o] : kOps)
      if (name == n) return c_.mk(o, num(x, ax), num(y, ay));
    c_.diag(1, ax.line, ax.col, std::to_string(ax.line), std::to_string(ax.col),
            "the operator " + name + " is not known.");
    ++c_.errors_ref();
    return c_.konst(0);
  }

  // A comparison: of texts when both sides are texts, else of numbers.
  int compare(std::string name, int x, int y, const Ex& at) {
    bool truncated = false;
    if (!name.empty() && name.back() == ':') {
      truncated = true;
      name.pop_back();
    }
    static const std::pair<const char*, int> kKinds[] = {{"EQ", kCmpEq}, {"NE", kCmpNe}, {"LT", kCmpLt},
                                                         {"LE", kCmpLe}, {"GT", kCmpGt}, {"GE", kCmpGe}};
    int kind = kCmpEq;
    for (const auto& [n, k] : kKinds)
      if (name == n) kind = k;
    if (c_.type_of(x) == '$' && c_.type_of(y) == '$')
      return c_.mk_char(Op::SCmp, x, y, -1, static_cast<uint8_t>(kind | (truncated ? kCmpTruncated : 0)));
    static const Op kOps[] = {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge};
    return c_.mk(kOps[kind], num(x, at), num(y, at));
  }

  int call(const Ex& e) {
    const std::string& name = e.s;
    auto wrong_count = [&](int want) {
      c_.diag(3, e.line, e.col, name, std::to_string(want));
      ++c_.errors_ref();
      return c_.konst(0);
    };
    // Aggregates of any number of arguments.
    if (name == "MIN" || name == "MAX" || name == "SUM" || name == "MEAN" || name == "N" ||
        name == "NMISS") {
      if (e.kids.empty()) return wrong_count(1);
      std::vector<int> args;
      for (const Ex& k : e.kids) args.push_back(num(lower(k), k));
      if (name == "MIN" || name == "MAX" || name == "SUM") {
        const Op op = name == "MIN" ? Op::MinM : name == "MAX" ? Op::MaxM : Op::AddM;
        int r = args[0];
        if (name == "SUM" && args.size() == 1) r = c_.mk(Op::AddM, r, c_.konst(qor_missing_for('.')));
        for (size_t k = 1; k < args.size(); ++k) r = bounded(c_.mk(op, r, args[k]));
        if (name != "SUM" || args.size() == 1) return r;
        // A sum whose running total leaves the range of doubles may end
        // within it: the terms are then divided by a power of two at least
        // their count (exactly), added and multiplied back.
        double scale = 1;
        while (scale < static_cast<double>(args.size())) scale *= 2;
        int scaled = -1;
        for (int a : args) {
          const int part = c_.mk(Op::Mul, a, c_.konst(1 / scale));
          scaled = scaled < 0 ? part : bounded(c_.mk(Op::AddM, scaled, part));
        }
        const double most = std::numeric_limits<double>::max();
        const int finite = c_.mk(Op::And, c_.mk(Op::Le, r, c_.konst(most)), c_.mk(Op::Ge, r, c_.konst(-most)));
        return c_.mk(Op::Select, c_.mk(Op::Or, c_.fn(kFnMissing, r), finite), r,
                     c_.mk(Op::Mul, scaled, c_.konst(scale)));
      }
      // N, NMISS and MEAN count the non-missing arguments.
      int count = -1, sum = -1;
      for (int a : args) {
        const int present = c_.mk(Op::Not, c_.fn(kFnMissing, a));
        count = count < 0 ? present : bounded(c_.mk(Op::Add, count, present));
        sum = sum < 0 ? c_.mk(Op::AddM, a, c_.konst(qor_missing_for('.'))) : bounded(c_.mk(Op::AddM, sum, a));
      }
      if (name == "N") return count;
      if (name == "NMISS") return c_.mk(Op::Sub, c_.konst(static_cast<double>(args.size())), count);
      // The mean of no value is missing, counted as one generated from
      // missing values (a division by the count 0 would note a fault).
      const int n = c_.mk(Op::MaxM, count, c_.konst(1));
      const int mean = c_.mk(Op::Div, c_.mk(Op::Select, count, sum, c_.konst(qor_missing_for('.'))), n);
      // A sum beyond the range of doubles whose mean is within it: the
      // values are divided by the count before they are added.
      int scaled = -1;
      for (int a : args) {
        const int part = c_.mk(Op::Div, a, n);
        scaled = scaled < 0 ? c_.mk(Op::AddM, part, c_.konst(qor_missing_for('.')))
                            : bounded(c_.mk(Op::AddM, scaled, part));
      }
      const double most = std::numeric_limits<double>::max();
      const int finite = c_.mk(Op::And, c_.mk(Op::Le, sum, c_.konst(most)), c_.mk(Op::Ge, sum, c_.konst(-most)));
      return c_.mk(Op::Select, c_.mk(Op::Or, c_.mk(Op::Not, count), finite), mean, scaled);
    }
    // Texts.
    if (name == "SUBSTR" || name == "SUBSTRN") {
      if (e.kids.size() != 2 && e.kids.size() != 3) return wrong_count(3);
      const int s = chr(lower(e.kids[0]), e.kids[0]);
      const int p = num(lower(e.kids[1]), e.kids[1]);
      const int n = e.kids.size() == 3 ? num(lower(e.kids[2]), e.kids[2]) : -1;
      return c_.mk_char(Op::Substr, s, p, n);
    }
    if (name == "CAT" || name == "CATS" || name == "CATT") {
      if (e.kids.empty()) return wrong_count(1);
      int r = -1;
      for (const Ex& k : e.kids) {
        int t = chr(lower(k), k);
        if (name == "CATS") t = c_.mk_char(Op::CFn, t, -1, -1, kCfStrip);
        if (name == "CATT") t = c_.mk_char(Op::CFn, t, -1, -1, kCfTrim);
        r = r < 0 ? t : bounded(c_.mk_char(Op::Cat, r, t));
      }
      return r;
    }
    if (name == "PUT" || name == "INPUT") {
      CmpFormat f;
      if (e.kids.size() != 2) return wrong_count(2);
      const Ex& fe = e.kids[1];
      const std::string text = fe.k == Ex::Fmt ? fe.s : fe.k == Ex::Num ? fe.raw : "";
      if (text.empty() || !parse_format_text(text, &f)) {
        c_.diag(41, fe.line, fe.col, name, text.empty() ? fe.s : text);
        ++c_.errors_ref();
        return c_.konst(0);
      }
      const int v = lower(e.kids[0]);
      if (name == "PUT") {
        if (c_.type_of(v) == '$') {
          // A text through a $ format: cut or padded to its width.
          CmpFormat g = f;
          if (g.kind != '$') {
            c_.diag(41, fe.line, fe.col, name, text);
            ++c_.errors_ref();
            return c_.konst(0);
          }
          return c_.mk_char(Op::CFn, v, -1, -1, kCfInputText, c_.format(g));
        }
        if (f.kind == '$') {
          c_.diag(41, fe.line, fe.col, name, text);
          ++c_.errors_ref();
          return c_.konst(0);
        }
        return c_.mk_char(Op::NumChar, v, -1, -1, 0, c_.format(f));
      }
      const int t = chr(v, e.kids[0]);
      if (f.kind == '$') return c_.mk_char(Op::CFn, t, -1, -1, kCfInputText, c_.format(f));
      return c_.mk_char(Op::CharNum, t, -1, -1, 0, c_.format(f));
    }
    if (const CharFnInfo* cf = find_char_fn(name)) {
      const int have = static_cast<int>(e.kids.size());
      if (have < cf->min_args || have > cf->max_args) return wrong_count(cf->max_args);
      const int a = chr(lower(e.kids[0]), e.kids[0]);
      int b = -1, cc = -1;
      if (cf->fn == kCfScan) {
        b = num(lower(e.kids[1]), e.kids[1]);
        if (have == 3) cc = chr(lower(e.kids[2]), e.kids[2]);
      } else if (have >= 2) {
        b = chr(lower(e.kids[1]), e.kids[1]);
      }
      return c_.mk_char(cf->text ? Op::CFn : Op::SFn, a, b, cc, cf->fn);
    }
    if (name == "MISSING" && e.kids.size() == 1) {
      const int v = lower(e.kids[0]);
      if (c_.type_of(v) == '$') return c_.mk_char(Op::SFn, v, -1, -1, kSfMissing);
      return c_.fn(kFnMissing, v);
    }
    const int f = find_function(name);
    if (f < 0) {
      if (routines_ != nullptr) {
        auto it = routines_->find(name);
        if (it != routines_->end() && it->second.function) return expand(it->second, e, nullptr);
      }
      c_.diag(2, e.line, e.col, name);
      ++c_.errors_ref();
      return c_.konst(0);
    }
    const int want = fn_info(f).nargs;
    const int have = static_cast<int>(e.kids.size());
    const bool round_one = f == kFnRound && have == 1;
    const bool round_two = f == kFnRound && have == 2;
    if (have != want && !round_one && !round_two) return wrong_count(want);
    std::vector<int> a;
    for (const Ex& k : e.kids) a.push_back(num(lower(k), k));
    if (round_two) return c_.fn(kFnRound2, a[0], a[1]);
    return c_.fn(f, a[0], a.size() > 1 ? a[1] : -1, a.size() > 2 ? a[2] : -1);
  }

  // Expands a FUNCTION (its value's node) or SUBROUTINE (-1) where it is
  // called: the arguments go to the parameters, the statements run in a
  // scope of their own, and a SUBROUTINE's OUTARGS go back to the
  // arguments.
  int expand(const Routine& r, const Ex& call, int*) {
    const std::string shown = call.raw.empty() ? call.s : call.raw;
    if (std::find(expanding_.begin(), expanding_.end(), r.name) != expanding_.end() ||
        static_cast<int>(expanding_.size()) >= kMaxExpansion) {
      c_.diag(42, call.line, call.col, shown);
      ++c_.errors_ref();
      return r.function ? c_.konst(0) : -1;
    }
    if (c_.items().size() >= kMaxExpandedItems) {
      // Said once: every later call meets the same bound.
      const auto& d = c_.diagnostics();
      if (std::none_of(d.begin(), d.end(), [](const Diagnostic& x) { return x.number == 55; })) {
        c_.diag(55, call.line, call.col, shown, std::to_string(call.line), std::to_string(kMaxExpandedItems));
        ++c_.errors_ref();
      }
      return r.function ? c_.konst(0) : -1;
    }
    if (call.kids.size() != r.params.size()) {
      c_.diag(3, call.line, call.col, shown, std::to_string(r.params.size()));
      ++c_.errors_ref();
      return r.function ? c_.konst(0) : -1;
    }
    Scope sc;
    sc.routine = &r;
    sc.end_label = c_.new_label();
    std::vector<int> params;
    for (size_t k = 0; k < r.params.size(); ++k) {
      const int v = lower(call.kids[k]);
      const int p = c_.hidden_symbol();
      if (r.param_char[k]) c_.make_char(p, std::max(1, c_.type_of(v) == '$' ? c_.text_length(v) : 12));
      emit({ItemKind::Assign, stmt_, p, r.param_char[k] ? chr(v, call.kids[k]) : num(v, call.kids[k])});
      sc.names[r.params[k]] = p;
      params.push_back(p);
    }
    if (r.function) {
      sc.result = c_.hidden_symbol();
      if (r.result_char) c_.make_char(sc.result, r.result_length > 0 ? r.result_length : 200);
    }
    const size_t begin = c_.items().size();
    std::vector<std::string> stack = expanding_;
    stack.push_back(r.name);
    Lowering inner(c_, routines_, &sc, std::move(stack));
    const int saved = stmt_;
    for (const St& st : r.body) inner.statement(st);
    inner.finish(r.line);
    stmt_ = saved;
    emit_label(sc.end_label);
    // Local variables and the value start missing at each call.
    std::vector<Item> starts;
    std::vector<int> fresh = sc.locals;
    if (sc.result >= 0) fresh.push_back(sc.result);
    for (int s : fresh)
      starts.push_back({ItemKind::Assign, stmt_, s,
                        c_.is_char(s) ? c_.text_const("") : c_.konst(qor_missing_for('.'))});
    c_.items().insert(c_.items().begin() + static_cast<std::ptrdiff_t>(begin), starts.begin(), starts.end());
    if (!r.function) {
      for (const std::string& out : r.outargs) {
        const size_t k = static_cast<size_t>(std::find(r.params.begin(), r.params.end(), out) - r.params.begin());
        if (k >= r.params.size()) continue;
        const Ex& target = call.kids[k];
        if (target.k != Ex::Name && !(target.k == Ex::Index && find_array(target.s) >= 0)) {
          c_.diag(43, target.line, target.col, out, shown);
          ++c_.errors_ref();
          continue;
        }
        assign(target, c_.sym_node(params[k]));
      }
      return -1;
    }
    return c_.sym_node(sc.result);
  }

 public:
  static double qor_missing_for(double code);

 private:
  Compiler& c_;
  const Routines* routines_;
  Scope* scope_;
  std::vector<std::string> expanding_;
  std::vector<Frame> frames_;
  std::map<std::string, int> labels_;
  std::vector<bool> defined_;
  std::set<std::tuple<int, int, int>> noted_;
  int stmt_ = 0;
};

double Lowering::qor_missing_for(double code) {
  // Host missing values: the 16 leading bits all ones; the code sits in the next byte.
  const uint64_t c = static_cast<uint64_t>(code) & 0xFF;
  const uint64_t bits = (0xFFFFull << 48) | (c << 40);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Reads the header of a FUNCTION or SUBROUTINE statement: name(p1 [$], ...)
// [$] [length]. False after a message.
bool read_routine_header(Compiler& c, const St& st, Routine* r) {
  const auto& w = st.words;
  r->function = st.kw == "FUNCTION";
  r->line = st.line;
  size_t i = 0;
  auto bad = [&](const char* what) {
    const Token& at = i < w.size() ? w[i] : (w.empty() ? Token{} : w.back());
    c.diag(1, at.line > 0 ? at.line : st.line, at.column, std::to_string(at.line > 0 ? at.line : st.line),
           std::to_string(at.column), std::string("expected ") + what + " in the " + st.kw + " statement.");
    ++c.errors_ref();
    return false;
  };
  if (i >= w.size() || w[i].kind != kTokName) return bad("a name");
  r->name = w[i].text;
  ++i;
  if (i >= w.size() || !is_p(w[i], "(")) return bad("\"(\"");
  ++i;
  while (i < w.size() && !is_p(w[i], ")")) {
    if (w[i].kind != kTokName) return bad("a parameter name");
    r->params.push_back(w[i].text);
    ++i;
    bool text = false;
    if (i < w.size() && is_p(w[i], "$")) {
      text = true;
      ++i;
    }
    r->param_char.push_back(text);
    if (i < w.size() && is_p(w[i], ",")) ++i;
  }
  if (i >= w.size()) return bad("\")\"");
  ++i;
  if (i < w.size() && is_p(w[i], "$")) {
    if (!r->function) return bad("\";\"");
    r->result_char = true;
    ++i;
    if (i < w.size() && w[i].kind == kTokInt) {
      r->result_length = static_cast<int>(w[i].number);
      if (r->result_length < 1 || r->result_length > 32767) return bad("a length from 1 to 32767");
      ++i;
    }
  }
  if (i < w.size()) return bad("\";\"");
  return true;
}

// Reads the file of an INCLUDE statement when the name is a file of the
// program's folder; returns false (with the message given) otherwise.
bool read_include(Compiler& c, const Token& name, std::string* text) {
  namespace fs = std::filesystem;
  const std::string& n = name.text;
  const fs::path p(n);
  if (n.empty() || p.has_parent_path() || p.is_absolute() || n == "." || n == ".." ||
      n.find('/') != std::string::npos || n.find('\\') != std::string::npos) {
    c.diag(11, name.line, name.column, n);
    ++c.errors_ref();
    return false;
  }
  const fs::path full = c.program_dir / p;
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) {
    c.diag(12, name.line, name.column, n);
    ++c.errors_ref();
    return false;
  }
  std::ifstream in(full, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return static_cast<bool>(in) || in.eof();
}

}  // namespace

bool Compiler::put_in_format(std::string_view name, const std::string& text) {
  CmpFormat f;
  const int s = sym_index(name, false);
  if (s < 0 || !parse_format_text(text, &f)) return false;
  set_put_format(s, format(f));
  return true;
}

size_t expression_end(const std::vector<Token>& toks, size_t from, bool* too_deep) {
  if (too_deep != nullptr) *too_deep = false;
  std::vector<Token> piece(toks.begin() + static_cast<std::ptrdiff_t>(std::min(from, toks.size())), toks.end());
  if (piece.empty() || piece.back().kind != kTokEnd) {
    Token end;
    end.kind = kTokEnd;
    piece.push_back(end);
  }
  std::vector<size_t> origin;
  const std::vector<Token> joined = join_operators(piece, &origin);
  try {
    Reader r(joined, 0);
    r.expr(0);
    const size_t at = r.pos();
    return at < origin.size() ? origin[at] : piece.size() - 1;
  } catch (const SyntaxError&) {
    return 0;
  } catch (const DepthError&) {
    if (too_deep != nullptr) *too_deep = true;
    return 0;
  }
}

int Compiler::parse(std::string_view text, int first_line) {
  std::vector<TokenizeError> terr;
  std::vector<Token> toks = tokenize(text, first_line, &terr);
  for (const TokenizeError& e : terr) {
    diag(27, e.line, e.column, std::to_string(e.line), std::to_string(e.column));
    ++errors_;
  }
  return parse_tokens(std::move(toks));
}

int Compiler::parse_tokens(std::vector<Token> tokens) {
  const int errors_before = errors_;
  const int first_line = tokens.empty() ? 1 : tokens.front().line;
  std::vector<TokenizeError> terr;
  std::vector<Token> toks = join_operators(std::move(tokens));
  std::vector<St> read;
  // About one statement per ";": the statements are large, so they are
  // not moved again and again as the list grows.
  read.reserve(static_cast<size_t>(std::count_if(toks.begin(), toks.end(), [](const Token& t) { return is_p(t, ";"); })) + 1);
  size_t p = 0;
  int includes = 0;
  int last_line = first_line;
  while (p < toks.size() && toks[p].kind != kTokEnd) {
    // INCLUDE 'file'; splices the file's statements in place.
    // (A name followed by an operator is a variable of that name: INC = 1;.)
    if ((is_kw(toks[p], "INCLUDE") || is_kw(toks[p], "INC")) && p + 1 < toks.size() &&
        (toks[p + 1].kind != kTokPunct || toks[p + 1].text == ";")) {
      size_t q = p + 1;
      std::string body;
      if (toks[q].kind == kTokString && includes < 20 && read_include(*this, toks[q], &body)) {
        ++includes;
        std::vector<Token> more = join_operators(tokenize(body, 1, &terr));
        more.pop_back();  // its end marker
        size_t after = q + 1;
        if (after < toks.size() && is_p(toks[after], ";")) ++after;
        toks.erase(toks.begin() + p, toks.begin() + after);
        toks.insert(toks.begin() + p, more.begin(), more.end());
        continue;
      }
      if (toks[q].kind != kTokString) {
        diag(11, toks[q].line, toks[q].column, toks[q].raw);
        ++errors_;
      }
      while (p < toks.size() && toks[p].kind != kTokEnd && !is_p(toks[p], ";")) ++p;
      if (p < toks.size() && is_p(toks[p], ";")) ++p;
      continue;
    }
    last_line = toks[p].line;
    St st;
    bool ok = false;
    try {
      Reader r(toks, p);
      st = r.statement(0);
      p = r.pos();
      ok = true;
    } catch (const DepthError& e) {
      diag(24, e.line, 0, std::to_string(e.line));
      ++errors_;
      while (p < toks.size() && toks[p].kind != kTokEnd && !is_p(toks[p], ";")) ++p;
      if (p < toks.size() && is_p(toks[p], ";")) ++p;
    } catch (const SyntaxError& e) {
      // Least-cost repair: breadth-first over deletions and insertions at the
      // failing place, cheapest first, up to three edits.
      struct Cand {
        std::vector<Token> toks;
        int cost;
        std::string what;
      };
      const size_t start = p;
      size_t stmt_end = e.pos;
      while (stmt_end < toks.size() && toks[stmt_end].kind != kTokEnd && !is_p(toks[stmt_end], ";"))
        ++stmt_end;
      if (stmt_end < toks.size() && is_p(toks[stmt_end], ";")) ++stmt_end;
      std::vector<Token> piece(toks.begin() + start, toks.begin() + stmt_end);
      Token endtok;
      endtok.kind = kTokEnd;
      piece.push_back(endtok);
      std::vector<Cand> frontier{{piece, 0, ""}};
      SyntaxError first = e;
      first.pos -= start;
      std::vector<SyntaxError> errs{first};
      bool repaired = false;
      std::string what;
      std::vector<Token> fixed;
      for (int depth = 0; depth < 3 && !repaired; ++depth) {
        std::vector<Cand> next;
        for (size_t ci = 0; ci < frontier.size(); ++ci) {
          const Cand& cd = frontier[ci];
          const SyntaxError& er = errs[ci];
          const Token& at = cd.toks[std::min(er.pos, cd.toks.size() - 1)];
          std::vector<Cand> options;
          for (const std::string& x : er.expected) {
            Cand n{cd.toks, cd.cost + insert_cost(x),
                   cd.what + (cd.what.empty() ? "" : ", ") + "inserted \"" + x + "\""};
            n.toks.insert(n.toks.begin() + er.pos, synthetic(x, at));
            options.push_back(std::move(n));
          }
          if (at.kind != kTokEnd) {
            Cand n{cd.toks, cd.cost + delete_cost(at),
                   cd.what + (cd.what.empty() ? "" : ", ") + "deleted \"" + at.raw + "\""};
            n.toks.erase(n.toks.begin() + er.pos);
            options.push_back(std::move(n));
          }
          for (Cand& o : options) next.push_back(std::move(o));
        }
        std::stable_sort(next.begin(), next.end(),
                         [](const Cand& a, const Cand& b) { return a.cost < b.cost; });
        std::vector<SyntaxError> next_errs;
        std::vector<Cand> kept;
        for (Cand& cd : next) {
          try {
            // The repaired text must read to its end.
            size_t at = 0;
            while (at < cd.toks.size() && cd.toks[at].kind != kTokEnd) {
              Reader r(cd.toks, at);
              r.statement(0);
              at = r.pos();
            }
            repaired = true;
            what = cd.what;
            fixed = cd.toks;
            break;
          } catch (const SyntaxError& e2) {
            if (kept.size() < 40) {
              next_errs.push_back(e2);
              kept.push_back(std::move(cd));
            }
          } catch (const DepthError&) {
            // Too deep either way: not a repair.
          }
        }
        frontier = std::move(kept);
        errs = std::move(next_errs);
      }
      const Token& bad = toks[std::min(e.pos, toks.size() - 1)];
      std::string detail = "expected " ;
      for (size_t k = 0; k < e.expected.size(); ++k)
        detail += (k ? " or \"" : "\"") + e.expected[k] + "\"";
      detail += bad.kind == kTokEnd ? " at the end" : " before \"" + bad.raw + "\"";
      detail += repaired ? "; repaired by: " + what + "." : "; the statement is skipped.";
      diag(1, bad.line, bad.column, std::to_string(bad.line), std::to_string(bad.column), detail);
      ++errors_;
      if (repaired) {
        // Go on with the repaired statement, so that the groups it opens or
        // closes stay matched.
        fixed.pop_back();
        toks.erase(toks.begin() + start, toks.begin() + stmt_end);
        toks.insert(toks.begin() + start, fixed.begin(), fixed.end());
        p = start;
      } else {
        p = std::max(stmt_end, start + 1);
      }
    }
    if (ok) {
      fill_text(st, toks);
      read.push_back(std::move(st));
    }
  }
  // FUNCTION and SUBROUTINE definitions come out of the program; calls
  // expand them wherever they stand.
  Routines routines;
  std::vector<St> main;
  main.reserve(read.size());
  for (size_t k = 0; k < read.size(); ++k) {
    St& st = read[k];
    if (st.kw != "FUNCTION" && st.kw != "SUBROUTINE") {
      main.push_back(std::move(st));
      continue;
    }
    Routine r;
    const bool header = read_routine_header(*this, st, &r);
    size_t e = k + 1;
    while (e < read.size() && read[e].kw != "ENDSUB" && read[e].kw != "FUNCTION" &&
           read[e].kw != "SUBROUTINE")
      ++e;
    if (e >= read.size() || read[e].kw != "ENDSUB") {
      diag(28, st.line, 0, st.kw, std::to_string(st.line), "ENDSUB");
      ++errors_;
    }
    for (size_t b = k + 1; b < e && b < read.size(); ++b) {
      if (read[b].kw == "OUTARGS") {
        for (const Token& t : read[b].words)
          if (t.kind == kTokName) r.outargs.push_back(t.text);
        if (r.function) {
          diag(28, read[b].line, 0, "OUTARGS", std::to_string(read[b].line), "SUBROUTINE");
          ++errors_;
        }
        continue;
      }
      r.body.push_back(std::move(read[b]));
    }
    if (header) {
      if (routines.count(r.name) != 0 || find_function(r.name) >= 0) {
        diag(44, st.line, 0, r.name);
        ++errors_;
      } else {
        routines.emplace(r.name, std::move(r));
      }
    }
    k = e < read.size() && read[e].kw == "ENDSUB" ? e : e - 1;
  }
  Lowering low(*this, &routines);
  for (const St& st : main) low.statement(st);
  low.finish(last_line);
  if (text_overflow_) {
    text_overflow_ = false;
    diag(57, last_line, 0, std::to_string(1024));
    ++errors_;
  }
  mark_usage();
  return errors_ - errors_before;
}

}  // namespace qor::host::cmp
