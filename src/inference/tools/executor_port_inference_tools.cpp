/*
 * Holds one engine handle behind the execution engine's tool interface, so that a single object
 * can serve any number of calls.
 */
#include "inference/tools/executor_port_inference_tools.h"

#include "inference/tools/inference_tools.h"

namespace kel::inference {

namespace {

class ExecutorPortInferenceTools final : public engine::InferenceTools {
 public:
  explicit ExecutorPortInferenceTools(EngineHandle engine) : engine_(std::move(engine)) {}

  async::Task<Result<json::Value>> run_tool(const std::string& tool,
                                            const json::Value& parameters) override {
    // The handle is copied, since later calls need it too; `parameters` is passed on by reference
    // and must outlive the task.
    ToolOutcome outcome = co_await execute_inference_tool(engine_, tool, parameters);
    if (!outcome) co_return Err(outcome.error().display());
    co_return std::move(*outcome);
  }

 private:
  EngineHandle engine_;
};

}  // namespace

std::shared_ptr<engine::InferenceTools> executor_port_inference_tools(EngineHandle engine) {
  return std::make_shared<ExecutorPortInferenceTools>(std::move(engine));
}

}  // namespace kel::inference
