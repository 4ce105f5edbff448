// The node cache: one small JSON file per key under the run root's "_cache"
// folder, holding a node's outputs object. The key is SipHash-1-3 (zero key)
// over a versioned byte stream of the node type, the input object's compact
// text and the model fingerprint, so it is the same in every process. Every
// failure degrades to a miss; entries are never deleted here.
#pragma once

#include "vx/file.h"
#include "vx/json.h"
#include "vx/records/catalogue_records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::exec {

// Whether a node takes part in the cache: a cacheable type, no "model"
// output, and when the type has a seed (input port or params property) an
// explicit non-null seed in the inputs.
bool node_is_cacheable(const records::NodeType& type, const vx::Json& inputs);

// The bytes that are hashed for a key (exposed for tests).
std::string node_cache_key_bytes(std::string_view type_key, const vx::Json& inputs,
                                 std::string_view fingerprint);
uint64_t node_cache_key(std::string_view type_key, const vx::Json& inputs, std::string_view fingerprint);

// 16 lower-case hex digits and ".json".
std::string cache_file_name(uint64_t key);

// The node cache folder of a run, whose entries are reached by name: it is
// opened at the first look-up that finds it and made at the first store that
// does not. One thread at a time uses it.
class NodeCache {
public:
    explicit NodeCache(std::filesystem::path dir);

    // The outputs object stored for `key`, or none when the entry is missing,
    // unreadable, not an object, or names a path (a text with "/" or "\", a
    // relative one below the data home) that is gone.
    std::optional<vx::Json> lookup(uint64_t key);
    // Stores the outputs object as compact JSON (folder made, file replaced
    // atomically); failures are swallowed.
    void store(uint64_t key, const vx::Json& outputs);

private:
    bool open(bool make);

    std::filesystem::path dir_;
    std::optional<vx::OpenFolder> folder_;
};

}  // namespace vx::exec
