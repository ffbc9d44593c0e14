// The provider for any OpenAI-style chat-completions endpoint, usually a
// model server on the user's own machine: one plain request per model call,
// its single JSON reply turned into the same events as a streamed one (the
// whole text, the tool calls, the done event). Models of this provider are
// named "local:…" inside the system and cost nothing.
#pragma once

#include <string>

#include "internal/llm/http.h"
#include "internal/llm/llm.h"

namespace marbulon::llm::openai_compat {

class Provider final : public llm::Provider {
 public:
  std::string BaseURL;  // without a trailing "/"
  std::string APIKey;   // may be empty
  HTTPLimits HTTP;      // 600 s overall; the idle limit equals it

  Result<StreamPtr> Chat(std::stop_token ctx, const ChatRequest& req) override;
  std::string Name() const override { return "openai_compat"; }
};

std::shared_ptr<Provider> New(std::string baseURL, std::string key);

// The request body as JSON text.
Result<std::string> BuildRequest(const ChatRequest& req);

// A body cut to 300 bytes for an error text, "..." after the cut.
std::string truncate(std::string_view body);

}  // namespace marbulon::llm::openai_compat
