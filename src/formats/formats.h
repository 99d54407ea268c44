// formats: the JSON forms of the records that pass between components and out to Python, one
// header per family of records (agent-side: proposals, results, agent specs and outputs, task
// records; inference-side: requests, results, model schemas, statistics), each read and written
// by the record codec of core/json/.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   formats/*.h                    every record family is shared vocabulary
#pragma once
