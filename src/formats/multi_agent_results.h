// The results of the multi-agent patterns as they are returned to Python:
// swarm, supervisor, map-reduce, pipeline and vote, each embedding the
// `AgentOutput`s of its agent runs; and `SwarmMode`, the way a swarm's
// agents run.
//
// The results are only written: compact JSON, keys in declaration order,
// none left out, every `AgentOutput` in its own written form.
// `SwarmMode` is read as a name ("parallel", "sequential", "debate") or a
// one-key object whose value is null.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "formats/agent_output.h"
#include "formats/record_io.h"

namespace kel::formats {

// One row per mode, holding the enumerator and its JSON name. The enum, the count and the name
// table below all expand this list, so a new row reaches the three together and a name keeps the
// same position as its enumerator.
#define KEL_SWARM_MODES(ROW)    \
  ROW(parallel, "parallel")     \
  ROW(sequential, "sequential") \
  ROW(debate, "debate")
enum class SwarmMode { KEL_SWARM_MODES(KEL_ENUMERATOR) };

struct SwarmResult {
  std::string task;
  std::vector<AgentOutput> outputs;
  std::string final_summary;
};

// Nothing here ties the length of `supervisor_feedback` to that of `rounds`, so code that pairs
// them by index must check both sizes.
struct SupervisorResult {
  std::string task;
  // Written as an array of arrays, which keeps the outputs grouped by round: two rounds of three
  // agents give two inner arrays of three outputs, not one list of six.
  std::vector<std::vector<AgentOutput>> rounds;  // one list per supervision round
  std::vector<std::string> supervisor_feedback;
  std::string final_answer;
  // The initializer matters because a plain bool would start indeterminate; a result nobody has
  // marked counts as not approved.
  bool approved = false;
};

struct MapReduceResult {
  std::string task;
  std::vector<AgentOutput> map_outputs;
  std::string reduced_answer;
};

struct PipelineResult {
  std::string task;
  std::vector<AgentOutput> stages;
  std::string final_answer;
};

struct VoteResult {
  std::string task;
  std::vector<AgentOutput> votes;
  std::string winner;
  // Starts at 0 for the same reason, so a result whose ratio was never set still writes a definite
  // number.
  double agreement_ratio = 0;
};

}  // namespace kel::formats

namespace kel::json {

template <>
struct EnumTraits<formats::SwarmMode> {
  static constexpr std::string_view name = "SwarmMode";
  // The leading 0 gives the expanded rows an expression to continue, so the total follows the row
  // list: three modes now.
  static constexpr std::size_t enumerators = 0 KEL_SWARM_MODES(KEL_ENUM_COUNT);
  // `std::to_array` takes its length from the rows, so no size has to be kept in step by hand.
  static constexpr auto names = std::to_array<std::string_view>({KEL_SWARM_MODES(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<formats::SwarmResult> {
  using R = formats::SwarmResult;
  static constexpr std::string_view name = "SwarmResult";
  // The list is built on the first call and lives until the program ends, so returning a reference
  // is sound; C++ makes that first initialization thread-safe. The other result types follow the
  // same pattern.
  static const FieldList<R>& fields() {
    // Each entry binds a member to its key. The key is a separate string, so renaming the C++
    // member leaves the JSON unchanged, while a new member needs its own entry here to be written.
    // Reordering entries changes the order of the keys.
    static const FieldList<R> list = {field<&R::task>("task"), field<&R::outputs>("outputs"),
                                      field<&R::final_summary>("final_summary")};
    return list;
  }
};

template <>
struct RecordTraits<formats::SupervisorResult> {
  using R = formats::SupervisorResult;
  static constexpr std::string_view name = "SupervisorResult";
  static const FieldList<R>& fields() {
    // `approved` stands last as in the struct; keep the two orders alike, since the output
    // promises declaration order.
    static const FieldList<R> list = {
        field<&R::task>("task"),
        field<&R::rounds>("rounds"),
        field<&R::supervisor_feedback>("supervisor_feedback"),
        field<&R::final_answer>("final_answer"),
        field<&R::approved>("approved"),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::MapReduceResult> {
  using R = formats::MapReduceResult;
  static constexpr std::string_view name = "MapReduceResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::task>("task"),
                                      field<&R::map_outputs>("map_outputs"),
                                      field<&R::reduced_answer>("reduced_answer")};
    return list;
  }
};

template <>
struct RecordTraits<formats::PipelineResult> {
  using R = formats::PipelineResult;
  static constexpr std::string_view name = "PipelineResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::task>("task"), field<&R::stages>("stages"),
                                      field<&R::final_answer>("final_answer")};
    return list;
  }
};

template <>
struct RecordTraits<formats::VoteResult> {
  using R = formats::VoteResult;
  static constexpr std::string_view name = "VoteResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {field<&R::task>("task"), field<&R::votes>("votes"),
                                      field<&R::winner>("winner"),
                                      field<&R::agreement_ratio>("agreement_ratio")};
    return list;
  }
};

}  // namespace kel::json

namespace kel::formats {

// `auto` deduces a function pointer here, so the name is called like a function but cannot be
// overloaded. This one expects the text to hold nothing but the mode.
inline constexpr auto parse_swarm_mode_json = parse_record<SwarmMode>;

// Unlike the parser above, this one takes a reader that may have more input after the mode.
inline constexpr auto read_swarm_mode_json = read_record<SwarmMode>;

inline constexpr auto write_swarm_result_json = write_record<SwarmResult>;
inline constexpr auto write_supervisor_result_json = write_record<SupervisorResult>;
inline constexpr auto write_map_reduce_result_json = write_record<MapReduceResult>;
inline constexpr auto write_pipeline_result_json = write_record<PipelineResult>;
inline constexpr auto write_vote_result_json = write_record<VoteResult>;

}  // namespace kel::formats
