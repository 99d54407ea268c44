// verify: checking proposals without running them: verification over a private copy of the
// state (verifier.h), simulation, optimisation and equivalence (simulation.h), scoring and
// ranking (scoring.h), and their JSON entry points (verify_json.h).
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   verify/verifier.h
//   verify/verify_json.h
#pragma once
