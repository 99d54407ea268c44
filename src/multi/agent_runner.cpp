/*
 * Builds the state that the agents of one call share, words the errors of a run, and cuts text to
 * a byte limit.
 */
#include "multi/agent_runner.h"

#include <type_traits>
#include <utility>

namespace kel::multi {

std::string format_multi_agent_error(const MultiAgentError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AgentFailed>) {
          return "agent '" + e.agent + "' failed: " + e.message;
        } else if constexpr (std::is_same_v<E, MailboxSendError>) {
          return "mailbox send error: " + e.message;
        } else if constexpr (std::is_same_v<E, MailboxRecvTimeout>) {
          return "mailbox recv timeout for agent '" + e.agent + "'";
        } else if constexpr (std::is_same_v<E, UnknownSpecialist>) {
          return "unknown specialist: '" + e.name + "'";
        } else if constexpr (std::is_same_v<E, NoAgentsProducedOutput>) {
          return "no agents produced output";
        } else {
          // Takes the one alternative left, MaxRoundsExceeded; a type added to the variant without
          // its own branch lands here and compiles only if it has a fitting `rounds`.
          return "max rounds exceeded: " + std::to_string(e.rounds);
        }
      },
      error);
}

SharedMailbox new_agent_mailbox() {
  return std::make_shared<AgentMailbox>();
}

AgentContext new_agent_context() {
  AgentContext context;
  context.state = std::make_shared<state::StateStore>();
  context.events = std::make_shared<engine::Guarded<eventlog::EventLog>>();
  context.policies = std::make_shared<engine::Guarded<state::PolicyEngine, async::RwLock>>();
  // Comes last because the builder reads the three handles from the context, and they are null
  // until set above.
  context.common_runtime = build_engine_runtime_from_context(context);
  return context;
}

engine::Runtime build_engine_runtime_from_context(const AgentContext& context) {
  return engine::engine_runtime_with_shared_state(context.state, context.events, context.policies);
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t limit) {
  // Past this return `limit` is below the size, so `text[n]` stays in bounds.
  if (text.size() <= limit) return text;
  // Steps back while the first byte left out is a continuation byte (10xxxxxx). For "aé" (61 C3
  // A9) and limit 2, `text[2]` is A9, so n drops to 1 and "a" remains.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace kel::multi
