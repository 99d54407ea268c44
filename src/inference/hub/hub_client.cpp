/*
 * Keeps a local cache of Hub files in which blobs are named by ETag, snapshots/<commit>/ holds
 * links to them and refs/main names the current commit. A lookup goes from the ref through the
 * snapshot link to the blob. On a miss the request follows redirects, collecting commit and ETag
 * on the way, and the body is stored as a blob. The order is blob, link, ref, so that each step
 * points only at something already in place.
 */
#include "inference/hub/hub_client.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "core/ascii.h"
#include "core/async/join.h"
#include "core/async/runtime.h"
#include "core/atomic_file.h"
#include "core/http/http_client.h"
#include "core/http_status.h"
#include "core/os_error.h"
#include "core/trace.h"
#include "core/user_environment.h"
#include "inference/hub/hub_names.h"
#include "inference/hub/partial_file.h"

namespace kel::inference::hub {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kel_inference::hub";
constexpr int kMaxRedirects = 10;

// "scheme://authority" of an http(s) URL, lower-cased; empty for anything else.
std::string origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string scheme = core::ascii_lowered(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  const auto rest = url.substr(sep + 3);
  // Without a path, query or fragment `end` is npos, and substr then takes the whole rest as the
  // authority.
  const auto end = rest.find_first_of("/?#");
  const std::string authority = core::ascii_lowered(rest.substr(0, end));
  // An authority with user information before an @ has no origin here, so it is neither followed
  // as a redirect nor matched with the endpoint.
  if (authority.empty() || authority.find('@') != std::string::npos) return {};
  return scheme + "://" + authority;
}

// Where a redirect leads: absolute http(s), or relative to the current URL.
std::optional<std::string> resolve_location(const std::string& current, std::string_view location) {
  if (!origin_of(location).empty()) return std::string(location);
  const std::string origin = origin_of(current);
  if (origin.empty() || location.empty() || location.find("://") != std::string_view::npos)
    return std::nullopt;
  if (location.starts_with("//")) {
    // The part of the origin up to and including the colon is kept, so "//host/x" takes on the
    // scheme of the current URL.
    const std::string absolute = origin.substr(0, origin.find("://") + 1) + std::string(location);
    if (origin_of(absolute).empty()) return std::nullopt;
    return absolute;
  }
  if (location.front() == '/') return origin + std::string(location);
  // Searching from the origin's length skips the two slashes after the scheme. Lower-casing does
  // not change the length, so the offset also fits `current`.
  const auto path_start = current.find('/', origin.size());
  const std::string path = path_start == std::string::npos ? "/" : current.substr(path_start);
  // The last path segment is replaced: location "c" seen from path "/a/b" gives "/a/c".
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

bool is_redirect(std::uint16_t status) {
  // Other 3xx codes are not followed and end in `open_answer` as a failed status.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

fs::path repo_cache_dir(const HubSettings& settings, std::string_view repo_id) {
  std::string name = "models--" + std::string(repo_id);
  const auto slash = name.find('/');
  // "org/name" becomes "models--org--name". The prefix has no slash, so the first one found
  // belongs to the id; with none, replace would throw, so the id has to be validated before this
  // call.
  name.replace(slash, 1, "--");
  return settings.cache_dir / name;
}

// The snapshot file `refs/main` names, when it is there.
std::optional<fs::path> cached_file(const fs::path& repo_dir, const std::string& path) {
  auto ref = read_file_if_exists(repo_dir / "refs" / "main");
  // An unreadable ref counts like a missing one: the file is fetched again instead of the call
  // failing.
  if (!ref || !*ref) return std::nullopt;
  std::string commit = **ref;
  while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r')) commit.pop_back();
  // Checked before the text becomes part of a path.
  if (!is_plain_hex(commit)) return std::nullopt;
  fs::path file = repo_dir / "snapshots" / commit / path;
  std::error_code ec;
  // The check follows links, so a snapshot link whose blob is gone counts as not cached and leads
  // to a new download.
  if (!fs::exists(file, ec)) return std::nullopt;
  return file;
}

// An answer of the Hub whose body is the file.
struct Answer {
  http::HttpStream body;
  std::string commit;
  // Lower-cased; it names the blob and, at 64 digits, is also the SHA-256 the content must have.
  std::string etag;
};

std::string status_failure(const http::HttpStream& stream) {
  std::string text = core::status_line_text(stream.status());
  if (auto code = stream.header("x-error-code"))
    text += " (" + http::quote_peer_text(*code, stream.secrets()) + ")";
  return text;
}

http::HttpRequest hub_request(const HubSettings& settings, const std::string& url) {
  http::HttpRequest request;
  request.url = url;
  request.limits.connect = settings.connect_limit;
  request.limits.idle = settings.idle_limit;
  request.limits.total = settings.head_limit;  // a stream's total limit ends with its head
  if (settings.token) {
    request.secrets = {*settings.token};
    // The token is for the Hub itself, never for a host it redirects to.
    if (origin_of(url) == origin_of(settings.endpoint))
      request.headers.push_back({"Authorization", "Bearer " + *settings.token});
  }
  return request;
}

async::Task<Result<Answer>> open_answer(const HubSettings& settings, std::string url) {
  std::string commit;
  std::string etag;
  // Hop 0 is the first request, so up to 10 redirects are followed with 11 requests.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto stream = co_await http::http_open_stream(hub_request(settings, url));
    if (!stream) co_return Err(stream.error());
    // The first commit seen is kept, so a host further down the redirects cannot replace the one
    // the Hub sent.
    if (commit.empty())
      if (auto c = stream->header("x-repo-commit")) commit = std::string(*c);
    if (etag.empty()) {
      // The linked ETag describes the stored file itself and is preferred to the answer's own. As
      // with the commit, the first answer that has either header decides.
      auto e = stream->header("x-linked-etag");
      if (!e) e = stream->header("etag");
      if (e) etag = unquote_etag(*e);
    }
    const auto location = stream->header("location");
    if (is_redirect(stream->status()) && location) {
      auto next = resolve_location(url, *location);
      if (!next) co_return Err(std::string("redirect to an unsupported URL"));
      url = std::move(*next);
      continue;
    }
    // A redirect status without a location header also ends here, as a failure.
    if (stream->status() < 200 || stream->status() > 299) co_return Err(status_failure(*stream));
    // Commit and ETag become path components in the cache, so both are checked before an answer is
    // handed on.
    if (!is_plain_hex(commit)) co_return Err(std::string("the Hub sent no usable commit"));
    if (!is_plain_hex(etag)) co_return Err(std::string("the Hub sent no usable ETag"));
    co_return Answer{std::move(*stream), std::move(commit), core::ascii_lowered(etag)};
  }
  co_return Err(std::string("too many redirects"));
}

// Streams the body into a partial blob and publishes it as `blob`.
async::Task<Status> download_blob(Answer& answer, const fs::path& blob) {
  // 64 hex digits are the length of a SHA-256. An ETag of another length only names the blob, and
  // no hash is computed.
  const bool check_sha256 = answer.etag.size() == 64;
  // Lambdas are named before being awaited: g++ 12 destroys captures of a
  // temporary lambda inside a co_await expression twice.
  auto create = [blob, check_sha256] {
    std::error_code ec;
    fs::create_directories(blob.parent_path(), ec);
    return PartialFile::create(blob, check_sha256);
  };
  auto created = co_await async::spawn_blocking(std::move(create));
  if (!created) co_return Err(created.error());
  // Shared because the jobs on the pool each hold the file while they run.
  auto file = std::make_shared<PartialFile>(std::move(*created));
  // A failed transfer removes its partial blob before it reports.
  auto fail = [&file](std::string error) {
    file->discard();
    return Err(std::move(error));
  };
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = co_await answer.body.next_chunk();
    if (!chunk) co_return fail(chunk.error());
    // A successful result without a chunk marks the end of the body.
    if (!*chunk) break;
    received += (*chunk)->size();
    // Writing and hashing run side by side on two threads of the pool.
    auto data = std::make_shared<const std::string>(std::move(**chunk));
    auto write = [file, data] { return file->write(*data); };
    auto hash = [file, data, check_sha256]() -> Status {
      if (check_sha256) file->hash(*data);
      return {};
    };
    std::vector<async::Task<Status>> jobs;
    jobs.push_back(async::spawn_blocking(std::move(write)));
    jobs.push_back(async::spawn_blocking(std::move(hash)));
    // Both jobs finish before the next chunk is requested. This keeps writes and hash updates in
    // body order and at most one chunk in flight.
    auto done = co_await async::join_all(std::move(jobs));
    // Only the write is examined, since the hash job always returns success.
    if (!done[0]) co_return fail(done[0].error());
  }
  core::trace_event(core::TraceLevel::debug, kTarget, "downloaded blob",
                    {{"etag", answer.etag}, {"bytes", received}});
  auto finish = [file, check_sha256, etag = answer.etag]() {
    // The comparison comes before publishing, so content that does not match never appears under
    // the blob's name.
    if (check_sha256 && file->sha256_hex() != etag)
      return Result<bool>(Err("checksum mismatch: the content's SHA-256 is not " + etag));
    return file->publish();
  };
  auto placed = co_await async::spawn_blocking(std::move(finish));
  if (!placed) co_return fail(placed.error());
  co_return Status{};
}

// Links the snapshot file to its blob and records the commit as main.
Status record_snapshot(const fs::path& repo_dir, const Answer& answer, const std::string& path,
                       const fs::path& snapshot_file) {
  std::error_code ec;
  fs::create_directories(snapshot_file.parent_path(), ec);
  if (ec) return Err(core::os_error_text(ec.value()));
  // The link is relative to its own directory, snapshots/<commit>/, and each slash in the path
  // adds one level: "config.json" needs "../../blobs/", "a/b.txt" needs "../../../blobs/".
  std::string target = "../../blobs/" + answer.etag;
  for (char c : path)
    if (c == '/') target.insert(0, "../");
  // An existing link is accepted: another download may have made it, or its blob was missing and
  // has just been restored.
  if (::symlink(target.c_str(), snapshot_file.c_str()) != 0 && errno != EEXIST)
    return Err(core::os_error_text(errno));
  fs::create_directories(repo_dir / "refs", ec);
  if (ec) return Err(core::os_error_text(ec.value()));
  // Written last, because lookups start from this ref; a failure earlier leaves the previous
  // commit in force.
  return write_file_atomically(repo_dir / "refs" / "main", answer.commit);
}

}  // namespace

Result<HubSettings> default_hub_settings() {
  HubSettings settings;
  const fs::path home = core::home_directory();
  settings.cache_dir = home / ".cache" / "huggingface" / "hub";
  auto endpoint = core::env_value("KEL_HF_ENDPOINT");
  // An empty variable counts as unset. Trailing slashes are then removed because the request URL
  // adds its own.
  settings.endpoint = endpoint && !endpoint->empty() ? *endpoint : std::string(kPublicHubEndpoint);
  while (settings.endpoint.ends_with('/')) settings.endpoint.pop_back();
  const fs::path token_path = home / ".cache" / "huggingface" / "token";
  auto token = read_file_if_exists(token_path);
  // Only a read failure ends here; a missing file is a success without a value and means working
  // without a token.
  if (!token) return Err("cannot read the token file " + token_path.string());
  if (*token) {
    std::string text = **token;
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    // A file of nothing but whitespace becomes an empty text, which leaves the token unset.
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    // The explicit length 3 keeps the NUL in the set. Line breaks at the ends are already trimmed,
    // so one found here lies inside the token, which has to fit in a single header line.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Err("the token file " + token_path.string() + " holds more than one line");
    if (!text.empty()) settings.token = std::move(text);
  }
  return settings;
}

// `settings` is held by reference across the awaits, so the caller must keep it alive until the
// task ends.
async::Task<Result<fs::path>> hub_get_file(const HubSettings& settings, std::string repo_id,
                                           std::string path) {
  if (!is_valid_repo_id(repo_id)) co_return Err("invalid repository id " + repo_id);
  if (!is_normal_relative_path(path)) co_return Err("invalid file path " + path);
  const fs::path repo_dir = repo_cache_dir(settings, repo_id);
  // A cached file is returned without any request, so a newer main on the Hub goes unnoticed while
  // it is there.
  if (auto cached = cached_file(repo_dir, path)) co_return std::move(*cached);
  const std::string url = settings.endpoint + "/" + http::percent_encode(repo_id, true) +
                          "/resolve/main/" + http::percent_encode(path, true);
  core::trace_event(core::TraceLevel::debug, kTarget, "downloading from the hub",
                    {{"repo", repo_id}, {"file", path}});
  auto answer = co_await open_answer(settings, url);
  if (!answer) co_return Err(answer.error());
  const fs::path blob = repo_dir / "blobs" / answer->etag;
  std::error_code ec;
  // A blob with this ETag may already be stored, for instance from another commit with the same
  // content; then the body is left unread and only the link and the ref are written.
  if (!fs::exists(blob, ec)) {
    if (auto stored = co_await download_blob(*answer, blob); !stored) co_return Err(stored.error());
  }
  const fs::path snapshot_file = repo_dir / "snapshots" / answer->commit / path;
  if (auto linked = record_snapshot(repo_dir, *answer, path, snapshot_file); !linked)
    co_return Err(linked.error());
  co_return snapshot_file;
}

}  // namespace kel::inference::hub
