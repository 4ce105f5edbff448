// Flow packages: one file that carries a flow document with the plugins and
// the catalogue entries of the models it needs. Reading and accepting a
// package text, export, and import, which adds the package's unknown models
// to the supplementary manifest (one import at a time, across processes too).
#pragma once

#include "vx/kernel/kernel.h"
#include "vx/records/flow_doc_records.h"
#include "vx/records/model_records.h"
#include "vx/records/plugin_records.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app::flow_package {

// The package record of a text; the reader's rules only, no acceptance.
std::expected<records::FlowPackage, std::string> read_flow_package(std::string_view text);
// The import's checks after reading: the format, then the version.
std::expected<void, std::string> accept_flow_package(const records::FlowPackage& package);

// The first target of an entry that would not stay under the models root
// (an absolute path, "..", "\" or NUL): a file's target, a source's folder,
// or a source's file under its folder.
std::optional<std::string> escaping_target(const records::ModelEntry& entry);

// The first file target of an entry that names the models folder itself
// ("", ".", "./"), not a file in it: a file's target, or a source's file
// under its folder.
std::optional<std::string> folder_target(const records::ModelEntry& entry);

// Whether an incoming entry may join the supplementary manifest: one that
// parse_model_catalog accepts, that has no escaping or folder target, and whose url
// sources use http or https. A refused entry would break or escape the file.
bool importable_model_entry(const records::ModelEntry& entry);

// The files an entry writes under the models root (its files' targets and
// the targets its sources plan), written in one form: "a/./b" is "a/b".
std::vector<std::string> written_model_files(const records::ModelEntry& entry);
// Those files and the working files their downloads write beside each
// (vx/models/readiness.h: the .part, its validator, the verification record).
std::vector<std::string> claimed_model_files(const records::ModelEntry& entry);

// Appends to `file` each incoming entry, in order, that is importable and
// whose id neither `catalog` nor `file` (this call's additions included)
// has; returns the ids appended. An entry with an escaping target fails the
// whole merge with a text naming it; so does one that claims a file which
// another model claims (a built-in one, an installed one, one added before
// it from the same package), as a file or as a folder, or that makes a file
// of another model's folder, with a text naming that name and its owner.
std::expected<std::vector<std::string>, std::string> merge_package_models(
    std::span<const records::ModelEntry> incoming, std::span<const records::ModelEntry> catalog,
    records::ModelCatalog& file);

// Writes the package of `doc` to `path` (the document as given, its plugins
// and the catalogue entries of its runnable nodes' models) through a temp
// file, so a failure never leaves a partial package there.
std::expected<records::PackageExportResult, std::string> export_flow_package(const kernel::Kernel& kernel,
                                                                             const std::string& path,
                                                                             const std::string& name,
                                                                             const std::optional<std::string>& desc,
                                                                             const records::FlowDoc& doc);
// Reads the package at `path`, adds its unknown models to the supplementary
// manifest and answers with the document, its graph normalised.
std::expected<records::PackageImportResult, std::string> import_flow_package(const kernel::Kernel& kernel,
                                                                             const std::string& path);

}  // namespace vx::app::flow_package
