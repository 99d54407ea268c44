/*
 * Brings one repository file to a destination in two stages, first into the hub cache and then by
 * a copy out of it. A failed copy therefore leaves the cached file in place, and a later call can
 * start from it.
 */
#include "inference/hub/fetch_hub_file.h"

#include "core/async/runtime.h"
#include "inference/hub/hub_client.h"
#include "inference/hub/partial_file.h"

namespace kel::inference {

namespace fs = std::filesystem;

async::Task<Result<void, InferenceError>> fetch_hub_file(std::string repo_id, std::string path,
                                                         fs::path destination,
                                                         std::optional<fs::path> make_directory) {
  auto settings = hub::default_hub_settings();
  if (!settings) co_return Err(InferenceError::download(settings.error()));
  auto cached = co_await hub::hub_get_file(*settings, repo_id, path);
  if (!cached) co_return Err(InferenceError::download(path + ": " + cached.error()));
  if (make_directory) {
    std::error_code ec;
    // A directory that already exists sets no error, so repeated calls pass.
    fs::create_directories(*make_directory, ec);
    if (ec) co_return Err(InferenceError::io(ec));
  }
  // Named before being awaited: g++ 12 destroys captures of a temporary
  // lambda inside a co_await expression twice.
  auto copy = [source = *cached, destination]() -> Status {
    std::error_code ec;
    // An error while checking also reads as absent; the copy is then tried and reports its own
    // failure.
    if (fs::exists(destination, ec)) return {};
    return hub::copy_file_no_replace(source, destination);
  };
  auto copied = co_await async::spawn_blocking(std::move(copy));
  if (!copied)
    co_return Err(
        InferenceError::download("copy to " + destination.string() + ": " + copied.error()));
  co_return Result<void, InferenceError>{};
}

}  // namespace kel::inference
