// The agent runner contract: how every multi-agent pattern (and the task
// scheduler) runs one agent, and what travels with each run.
//
// - `AgentRunnerFn`: the runner. One operation, given the agent's spec, the
//   task text, the engine runtime built for this run and the mailbox; it
//   returns a task that yields an `AgentOutput` or a `MultiAgentError`. The
//   task may borrow the four arguments until it completes. One runner serves
//   every agent of a call, also concurrently from several worker threads, so
//   implementations must be thread-safe; callers hold it by shared pointer.
//   A runner that never looks at the runtime says so (`reads_engine_runtime`);
//   its runs may then all be handed the context's common runtime.
// - `AgentContext`: the state store, event log (memory only) and policy list
//   that every engine runtime of one call shares, so all agents of a call read
//   and write one state and append to one log, and one runtime on them for
//   runners that read none. A fresh context shares nothing with any other.
// - `AgentMailbox`: a registry of agent inboxes (bounded channels of 64
//   messages) handed to every runner call. Nothing in the system registers,
//   sends or receives yet; the Python runner ignores it.
// - `MultiAgentError`: the error of a runner call; its display is the text a
//   caller records or reports. Only `AgentFailed` is produced.
// - `truncate_at_char_boundary`: the byte-limited cut the patterns apply to
//   answers they quote in prompts.
//
// Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/async.h"
#include "core/json/value.h"
#include "core/result.h"
#include "engine/engine_runtime.h"
#include "formats/agent_output.h"
#include "formats/agent_spec.h"

namespace kel::multi {

// The agent failed; `message` says why ("Python agent error: ...").
struct AgentFailed {
  std::string agent;
  std::string message;
};
struct MailboxSendError {
  std::string message;
};
struct MailboxRecvTimeout {
  std::string agent;
};
struct UnknownSpecialist {
  std::string name;
};
struct NoAgentsProducedOutput {};
struct MaxRoundsExceeded {
  std::uint32_t rounds = 0;
};

using MultiAgentError = std::variant<AgentFailed, MailboxSendError, MailboxRecvTimeout,
                                     UnknownSpecialist, NoAgentsProducedOutput, MaxRoundsExceeded>;

// "agent '{}' failed: {}", "mailbox send error: {}", "mailbox recv timeout for
// agent '{}'", "unknown specialist: '{}'", "no agents produced output", "max
// rounds exceeded: {}"; names are inserted unescaped.
std::string format_multi_agent_error(const MultiAgentError& error);

using AgentRunResult = Result<formats::AgentOutput, MultiAgentError>;

// One message in an inbox.
struct AgentMessage {
  std::string from;
  std::string topic;
  json::Value payload;
};

struct AgentMailbox {
  static constexpr std::size_t kInboxCapacity = 64;
  engine::Guarded<std::map<std::string, async::Sender<AgentMessage>>, async::RwLock> inboxes;
  std::size_t capacity = kInboxCapacity;
};
using SharedMailbox = std::shared_ptr<AgentMailbox>;

SharedMailbox new_agent_mailbox();

class AgentRunnerFn {
 public:
  virtual ~AgentRunnerFn() = default;
  virtual async::Task<AgentRunResult> run(const formats::AgentSpec& spec, const std::string& task,
                                          const engine::Runtime& runtime,
                                          AgentMailbox& mailbox) = 0;
  // False when `run` ignores its runtime argument, so that nothing can tell
  // one runtime from another (nor see the tools registered on it).
  virtual bool reads_engine_runtime() const { return true; }
};
using SharedAgentRunner = std::shared_ptr<AgentRunnerFn>;

struct AgentContext {
  std::shared_ptr<state::StateStore> state;
  engine::SharedEventLog events;
  engine::SharedPolicies policies;
  // A runtime on the three handles above, without tools: what the runs of a
  // runner that reads no runtime are given.
  engine::Runtime common_runtime;
};

// An empty store, an empty log that writes no file, no policies, and the
// common runtime on them.
AgentContext new_agent_context();
// A runtime on the context's three handles; its registry, cache, limits and
// settings are its own.
engine::Runtime build_engine_runtime_from_context(const AgentContext& context);

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence (a view into `text`; nothing marks the cut).
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace kel::multi
