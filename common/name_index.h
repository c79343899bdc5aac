// NameIndex: records found by their exact name (case-sensitive, whole text)
// in about the same time however many there are. Every query and write
// looks its table up by name, in the configuration and in the status
// registry; a list walked per call would make a read cost more the more
// tables are configured.
//
// An open-addressed table of (hash, length, name, record), a power of two in
// size and kept at most half full, so that a look-up mostly reads one slot
// and hashes the name in the same pass that measures it. The names are the
// records' own texts: each must stay unchanged, where it is, as long as its
// entry. Nothing is ever removed.
//
// Thread safety: put on one thread while nobody reads; find from any number
// of threads once the puts are done.
#ifndef QVMDB_COMMON_NAME_INDEX_H_
#define QVMDB_COMMON_NAME_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

template <typename Record>
class NameIndex {
 public:
  // Enters `record` under `name` (neither NULL); of an equal name already
  // there, the entry now names and gives this record. Throws
  // std::bad_alloc when the table cannot grow, and is then unchanged.
  void put(const char* name, Record* record) {
    if ((m_used + 1) * 2 > m_slots.size()) grow();
    const Key key = keyOf(name);
    Slot& slot = slotFor(m_slots, key, name);
    if (slot.record == nullptr) ++m_used;
    slot = Slot{key.hash, key.length, name, record};
  }

  // The record of that exact name; NULL for a NULL name or none.
  Record* find(const char* name) const {
    if (name == nullptr || m_slots.empty()) return nullptr;
    const Key key = keyOf(name);
    return slotFor(m_slots, key, name).record;
  }

 private:
  struct Key {
    std::uint64_t hash;
    std::size_t length;
  };
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t length = 0;
    const char* name = nullptr;
    Record* record = nullptr;  // NULL: the slot is free
  };

  // FNV-1a over the bytes, counting them on the way, then mixed so that
  // names differing in their last bytes (t1, t2, ...) spread over the slots:
  // FNV alone carries those bytes only upwards.
  static Key keyOf(const char* name) {
    std::uint64_t hash = 14695981039346656037ull;
    const char* p = name;
    for (; *p != '\0'; ++p) {
      hash ^= static_cast<unsigned char>(*p);
      hash *= 1099511628211ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return Key{hash, static_cast<std::size_t>(p - name)};
  }

  // The slot holding that name, or the free slot where it would go. The
  // table always has a free slot, so the probe ends.
  template <typename Slots>
  static auto& slotFor(Slots& slots, const Key& key, const char* name) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(key.hash) & mask;; i = (i + 1) & mask) {
      auto& slot = slots[i];
      if (slot.record == nullptr) return slot;
      if (slot.hash == key.hash && slot.length == key.length &&
          std::memcmp(slot.name, name, key.length) == 0)
        return slot;
    }
  }

  void grow() {
    std::vector<Slot> larger(m_slots.empty() ? 16 : m_slots.size() * 2);
    for (const Slot& slot : m_slots) {
      if (slot.record != nullptr) slotFor(larger, Key{slot.hash, slot.length}, slot.name) = slot;
    }
    m_slots.swap(larger);
  }

  std::vector<Slot> m_slots;
  std::size_t m_used = 0;
};

#endif  // QVMDB_COMMON_NAME_INDEX_H_
