#include "cache/local_reads.h"
#include "cache/table_state.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include "common/fallible_new.h"

namespace {

// Handles keep their slot in the low 16 bits.
constexpr std::size_t kSessionSlots = 65536;
constexpr int32 kSlotMask = 0xFFFF;

// Shapes kept per session: a caller that keeps making new ones starts over
// rather than piling up statements (each commit looks at every statement of
// its session) and text buffers.
constexpr std::size_t kReadsPerSession = 16;

}  // namespace

struct SessionReads {
  explicit SessionReads(int32 handle) : session(handle) {}
  ~SessionReads() { forget(false); }
  SessionReads(const SessionReads&) = delete;
  SessionReads& operator=(const SessionReads&) = delete;

  // Lets go of every read: those not lent are freed (their statements too
  // when `freeStatements`; a session closed already took them with it), the
  // lent ones free themselves when given back.
  void forget(bool freeStatements);

  const int32 session;
  std::unordered_map<std::string, LocalRead*> reads;
  // Scratch of each read, kept for its capacity.
  ReadShape shape;
  std::string key;
  long long reused = 0;
  // The read lent last: a caller that repeats one shape finds it without
  // a key or a look-up.
  LocalRead* last = nullptr;
};

void SessionReads::forget(bool freeStatements) {
  last = nullptr;
  for (auto& entry : reads) {
    LocalRead* read = entry.second;
    if (read->m_lent) {
      read->m_owner = nullptr;
      continue;
    }
    if (!freeStatements) read->m_statement = -1;
    delete read;
  }
  reads.clear();
}

LocalRead::~LocalRead() {
  if (m_statement >= 0) cli_free(m_statement);
  if (m_slots != nullptr && m_types != nullptr) {
    for (int32 i = 0; i < m_columns; ++i) {
      if (m_types[i] == kMdbText) CMdbTools::freeTextBuffer(m_slots[i].szValue);
    }
  }
  for (char* text : m_texts) CMdbTools::freeTextBuffer(text);
  delete[] m_slots;
  delete[] m_nulls;
  delete[] m_types;
}

void LocalRead::giveBack(bool keep) {
  m_lent = false;
  if (m_owner == nullptr) {
    delete this;
  } else if (!keep) {
    if (m_owner->last == this) m_owner->last = nullptr;
    m_owner->reads.erase(m_key);
    delete this;
  }
}

void LocalRead::take(const ReadShape& shape) {
  for (int i = 0; i < shape.values(); ++i) {
    if (shape.kind(i) == ReadShape::kInt) {
      m_numbers[i] = shape.number(i);
    } else {
      shape.copyText(i, m_texts[i]);
    }
  }
}

LocalReads::LocalReads(qvcache::CacheContext& context)
    : m_context(context),
      m_sessions(qvalloc::makeArray<std::atomic<SessionReads*>>(kSessionSlots)) {}

LocalReads::~LocalReads() {
  if (m_sessions == nullptr) return;
  for (std::size_t i = 0; i < kSessionSlots; ++i) delete m_sessions[i].load();
}

SessionReads* LocalReads::sessionReads(int32 session) {
  if (m_sessions == nullptr || session < 0) return nullptr;
  std::atomic<SessionReads*>& entry = m_sessions[static_cast<std::size_t>(session & kSlotMask)];
  SessionReads* reads = entry.load(std::memory_order_acquire);
  if (reads != nullptr && reads->session == session) return reads;
  // The handle's slot is this session's now: one found there is of a
  // session closed without closeUpdateSession.
  SessionReads* fresh = qvalloc::make<SessionReads>(session);
  if (fresh == nullptr) return nullptr;
  entry.store(fresh, std::memory_order_release);
  delete reads;
  return fresh;
}

IR4ResultSet* LocalReads::read(int32 session, TableInfo& table, const char* where, CMdbTools& tools,
                               TULDA2::CReadWriteLock* lock, int32* selected) {
  LocalRead* read = nullptr;
  try {
    SessionReads* reads = sessionReads(session);
    if (reads == nullptr || !reads->shape.read(where, table.pFields, table.iFieldNum)) {
      return nullptr;
    }
    read = lend(*reads, table, tools);
  } catch (const std::exception&) {
    // Out of memory for a key or a map entry: the text path needs none.
    return nullptr;
  }
  if (read == nullptr) return nullptr;
  const int32 rows = cli_fetch(read->m_statement, 0);
  const int32 moved = rows >= 0 ? cli_get_next(read->m_statement) : rows;
  if (rows < 0 || (moved != kMdbOk && moved != kMdbNoMoreRows)) {
    // The text path reads it again and says what went wrong.
    cli_commit(session);
    read->giveBack(false);
    return nullptr;
  }
  IR4ResultSet* set = m_context.localSet(session, read->m_statement, rows, &table, read->m_slots,
                                         lock, read->m_nulls, read);
  if (set == nullptr) {
    cli_commit(session);
    read->giveBack(rows <= 1);
  }
  *selected = rows;
  return set;
}

LocalRead* LocalReads::lend(SessionReads& reads, TableInfo& table, CMdbTools& tools) {
  // The key: the table's address, then the condition.
  const std::uintptr_t identity = reinterpret_cast<std::uintptr_t>(&table);
  LocalRead* read = reads.last;
  if (read == nullptr || read->m_table != &table ||
      read->m_key.compare(sizeof identity, std::string::npos, reads.shape.condition()) != 0) {
    reads.key.assign(reinterpret_cast<const char*>(&identity), sizeof identity);
    reads.key += reads.shape.condition();
    auto found = reads.reads.find(reads.key);
    read = found != reads.reads.end() ? found->second : nullptr;
  }
  if (read != nullptr && read->m_lent) return nullptr;
  if (read != nullptr && (read->m_fields != table.pFields || read->m_columns != table.iFieldNum ||
                          read->m_generation != TableState::generation(table))) {
    // A refresh or an insertion since: made again against the table as it
    // is now.
    read->giveBack(false);
    read = nullptr;
  }
  if (read != nullptr) {
    ++reads.reused;
  } else {
    read = prepare(reads, table, tools);
    if (read == nullptr) return nullptr;
  }
  read->take(reads.shape);
  read->m_lent = true;
  reads.last = read;
  return read;
}

LocalRead* LocalReads::prepare(SessionReads& reads, TableInfo& table, CMdbTools& tools) {
  if (reads.reads.size() >= kReadsPerSession) reads.forget(true);
  const int32 columns = table.iFieldNum;
  LocalRead* read = qvalloc::make<LocalRead>();
  if (read == nullptr) return nullptr;
  read->m_columns = columns;
  read->m_table = &table;
  read->m_fields = table.pFields;
  read->m_generation = TableState::generation(table);
  read->m_slots = qvalloc::makeArray<QvValue>(static_cast<std::size_t>(columns));
  read->m_nulls = qvalloc::makeArray<int>(static_cast<std::size_t>(columns));
  read->m_types = qvalloc::makeArray<int>(static_cast<std::size_t>(columns));
  bool made = read->m_slots != nullptr && read->m_nulls != nullptr && read->m_types != nullptr;
  if (made) {
    for (int32 i = 0; i < columns; ++i) read->m_types[i] = table.pFields[i].type;
    char* text = tools.getLocalSelectSql(table.szTableName, reads.shape.condition().c_str());
    read->m_statement = text != nullptr ? cli_statement(reads.session, text) : -1;
    delete[] text;
    made = read->m_statement >= 0 && tools.bindColumn(read->m_statement, columns, table.pFields,
                                                      read->m_slots, read->m_nulls) == 0;
  }
  char name[16];
  for (int i = 0; made && i < reads.shape.values(); ++i) {
    const char kind = reads.shape.kind(i);
    std::snprintf(name, sizeof name, "%c%d", kind, i);
    if (kind == ReadShape::kInt) {
      made = cli_parameter(read->m_statement, name, kMdbInt32, nullptr, &read->m_numbers[i]) == 0;
    } else {
      read->m_texts[i] = CMdbTools::newTextBuffer();
      made = read->m_texts[i] != nullptr &&
             cli_parameter(read->m_statement, name, kMdbText, nullptr, read->m_texts[i]) == 0;
    }
  }
  if (made) {
    try {
      read->m_key = reads.key;
      made = reads.reads.emplace(read->m_key, read).second;
    } catch (const std::exception&) {
      made = false;
    }
  }
  if (!made) {
    delete read;
    return nullptr;
  }
  read->m_owner = &reads;
  return read;
}

long long LocalReads::reusedReads(int32 session) {
  if (m_sessions == nullptr || session < 0) return 0;
  SessionReads* reads = m_sessions[static_cast<std::size_t>(session & kSlotMask)].load();
  return reads != nullptr && reads->session == session ? reads->reused : 0;
}

void LocalReads::closing(int32 session) {
  if (m_sessions == nullptr || session < 0) return;
  std::atomic<SessionReads*>& entry = m_sessions[static_cast<std::size_t>(session & kSlotMask)];
  SessionReads* reads = entry.load(std::memory_order_acquire);
  if (reads == nullptr || reads->session != session) return;
  entry.store(nullptr, std::memory_order_release);
  reads->forget(true);
  delete reads;
}
