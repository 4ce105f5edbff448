// The tensor names and shapes of the speech engine's language and flow
// models at a given geometry, for the benchmarks that write random weight
// files of the real sizes.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <ostream>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vx/plugins/cosyvoice/flow_model.h"
#include "vx/plugins/cosyvoice/qwen2.h"

namespace vx::bench {

using TensorList = std::vector<std::pair<std::string, vx::tensor::Shape>>;

// Writes the length and header of a safetensors file whose tensors, of
// `dtype` with `width` bytes an element, follow in order; returns the bytes
// of data the caller writes next.
inline size_t write_safetensors_header(std::ostream& out, const TensorList& tensors, const char* dtype, size_t width) {
    std::string header = "{";
    size_t offset = 0;
    // Each tensor begins where the one before it ends. With a width of 2, a {4, 3} tensor has 12
    // elements and takes [0, 24], and the next starts at 24. Since n starts at 1, an empty shape
    // counts as one element.
    for (const auto& [name, shape] : tensors) {
        size_t n = 1;
        for (int64_t d : shape) n *= size_t(d);
        header += fmt::format("{}\"{}\":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                              header.size() > 1 ? "," : "", name, dtype, fmt::join(shape, ","), offset,
                              offset + width * n);
        offset += width * n;
    }
    header += "}";
    // The outer remainder keeps a header that already fits unchanged: 1001 bytes get 7 spaces,
    // 1008 get none. This comes before len is read, because the stored length includes the
    // padding.
    header.append((8 - header.size() % 8) % 8, ' ');
    const uint64_t len = header.size();
    out.write(reinterpret_cast<const char*>(&len), 8);
    out << header;
    return offset;
}

// Lists the layers' tensors and the final norm, with no token embedding or output head. Shapes are
// {output, input}. The attention widths come from head_dim, not from hidden_size, so q may differ
// from h and o_proj maps it back. With 14 heads of 64 and 2 key/value heads, q is 896 and kv is
// 128.
inline TensorList qwen2_tensors(const vx::plugins::cosyvoice::Qwen2Config& c) {
    const int64_t h = int64_t(c.hidden_size), in = int64_t(c.intermediate_size);
    const int64_t q = int64_t(c.num_attention_heads * c.head_dim), kv = int64_t(c.num_key_value_heads * c.head_dim);
    TensorList out;
    for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
        const std::string p = fmt::format("model.layers.{}.", i);
        for (auto [name, shape] : std::initializer_list<std::pair<const char*, vx::tensor::Shape>>{
                 {"self_attn.q_proj.weight", {q, h}}, {"self_attn.q_proj.bias", {q}},
                 {"self_attn.k_proj.weight", {kv, h}}, {"self_attn.k_proj.bias", {kv}},
                 {"self_attn.v_proj.weight", {kv, h}}, {"self_attn.v_proj.bias", {kv}},
                 {"self_attn.o_proj.weight", {h, q}}, {"mlp.gate_proj.weight", {in, h}},
                 {"mlp.up_proj.weight", {in, h}}, {"mlp.down_proj.weight", {h, in}},
                 {"input_layernorm.weight", {h}}, {"post_attention_layernorm.weight", {h}}})
            out.emplace_back(p + name, shape);
    }
    out.emplace_back("model.norm.weight", vx::tensor::Shape{h});
    return out;
}

// Only the five outer tensors are spelled out here; the encoder's and estimator's come from the
// engine's own lists, so they follow its geometry.
inline TensorList flow_tensors(const vx::plugins::cosyvoice::FlowModelGeometry& g) {
    namespace cv = vx::plugins::cosyvoice;
    const int64_t W = g.encoder.width, mel = g.estimator.mel;
    TensorList out = {{"input_embedding.weight", {g.vocabulary, W}},
                      {"spk_embed_affine_layer.weight", {mel, g.speaker}},
                      {"spk_embed_affine_layer.bias", {mel}},
                      {"encoder_proj.weight", {mel, W}},
                      {"encoder_proj.bias", {mel}}};
    // The encoder's list has names relative to the encoder and needs the prefix, while the
    // estimator's names below are used as they come.
    for (const auto& [name, shape] : cv::flow_encoder_tensors(g.encoder)) out.emplace_back("encoder." + name, shape);
    // A default-constructed set of weights fills both weight arguments; only names and shapes are
    // read from the result.
    const auto w = std::make_shared<cv::EstimatorWeights>();
    for (const auto& v : cv::estimator_named_vars({g.estimator, w, w})) out.emplace_back(v.name, v.shape);
    return out;
}

}  // namespace vx::bench
