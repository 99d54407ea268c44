// ir: the proposal records (actions.h) and what is computed from them alone: dependency levels
// (dag.h), preconditions (precondition.h), the built-in tools' schemas, JSON extraction from
// model replies and the vector helpers.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   ir/*.h                         every header is shared vocabulary
#pragma once
