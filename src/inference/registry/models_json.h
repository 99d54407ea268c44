// The user's model registry file, `models.json`: a JSON array of model
// schemas in the pretty form, written whole and atomically.
//
// Several processes may share the file: a change takes the file's lock
// (core/file_lock.h), reads the file afresh, applies itself and replaces the
// file before it lets go, so every change that returns success is in the
// file, whatever other writers did meanwhile.
//
// A missing file holds no schemas. A file that cannot be read or parsed is
// reported and never replaced: `add_model_to_models_json` then fails and
// leaves the file as it is, so the entries already in it are never lost.
#pragma once

#include <filesystem>
#include <vector>

#include "core/file_lock.h"
#include "core/result.h"
#include "formats/model_schema.h"

namespace kel::inference {

// The schemas of the file, in file order. Errors, each naming the path: "io
// error: cannot read <path>: ..." when the file cannot be read (invalid UTF-8
// included), "inference failed: parse models.json: <path>: <reader message>"
// when it does not read as a schema list.
Result<std::vector<formats::ModelSchema>> read_models_json(const std::filesystem::path& path);

// Under the file's lock: drops every entry with the schema's id, appends the
// schema and rewrites the file (creating its directory when needed). A lock
// not granted within the wait's patience fails the call, the file unchanged.
Status add_model_to_models_json(const std::filesystem::path& path,
                                const formats::ModelSchema& schema,
                                const core::FileLockWait& wait = {});

}  // namespace kel::inference
