// How the flow model finds node types: a small lookup interface, so the
// built-in catalogue and plugin node types can be offered together, and the
// plain list adapter over records in catalogue order (first key match wins).
#pragma once

#include "vx/records/catalogue_records.h"

#include <span>
#include <string_view>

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

}  // namespace vx::graph
