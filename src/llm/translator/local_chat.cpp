// One chat completion against our own loopback server, with this launch's key, through the
// one chat-completions client. The answer is the first choice's message content, or nothing
// when it has none.
#include "llm/chat/chat_client.hpp"
#include "llm/translator/impl.hpp"

namespace bf::translator {

Result<std::optional<std::string>> local_chat(const LocalEngine& engine, std::string_view prompt,
                                              std::uint32_t max_tokens, Duration timeout) {
  auto r = llm_client::post_chat_completion(engine.provider, engine.api_key, kLocalModelName, prompt,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(timeout), max_tokens);
  if (!r) return fail(r.error());
  return *r;
}

}  // namespace bf::translator
