// multi: the multi-agent patterns (swarm, pipeline, supervisor, map-reduce, vote), one file
// each over pattern_support.h, all running their agents through one runner contract
// (agent_runner.h); entry_functions.h holds their JSON entry points.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   multi/agent_runner.h
//   multi/agent_text_reader.h
//   multi/entry_functions.h
#pragma once
