// The provider-neutral vocabulary of the AI producer: conversation messages,
// tool definitions, calls and results, one model call's request, the event
// stream a call produces, token usage and prices. The turn loop speaks only
// these types; each provider translates them to and from its wire form.
//
// Threads: every Chat call has its own producer that fills a bounded Stream
// while the caller drains it, on a thread of its own or driven by the
// caller's reads. The stream is the only thing the two share; an event
// belongs to the consumer once it has been taken out.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace marbulon::llm {

using base::Error;
using base::Result;
using base::Status;

// "user" or "assistant"; the system prompt travels in ChatRequest::System.
using Role = std::string;
inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAssistant = "assistant";

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Input;  // the raw JSON text of the arguments, as the model wrote it; may be empty
};

struct ToolResult {
  std::string CallID;
  std::string Content;
  bool IsError = false;
};

struct Message {
  llm::Role Role;
  std::string Text;
  std::vector<ToolCall> ToolCalls;      // assistant messages
  std::vector<ToolResult> ToolResults;  // user messages, in call order
  // The provider's own form of an assistant reply, sent back unchanged when
  // the conversation is replayed to the same provider. Opaque to the rest.
  std::any Native;
};

// A JSON Schema object: "type", "properties", "required".
using Schema = base::json::Any::Object;

struct ToolDef {
  std::string Name;
  std::string Description;
  llm::Schema Schema;
};

// "system" or "conversation".
using CacheBreakpoint = std::string;

struct ChatRequest {
  std::string Model;
  std::string System;
  std::vector<Message> Messages;
  std::vector<ToolDef> Tools;
  int64_t MaxOutputTokens = 0;  // <= 0: the provider's default
  std::vector<CacheBreakpoint> CacheHints;
  std::string Effort;  // "low", "medium", "high"; anything else: the model's default
};

struct Usage {
  int64_t Input = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Output = 0;

  // Counts come from the service; sums of absurd reports stop at the
  // int64 limits instead of wrapping.
  static int64_t Sum(int64_t a, int64_t b) {
    int64_t s;
    if (!__builtin_add_overflow(a, b, &s)) return s;
    return b > 0 ? INT64_MAX : INT64_MIN;
  }
  Usage Add(const Usage& o) const {
    return {Sum(Input, o.Input), Sum(CacheRead, o.CacheRead), Sum(CacheWrite, o.CacheWrite), Sum(Output, o.Output)};
  }
  int64_t Total() const { return Sum(Sum(Input, CacheRead), Sum(CacheWrite, Output)); }
  bool operator==(const Usage&) const = default;
};
const base::json::Record<Usage>& JsonRecord(const Usage*);

enum class EventType : int { Text = 0, ToolCall = 1, Done = 2, Error = 3 };
inline constexpr EventType EventText = EventType::Text;
inline constexpr EventType EventToolCall = EventType::ToolCall;
inline constexpr EventType EventDone = EventType::Done;
inline constexpr EventType EventError = EventType::Error;

struct ChatEvent {
  EventType Type = EventText;
  std::string Text;
  std::shared_ptr<llm::ToolCall> Call;
  std::shared_ptr<llm::Message> Message;
  llm::Usage Usage;
  std::string StopReason;
  std::string Model;
  std::optional<Error> Err;
};

// A bounded first-in-first-out queue of events with a close mark. The
// producer blocks while it is full; the consumer reads until it is closed.
//
// The producer runs in one of two ways. On a thread of its own (see
// StartProducer), it waits in Send while the queue is full; a consumer
// that gives up calls Abandon, which unblocks it and makes every later
// Send return false, so no producer thread is stuck for good behind a
// reader that went away. Or as a Pump, on the consumer's own thread: Next
// runs it whenever the queue is empty, and it sends what it has until the
// queue is full, then returns; the producer is then held where it stopped
// until the consumer has taken the events. No thread is woken for a
// handover, which for a reply of many small pieces is most of its cost. A
// pumped stream is used by one thread only.
class Stream {
 public:
  class Pump {
   public:
    virtual ~Pump() = default;
    // Called by Next while the queue is empty and the stream open. Sends
    // events while the queue is not Full, waiting for its own input as long
    // as it must; closes the stream after the last one. It may return
    // without having sent anything, and is then called again.
    virtual void Fill(Stream& s) = 0;
  };

  explicit Stream(size_t capacity) : cap_(capacity < 1 ? 1 : capacity), ring_(cap_) {}
  Stream(size_t capacity, std::unique_ptr<Pump> pump) : Stream(capacity) { pump_ = std::move(pump); pumped_ = true; }

  // False when the consumer abandoned the stream, or when a pump sends to a
  // full one (the event is dropped).
  bool Send(ChatEvent e);
  void Close();
  // The next event, or none once the stream is closed and drained.
  std::optional<ChatEvent> Next();
  void Abandon();
  size_t capacity() const { return cap_; }
  // For pumps: no room for another event.
  bool Full() const { return count_ >= cap_; }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  int emptyWaiters_ = 0, fullWaiters_ = 0;
  size_t cap_;
  // The queue: a ring of cap_ slots, `count_` of them in use from `head_`.
  std::vector<ChatEvent> ring_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false, abandoned_ = false;
  bool pumped_ = false;
  std::unique_ptr<Pump> pump_;  // released once it has closed the stream
};
using StreamPtr = std::shared_ptr<Stream>;

// A chat model service.
class Provider {
 public:
  virtual ~Provider() = default;
  // Starts one call and returns its stream without waiting for the reply.
  // The request is turned into the wire form before this returns, so the
  // caller may change its history at once. A stop request on `ctx` ends
  // the call with an error event.
  virtual Result<StreamPtr> Chat(std::stop_token ctx, const ChatRequest& req) = 0;
  virtual std::string Name() const = 0;
};

// Reads the stream to its end: text pieces go to onText, each done or error
// event replaces the one kept so far. An empty event when none came.
ChatEvent Collect(Stream& s, const std::function<void(std::string_view)>& onText = {});

struct Prices {
  double Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0;  // USD per million tokens
};
Prices PriceFor(std::string_view model);
double Cost(std::string_view model, const Usage& u);

// Starts `body` on a thread of its own that owns the stream's producer end
// and always closes it when body returns.
void StartProducer(StreamPtr s, std::function<void(Stream&)> body);

// Replaces every occurrence of each non-empty secret by "[redacted]".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace marbulon::llm
