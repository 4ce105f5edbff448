// The engine's weight cells read from safetensors files: the named F32
// tensor as a view into the file's mapping, which the cell keeps alive.
#include "vx/file.h"
#include "vx/plugins/cosyvoice/weights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "failures.h"
#include "ggml.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"

namespace vx::plugins::cosyvoice {

namespace {
// ggml's type names are lower case; the message shows "f16" as "F16". The cast is needed because
// toupper is undefined for negative char values.
std::string dtype_name(ggml_type type) {
    std::string name = ggml_type_name(type);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}
}  // namespace

std::expected<WeightCellPtr, kernel::KernelError> load_weight_f32(const std::filesystem::path& path,
                                                                   std::string_view name) {
    // Opened once here so that a missing or unreadable file names the system's reason.
    if (auto fd = vx::open_file(path, O_RDONLY); !fd)
        return std::unexpected(inference_error(fmt::format(msg::kWeightOpen, path.string(), std::strerror(fd.error().value()))));

    // The file is opened a second time here, this time to parse its header and map its contents.
    auto file = tensor::WeightFile::open(path);
    if (!file) return std::unexpected(inference_error(fmt::format(msg::kWeightParse, path.string(), file.error())));
    const tensor::TensorEntry* entry = (*file)->find(name);
    if (!entry) {
        std::vector<std::string> names;
        for (const auto& e : (*file)->entries()) {
            // The message lists at most ten tensor names, enough to see the naming scheme without
            // flooding the text.
            if (names.size() == 10) break;
            names.push_back(fmt::format("\"{}\"", e.name));
        }
        return std::unexpected(inference_error(fmt::format(msg::kWeightMissing, name, path.string(), msg::kWeightMissingReason,
                                                fmt::format("[{}]", fmt::join(names, ", ")))));
    }
    if (entry->type != GGML_TYPE_F32)
        return std::unexpected(inference_error(fmt::format(msg::kWeightDtype, name, dtype_name(entry->type))));

    auto cell = std::make_shared<WeightCell>();
    // The cell must hold the file as long as values may point into its mapping; dropping this
    // would leave the view dangling.
    cell->file = *file;
    const std::byte* at = (*file)->mapping().data() + entry->offset;
    const size_t count = entry->bytes / sizeof(float);
    // The tensor data follows a header of variable length, so its address need not be a multiple
    // of four. An aligned tensor is used in place; one at an address with remainder 2 is copied.
    if (reinterpret_cast<uintptr_t>(at) % alignof(float) == 0) {
        cell->values = {reinterpret_cast<const float*>(at), count};
    } else {
        cell->owned.resize(count);
        std::memcpy(cell->owned.data(), at, count * sizeof(float));
        // The view points into the cell's own vector, so owned must not be resized after this.
        cell->values = cell->owned;
    }
    return cell;
}

}  // namespace vx::plugins::cosyvoice
