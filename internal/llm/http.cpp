#include "internal/llm/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace marbulon::llm {

using base::Fail;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct callState {
  const HTTPRequest* req;
  const std::function<bool(std::string_view)>* onData;
  CURL* c;
  HTTPReply reply;
  uint64_t received = 0;
  std::chrono::steady_clock::time_point lastByte;
  std::string abortWhy;  // set when we end the transfer ourselves
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<callState*>(user);
  size_t len = size * n;
  st->lastByte = std::chrono::steady_clock::now();
  if (st->reply.Status == 0) curl_easy_getinfo(st->c, CURLINFO_RESPONSE_CODE, &st->reply.Status);
  const uint64_t max = st->req->Limits.MaxBytes;
  bool streaming = st->onData && *st->onData && st->reply.Status == 200;
  if (st->received + len > max) {
    size_t fits = static_cast<size_t>(max - st->received);
    st->received = max;
    if (streaming) {
      if (fits > 0 && !(*st->onData)(std::string_view(data, fits))) {
        st->abortWhy = "reply stream refused";
        return 0;
      }
      st->abortWhy = "reply longer than " + std::to_string(max) + " bytes";
      return 0;
    }
    st->reply.Body.append(data, fits);
    st->reply.Truncated = true;
    st->abortWhy = "truncated";
    return 0;
  }
  st->received += len;
  if (streaming) {
    if (!(*st->onData)(std::string_view(data, len))) {
      st->abortWhy = "reply stream refused";
      return 0;
    }
    return len;
  }
  st->reply.Body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<callState*>(user);
  if (st->req->Cancel.stop_requested()) {
    st->abortWhy = "context canceled";
    return 1;
  }
  if (std::chrono::steady_clock::now() - st->lastByte > st->req->Limits.Idle) {
    st->abortWhy = "no data received for " + std::to_string(st->req->Limits.Idle.count()) + " ms";
    return 1;
  }
  return 0;
}

}  // namespace

base::Result<HTTPReply> Post(const HTTPRequest& req, const std::function<bool(std::string_view)>& onData) {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return Fail("http: curl init failed");
  callState st{&req, &onData, c, {}, 0, std::chrono::steady_clock::now(), {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.Headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // curl would otherwise wait for a 100-continue on larger bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Limits.Total.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(req.Limits.Total.count(), 30000)));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = curl_easy_perform(c);
  if (st.reply.Status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st.reply.Status);
  curl_easy_cleanup(c);
  curl_slist_free_all(hdrs);
  std::string where = "Post " + std::string(req.URL.substr(0, req.URL.find('?'))) + ": ";
  if (rc == CURLE_OK) return std::move(st.reply);
  if (st.abortWhy == "truncated") return std::move(st.reply);
  if (!st.abortWhy.empty()) return Fail(where + st.abortWhy);
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return Fail(where + "no complete reply within " + std::to_string(req.Limits.Total.count()) + " ms");
  return Fail(where + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
}

void SSEReader::Feed(std::string_view bytes, const std::function<void(SSEEvent&&)>& emit) {
  const char* const b = bytes.data();
  const size_t n = bytes.size();
  // The next LF and the next CR at or after i (n when there is none), each
  // looked for with memchr only once it has been passed.
  auto find = [&](char c, size_t from) {
    const void* p = from < n ? std::memchr(b + from, c, n - from) : nullptr;
    return p ? static_cast<size_t>(static_cast<const char*>(p) - b) : n;
  };
  size_t start = 0, i = 0, lf = find('\n', 0), cr = find('\r', 0);
  for (;;) {
    if (lf < i) lf = find('\n', i);
    if (cr < i) cr = find('\r', i);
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
    if (partial_.empty()) {
      line(bytes.substr(start, i - start), emit);
    } else {
      partial_.append(b + start, i - start);
      line(partial_, emit);
      partial_.clear();
    }
    lastCR_ = ch == '\r';
    start = ++i;
  }
  partial_.append(b + start, n - start);
}

void SSEReader::line(std::string_view l, const std::function<void(SSEEvent&&)>& emit) {
  if (l.empty()) {
    if (hasData_) emit(std::move(cur_));
    // Cleared rather than replaced, so the next event reuses the room.
    cur_.Event.clear();
    cur_.Data.clear();
    hasData_ = false;
    return;
  }
  if (l.front() == ':') return;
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
}

}  // namespace marbulon::llm
