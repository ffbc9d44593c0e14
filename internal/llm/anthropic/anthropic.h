// The default provider: the Anthropic Messages API, streamed. Each call
// sends the request built from a ChatRequest, turns the server-sent events
// into text pieces as they arrive, then the tool calls and the finished
// reply. The reply is also kept in the API's own request form as the
// message's Native value, so that a replayed conversation sends it back as
// the service produced it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/llm/http.h"
#include "internal/llm/llm.h"

namespace marbulon::llm::anthropic {

// The client's settings; the program uses the defaults, tests point the
// base URL at a fake and shorten the limits.
struct ClientConfig {
  std::string APIKey;
  std::string BaseURL = "https://api.anthropic.com";
  // A stream that stalls, runs on or grows without end would keep the
  // workspace busy for good; each ends the call with an error instead.
  HTTPLimits Limits;
};
using Option = std::function<void(ClientConfig&)>;
Option WithBaseURL(std::string url);
Option WithLimits(HTTPLimits l);
Option WithAPIKey(std::string key);

// The status and text of a reply the service refused.
struct APIError {
  int Status = 0;
  std::string Text;
  std::string Message() const { return Text; }
};

// The stored message parameter of an assistant reply (compact JSON).
struct NativeMessage {
  std::string JSON;
};

class Provider final : public llm::Provider {
 public:
  explicit Provider(ClientConfig c) : client_(std::move(c)) {}
  Result<StreamPtr> Chat(std::stop_token ctx, const ChatRequest& req) override;
  std::string Name() const override { return "anthropic"; }

 private:
  ClientConfig client_;
};

// The key file in the per-user configuration folder.
std::string KeyFile();
// key wins; else $ANTHROPIC_API_KEY (read by the client); else the key
// file's content without surrounding white space. Never fails.
std::shared_ptr<Provider> New(std::string key, std::vector<Option> opts = {});

struct Params {
  std::string Body;                // the request's JSON
  std::vector<std::string> Betas;  // for the anthropic-beta header
};
Result<Params> BuildParams(const ChatRequest& req);
void toParam(base::json::Writer& w, const Message& m);

// The words for the error that ended a stream.
std::string describeError(const Error& err);

}  // namespace marbulon::llm::anthropic
