// inference: models and everything that runs them. The inference engine
// (engine/inference_engine.h, which maps its operations to the files that hold them) owns the
// model registry and catalogue (registry/), the adaptive router and its statistics (routing/),
// the remote providers (remote/, one file per protocol), the local backends on ggml (backend/,
// with tokenizer/ and local_steps/), the Hugging Face downloads (hub/) and speech (speech/);
// tools/ serves the engine runtime's inference tools.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   inference/backend/embedding_model.h
//   inference/engine/generate_road.h
//   inference/engine/generate_stream.h
//   inference/engine/inference_engine.h
//   inference/inference_error.h
//   inference/inference_json.h
//   inference/registry/model_pull.h
//   inference/registry/models_json.h
//   inference/remote/prompt_truncation.h
//   inference/routing/routing_decision.h
//   inference/speech/managed_speech_runtime.h
//   inference/speech/speech_to_text.h
//   inference/speech/text_to_speech.h
#pragma once
