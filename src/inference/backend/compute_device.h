// ComputeDevice: where a local model's tensors are made. Only the CPU can be loaded; the
// others exist because the engine's device setting can name them.
#pragma once

#include <cstdint>
#include <optional>

#include "inference/inference_error.h"

namespace kel::inference {

struct ComputeDevice {
  enum class Kind { Cpu, Metal, Cuda };
  Kind kind = Kind::Cpu;
  uint32_t cuda_device = 0;  // carried by Cuda, never used

  static ComputeDevice cpu() { return {}; }
  static ComputeDevice metal() { return {Kind::Metal, 0}; }
  static ComputeDevice cuda(uint32_t n) { return {Kind::Cuda, n}; }
};

// The device error of a device that cannot be loaded, or none for the CPU.
inline std::optional<InferenceError> check_loadable_device(const ComputeDevice& device) {
  switch (device.kind) {
    case ComputeDevice::Kind::Metal:
      return InferenceError::device("metal feature not enabled");
    case ComputeDevice::Kind::Cuda:
      return InferenceError::device("cuda feature not enabled");
    case ComputeDevice::Kind::Cpu:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kel::inference
