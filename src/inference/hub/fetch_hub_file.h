// One repository file of the Hugging Face Hub, copied to a destination.
//
// `fetch_hub_file` builds a hub client with the default settings, gets the
// file at revision "main" into the hub cache (downloading it when needed) and
// copies it to `destination`, unless a file is already there. The copy goes
// through a partial file that is renamed only when complete and never over a
// file that appeared meanwhile. No directory is created for the destination
// but `make_directory` (with its missing parents), when given, and only once
// the file is in the hub cache: a download that fails makes no directory.
//
// A download or a copy that fails is `Download`: the client's error text;
// "<path>: <error>" when the file could not be got; "copy to <destination>:
// <reason>" when the copy failed. `make_directory` that cannot be made is
// `Io` with the system's message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/result.h"
#include "inference/inference_error.h"

namespace kel::inference {

async::Task<Result<void, InferenceError>> fetch_hub_file(
    std::string repo_id, std::string path, std::filesystem::path destination,
    std::optional<std::filesystem::path> make_directory = std::nullopt);

}  // namespace kel::inference
