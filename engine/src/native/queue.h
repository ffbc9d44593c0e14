// Multi-producer, single-consumer queue between the program's
// threads. Sending never waits: it links one new node (an allocation), so
// the audio thread may send. Receiving never waits or allocates: it unlinks
// a node and frees it, which happens only when an item arrived.
//
// A queue whose receiver is gone refuses sends and hands the item back. The
// receiver may also mark itself detached: producers that ask then drop what
// they would queue, so nothing piles up while no client reads the queue.
//
// Items that only make sense together (an event text and the audio chunks
// its events announce) go in as one chain: a consumer sees all of them or
// none, however it races with the producer.
//
// The program's queues are unbounded. A queue may be given a limit, so that
// tests can see what producers do with a full one: while that many items
// wait, every send is refused whole.
//
// A queue may carry a doorbell, for a consumer that waits on file
// descriptors (the UI session waits on its socket): instead of waking on a
// timer to look, it arms the bell and sleeps; the first item queued after
// that rings it. Ringing is one non-blocking write to an eventfd, made only
// when the consumer sleeps, so a producer on the audio thread never waits.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace marbulon::engine::native {

class Doorbell {
 public:
  Doorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Doorbell() {
    if (fd_ >= 0) ::close(fd_);
  }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  // Readable once rung; -1 when the system gave no eventfd.
  int fd() const { return fd_; }
  // Consumer, before its last look at the queue ahead of sleeping.
  void arm() {
    armed_.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  // Consumer, once awake (rung or not): takes back the arming and clears a
  // ring. A ring that lands just after this wakes the next wait once, for
  // nothing.
  void disarm() {
    armed_.store(false, std::memory_order_relaxed);
    uint64_t v;
    if (fd_ >= 0 && ::read(fd_, &v, sizeof v) < 0) {
      // nothing rang
    }
  }
  // Producer, after its item is visible to the consumer.
  void ring() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!armed_.load(std::memory_order_relaxed) || !armed_.exchange(false, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
      // the count is already set: the consumer wakes anyway
    }
  }

 private:
  int fd_;
  std::atomic<bool> armed_{false};
};

template <class T>
class Channel {
  struct Node {
    std::atomic<Node*> next{nullptr};
    std::optional<T> value;
  };

 public:
  // Items linked privately by their producer, queued with one publication.
  // Adding allocates a node, as a single send does.
  class Chain {
   public:
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() { clear(); }
    void add(T&& v) {
      Node* n = new Node;
      n->value.emplace(std::move(v));
      if (last_) last_->next.store(n, std::memory_order_relaxed);
      else first_ = n;
      last_ = n;
      size_++;
    }
    size_t size() const { return size_; }
    // Each item still here, in order (a refused chain keeps all of them).
    template <class F>
    void each(F&& f) {
      for (Node* n = first_; n; n = n->next.load(std::memory_order_relaxed)) f(*n->value);
    }
    void clear() {
      while (first_) {
        Node* next = first_->next.load(std::memory_order_relaxed);
        delete first_;
        first_ = next;
      }
      last_ = nullptr;
      size_ = 0;
    }

   private:
    friend class Channel;
    Node* first_ = nullptr;
    Node* last_ = nullptr;
    size_t size_ = 0;
  };

  // limit: sends are refused while this many items wait; 0 for never.
  explicit Channel(size_t limit = 0, bool bell = false) : limit_(limit), bell_(bell ? new Doorbell : nullptr) {
    Node* stub = new Node;
    head_.store(stub, std::memory_order_relaxed);
    tail_ = stub;
  }
  ~Channel() {
    Node* n = tail_;
    while (n) {
      Node* next = n->next.load(std::memory_order_relaxed);
      delete n;
      n = next;
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Any thread. Moves from v only when the item was queued.
  bool push(T& v) {
    if (closed_.load(std::memory_order_acquire) || !reserve(1)) return false;
    Node* n = new Node;
    n->value.emplace(std::move(v));
    link(n, n);
    if (bell_) bell_->ring();
    return true;
  }
  // Any thread. Queues the whole chain, which is left empty, or nothing of
  // it (the chain keeps its items).
  bool push(Chain& c) {
    if (!c.first_) return true;
    if (closed_.load(std::memory_order_acquire) || !reserve(c.size_)) return false;
    link(c.first_, c.last_);
    c.first_ = c.last_ = nullptr;
    c.size_ = 0;
    if (bell_) bell_->ring();
    return true;
  }
  // The one consumer thread. An item whose producer is halfway through its
  // push is not seen yet; it shows on the next call.
  std::optional<T> pop() {
    Node* next = tail_->next.load(std::memory_order_acquire);
    if (!next) return std::nullopt;
    std::optional<T> out(std::move(next->value));
    next->value.reset();
    delete tail_;
    tail_ = next;
    if (limit_) waiting_.fetch_sub(1, std::memory_order_acq_rel);
    return out;
  }
  // The one consumer thread: whether an item waits (one a producer is
  // halfway through queueing does not yet).
  bool pending() const { return tail_->next.load(std::memory_order_acquire) != nullptr; }
  Doorbell* bell() const { return bell_.get(); }
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void set_attached(bool on) { attached_.store(on, std::memory_order_release); }
  bool attached() const { return attached_.load(std::memory_order_acquire); }

 private:
  // The nodes first..last, linked among themselves, become visible to the
  // consumer at once: it reaches them through one store.
  void link(Node* first, Node* last) {
    Node* prev = head_.exchange(last, std::memory_order_acq_rel);
    prev->next.store(first, std::memory_order_release);
  }
  bool reserve(size_t n) {
    if (!limit_) return true;
    size_t have = waiting_.load(std::memory_order_acquire);
    do {
      if (have >= limit_) return false;
    } while (!waiting_.compare_exchange_weak(have, have + n, std::memory_order_acq_rel));
    return true;
  }

  const size_t limit_;
  const std::unique_ptr<Doorbell> bell_;
  std::atomic<size_t> waiting_{0};
  std::atomic<Node*> head_;
  Node* tail_;  // the consumed node before the first waiting one
  std::atomic<bool> closed_{false};
  std::atomic<bool> attached_{true};
};

template <class T>
class Receiver;

// A sending end; copies share the queue.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> c) : c_(std::move(c)) {}
  using Chain = typename Channel<T>::Chain;
  // Moves from v on success; on failure v is left with the caller.
  bool send(T& v) const { return c_ && c_->push(v); }
  bool send(T&& v) const { return send(v); }
  // All of the chain or none of it; a refused chain keeps its items.
  bool send(Chain& c) const { return c_ && c_->push(c); }
  // Whether a consumer is reading now; producers of droppable items ask.
  bool attached() const { return c_ && !c_->closed() && c_->attached(); }
  // No receiver will ever read again.
  bool gone() const { return !c_ || c_->closed(); }
  explicit operator bool() const { return bool(c_); }

 private:
  std::shared_ptr<Channel<T>> c_;
};

// The one receiving end. Dropping it closes the queue.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (c_) c_->close();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Receiver() {
    if (c_) c_->close();
  }
  std::optional<T> try_recv() { return c_ ? c_->pop() : std::nullopt; }
  bool pending() const { return c_ && c_->pending(); }
  // The queue's doorbell; null when it was made without one.
  Doorbell* bell() const { return c_ ? c_->bell() : nullptr; }
  void set_attached(bool on) {
    if (c_) c_->set_attached(on);
  }

 private:
  std::shared_ptr<Channel<T>> c_;
};

// limit: sends are refused while this many items wait, 0 for never (tests);
// bell: the queue has a doorbell.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(bool attached = true, size_t limit = 0, bool bell = false) {
  auto c = std::make_shared<Channel<T>>(limit, bell);
  c->set_attached(attached);
  return {Sender<T>(c), Receiver<T>(c)};
}

}  // namespace marbulon::engine::native
