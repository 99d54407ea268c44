// eventlog: the execution log of an engine runtime, its events and spans (event_log.h).
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   eventlog/event_log.h
#pragma once
