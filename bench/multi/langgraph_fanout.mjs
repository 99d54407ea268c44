// The peer of bench/python/bench_multi_agent.py: the same fan-out of N agent
// calls in LangGraph.js, each branch a node reached through Send that writes
// the agent spec as JSON, calls a trivial agent function, reads its reply and adds
// the output to a list channel. Prints the overhead per branch: the best
// invoke time, less the bare agent calls, over N.
//
// Usage: node --no-warnings bench/multi/langgraph_fanout.mjs [N] [repeats]
import { Annotation, END, Send, START, StateGraph } from "@langchain/langgraph";

const count = Number(process.argv[2] ?? 1000);
const repeats = Number(process.argv[3] ?? 9);
const task = "Summarise the quarterly report.";
const reply = JSON.stringify({ name: "agent", answer: "ok", turns: 1, tool_calls: 0, duration_ms: 0 });
const agentFn = (specJson, text) => reply;

const agents = Array.from({ length: count }, (_, i) => ({
  name: `analyst_${i}`, system_prompt: "You are a careful analyst.", tools: [], max_turns: 4,
  metadata: {}, cache_control: false,
}));

const State = Annotation.Root({
  task: Annotation(),
  agents: Annotation(),
  outputs: Annotation({ reducer: (a, b) => a.concat(b), default: () => [] }),
});

const graph = new StateGraph(State)
  .addNode("agent", (input) => ({ outputs: [JSON.parse(agentFn(JSON.stringify(input.spec), input.task))] }))
  .addConditionalEdges(START, (state) => state.agents.map((spec) => new Send("agent", { spec, task: state.task })))
  .addEdge("agent", END)
  .compile();

const specText = JSON.stringify(agents[0]);
function bare() {
  for (let i = 0; i < count; ++i) agentFn(specText, task);
}

let best = Infinity;
let bestBare = Infinity;
for (let r = 0; r < repeats; ++r) {
  let start = process.hrtime.bigint();
  const result = await graph.invoke({ task, agents });
  const took = Number(process.hrtime.bigint() - start) / 1e3;
  if (result.outputs.length !== count) throw new Error(`expected ${count} outputs`);
  best = Math.min(best, took);
  start = process.hrtime.bigint();
  bare();
  bestBare = Math.min(bestBare, Number(process.hrtime.bigint() - start) / 1e3);
}
const perBranch = Math.max(0, (best - bestBare) / count);
console.log(`LangGraph.js ${perBranch.toFixed(2)} us per branch (Send fan-out, best of ${repeats})`);
