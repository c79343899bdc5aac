// A prepared statement: a shared Shape plus this text's literal values, the
// caller's bound variables and the rows of the last fetch. Used by the
// thread of its session only; every call checks the session's state.
#ifndef QVMDB_PLATFORM_MDB_CLI_STATEMENT_H_
#define QVMDB_PLATFORM_MDB_CLI_STATEMENT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/mdb_cli.h"
#include "platform/mdb/exec/executor.h"
#include "platform/mdb/prepared/shape.h"
#include "platform/mdb/sql/normalizer.h"
#include "platform/mdb/storage/table.h"

namespace mdb {

class Session;

// On lines of its own: statements of sessions on different threads are
// written at every call and must not share a line.
class alignas(64) Statement {
 public:
  struct Binding {
    int column;
    int type;
    void* var;
    std::uint32_t offset;  // the column's place in a record
    int* indicator;        // the caller's NULL indicator, or nullptr
  };

  // A named parameter's variable; type 0 until the caller declares it.
  struct Parameter {
    std::string name;  // lower case
    int type;
    void* var;
    int* indicator;  // the caller's NULL indicator, or nullptr
  };

  Session* session = nullptr;
  int handle = -1;
  std::uint32_t slot = 0;
  std::size_t liveIndex = 0;
  Shape* shape = nullptr;
  NormalizedText text;        // key and literals as written
  std::vector<Value> params;  // literals in the types the shape gives them
  std::vector<Binding> bindings;
  std::vector<Parameter> parameters;       // one per distinct name in the text
  std::vector<std::uint32_t> parameterOf;  // per entry of text.named
  bool indicators = false;                 // some binding has an indicator
  std::vector<std::uint32_t> rows;
  std::size_t cursor = 0;
  bool fetched = false;
  bool forUpdate = false;
  std::uint64_t fetchSerial = 0;
  ExecScratch scratch;
  std::vector<CellInput> cells;

  // The cache's read by key: one int32 parameter probed in a hash index of
  // an int32 column, nothing else to test, order or cut. Such a fetch reads
  // the caller's variable straight into the probe. Worked out again when the
  // shape changes or a parameter is declared again; `shape` tells for which
  // shape it was worked out, `usable` whether that shape has this form.
  struct KeyProbe {
    const Shape* shape = nullptr;
    bool usable = false;
    const std::int32_t* key = nullptr;
    const int* indicator = nullptr;
  };
  KeyProbe keyProbe;

  // Adopts a shape and converts the literals for it: 0 or kMdbTypeMismatch.
  int useShape(Shape* s);
  // Makes one parameter per distinct name of the text, none declared yet.
  void collectParameters();
  int bindColumn(const char* column, int type, void* var, int* indicator);
  int declareParameter(const char* name, int type, void* var, int* indicator);
  int fetch(bool update);
  int next();
  int insert(MdbRowId* rowId);
  int remove();
  // Drops everything but reusable buffers.
  void clear();
  // Rows fetched in the session's current transaction are left to deliver.
  bool cursorOpen() const;
  // Drops the buffers too, when the slot may go to a session of another
  // thread: that thread makes its own, so two threads' buffers do not
  // share lines.
  void releaseMemory();

 private:
  // Plans again when tables or indexes changed since the shape was made.
  int refresh();
  void fill(std::uint32_t slot) const;
  // Every declared parameter can take the types the shape gives its places.
  bool parametersFit(const Shape& s) const;
  void planKeyProbe();
  // The fetch of a key probe: the rows of the caller's key.
  void probeKey();
  // Reads the parameters' variables into `params`: 0, kMdbValueTooLong or
  // kMdbTypeMismatch (a text that does not convert).
  int loadParameters();
};

}  // namespace mdb

#endif
