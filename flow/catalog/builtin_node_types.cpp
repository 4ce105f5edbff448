// The built-in catalogue: the embedded data file holds each node type's
// differences from the constructor defaults; it is read with the record codec
// and checked once, then every call builds fresh records from it through the
// constructor and the builder steps, and fills the shared descriptions.
#include "vx/catalog/builtin_node_types.h"

#include "vx/catalog/h3_schema.h"
#include "vx/catalog/node_type_builder.h"
#include "vx/catalog/param_descriptions.h"
#include "vx/record.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace vx::catalog {

using records::NodeDevice;
using records::NodeMode;
using records::NodeType;
using records::Port;

namespace {

// Arguments of the shared H3 schema for the three H3 types.
struct H3SchemaArgs {
    bool reference = false;
    uint32_t width = 0;
    uint32_t height = 0;
};
VX_RECORD(H3SchemaArgs,
    vx::field("reference", &H3SchemaArgs::reference),
    vx::field("width", &H3SchemaArgs::width),
    vx::field("height", &H3SchemaArgs::height))

// One row of the data file. Absent fields keep the constructor's values;
// "params" holds the "properties" object only.
struct DataRow {
    std::string key;
    std::string title;
    std::string category;
    std::optional<NodeDevice> device;
    std::optional<std::vector<NodeDevice>> devices;
    std::optional<NodeMode> mode;
    std::optional<bool> cacheable;
    std::optional<bool> is_output;
    std::optional<bool> expandable;
    std::vector<std::string> requires_models;
    std::string description;
    std::vector<Port> inputs;
    std::vector<Port> outputs;
    vx::Json params;  // null when the type has no parameters
    std::optional<H3SchemaArgs> h3_schema;
};
VX_RECORD(DataRow,
    vx::field("key", &DataRow::key),
    vx::field("title", &DataRow::title),
    vx::field("category", &DataRow::category),
    vx::field("device", &DataRow::device),
    vx::field("devices", &DataRow::devices),
    vx::field("mode", &DataRow::mode),
    vx::field("cacheable", &DataRow::cacheable),
    vx::field("is_output", &DataRow::is_output),
    vx::field("expandable", &DataRow::expandable),
    vx::field("requires", &DataRow::requires_models).defaulted(),
    vx::field("description", &DataRow::description),
    vx::field("inputs", &DataRow::inputs).defaulted(),
    vx::field("outputs", &DataRow::outputs).defaulted(),
    vx::field("params", &DataRow::params).defaulted(),
    vx::field("h3_schema", &DataRow::h3_schema))

constexpr std::array<std::string_view, 15> kRowKeys{
    "key", "title", "category", "device", "devices", "mode", "cacheable", "is_output",
    "expandable", "requires", "description", "inputs", "outputs", "params", "h3_schema"};

[[noreturn]] void broken(const std::string& why) {
    std::fprintf(stderr, "built-in node-type data is broken: %s\n", why.c_str());
    std::abort();
}

// The checks the record codec cannot make: no unknown (misspelt) keys, key
// = worker ":" capability, a model count the builder steps take, and a
// params value shaped as a properties object.
void check_row(const vx::Json& raw, const DataRow& row) {
    for (const auto& [k, _] : raw.items()) {
        bool known = false;
        for (auto name : kRowKeys) known = known || name == k;
        if (!known) broken(row.key + ": unknown key `" + k + "`");
    }
    if (row.key.find(':') == std::string::npos) broken(row.key + ": key without a worker");
    size_t n = row.requires_models.size();
    if (n != 0 && n != 1 && n != 2 && n != 4) broken(row.key + ": cannot require " + std::to_string(n) + " models");
    if (!row.params.is_null()) {
        if (!row.params.is_object()) broken(row.key + ": params is not an object");
        for (const auto& [name, p] : row.params.items())
            if (!p.is_object()) broken(row.key + ": property `" + name + "` is not an object");
        if (row.h3_schema) broken(row.key + ": both params and h3_schema");
    }
}

const std::vector<DataRow>& data_rows() {
    static const std::vector<DataRow> rows = [] {
        auto parsed = vx::json::parse(builtin_node_types_data());
        if (!parsed) broken(parsed.error().text());
        if (!parsed->is_array()) broken("not an array");
        std::vector<DataRow> out;
        out.reserve(parsed->size());
        std::set<std::string> keys;
        for (const auto& raw : *parsed) {
            auto row = vx::from_json_value<DataRow>(raw);
            if (!row) broken(row.error());
            check_row(raw, *row);
            if (!keys.insert(row->key).second) broken(row->key + ": listed twice");
            out.push_back(std::move(*row));
        }
        return out;
    }();
    return rows;
}

NodeType build(const DataRow& row) {
    size_t colon = row.key.find(':');
    std::string_view key = row.key;
    NodeType t = node_type_new(key, key.substr(0, colon), key.substr(colon + 1), row.title, row.category);
    if (row.device) t.device = *row.device;
    if (row.devices) t.devices = *row.devices;
    if (row.mode) t.mode = *row.mode;
    if (row.cacheable) t.cacheable = *row.cacheable;
    if (row.is_output) t.is_output = *row.is_output;
    if (row.expandable) t.expandable = *row.expandable;

    const auto& ids = row.requires_models;
    switch (ids.size()) {
        case 1: t = node_type_requires_1(std::move(t), {ids[0]}); break;
        case 2: t = node_type_requires_2(std::move(t), {ids[0], ids[1]}); break;
        case 4: t = node_type_requires_4(std::move(t), {ids[0], ids[1], ids[2], ids[3]}); break;
        default: break;  // 0; other counts are refused when the data is read
    }
    t.description = row.description;
    t = node_type_with_ports(std::move(t), row.inputs, row.outputs);

    if (row.h3_schema) {
        t.params = h3_params_schema(row.h3_schema->reference, row.h3_schema->width, row.h3_schema->height);
    } else if (row.params.is_object()) {
        vx::Json params = vx::Json::object();
        params["type"] = "object";
        params["properties"] = row.params;
        t.params = std::move(params);
    }
    return t;
}

}  // namespace

std::vector<NodeType> builtin_node_types() {
    const auto& rows = data_rows();
    std::vector<NodeType> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(build(row));
    fill_param_descriptions(out);
    return out;
}

std::string builtin_node_types_listing() { return vx::to_json_text(builtin_node_types()); }

}  // namespace vx::catalog
