// Unbounded multi-producer, single-consumer queue between the program's
// threads. Sending never waits: it links one new node (an allocation), so
// the audio thread may send. Receiving never waits or allocates: it unlinks
// a node and frees it, which happens only when an item arrived.
//
// A queue whose receiver is gone refuses sends and hands the item back. The
// receiver may also mark itself detached: producers that ask then drop what
// they would queue, so nothing piles up while no client reads the queue.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace marbulon::engine::native {

template <class T>
class Channel {
 public:
  Channel() {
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
    if (closed_.load(std::memory_order_acquire)) return false;
    Node* n = new Node;
    n->value.emplace(std::move(v));
    Node* prev = head_.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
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
    return out;
  }
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void set_attached(bool on) { attached_.store(on, std::memory_order_release); }
  bool attached() const { return attached_.load(std::memory_order_acquire); }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    std::optional<T> value;
  };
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
  // Moves from v on success; on failure v is left with the caller.
  bool send(T& v) const { return c_ && c_->push(v); }
  bool send(T&& v) const { return send(v); }
  // Whether a consumer is reading now; producers of droppable items ask.
  bool attached() const { return c_ && !c_->closed() && c_->attached(); }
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
  void set_attached(bool on) {
    if (c_) c_->set_attached(on);
  }

 private:
  std::shared_ptr<Channel<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(bool attached = true) {
  auto c = std::make_shared<Channel<T>>();
  c->set_attached(attached);
  return {Sender<T>(c), Receiver<T>(c)};
}

}  // namespace marbulon::engine::native
