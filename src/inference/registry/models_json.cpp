/*
 * Reads a JSON list of model schemas and changes it by rewriting the whole list. The add calls the
 * read while it holds the lock, and an error from either returns before the write.
 */
#include "inference/registry/models_json.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "core/file_lock.h"
#include "core/quoted_input.h"
#include "core/utf8.h"

namespace kel::inference {

Result<std::vector<formats::ModelSchema>> read_models_json(const std::filesystem::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return Err("io error: " + text.error());
  // A failed result is a read error, while an empty optional inside a good one is a missing file;
  // a file that exists but is empty goes on to the parser.
  if (!*text) return std::vector<formats::ModelSchema>{};
  const std::string quoted_path = core::quoted_input(path.native());
  if (!core::is_valid_utf8(**text))
    return Err("io error: cannot read " + quoted_path + ": stream did not contain valid UTF-8");
  auto schemas = formats::parse_model_schema_list_json(**text);
  if (!schemas) {
    return Err("inference failed: parse models.json: " + quoted_path + ": " +
               schemas.error().display());
  }
  return std::move(*schemas);
}

Status add_model_to_models_json(const std::filesystem::path& path,
                                const formats::ModelSchema& schema,
                                const core::FileLockWait& wait) {
  auto locked = core::lock_file(path, wait);
  if (!locked) return Err("models.json left unchanged: " + locked.error());
  auto existing = read_models_json(path);
  if (!existing) return Err("models.json left unchanged: " + existing.error());
  std::vector<formats::ModelSchema> schemas = std::move(*existing);
  // Erasing before appending leaves one entry for this id, even where the file held duplicates: a,
  // b, a with a new a becomes b, a.
  std::erase_if(schemas, [&](const formats::ModelSchema& s) { return s.id == schema.id; });
  schemas.push_back(schema);
  return write_file_atomically(path, formats::write_model_schema_list_json(schemas));
}

}  // namespace kel::inference
