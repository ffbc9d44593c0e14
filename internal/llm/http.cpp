#include "internal/llm/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace marbulon::llm {

using base::Fail;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One pair of handles kept for the next transfer on the same thread (a
// turn's calls follow one another on its thread): making a multi handle
// (with its wake-up socket pair) and an easy handle, and freeing them,
// costs more than all the rest of setting up a call. A kept easy handle is
// reset to no options before it is used again; the pair goes with the
// thread.
struct handlePair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};
class keptHandles {
 public:
  ~keptHandles() {
    for (auto& h : idle_) free(h);
  }
  handlePair take() {
    if (idle_.empty()) return {curl_multi_init(), curl_easy_init()};
    handlePair h = idle_.back();
    idle_.pop_back();
    curl_easy_reset(h.easy);
    return h;
  }
  void give(handlePair h) {
    if (h.multi && h.easy && idle_.empty())
      idle_.push_back(h);
    else
      free(h);
  }

 private:
  static void free(handlePair h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }
  std::vector<handlePair> idle_;
};
thread_local keptHandles kept;

}  // namespace

struct Transfer::state {
  HTTPRequest req;
  bool streamed;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HTTPReply reply;
  uint64_t received = 0;
  // Body bytes the reader left; offered again from `leftAt` on.
  std::string left;
  size_t leftAt = 0;
  // The reader while Pump runs curl, and whether it was offered bytes.
  const std::function<size_t(std::string_view)>* take = nullptr;
  bool offered = false;
  std::chrono::steady_clock::time_point lastByte;
  std::string abortWhy;  // set when we end the transfer ourselves
  std::string initErr;
  bool done = false;
  CURLcode rc = CURLE_OK;
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  void offer(const char* data, size_t len) {
    if (leftAt == left.size() && take) {
      offered = true;
      const size_t used = std::min((*take)(std::string_view(data, len)), len);
      left.clear();
      leftAt = 0;
      left.append(data + used, len - used);
      return;
    }
    left.append(data, len);
  }

  // Ends the transfer from our side; curl keeps the handle until cleanup.
  void end(std::string why) {
    abortWhy = std::move(why);
    rc = CURLE_ABORTED_BY_CALLBACK;
    done = true;
    curl_multi_remove_handle(multi, easy);
  }
};

namespace {

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<Transfer::state*>(user);
  size_t len = size * n;
  st->lastByte = std::chrono::steady_clock::now();
  if (st->reply.Status == 0) curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &st->reply.Status);
  const uint64_t max = st->req.Limits.MaxBytes;
  const bool streaming = st->streamed && st->reply.Status == 200;
  const bool over = st->received + len > max;
  const size_t fits = over ? static_cast<size_t>(max - st->received) : len;
  st->received += fits;
  if (streaming) {
    st->offer(data, fits);
    if (!over) return len;
    st->abortWhy = "reply longer than " + std::to_string(max) + " bytes";
    return 0;
  }
  st->reply.Body.append(data, fits);
  if (!over) return len;
  st->reply.Truncated = true;
  st->abortWhy = "truncated";
  return 0;
}

}  // namespace

Transfer::Transfer(HTTPRequest req, bool streamed) : st_(std::make_unique<state>()) {
  globalInit();
  state& st = *st_;
  st.req = std::move(req);
  st.streamed = streamed;
  st.lastByte = std::chrono::steady_clock::now();
  handlePair h = kept.take();
  st.multi = h.multi;
  st.easy = h.easy;
  if (!st.multi || !st.easy) {
    st.initErr = "curl init failed";
    st.done = true;
    return;
  }
  CURL* c = st.easy;
  const HTTPRequest& r = st.req;
  for (const auto& [k, v] : r.Headers) st.hdrs = curl_slist_append(st.hdrs, (k + ": " + v).c_str());
  // curl would otherwise wait for a 100-continue on larger bodies.
  st.hdrs = curl_slist_append(st.hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, r.URL.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, st.hdrs);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.Body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.Limits.Total.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(r.Limits.Total.count(), 30000)));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, st.errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_multi_add_handle(st.multi, c);
  // A stop request wakes a Pump waiting for the service; Pump then sees it.
  st.onStop.emplace(st.req.Cancel, [m = st.multi] { curl_multi_wakeup(m); });
}

Transfer::~Transfer() {
  state& st = *st_;
  st.onStop.reset();  // waits for a wake-up under way
  if (st.multi && st.easy) curl_multi_remove_handle(st.multi, st.easy);
  kept.give({st.multi, st.easy});
  curl_slist_free_all(st.hdrs);
}

void Transfer::Pump(const std::function<size_t(std::string_view)>& take) {
  state& st = *st_;
  if (st.leftAt < st.left.size()) {
    const std::string_view rest = std::string_view(st.left).substr(st.leftAt);
    st.leftAt += std::min(take(rest), rest.size());
    if (st.leftAt == st.left.size()) {
      st.left.clear();
      st.leftAt = 0;
    }
    return;
  }
  // Time spent with the reader is not the service's silence.
  st.lastByte = std::chrono::steady_clock::now();
  st.take = &take;
  st.offered = false;
  const auto idle = st.req.Limits.Idle;
  while (!st.done) {
    if (st.req.Cancel.stop_requested()) {
      st.end("context canceled");
      break;
    }
    int running = 0;
    curl_multi_perform(st.multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(st.multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      st.rc = m->data.result;
      st.done = true;
    }
    if (st.offered || st.done) break;
    const auto waited = std::chrono::steady_clock::now() - st.lastByte;
    if (waited >= idle) {
      st.end("no data received for " + std::to_string(idle.count()) + " ms");
      break;
    }
    // curl shortens the wait to its own next deadline (the overall limit).
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(idle - waited).count();
    curl_multi_poll(st.multi, nullptr, 0, static_cast<int>(std::min<int64_t>(rest, 1000)), nullptr);
  }
  st.take = nullptr;
}

bool Transfer::Ended() const { return st_->done && st_->leftAt == st_->left.size(); }

base::Result<HTTPReply> Transfer::Outcome() {
  state& st = *st_;
  const std::string& url = st.req.URL;
  std::string where = "Post " + url.substr(0, url.find('?')) + ": ";
  if (!st.initErr.empty()) return Fail("http: " + st.initErr);
  if (st.reply.Status == 0) curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &st.reply.Status);
  if (st.rc == CURLE_OK) return std::move(st.reply);
  if (st.abortWhy == "truncated") return std::move(st.reply);
  if (!st.abortWhy.empty()) return Fail(where + st.abortWhy);
  if (st.rc == CURLE_OPERATION_TIMEDOUT)
    return Fail(where + "no complete reply within " + std::to_string(st.req.Limits.Total.count()) + " ms");
  return Fail(where + (st.errbuf[0] ? std::string(st.errbuf) : std::string(curl_easy_strerror(st.rc))));
}

base::Result<HTTPReply> Post(const HTTPRequest& req) {
  Transfer t(req, false);
  const std::function<size_t(std::string_view)> none = [](std::string_view b) { return b.size(); };
  while (!t.Ended()) t.Pump(none);
  return t.Outcome();
}

void SSEReader::Feed(std::string_view bytes, const std::function<void(SSEEvent&&)>& emit) {
  FeedSome(bytes, [&](SSEEvent&& e) {
    emit(std::move(e));
    return true;
  });
}

size_t SSEReader::FeedSome(std::string_view bytes, const std::function<bool(SSEEvent&&)>& emit) {
  const char* const b = bytes.data();
  const size_t n = bytes.size();
  // The next LF at or after i, looked for only once it has been passed,
  // and the next CR before it (else cr is that LF). Neither search runs
  // past the next line end, so a reader that stops early and feeds the
  // rest again pays only for the lines it reads.
  auto find = [&](char c, size_t from, size_t to) {
    const void* p = from < to ? std::memchr(b + from, c, to - from) : nullptr;
    return p ? static_cast<size_t>(static_cast<const char*>(p) - b) : to;
  };
  size_t start = 0, i = 0, lf = find('\n', 0, n), cr = find('\r', 0, lf);
  for (;;) {
    if (lf < i) lf = find('\n', i, n);
    if (cr < i) cr = find('\r', i, lf);
    const size_t j = std::min(lf, cr);
    if (j > i) lastCR_ = false;  // bytes of a line lie between
    if (j == n) break;
    i = j;
    const char ch = b[i];
    if (ch == '\n' && lastCR_ && i == start && partial_.empty()) {
      // The LF of a CRLF whose CR ended the previous line.
      lastCR_ = false;
      start = ++i;
      continue;
    }
    // A line that lies whole in these bytes is read where it is.
    bool more;
    if (partial_.empty()) {
      more = line(bytes.substr(start, i - start), emit);
    } else {
      partial_.append(b + start, i - start);
      more = line(partial_, emit);
      partial_.clear();
    }
    lastCR_ = ch == '\r';
    start = ++i;
    if (!more) return start;
  }
  partial_.append(b + start, n - start);
  return n;
}

bool SSEReader::line(std::string_view l, const std::function<bool(SSEEvent&&)>& emit) {
  if (l.empty()) {
    const bool more = !hasData_ || emit(std::move(cur_));
    // Cleared rather than replaced, so the next event reuses the room.
    cur_.Event.clear();
    cur_.Data.clear();
    hasData_ = false;
    return more;
  }
  if (l.front() == ':') return true;
  std::string_view field = l, value;
  if (size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    cur_.Event.assign(value);
  } else if (field == "data") {
    if (hasData_) cur_.Data.push_back('\n');
    cur_.Data.append(value);
    hasData_ = true;
  }
  return true;
}

}  // namespace marbulon::llm
