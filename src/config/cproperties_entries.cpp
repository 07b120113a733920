// The entries of a property object: a memory pool per object for what a load
// stores, and a hash index over type and case-folded name.
#include "config/cproperties_entries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "qfw/c_memory.h"

namespace {

// An entry with what its owner needs to know of it. The entry comes first,
// so a PropertyEntry* of the list is its node; the name follows the node in
// the same block.
struct EntryNode {
  PropertyEntry entry;
  bool nodeInPool;    // the node and its name
  bool valuesInPool;  // VALUE and INTERVALUE, which then may share one text
};

EntryNode* nodeOf(PropertyEntry* e) { return reinterpret_cast<EntryNode*>(e); }

// Blocks handed out in order from large chunks and freed only all together:
// a load stores its entries with a few allocations instead of four per entry.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { release(); }

  // Throws std::bad_alloc.
  void* allocate(size_t size, size_t align) {
    uintptr_t at = alignUp(reinterpret_cast<uintptr_t>(pos_), align);
    if (!pos_ || at + size > reinterpret_cast<uintptr_t>(end_)) {
      addChunk(size + align);
      at = alignUp(reinterpret_cast<uintptr_t>(pos_), align);
    }
    pos_ = reinterpret_cast<char*>(at + size);
    return reinterpret_cast<void*>(at);
  }

  // A NUL-terminated copy of text; throws std::bad_alloc.
  char* copy(std::string_view text) {
    char* out = static_cast<char*>(allocate(text.size() + 1, 1));
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
  }

  void release() {
    while (chunks_) {
      Chunk* next = chunks_->next;
      free(chunks_);
      chunks_ = next;
    }
    pos_ = end_ = nullptr;
    nextSize_ = kFirstChunk;
  }

 private:
  struct Chunk {
    Chunk* next;
  };
  static constexpr size_t kFirstChunk = 4096;
  static constexpr size_t kLargestChunk = 1 << 20;

  static uintptr_t alignUp(uintptr_t at, size_t align) { return (at + align - 1) & ~(uintptr_t{align} - 1); }

  void addChunk(size_t least) {
    size_t size = nextSize_ > least + sizeof(Chunk) ? nextSize_ : least + sizeof(Chunk);
    auto* chunk = static_cast<Chunk*>(malloc(size));
    if (!chunk) throw std::bad_alloc();
    chunk->next = chunks_;
    chunks_ = chunk;
    pos_ = reinterpret_cast<char*>(chunk + 1);
    end_ = reinterpret_cast<char*>(chunk) + size;
    if (nextSize_ < kLargestChunk) nextSize_ *= 2;
  }

  Chunk* chunks_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  size_t nextSize_ = kFirstChunk;
};

// ASCII case folding: tolower of the C locale, which this tool never leaves.
inline unsigned char fold(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Eight characters folded at once: 0x20 is set in each byte from 'A' to 'Z'.
uint64_t foldWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t low7 = w & ~kHigh;
  uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
  uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;
  uint64_t upper = atLeastA & ~aboveZ & ~w & kHigh;
  return w | (upper >> 2);
}

// The folded name taken eight bytes at a time, then mixed so that the low
// bits, which pick the slot, depend on every bit of every character.
uint64_t hashName(uint32_t type, std::string_view name) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  uint64_t h = (0xcbf29ce484222325ULL ^ type) + name.size();
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t w;
    memcpy(&w, name.data() + i, 8);
    h = (h ^ foldWord(w)) * kMultiplier;
    h ^= h >> 29;
  }
  if (i < name.size()) {
    uint64_t w = 0;
    memcpy(&w, name.data() + i, name.size() - i);
    h = (h ^ foldWord(w)) * kMultiplier;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// stored is NUL-terminated; name holds no NUL.
bool sameName(const char* stored, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i)
    if (fold(stored[i]) != fold(name[i])) return false;
  return stored[name.size()] == '\0';
}

// A text up to its first NUL: what a C string copy of it holds.
std::string_view asCString(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

qfw::unique_cptr<char> heapCopy(std::string_view text) {
  qfw::unique_cptr<char> out(static_cast<char*>(malloc(text.size() + 1)));
  if (!out) throw std::bad_alloc();
  memcpy(out.get(), text.data(), text.size());
  out.get()[text.size()] = '\0';
  return out;
}

}  // namespace

// Open addressing with linear probing over a power-of-two table, kept at
// most half full; deletion shifts the following run back. A slot keeps the
// hash beside the entry, so probing and growing touch no entry.
struct PropsIndex {
  struct Slot {
    uint64_t hash;
    EntryNode* node;  // nullptr: empty
  };
  std::vector<Slot> slots;
  size_t used = 0;
  Pool pool;
  bool anyOnHeap = false;  // some entry holds heap blocks: clearing must walk the list

  size_t mask() const { return slots.size() - 1; }

  // The slot holding the entry of that type and name, or the empty slot
  // where it would go. The table is never empty when this is called.
  size_t probe(uint32_t type, std::string_view name, uint64_t hash) const {
    for (size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots[i];
      if (!s.node || (s.hash == hash && s.node->entry.type == type && sameName(s.node->entry.NAME, name))) return i;
    }
  }

  size_t slotOf(const EntryNode* node) const {
    size_t i = hashName(node->entry.type, node->entry.NAME) & mask();
    while (slots[i].node != node) i = (i + 1) & mask();
    return i;
  }

  // Room for `more` entries besides those there; throws std::bad_alloc,
  // leaving the table as it was.
  void reserve(size_t more) {
    if (2 * (used + more) <= slots.size()) return;
    size_t size = slots.empty() ? 64 : 2 * slots.size();
    while (size < 2 * (used + more)) size *= 2;
    std::vector<Slot> grown(size, Slot{0, nullptr});
    size_t m = grown.size() - 1;
    for (const Slot& s : slots) {
      if (!s.node) continue;
      size_t i = s.hash & m;
      while (grown[i].node) i = (i + 1) & m;
      grown[i] = s;
    }
    slots.swap(grown);
  }

  void erase(size_t hole) {
    for (size_t j = (hole + 1) & mask(); slots[j].node; j = (j + 1) & mask()) {
      size_t home = slots[j].hash & mask();
      // The entry at j may fill the hole unless its home lies after the hole
      // and up to j, going round the table.
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots[hole] = slots[j];
      hole = j;
    }
    slots[hole] = Slot{0, nullptr};
    --used;
  }
};

namespace vx::props {

namespace {

void freeValues(EntryNode* n) {
  if (n->valuesInPool) return;
  free(n->entry.VALUE);
  free(n->entry.INTERVALUE);
}

void freeNode(EntryNode* n) {
  freeValues(n);
  if (!n->nodeInPool) free(n);
}

// New value texts, owned by the caller until stored in an entry.
struct Values {
  Values() = default;
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  char* value = nullptr;
  char* interValue = nullptr;
  bool inPool = false;
  ~Values() {
    if (inPool) return;
    free(value);
    free(interValue);
  }
  void storeIn(EntryNode* n) {
    n->entry.VALUE = std::exchange(value, nullptr);
    n->entry.INTERVALUE = std::exchange(interValue, nullptr);
    n->valuesInPool = inPool;
  }
};

void makeValues(PropsIndex& index, std::string_view value, std::string_view interValue, Placement placement,
                Values& v) {
  if (placement == Placement::Pool) {
    v.inPool = true;
    v.value = index.pool.copy(value);
    v.interValue = interValue == value ? v.value : index.pool.copy(interValue);
  } else {
    v.value = heapCopy(value).release();
    v.interValue = heapCopy(interValue).release();
  }
}

EntryNode* makeNode(PropsIndex& index, uint32_t type, std::string_view name, Placement placement) {
  size_t size = sizeof(EntryNode) + name.size() + 1;
  void* block = placement == Placement::Pool ? index.pool.allocate(size, alignof(EntryNode)) : malloc(size);
  if (!block) throw std::bad_alloc();
  auto* n = new (block) EntryNode{};
  n->nodeInPool = placement == Placement::Pool;
  n->entry.type = type;
  n->entry.NAME = reinterpret_cast<char*>(n + 1);
  memcpy(n->entry.NAME, name.data(), name.size());
  n->entry.NAME[name.size()] = '\0';
  return n;
}

}  // namespace

PropsIndex* newEntryIndex() { return new (std::nothrow) PropsIndex; }

void deleteEntryIndex(PropsIndex* index) { delete index; }

PropertyEntry* findEntry(const Props* p, uint32_t type, const char* name) {
  const PropsIndex& index = *p->index;
  if (index.used == 0) return nullptr;
  std::string_view key(name);
  EntryNode* n = index.slots[index.probe(type, key, hashName(type, key))].node;
  return n ? &n->entry : nullptr;
}

void setEntry(Props* p, uint32_t type, std::string_view name, std::string_view value, std::string_view interValue,
              Placement placement) {
  PropsIndex& index = *p->index;
  name = asCString(name);
  uint64_t hash = hashName(type, name);
  index.reserve(1);
  size_t slot = index.probe(type, name, hash);
  Values values;
  makeValues(index, asCString(value), asCString(interValue), placement, values);
  if (placement == Placement::Heap) index.anyOnHeap = true;
  if (EntryNode* n = index.slots[slot].node) {
    freeValues(n);
    values.storeIn(n);
    return;
  }
  EntryNode* n = makeNode(index, type, name, placement);
  values.storeIn(n);
  index.slots[slot] = {hash, n};
  ++index.used;
  n->entry.next = p->entries;
  if (p->entries) p->entries->prev = &n->entry;
  p->entries = &n->entry;
}

void removeEntry(Props* p, PropertyEntry* e) {
  EntryNode* n = nodeOf(e);
  p->index->erase(p->index->slotOf(n));
  if (e->prev) e->prev->next = e->next;
  else p->entries = e->next;
  if (e->next) e->next->prev = e->prev;
  freeNode(n);
}

void clearEntries(Props* p) {
  PropsIndex& index = *p->index;
  for (PropertyEntry* e = index.anyOnHeap ? p->entries : nullptr; e;) {
    PropertyEntry* next = e->next;
    freeNode(nodeOf(e));
    e = next;
  }
  p->entries = nullptr;
  index.anyOnHeap = false;
  std::fill(index.slots.begin(), index.slots.end(), PropsIndex::Slot{0, nullptr});
  index.used = 0;
  index.pool.release();
}

}  // namespace vx::props
