/*
 * Runs one prepared statement for its session: ties caller variables to columns and named
 * parameters, fetches, delivers, inserts and removes rows. A fetch keeps only slot numbers in
 * `rows`; next() and remove() then go to the table of the shared shape for the records. That list
 * counts as current only while the session's txnSerial equals the fetchSerial noted at the fetch.
 * fetch() and insert() first take the session's hold and then let refresh() adopt a new shape if
 * the schema version moved. A plain int32 key lookup skips parameter loading and the executor, and
 * keyProbe.shape tells whether that choice is still current.
 */
#include "platform/mdb/cli/statement.h"

#include <climits>
#include <cstring>

#include "platform/mdb/cli/session.h"
#include "platform/mdb/sql/literal.h"
#include "platform/mdb/util/error.h"
#include "platform/mdb/util/gbk.h"

namespace mdb {

namespace {
// A binding's type must equal this code exactly. Nothing is converted between column and variable,
// which is why fill() and insert() can copy raw bytes.
int typeCodeOf(ColType t) {
  switch (t) {
    case ColType::Int32: return kMdbInt32;
    case ColType::Double: return kMdbDouble;
    case ColType::Text: return kMdbText;
  }
  return 0;
}
// Whether a variable of a call-level type can give a value of a parameter
// whose place in the statement asks for `to`. A text converts at each fetch
// as a literal would; an integer widens; a double never narrows.
bool parameterAccepts(int type, SqlType to) {
  switch (type) {
    case kMdbInt32: return isNumeric(to);
    case kMdbDouble: return to == SqlType::Double;
    case kMdbText: return isNumeric(to) || to == SqlType::Text;
  }
  return false;
}

}  // namespace

void Statement::clear() {
  // Gives back the one reference that useShape() took.
  release(shape);
  shape = nullptr;
  session = nullptr;
  handle = -1;
  bindings.clear();
  parameters.clear();
  parameterOf.clear();
  indicators = false;
  // The probe keeps bare pointers to the shape and to the caller's variables, so it has to go when
  // they do.
  keyProbe = KeyProbe();
  rows.clear();
  cursor = 0;
  fetched = false;
  forUpdate = false;
  // Buffers that a big result grew are not kept for the next user.
  if (rows.capacity() > 65536) std::vector<std::uint32_t>().swap(rows);
}

// clear() empties vectors but keeps their capacity, and does not touch text, params, scratch or
// cells. Assigning new objects replaces the buffers themselves.
void Statement::releaseMemory() {
  clear();
  text = NormalizedText();
  params = std::vector<Value>();
  bindings = std::vector<Binding>();
  parameters = std::vector<Parameter>();
  parameterOf = std::vector<std::uint32_t>();
  rows = std::vector<std::uint32_t>();
  scratch = ExecScratch();
  cells = std::vector<CellInput>();
}

// All checks come before the swap, so a shape that does not fit leaves the old one and its
// reference in place.
int Statement::useShape(Shape* s) {
  // The loop below indexes paramTypes by literal, so the two counts must agree.
  if (s->paramTypes.size() != text.literals.size()) return kMdbInternal;
  if (!parametersFit(*s)) return kMdbTypeMismatch;
  // Conversion starts from the literals as written, not from the last params, because the new
  // shape may ask for other types.
  params.assign(text.literals.begin(), text.literals.end());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!convertLiteral(params[i], s->paramTypes[i])) return kMdbTypeMismatch;
  }
  // Retained before the release: if `s` is the shape already held, the other order could drop its
  // last reference.
  retain(s);
  release(shape);
  shape = s;
  keyProbe.shape = nullptr;  // a new shape may sit where the old one was
  return kMdbOk;
}

// Both callers have taken the session's hold before they come here. On failure the old shape and
// the old bindings stay together.
int Statement::refresh() {
  if (shape->schemaVersion == session->db->schemaVersion()) return kMdbOk;
  Shape* fresh = nullptr;
  if (const int rc = session->prepare(text, fresh); rc != kMdbOk) return rc;
  // The table may be another one of the same name now (dropped and made
  // again): bindings follow their columns by name, never by position.
  const Table& before = *shape->table;
  const Table& now = *fresh->table;
  // Changes go to a copy, so a missing column halfway through leaves no half-moved set. A binding
  // to column 2 becomes column 0, with that column's offset, if the new table has the name there.
  std::vector<Binding> moved = bindings;
  for (Binding& b : moved) {
    const std::string& name = before.column(b.column).name;
    const int col = now.findColumn(name.data(), name.size());
    if (col < 0) return kMdbUnknownColumn;
    if (typeCodeOf(now.column(col).type) != b.type) return kMdbTypeMismatch;
    b.column = col;
    b.offset = now.column(col).offset;
  }
  // Adopting the new shape lets go of the old one, so `before` must not be read after this.
  if (const int rc = useShape(fresh); rc != kMdbOk) return rc;
  bindings.swap(moved);
  return kMdbOk;
}

// For the names a, b, a this makes parameters {a, b} and parameterOf {0, 1, 0}. It appends to both
// lists, so they must be empty at the start, as clear() leaves them.
void Statement::collectParameters() {
  for (const NamedSlot& n : text.named) {
    std::size_t k = 0;
    while (k < parameters.size() && parameters[k].name != n.name) ++k;
    if (k == parameters.size()) parameters.push_back({n.name, 0, nullptr, nullptr});
    parameterOf.push_back(static_cast<std::uint32_t>(k));
  }
}

bool Statement::parametersFit(const Shape& s) const {
  if (parameters.empty()) return true;  // none, or not collected yet
  for (std::size_t k = 0; k < text.named.size(); ++k) {
    const Parameter& p = parameters[parameterOf[k]];
    // Undeclared parameters (type 0) pass; declareParameter() tests them against the shape later.
    if (p.type != 0 && !parameterAccepts(p.type, s.paramTypes[text.named[k].literal])) return false;
  }
  return true;
}

// One variable serves every place its name occurs in, so the type must suit them all: a name used
// for both a number and a text can be a text but not an int32. The places are tested before
// anything is stored, so a refused declaration keeps the earlier one.
int Statement::declareParameter(const char* name, int type, void* var, int* indicator) {
  if (name == nullptr || var == nullptr) return kMdbBadArgument;
  if (type == kMdbTextPtr) return kMdbUnsupported;
  if (type != kMdbInt32 && type != kMdbDouble && type != kMdbText) return kMdbBadArgument;
  // The colon is optional: ":id" and "id" name the same parameter.
  if (*name == ':') ++name;
  const std::size_t len = std::strlen(name);
  Parameter* found = nullptr;
  for (Parameter& p : parameters) {
    if (foldedEqual(name, len, p.name)) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return kMdbUnknownParameter;
  for (std::size_t k = 0; k < text.named.size(); ++k) {
    if (&parameters[parameterOf[k]] == found &&
        !parameterAccepts(type, shape->paramTypes[text.named[k].literal])) {
      return kMdbTypeMismatch;
    }
  }
  // Declaring a parameter again replaces the variables.
  found->type = type;
  found->var = var;
  found->indicator = indicator;
  // The probe holds the old variable's address; the next fetch has to plan it again.
  keyProbe.shape = nullptr;
  return kMdbOk;
}

// Overwrites only the places of named parameters in params. The other literals keep the values
// that useShape() converted.
int Statement::loadParameters() {
  for (std::size_t k = 0; k < text.named.size(); ++k) {
    const Parameter& p = parameters[parameterOf[k]];
    const std::uint32_t at = text.named[k].literal;
    Value& v = params[at];
    // With the indicator set to NULL the variable itself is not read.
    if (p.indicator != nullptr && *p.indicator == kMdbNullValue) {
      v = Value::null();
      continue;
    }
    const SqlType to = shape->paramTypes[at];
    switch (p.type) {
      case kMdbInt32: {
        std::int32_t i;
        std::memcpy(&i, p.var, 4);
        // Where the place asks for a double, 7 is passed as 7.0.
        v = to == SqlType::Double ? Value::real(i) : Value::integer(i);
        break;
      }
      case kMdbDouble: {
        double d;
        std::memcpy(&d, p.var, 8);
        v = Value::real(d);
        break;
      }
      // Texts only: fetch() refuses undeclared parameters and declareParameter() lets no fourth
      // type in.
      default: {
        const char* t = static_cast<const char*>(p.var);
        // Looks one byte past the limit, enough to tell a text that is too long without scanning
        // to its end.
        const std::size_t len = strnlen(t, std::size_t(kMdbMaxText) + 1);
        // Cut, a text would select other rows than the caller asked for.
        if (len > std::size_t(kMdbMaxText)) return kMdbValueTooLong;
        v = Value::text(t, static_cast<std::uint32_t>(len));
        if (!convertLiteral(v, to)) return kMdbTypeMismatch;
        break;
      }
    }
  }
  return kMdbOk;
}

int Statement::bindColumn(const char* column, int type, void* var, int* indicator) {
  if (column == nullptr || var == nullptr) return kMdbBadArgument;
  if (type == kMdbTextPtr) return kMdbUnsupported;
  if (type != kMdbInt32 && type != kMdbDouble && type != kMdbText) return kMdbBadArgument;
  const Table& t = *shape->table;
  const std::size_t len = std::strlen(column);
  // Callers mostly bind in the table's column order; try that first.
  const int guess = static_cast<int>(bindings.size());
  // With two bindings made, the third call tries column 2 first and searches by name only if that
  // fails.
  const int col = guess < t.columnCount() && foldedEqual(column, len, t.column(guess).lower)
                      ? guess
                      : t.findColumn(column, len);
  if (col < 0) return kMdbUnknownColumn;
  if (typeCodeOf(t.column(col).type) != type) return kMdbTypeMismatch;
  if (indicator != nullptr) indicators = true;
  // Keeps at most one binding per column, which insert() relies on when it merely counts them.
  for (Binding& b : bindings) {
    if (b.column == col) {
      b.var = var;  // binding a column again replaces the variables
      b.indicator = indicator;
      return kMdbOk;
    }
  }
  bindings.push_back({col, type, var, t.column(col).offset, indicator});
  return kMdbOk;
}

void Statement::planKeyProbe() {
  keyProbe = KeyProbe();
  // Set even if the tests below fail, so a shape without this form is examined once and not at
  // every fetch.
  keyProbe.shape = shape;
  const Shape& s = *shape;
  const Plan& p = s.plan;
  if (s.kind != StmtKind::Select || p.access != Access::HashEq || !p.residual.empty() ||
      !s.order.empty() || s.limit >= 0 || s.offset >= 0 || params.size() != 1 ||
      parameters.size() != 1 || text.named.size() != 1) {
    return;
  }
  const Node& probe = s.nodes[std::size_t(p.probe)];
  // The key must be the parameter itself, with column and variable both int32, so that it needs no
  // conversion or range test.
  if (probe.op != Op::Param || probe.index != 0 || text.named[0].literal != 0 ||
      s.table->column(p.column).type != ColType::Int32 || !isInteger(s.paramTypes[0]) ||
      parameters[0].type != kMdbInt32) {
    return;
  }
  keyProbe.usable = true;
  // The address is kept, not the value: the caller may change the variable between fetches without
  // declaring it again.
  keyProbe.key = static_cast<const std::int32_t*>(parameters[0].var);
  keyProbe.indicator = parameters[0].indicator;
}

void Statement::probeKey() {
  rows.clear();
  // NULL equals nothing, so a NULL key finds no rows and is no error.
  if (keyProbe.indicator != nullptr && *keyProbe.indicator == kMdbNullValue) return;
  const Table& t = *shape->table;
  ColumnKey key;
  key.i = *keyProbe.key;
  t.hashIndex(shape->plan.column)->find(key, [&](std::uint32_t found) { rows.push_back(found); });
  // The caller reads the row next; a record may straddle two lines.
  if (!rows.empty()) {
    const std::uint8_t* row = t.row(rows[0]);
    __builtin_prefetch(row);
    __builtin_prefetch(row + t.recordSize() - 1);
  }
}

int Statement::fetch(bool update) {
  if (shape->kind != StmtKind::Select) return kMdbUnsupported;
  // Dropped first, so that a fetch that fails leaves no older rows to deliver.
  fetched = false;
  // A key probe is made from its parameter's declaration.
  const bool probing = keyProbe.shape == shape && keyProbe.usable;
  for (std::size_t k = 0; !probing && k < parameters.size(); ++k) {
    if (parameters[k].type == 0) return kMdbNotBound;
  }
  const int hold = update ? session->beginWrite() : session->beginRead();
  if (hold != kMdbOk) return hold;
  // Compared only once the hold is taken; a version read earlier could be out of date when the
  // plan runs.
  if (shape->schemaVersion != session->db->schemaVersion()) {
    if (const int rc = refresh(); rc != kMdbOk) return rc;
  }
  // True after refresh() or a new declaration as well, since both reset keyProbe.shape.
  if (keyProbe.shape != shape) planKeyProbe();
  if (keyProbe.usable) {
    probeKey();
  } else {
    if (!parameters.empty()) {
      if (const int rc = loadParameters(); rc != kMdbOk) return rc;
    }
    const int rc = executeSelect(*shape, params.data(), scratch, rows);
    if (rc != kMdbOk) {
      // The executor may have stored some rows before it failed.
      rows.clear();
      return rc;
    }
  }
  fetched = true;
  forUpdate = update;
  cursor = 0;
  fetchSerial = session->txnSerial;
  // Only the returned count is capped; next() still delivers the rows beyond INT_MAX.
  return rows.size() > std::size_t(INT_MAX) ? INT_MAX : static_cast<int>(rows.size());
}

void Statement::fill(std::uint32_t slotNo) const {
  const Table& table = *shape->table;
  const std::uint8_t* row = table.row(slotNo);
  // A NULL's bytes are zero: the variables then read 0, 0.0 or the empty
  // text, and only an indicator tells it from a value.
  if (indicators) {
    for (const Binding& b : bindings) {
      if (b.indicator != nullptr) *b.indicator = table.isNull(b.column, slotNo) ? kMdbNullValue : 0;
    }
  }
  for (const Binding& b : bindings) {
    switch (b.type) {
      case kMdbInt32: std::memcpy(b.var, row + b.offset, 4); break;
      case kMdbDouble: std::memcpy(b.var, row + b.offset, 8); break;
      default: {
        const TextView t = readTextRef(row + b.offset);
        char* out = static_cast<char*>(b.var);
        // The caller's text variable needs room for kMdbMaxText + 1 bytes.
        std::memcpy(out, t.data, t.len);  // t.len <= kMdbMaxText
        out[t.len] = '\0';
        break;
      }
    }
  }
}

// Counts slots, not live rows: a row removed since the fetch still counts as left.
bool Statement::cursorOpen() const {
  return fetched && fetchSerial == session->txnSerial && cursor < rows.size();
}

int Statement::next() {
  if (shape->kind != StmtKind::Select) return kMdbUnsupported;
  if (!fetched) return kMdbNotFetched;
  // Past the last row the answer needs no row, so it stays the same after
  // the transaction ended (which the last row may itself have caused).
  if (cursor >= rows.size()) return kMdbNoMoreRows;
  if (fetchSerial != session->txnSerial) return kMdbNotFetched;
  const Table& t = *shape->table;
  int rc = kMdbNoMoreRows;
  // With rows {4, 7, 9} and 7 removed, the second call skips 7 and delivers 9.
  while (cursor < rows.size()) {
    const std::uint32_t s = rows[cursor++];
    if (!t.live(s)) continue;  // removed since the fetch, in this transaction
    fill(s);
    rc = kMdbOk;
    break;
  }
  // Comes after fill(), because closing the cursor may end the transaction under which the row is
  // read. It is also reached when the last slots were all skipped.
  if (cursor == rows.size()) session->cursorClosed();
  return rc;
}

int Statement::insert(MdbRowId* rowId) {
  if (shape->kind != StmtKind::Insert) return kMdbReadOnly;
  if (const int hold = session->beginWrite(); hold != kMdbOk) return hold;
  if (const int rc = refresh(); rc != kMdbOk) return rc;
  Table& t = *shape->table;
  const int n = t.columnCount();
  // Bindings are one per column, so a full set covers every column.
  if (static_cast<int>(bindings.size()) != n) return kMdbNotBound;
  // Indexed by column, so the order of binding does not matter.
  cells.resize(std::size_t(n));
  bool anyNull = false;
  for (const Binding& b : bindings) {
    CellInput& c = cells[std::size_t(b.column)];
    c.null = indicators && b.indicator != nullptr && *b.indicator == kMdbNullValue;
    if (c.null) {
      anyNull = true;
      // cells is reused between inserts; without this a NULL would carry the previous row's value.
      c.i = 0;
      c.d = 0;
      c.s = nullptr;
      c.len = 0;
      continue;
    }
    switch (b.type) {
      case kMdbInt32: std::memcpy(&c.i, b.var, 4); break;
      case kMdbDouble: std::memcpy(&c.d, b.var, 8); break;
      case kMdbText: {
        const char* p = static_cast<const char*>(b.var);
        const std::size_t len = strnlen(p, std::size_t(kMdbMaxText) + 1);
        // Longer texts are cut to the longest whole-character prefix.
        c.s = p;
        c.len = static_cast<std::uint32_t>(gbkCutLength(p, len, kMdbMaxText));
        break;
      }
      default: break;
    }
  }
  // Room for the undo entry is made before the table changes, so that a row once inserted can be
  // recorded.
  session->undo.reserve();
  std::uint32_t slotNo;
  if (const int rc = t.insert(cells.data(), &slotNo, anyNull); rc != kMdbOk) return rc;
  session->undo.inserted(&t, slotNo);
  if (rowId != nullptr) *rowId = slotNo;
  return kMdbOk;
}

// Removes all rows of the last fetch, not just the one next() delivered. That fetch must have been
// for update, in the current transaction, with the exclusive hold still in place.
int Statement::remove() {
  if (shape->kind != StmtKind::Select) return kMdbUnsupported;
  if (!fetched || fetchSerial != session->txnSerial || !forUpdate) return kMdbNotFetched;
  if (session->hold != Hold::Exclusive) return kMdbNotFetched;
  Table& t = *shape->table;
  for (std::uint32_t s : rows) {
    // Rows already removed are passed over, so they get no second undo entry.
    if (!t.live(s)) continue;
    session->undo.reserve();
    t.unlink(s);
    session->undo.removed(&t, s);
  }
  return kMdbOk;
}

}  // namespace mdb
