// state: the live state that actions read and write with its change log (state_store.h), the
// policy engine (policy_engine.h) and the action validator (action_validator.h).
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   state/action_validator.h
//   state/policy_engine.h
//   state/state_store.h
#pragma once
