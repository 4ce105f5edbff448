// How the flow model finds node types: a small lookup interface, so the
// built-in catalogue and plugin node types can be offered together, and the
// plain list adapter over records in catalogue order (first key match wins),
// and its hashed twin for callers that look up every node of a large graph.
#pragma once

#include "vx/records/catalogue_records.h"

#include <span>
#include <string_view>
#include <unordered_map>

namespace vx::graph {

class NodeTypeSource {
public:
    virtual ~NodeTypeSource() = default;
    // The node type with this key, or null when none has it.
    virtual const records::NodeType* find(std::string_view key) const = 0;
};

// A list of node types in use (built-in first, then plugin types); the
// records must outlive the adapter.
class NodeTypeList final : public NodeTypeSource {
public:
    explicit NodeTypeList(std::span<const records::NodeType> types) : types_(types) {}
    const records::NodeType* find(std::string_view key) const override {
        for (const auto& t : types_)
            if (t.key == key) return &t;
        return nullptr;
    }

private:
    std::span<const records::NodeType> types_;
};

// NodeTypeList's answers from a hash table made once; the records must
// outlive the index.
class NodeTypeIndex final : public NodeTypeSource {
public:
    explicit NodeTypeIndex(std::span<const records::NodeType> types) {
        by_key_.reserve(types.size());
        for (const auto& t : types) by_key_.try_emplace(t.key, &t);
    }
    const records::NodeType* find(std::string_view key) const override {
        auto it = by_key_.find(key);
        return it == by_key_.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::string_view, const records::NodeType*> by_key_;
};

}  // namespace vx::graph
