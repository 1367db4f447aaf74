#include "toolkit/log/record_pool.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstddef>
#include <new>

namespace toolkit::log {
namespace {

// Texts that grew beyond this are let go on reuse instead of being kept by the pool.
constexpr std::size_t kKeptCapacity = 1024;
// Room for shared_ptr's control block (pointer, deleter, allocator, two counts, vtable).
constexpr std::size_t kControlRoom = 64;

struct Stock;

// One pooled record, the room for its control block, and its place in the stock's lists.
struct Slot {
  LogRecord record;
  alignas(std::max_align_t) unsigned char control[kControlRoom];
  Slot* next = nullptr;
  Stock* owner = nullptr;
};

// Marks a stock whose thread has ended: returned slots are freed instead of queued.
Slot* Closed() { return reinterpret_cast<Slot*>(alignof(Slot)); }

// One thread's records. `spare` is the owner's alone; `returned` is a stack that any thread
// pushes onto and only the owner empties, all at once, so it has no ABA hazard.
struct Stock {
  Slot* spare = nullptr;
  std::atomic<Slot*> returned{nullptr};
  int made = 0;                 // slots this stock ever made; owner only
  std::atomic<int> holders{1};  // the thread, and every slot still alive
};

void Release(Stock* stock) {
  if (stock->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete stock;
}

void FreeSlot(Slot* slot) {
  Stock* owner = slot->owner;
  delete slot;
  Release(owner);
}

// Back to the owner's stock, or freed when the owner has ended.
void GiveBack(Slot* slot) {
  Stock* owner = slot->owner;
  Slot* head = owner->returned.load(std::memory_order_relaxed);
  do {
    if (head == Closed()) {
      FreeSlot(slot);
      return;
    }
    slot->next = head;
  } while (!owner->returned.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
}

// The record is reset when it is next taken, on its owner's thread.
struct KeepRecord {
  void operator()(LogRecord*) const {}
};

// Places the control block in the slot and gives the slot back when the block goes.
template <class T>
struct SlotAllocator {
  using value_type = T;
  Slot* slot;
  explicit SlotAllocator(Slot* slot) : slot(slot) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) : slot(other.slot) {}
  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kControlRoom && alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(slot->control);
  }
  // shared_ptr copies the allocator out and destroys the block before this call, so the
  // slot may go to another thread at once.
  void deallocate(T*, std::size_t) { GiveBack(slot); }
  template <class U>
  bool operator==(const SlotAllocator<U>& other) const {
    return slot == other.slot;
  }
};

void Reset(LogRecord& record) {
  for (std::string* text : {&record.Typestr, &record.Msg, &record.Buf}) {
    if (text->capacity() > kKeptCapacity)
      std::string().swap(*text);
    else
      text->clear();
  }
  record.Level = 0;
  record.Created = {};
  record.Source = {};
}

// The calling thread's stock, closed when the thread ends.
class ThreadStock {
 public:
  ~ThreadStock() {
    Slot* returned = stock_->returned.exchange(Closed(), std::memory_order_acquire);
    FreeList(returned);
    FreeList(stock_->spare);
    Stock* stock = stock_;
    stock_ = nullptr;
    Release(stock);
  }

  // A reset slot, or nullptr when this thread has kMaxRecordsPerThread in use.
  Slot* Take() {
    if (stock_->spare == nullptr) stock_->spare = stock_->returned.exchange(nullptr, std::memory_order_acquire);
    if (Slot* slot = stock_->spare) {
      stock_->spare = slot->next;
      Reset(slot->record);
      return slot;
    }
    if (stock_->made >= kMaxRecordsPerThread) return nullptr;
    auto* slot = new Slot;
    slot->owner = stock_;
    ++stock_->made;
    stock_->holders.fetch_add(1, std::memory_order_relaxed);
    return slot;
  }

#ifdef _WIN32
  // MinGW frees a thread's thread_local storage before it runs their destructors, so the
  // stock lives on the heap and Windows' fiber-local storage closes it when the thread ends.
  static ThreadStock* Current() {
    static const DWORD index = ::FlsAlloc([](void* stock) { delete static_cast<ThreadStock*>(stock); });
    if (index == FLS_OUT_OF_INDEXES) return nullptr;
    auto* stock = static_cast<ThreadStock*>(::FlsGetValue(index));
    if (stock == nullptr) {
      stock = new ThreadStock;
      ::FlsSetValue(index, stock);
    }
    return stock;
  }
#else
  static ThreadStock* Current() {
    thread_local bool ended = false;
    struct Holder {
      ThreadStock stock;
      ~Holder() { ended = true; }
    };
    if (ended) return nullptr;
    thread_local Holder holder;
    return &holder.stock;
  }
#endif

 private:
  static void FreeList(Slot* slot) {
    while (slot != nullptr) {
      Slot* next = slot->next;
      FreeSlot(slot);
      slot = next;
    }
  }

  Stock* stock_ = new Stock;
};

}  // namespace

std::shared_ptr<LogRecord> NewLogRecord() {
  ThreadStock* stock = ThreadStock::Current();
  Slot* slot = stock != nullptr ? stock->Take() : nullptr;
  if (slot == nullptr) return std::make_shared<LogRecord>();
  return std::shared_ptr<LogRecord>(&slot->record, KeepRecord{}, SlotAllocator<LogRecord>(slot));
}

}  // namespace toolkit::log
