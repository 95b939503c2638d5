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
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "host/cmpcore.h"

namespace qor::host::cmp {

namespace {

struct Ex {
  // Chain: operands kids[0] op[0] kids[1] op[1] ... of one priority, read
  // left to right (kept flat, so that a long sum is no deep tree).
  enum K { Num, Miss, Name, Index, Un, Bin, In, Chain } k = Num;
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
  std::unique_ptr<St> sub;     // IF ... THEN sub, ELSE sub, WHEN (...) sub, OTHERWISE sub
  // iterative DO
  std::string index_name;
  Ex from, to, by, whil, until;
  bool has_to = false, has_by = false, has_while = false, has_until = false;
  int line = 0, col = 0;
};

bool is_kw(const Token& t, const char* w) {
  return t.kind == kTokName && t.text == w;
}
bool is_p(const Token& t, const char* p) {
  return t.kind == kTokPunct && t.text == p;
}

// Joins adjacent punctuation into the language's two-character operators and
// splits "--" (the tokenizer's name-range dash) into two minus signs.
std::vector<Token> join_operators(std::vector<Token> in) {
  std::vector<Token> out;
  static const char* kPairs[] = {"**", "<=", ">=", "^=", "~=", "||", "><", "<>", "!=", "!!",
                                 "^<", "^>", "~<", "~>"};
  for (size_t i = 0; i < in.size(); ++i) {
    Token t = in[i];
    if (t.kind == kTokPunct && t.text == "--") {
      Token a = t;
      a.text = a.raw = "-";
      out.push_back(a);
      a.column += 1;
      a.stmt_start = false;
      out.push_back(a);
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
          ++i;
          joined = true;
          break;
        }
      }
      if (joined) continue;
    }
    out.push_back(t);
  }
  return out;
}

// Pure reader of one statement over a token vector.
class Reader {
 public:
  Reader(const std::vector<Token>& t, size_t p) : t_(t), p_(p) {}
  size_t pos() const { return p_; }

  St statement(int depth) {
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
        st.sub = std::make_unique<St>(statement(depth + 1));
        return st;
      }
      if (kw == "ELSE" || kw == "OTHERWISE") {
        st.sub = std::make_unique<St>(statement(depth + 1));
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
        st.sub = std::make_unique<St>(statement(depth + 1));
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
      if (kw == "END" || kw == "RETURN" || kw == "STOP" || kw == "ABORT" ||
          kw == "DELETE" || kw == "RUN") {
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
                              "ELSE", "END", "STOP", "ABORT", "DELETE", "CALL"};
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

  Ex primary_name() {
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
        e.kids.push_back(expr(0));
        while (is_p(cur(), ",")) {
          ++p_;
          e.kids.push_back(expr(0));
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
      if (x == "><") return set("MIN", 7);
      if (x == "<>") return set("MAX", 7);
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
    if (is_p(cur(), "**")) {
      Ex e;
      e.k = Ex::Bin;
      e.s = "**";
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
        ++p_;
        return e;
      case kTokMissing:
        e.k = Ex::Miss;
        e.v = t.number;
        ++p_;
        return e;
      case kTokString:
        e.k = Ex::Name;
        e.s = "'" + t.text;  // refused when lowered
        ++p_;
        return e;
      case kTokName:
      case kTokCompound:
        if (t.kind == kTokName && !keyword_operand(t.text)) return primary_name();
        if (t.kind == kTokCompound) return primary_name();
        break;
      case kTokPunct:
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
  static bool keyword_operand(const std::string& w) {
    return w == "THEN" || w == "AND" || w == "OR" || w == "TO" || w == "BY";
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

class Lowering {
 public:
  explicit Lowering(Compiler& c) : c_(c) {}

  void statement(St& st) {
    if (st.kw != "ELSE") resolve_pending();
    if (!st.label.empty()) {
      emit_label(label_id(st.label, true, st.line));
    }
    if (st.kw == ";") {
      complete();
      return;
    }
    stmt_ = c_.add_stmt(st.line, st.col);
    const std::string& kw = st.kw;
    if (kw == "=") {
      assign(st.target, lower(st.expr), st.line);
      complete();
    } else if (kw == "+") {
      int s = target_symbol(st.target);
      if (s >= 0) {
        c_.retained()[s] = true;
        Item it{ItemKind::Assign, stmt_, s, c_.mk(Op::AddM, c_.sym_node(s), lower(st.expr))};
        c_.items().push_back(it);
      }
      complete();
    } else if (kw == "IF") {
      Frame f{Frame::IfThen};
      f.l1 = c_.new_label();
      f.l2 = c_.new_label();
      emit({ItemKind::JumpFalse, stmt_, f.l1, lower(st.expr)});
      frames_.push_back(f);
      statement(*st.sub);
    } else if (kw == "IFSUB") {
      const int ok = c_.new_label();
      emit({ItemKind::JumpTrue, stmt_, ok, lower(st.expr)});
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
        f.select_tmp = c_.hidden_symbol();
        emit({ItemKind::Assign, stmt_, f.select_tmp, lower(st.expr)});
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
        for (Ex& v : st.list) {
          const int value = lower(v);
          const int one = sel.select_tmp >= 0 ? c_.mk(Op::Eq, c_.sym_node(sel.select_tmp), value)
                                              : value;
          cond = cond < 0 ? one : c_.mk(Op::Or, cond, one);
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
      for (const Token& t : st.words)
        if (is_p(t, "$")) error(23, "LENGTH $", st.line);
      complete();
    } else if (kw == "LABEL" || kw == "FORMAT" || kw == "ATTRIB" || kw == "DROP" ||
               kw == "KEEP") {
      complete();  // no effect on the computation
    } else if (kw == "PUT") {
      put_statement(st);
      complete();
    } else if (kw == "FILE") {
      file_statement(st);
      complete();
    } else {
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

  void do_statement(St& st) {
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
      f.index = c_.sym_index(st.index_name, true);
      const int to_tmp = c_.hidden_symbol();
      emit({ItemKind::Assign, stmt_, f.index, lower(st.from)});
      emit({ItemKind::Assign, stmt_, to_tmp, lower(st.to)});
      int by = st.has_by ? lower(st.by) : c_.konst(1);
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
    if (st.has_while) emit({ItemKind::JumpFalse, stmt_, f.l2, lower(st.whil)});
    // The UNTIL condition is computed at the END (where its pieces go).
    if (st.has_until) f.until_expr = std::make_shared<Ex>(std::move(st.until));
    f.stmt = stmt_;
    frames_.push_back(f);
  }

  void end_statement(St& st) {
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
        const int until = lower(*f.until_expr);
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

  // Names of a variable list: A B C, X1-X5.
  std::vector<std::string> name_list(const std::vector<Token>& w, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i) {
      if (w[i].kind != kTokName) continue;
      if (i + 2 < to && is_p(w[i + 1], "-") && w[i + 2].kind == kTokName) {
        auto split = [](const std::string& s, std::string* stem, long* n) {
          size_t k = s.size();
          while (k > 0 && std::isdigit(static_cast<unsigned char>(s[k - 1]))) --k;
          if (k == s.size() || k == 0) return false;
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

  void array_statement(St& st) {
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
      if (i < w.size() && is_p(w[i], "*")) {
        ++i;
      } else if (i < w.size() && w[i].kind == kTokInt) {
        n = static_cast<long>(w[i].number);
        ++i;
        if (i + 1 < w.size() && is_p(w[i], ":") && w[i + 1].kind == kTokInt) {
          a.lower = static_cast<int>(n);
          n = static_cast<long>(w[i + 1].number) - n + 1;
          i += 2;
        }
      }
      if (i < w.size() && (is_p(w[i], "]") || is_p(w[i], "}") || is_p(w[i], ")"))) ++i;
      else n = -2;
    }
    if (i < w.size() && is_p(w[i], "$")) {
      error(23, "ARRAY " + a.name + " $", st.line);
      return;
    }
    // Initial values in parentheses at the end.
    size_t vars_end = w.size();
    std::vector<double> init;
    for (size_t k = i; k < w.size(); ++k) {
      if (is_p(w[k], "(")) {
        vars_end = k;
        for (size_t m = k + 1; m < w.size() && !is_p(w[m], ")"); ++m) {
          if (w[m].kind == kTokInt || w[m].kind == kTokNumber) {
            const bool neg = m > 0 && is_p(w[m - 1], "-");
            init.push_back(neg ? -w[m].number : w[m].number);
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
    if (names.empty() && !temporary)
      for (long k = 1; k <= n; ++k) names.push_back(a.name + std::to_string(k));
    if (!temporary && static_cast<long>(names.size()) != n) {
      error(29, a.name, st.line);
      return;
    }
    for (long k = 0; k < n; ++k) {
      const int s = temporary ? c_.hidden_symbol() : c_.sym_index(names[k], true);
      a.elems.push_back(s);
      if (k < static_cast<long>(init.size())) {
        *c_.symbol(s)->value = init[k];
        c_.retained()[s] = true;
      } else if (temporary) {
        c_.retained()[s] = true;
      }
    }
    c_.arrays().push_back(std::move(a));
  }

  void retain_statement(St& st) {
    const auto& w = st.words;
    std::vector<int> pending;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i].kind == kTokName) {
        std::vector<std::string> names = name_list(w, i, w.size());
        // name_list reads to the end; take names one at a time instead.
        (void)names;
        const int s = c_.sym_index(w[i].raw, true);
        c_.retained()[s] = true;
        pending.push_back(s);
      } else if (w[i].kind == kTokInt || w[i].kind == kTokNumber || w[i].kind == kTokMissing) {
        const bool neg = i > 0 && is_p(w[i - 1], "-");
        const double v = w[i].kind == kTokMissing ? qor_missing_for(w[i].number)
                                                   : (neg ? -w[i].number : w[i].number);
        for (int s : pending) *c_.symbol(s)->value = v;
        pending.clear();
      }
    }
  }

  static double qor_missing_for(double code);

  void put_statement(St& st) {
    std::vector<PutPart> parts;
    const auto& w = st.words;
    for (size_t i = 0; i < w.size(); ++i) {
      PutPart p;
      if (w[i].kind == kTokString) {
        p.kind = 0;
        p.text = w[i].text;
      } else if (is_p(w[i], "/")) {
        p.kind = 3;
      } else if (w[i].kind == kTokName || w[i].kind == kTokCompound) {
        p.sym = c_.sym_index(w[i].raw, true);
        p.text = w[i].raw;
        p.kind = 1;
        if (i + 1 < w.size() && is_p(w[i + 1], "=")) {
          p.kind = 2;
          ++i;
        }
        c_.symbol(p.sym)->flags |= kCmpRead;
      } else {
        continue;
      }
      parts.push_back(std::move(p));
    }
    c_.puts().push_back(std::move(parts));
    Item it{ItemKind::Put, stmt_};
    it.put = static_cast<int>(c_.puts().size()) - 1;
    emit(it);
  }

  void file_statement(St& st) {
    const auto& w = st.words;
    if (w.empty()) {
      error(4, "FILE", st.line);
      return;
    }
    std::string target;
    if (w[0].kind == kTokName && (w[0].text == "LOG" || w[0].text == "PRINT")) {
      target = "";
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
      target = full.string();
    } else {
      error(10, w[0].raw, st.line);
      return;
    }
    c_.texts().push_back(target);
    Item it{ItemKind::File, stmt_};
    it.put = static_cast<int>(c_.texts().size()) - 1;
    emit(it);
  }

  int target_symbol(const Ex& t) {
    if (t.k != Ex::Name) {
      error(7, t.s, t.line);
      return -1;
    }
    for (const Array& a : c_.arrays())
      if (a.name == t.s) {
        c_.diag(25, t.line, t.col, t.s);
        ++c_.errors_ref();
        return -1;
      }
    return c_.sym_index(t.raw.empty() ? t.s : t.raw, true);
  }

  int find_array(const std::string& name) {
    auto& arrs = c_.arrays();
    for (size_t k = 0; k < arrs.size(); ++k)
      if (arrs[k].name == name && arrs[k].base_array < 0) return static_cast<int>(k);
    return -1;
  }

  void assign(const Ex& target, int value, int line) {
    if (target.k == Ex::Index) {
      const int a = find_array(target.s);
      if (a < 0 || target.kids.size() != 1) {
        error(7, target.s, line);
        return;
      }
      Item it{ItemKind::ArrayStore, stmt_, a, value};
      it.index = lower(const_cast<Ex&>(target.kids[0]));
      emit(it);
      return;
    }
    const int s = target_symbol(target);
    if (s < 0) return;
    emit({ItemKind::Assign, stmt_, s, value});
  }

  int lower(Ex& e) {
    switch (e.k) {
      case Ex::Num:
        return c_.konst(e.v);
      case Ex::Miss:
        return c_.konst(qor_missing_for(e.v));
      case Ex::Name: {
        if (!e.s.empty() && e.s[0] == '\'') {
          c_.diag(23, e.line, e.col, e.s.substr(1));
          ++c_.errors_ref();
          return c_.konst(0);
        }
        if (find_array(e.s) >= 0) {
          c_.diag(25, e.line, e.col, e.s);
          ++c_.errors_ref();
          return c_.konst(0);
        }
        const int s = c_.sym_index(e.raw.empty() ? e.s : e.raw, true);
        return c_.sym_node(s);
      }
      case Ex::Index: {
        const int a = find_array(e.s);
        if (a >= 0) {
          if (e.kids.size() != 1) {
            error(7, e.s, e.line);
            return c_.konst(0);
          }
          return c_.elem(a, lower(e.kids[0]));
        }
        return call(e);
      }
      case Ex::Un: {
        const int x = lower(e.kids[0]);
        if (e.s == "-") return c_.mk(Op::Neg, x);
        if (e.s == "+") return x;
        return c_.mk(Op::Not, x);
      }
      case Ex::In: {
        const int x = lower(e.kids[0]);
        int cond = -1;
        for (size_t k = 1; k < e.kids.size(); ++k) {
          const int one = c_.mk(Op::Eq, x, lower(e.kids[k]));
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
            const int one = binary_op(e.ops[k - 1], prev, next, e);
            cond = cond < 0 ? one : bounded(c_.mk(Op::And, cond, one));
            prev = next;
          }
          return cond;
        }
        // Left to right; a long chain is computed in pieces of bounded depth.
        int acc = lower(e.kids[0]);
        for (size_t k = 1; k < e.kids.size(); ++k)
          acc = bounded(binary_op(e.ops[k - 1], acc, lower(e.kids[k]), e));
        return acc;
      }
      case Ex::Bin: {
        const int x = lower(e.kids[0]);
        const int y = lower(e.kids[1]);
        return binary_op(e.s, x, y, e);
      }
    }
    return c_.konst(0);
  }

  int binary_op(const std::string& name, int x, int y, const Ex& at) {
    static const std::pair<const char*, Op> kOps[] = {
        {"+", Op::Add}, {"-", Op::Sub}, {"*", Op::Mul}, {"/", Op::Div}, {"**", Op::Pow},
        {"EQ", Op::Eq}, {"NE", Op::Ne}, {"LT", Op::Lt}, {"LE", Op::Le}, {"GT", Op::Gt},
        {"GE", Op::Ge}, {"AND", Op::And}, {"OR", Op::Or}, {"MIN", Op::MinM},
        {"MAX", Op::MaxM}};
    std::string op = name;
    if (!op.empty() && op.back() == ':') op.pop_back();  // numbers compare whole
    for (const auto& [n, o] : kOps)
      if (op == n) return c_.mk(o, x, y);
    c_.diag(23, at.line, at.col, name);
    ++c_.errors_ref();
    return c_.konst(0);
  }

  // An expression deeper than kMaxDepth is computed into a hidden variable
  // first, so that no later pass recurses deeper than that.
  static constexpr int kMaxDepth = 200;
  int bounded(int node) {
    if (c_.node(node).depth <= kMaxDepth) return node;
    const int t = c_.hidden_symbol();
    Item it{ItemKind::Assign, stmt_, t, node};
    it.spill = true;
    emit(it);
    return c_.sym_node(t);
  }

  int call(Ex& e) {
    std::string name = e.s;
    // Aggregates of any number of arguments.
    if (name == "MIN" || name == "MAX" || name == "SUM" || name == "MEAN" || name == "N" ||
        name == "NMISS") {
      if (e.kids.empty()) {
        c_.diag(3, e.line, e.col, name, "1");
        ++c_.errors_ref();
        return c_.konst(0);
      }
      std::vector<int> args;
      for (Ex& k : e.kids) args.push_back(lower(k));
      if (name == "MIN" || name == "MAX" || name == "SUM") {
        const Op op = name == "MIN" ? Op::MinM : name == "MAX" ? Op::MaxM : Op::AddM;
        int r = args[0];
        if (name == "SUM" && args.size() == 1) r = c_.mk(Op::AddM, r, c_.konst(qor_missing_for('.')));
        for (size_t k = 1; k < args.size(); ++k) r = c_.mk(op, r, args[k]);
        return r;
      }
      // N, NMISS and MEAN count the non-missing arguments.
      int count = -1, sum = -1;
      for (int a : args) {
        const int present = c_.mk(Op::Not, c_.fn(kFnMissing, a));
        count = count < 0 ? present : c_.mk(Op::Add, count, present);
        sum = sum < 0 ? c_.mk(Op::AddM, a, c_.konst(qor_missing_for('.'))) : c_.mk(Op::AddM, sum, a);
      }
      if (name == "N") return count;
      if (name == "NMISS") return c_.mk(Op::Sub, c_.konst(static_cast<double>(args.size())), count);
      return c_.mk(Op::Div, sum, count);
    }
    const int f = find_function(name);
    if (f < 0) {
      c_.diag(2, e.line, e.col, name);
      ++c_.errors_ref();
      return c_.konst(0);
    }
    const int want = fn_info(f).nargs;
    const int have = static_cast<int>(e.kids.size());
    const bool round_one = f == kFnRound && have == 1;
    const bool round_two = f == kFnRound && have == 2;
    if (have != want && !round_one && !round_two) {
      c_.diag(3, e.line, e.col, name, std::to_string(want));
      ++c_.errors_ref();
      return c_.konst(0);
    }
    std::vector<int> a;
    for (Ex& k : e.kids) a.push_back(lower(k));
    if (round_two) return c_.fn(kFnRound2, a[0], a[1]);
    return c_.fn(f, a[0], a.size() > 1 ? a[1] : -1, a.size() > 2 ? a[2] : -1);
  }

  Compiler& c_;
  std::vector<Frame> frames_;
  std::map<std::string, int> labels_;
  std::vector<bool> defined_;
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

int Compiler::parse(std::string_view text, int first_line) {
  const int errors_before = errors_;
  std::vector<TokenizeError> terr;
  std::vector<Token> toks = join_operators(tokenize(text, first_line, &terr));
  for (const TokenizeError& e : terr) {
    diag(27, e.line, e.column, std::to_string(e.line), std::to_string(e.column));
    ++errors_;
  }
  Lowering low(*this);
  size_t p = 0;
  int includes = 0;
  int last_line = first_line;
  while (p < toks.size() && toks[p].kind != kTokEnd) {
    // INCLUDE 'file'; splices the file's statements in place.
    if (is_kw(toks[p], "INCLUDE") && p + 1 < toks.size()) {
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
    if (ok) low.statement(st);
  }
  low.finish(last_line);
  return errors_ - errors_before;
}

}  // namespace qor::host::cmp
