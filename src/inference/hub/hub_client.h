// The Hugging Face Hub client: one repository file at revision "main", fetched
// into the client's cache and answered with its path there.
//
// Settings: the endpoint is the public Hub unless `KEL_HF_ENDPOINT` is set;
// the cache is `<home>/.cache/huggingface/hub` and the token the trimmed text
// of `<home>/.cache/huggingface/token`, `<home>` being `home_directory()`.
//
// The cache has the Hub's layout: `models--<owner>--<name>/` holds
// `blobs/<etag>` (the content), `snapshots/<commit>/<path>` (a relative link
// to the blob) and `refs/main` (the commit). A file already in the snapshot
// that `refs/main` names is answered without any request.
//
// A download is GET `{endpoint}/{repo}/resolve/main/{path}` (segments
// percent-encoded). Redirects are followed here (at most 10, http(s) only);
// the token goes only to the endpoint's own scheme, host and port, never to
// another host. The commit (`X-Repo-Commit`) and the ETag (`X-Linked-Etag`,
// else `ETag`) of the first answer that names them must be plain hex. The
// body is written to a partial blob and published only when complete; an
// ETag of 64 hex digits is checked as the content's SHA-256. Transfers have
// connect and idle limits, and a limit on the wait for the response head, but
// no total limit. Writing and hashing run on the
// blocking pool. Progress is reported as debug events only.
//
// Errors are texts; the token never appears in them or in any event, nor
// in what they quote of the Hub's answer (its X-Error-Code).
// Thread safety: the functions may be called from any task; concurrent
// downloads of one file each complete, and the first to finish is kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/result.h"

namespace kel::inference::hub {

inline constexpr std::string_view kPublicHubEndpoint = "https://huggingface.co";

struct HubSettings {
  std::string endpoint;  // without a trailing '/'
  std::filesystem::path cache_dir;
  std::optional<std::string> token;
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds head_limit{std::chrono::seconds(150)};  // until the response head
};

// The default settings. Fails when the token file exists but cannot be read
// or holds a line break or NUL inside its text.
Result<HubSettings> default_hub_settings();

// The cached path of `path` in `repo_id` at "main", downloading it first
// when the cache lacks it.
async::Task<Result<std::filesystem::path>> hub_get_file(const HubSettings& settings,
                                                        std::string repo_id, std::string path);

}  // namespace kel::inference::hub
