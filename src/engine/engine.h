// engine: the engine runtime and its executor. A runtime (engine_runtime.h) runs a proposal
// level by level (proposal_executor.h), each action through validation, policies, the rate
// limiter, the result cache and dispatch to a tool (action_execution.h, action_dispatch.h),
// with replanning when a run fails (replanning.h). The built-in tools are agent_basics*.h;
// engine_attachments.h holds the ports through which the engine meets other components.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   engine/engine_attachments.h
//   engine/engine_runtime.h
//   engine/served_actions.h
//   engine/tool_registration.h
#pragma once
